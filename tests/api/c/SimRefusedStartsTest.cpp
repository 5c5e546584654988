// A sweeper used through the exports against the simulated data server, one
// of whose thread starts the system refuses (the process at its thread
// limit): each start of an operation in turn, one at a time. Whatever start
// it was, every call answers, with success or with an error that has a text,
// none of them after waiting for a thread that is not there, and once
// threads start again the next execute brings the sweeper back: it sweeps to
// its end and a read hands over the sweep.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimFixture.hpp"
#include "support/Eventually.hpp"
#include "support/RefusedThreadStarts.hpp"

namespace vantrel {
namespace {

constexpr const char* kSweeper = "sweep";
// The facade and its implementation both run as runnables of this name.
constexpr const char* kSweeperRunner = "sweep";
constexpr const char* kDemod = "/dev1234/demods/0/sample";
// The part of the text of a command that waited for a thread in vain.
constexpr const char* kTimeoutText = "Timeout during";
// No operation starts this many threads: the start is never refused.
constexpr int kNoRefusal = INT_MAX;

// The operations whose starts are refused, in the order of a sweeper's life.
enum class Operation {
  // The module, its session and the facade's thread; counted only (a create
  // whose start is refused makes nothing, and the next one works).
  kCreate,
  kDevice,  // the "device" set that makes the implementation, then its configuration
  // The configuration after a "device" set whose start of the
  // implementation was refused: the first command starts it again.
  kRestart,
};

const char* nameOf(Operation op) {
  switch (op) {
    case Operation::kCreate: return "Create";
    case Operation::kDevice: return "Device";
    case Operation::kRestart: return "RestartAfterARefusedFirstStart";
  }
  return "";
}
void PrintTo(Operation op, std::ostream* os) { *os << nameOf(op); }

class RefusedStarts : public testing::SimHandle, public ::testing::WithParamInterface<Operation> {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }

  // A call answered: with success, or with an error and its text, but never
  // with a command that waited for a thread in vain. A failure is remembered:
  // the caller configures the sweep again before its next execute.
  bool answered(VQResult_enum result, const char* call) {
    if (result == VQ_RESULT_SUCCESS) return true;
    failed_ = true;
    const std::string text = lastError();
    EXPECT_FALSE(text.empty()) << call << " failed without a text";
    EXPECT_EQ(text.find(kTimeoutText), std::string::npos) << call << ": " << text;
    return false;
  }

  // The starts of `op` are counted, and the one numbered refused_ of the
  // operation under test is refused, from here until endOperation.
  void beginOperation(Operation op) { starter_.emplace(testing::OnlyStart{op == GetParam() ? refused_ : kNoRefusal}); }
  void endOperation(Operation op) {
    if (op == GetParam()) {
      if (refused_ != kNoRefusal) {
        // A start the module thread makes after the call returned is waited for.
        EXPECT_TRUE(testing::eventually([&] { return starter_->starts() > refused_; }))
            << "start " << refused_ << " never came";
        EXPECT_EQ(starter_->refused(), 1);
      }
      starts_ = starter_->starts();
    }
    starter_.reset();
  }

  std::uint64_t create() {
    std::uint64_t sweeper = 0;
    beginOperation(Operation::kCreate);
    EXPECT_EQ(vqAPIModCreate(handle_, &sweeper, kSweeper), 0u) << lastError();
    // The facade's thread only looks for an implementation to start, then
    // ends: the "device" set below comes after it, as it does for a caller.
    EXPECT_TRUE(testing::eventually([&] { return starter_->ended(kSweeperRunner) >= 1; }))
        << "the facade's thread did not end";
    endOperation(Operation::kCreate);
    return sweeper;
  }

  void configure(std::uint64_t sweeper) {
    answered(vqAPIModSubscribe(handle_, sweeper, kDemod), "subscribe");
    answered(vqAPIModSetDoubleData(handle_, sweeper, "/start", 1000.0), "start");
    answered(vqAPIModSetDoubleData(handle_, sweeper, "/stop", 10000.0), "stop");
    answered(vqAPIModSetIntegerData(handle_, sweeper, "/samplecount", 3), "samplecount");
  }

  // An execute is taken, by this call or (after a failure it reports) the next.
  void executeIsTaken(std::uint64_t sweeper) {
    VQResult_enum result = vqAPIModExecute(handle_, sweeper);
    if (!answered(result, "execute")) result = vqAPIModExecute(handle_, sweeper);
    EXPECT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
  }

  bool finished(std::uint64_t module) {
    std::int64_t value = 0;
    return vqAPIModFinished(handle_, module, &value) == 0 && value == 1;
  }

  // One read: whether it hands over chunks of the swept demodulator.
  bool readHandsOverTheSweep(std::uint64_t module) {
    return testing::readBringsChunksOf(handle_, module, "demods/0/sample");
  }

  // A sweeper through its life, with start `refused` of the operation under
  // test refused; the number of starts of that operation.
  int live(int refused) {
    refused_ = refused;
    failed_ = false;
    const std::uint64_t sweeper = create();

    // The device chooses the implementation, which starts its thread; for
    // the restart, that start is refused, and the configuration's first
    // command starts it again.
    if (GetParam() == Operation::kRestart) {
      testing::RefusedThreadStarts refusal(kSweeperRunner);
      EXPECT_NE(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), 0u);
      EXPECT_EQ(refusal.refused(), 1);
      beginOperation(Operation::kRestart);
      configure(sweeper);
      endOperation(Operation::kRestart);
    } else {
      beginOperation(Operation::kDevice);
      answered(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), "device");
      configure(sweeper);
      endOperation(Operation::kDevice);
    }

    // After a failure (a thread that ended is reported once, by a later
    // call) the next execute starts the module again, and the caller makes
    // again the commands that the ended thread may not have taken over.
    if (failed_) {
      answered(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), "device");
      executeIsTaken(sweeper);
      configure(sweeper);
    }
    executeIsTaken(sweeper);
    EXPECT_TRUE(testing::eventually([&] { return finished(sweeper); })) << "the sweep did not end";
    EXPECT_TRUE(testing::eventually([&] { return readHandsOverTheSweep(sweeper); })) << "no sweep was read";
    EXPECT_EQ(vqAPIModClear(handle_, sweeper), 0u) << lastError();
    return starts_;
  }

  int refused_ = kNoRefusal;
  int starts_ = 0;
  bool failed_ = false;
  std::optional<testing::RefusedThreadStarts> starter_;
};

TEST_P(RefusedStarts, EveryCallAnswersAndTheNextExecuteSweeps) {
  const int starts = live(kNoRefusal);
  if (HasFailure()) return;
  ASSERT_GT(starts, 0) << nameOf(GetParam()) << " starts no thread";
  for (int refused = 0; refused < starts; ++refused) {
    SCOPED_TRACE("start " + std::to_string(refused) + " of " + std::to_string(starts) + " refused");
    live(refused);
    if (HasFailure()) return;
  }
}

// The "device" set whose start of the implementation was refused made the
// implementation all the same: it keeps the value for the thread that the
// next execute starts, which then runs without the caller setting it again.
class RefusedDeviceStart : public RefusedStarts {};

TEST_P(RefusedDeviceStart, TheDeviceIsKeptForTheNextExecute) {
  const std::uint64_t sweeper = create();
  {
    testing::RefusedThreadStarts refusal(kSweeperRunner);
    EXPECT_NE(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), 0u);
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
  EXPECT_TRUE(testing::eventually([&] {
    char device[64] = {};
    std::int32_t length = 0;
    return vqAPIModGetString(handle_, sweeper, "/device", device, &length, sizeof device) == 0 &&
           std::string(device) == "dev1234";
  })) << "the device was lost with the refused start";
  EXPECT_EQ(vqAPIModClear(handle_, sweeper), 0u) << lastError();
}

INSTANTIATE_TEST_SUITE_P(RefusedStarts, RefusedStarts, ::testing::Values(Operation::kDevice, Operation::kRestart),
                         [](const ::testing::TestParamInfo<Operation>& info) { return nameOf(info.param); });

INSTANTIATE_TEST_SUITE_P(RefusedStarts, RefusedDeviceStart, ::testing::Values(Operation::kRestart),
                         [](const ::testing::TestParamInfo<Operation>& info) { return nameOf(info.param); });

}  // namespace
}  // namespace vantrel
