// Modules used through the exports against the simulated data server, one
// of whose thread starts the system refuses (the process at its thread
// limit): each start of an operation in turn, one at a time. Whatever start
// it was, every call answers, with success or with an error that has a text,
// none of them after waiting for a thread that is not there, and once
// threads start again the next execute brings the module back: a sweeper
// sweeps to its end and a read hands over the sweep; every kind whose module
// thread starts threads of its own (save thread, spectrum worker) delivers
// results and writes a save, without the caller making again any call that
// returned success.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
#include "logging/LogTestSupport.hpp"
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

// --- a start that a restart of a stopped module asks for --------------------

// A module whose thread a call cannot start (again) for it, the system at
// its thread limit: the call fails with the system error (0x8000), naming the
// module and the thread, in the words of every refused start of a module's
// thread; once threads start again the next execute brings the module back.
class RefusedRestarts : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }
  void expectRefusedStart(VQResult_enum result, const std::string& module, const char* call) {
    const std::string text = lastError();
    EXPECT_EQ(result, VQ_RESULT_ERROR) << call << ": " << text;
    const std::string words = "The " + module + " module could not start its thread " + module +
                              ": Unable to start thread (Resource temporarily unavailable).";
    EXPECT_EQ(text.rfind(words, 0), 0u) << call << ": " << text;
  }
};

// The sweeper's "device" set, which starts the implementation it makes,
// and the execute that starts it again.
TEST_F(RefusedRestarts, TheSweepersDeviceSetAndItsRestartNameTheModuleAndItsThread) {
  std::uint64_t sweeper = 0;
  {
    testing::RefusedThreadStarts counting(testing::OnlyStart{kNoRefusal});
    ASSERT_EQ(vqAPIModCreate(handle_, &sweeper, kSweeper), 0u) << lastError();
    // The facade's thread only looks for an implementation to start, then
    // ends: the "device" set comes after it.
    ASSERT_TRUE(testing::eventually([&] { return counting.ended(kSweeperRunner) >= 1; }))
        << "the facade's thread did not end";
  }
  {
    testing::RefusedThreadStarts refusal(kSweeperRunner);
    expectRefusedStart(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), kSweeperRunner, "device");
    EXPECT_EQ(refusal.refused(), 1);
    expectRefusedStart(vqAPIModExecute(handle_, sweeper), kSweeperRunner, "execute");
    EXPECT_EQ(refusal.refused(), 2);
  }
  EXPECT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
  EXPECT_EQ(vqAPIModClear(handle_, sweeper), 0u) << lastError();
}

// The "device" set comes while the facade's own thread is still in its
// set-up (held there), and the set's start of the implementation is refused.
// The facade's thread, run after the caller adopted the implementation,
// leaves it alone (it used to start it again, and its refused start asked
// the whole sweeper to stop for good); once threads start again the next
// execute starts the implementation, which sweeps.
TEST_F(RefusedRestarts, ADeviceSetRefusedDuringTheFacadesSetUpLeavesTheNextExecuteToSweep) {
  std::uint64_t sweeper = 0;
  {
    testing::RefusedThreadStarts starts(kSweeperRunner);
    starts.allow();
    starts.holdNext(kSweeperRunner);
    ASSERT_EQ(vqAPIModCreate(handle_, &sweeper, kSweeper), 0u) << lastError();
    ASSERT_TRUE(starts.threadIsHeld()) << "the facade's thread did not start";
    starts.refuse();
    expectRefusedStart(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), kSweeperRunner, "device");
    EXPECT_EQ(starts.refused(), 1);
    starts.release();
    ASSERT_TRUE(testing::eventually([&] { return starts.ended(kSweeperRunner) >= 1; }))
        << "the facade's thread did not end";
    EXPECT_EQ(starts.refused(), 1) << "the facade's thread started the implementation the caller had adopted";
  }
  ASSERT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
  ASSERT_EQ(vqAPIModSubscribe(handle_, sweeper, kDemod), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweeper, "/start", 1000.0), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweeper, "/stop", 10000.0), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper, "/samplecount", 3), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
  EXPECT_TRUE(testing::eventually([&] {
    std::int64_t finished = 0;
    return vqAPIModFinished(handle_, sweeper, &finished) == 0 && finished == 1;
  })) << "the sweep did not end: "
      << lastError();
  EXPECT_TRUE(testing::eventually([&] { return testing::readBringsChunksOf(handle_, sweeper, "demods/0/sample"); }))
      << "no sweep was read";
  EXPECT_EQ(vqAPIModClear(handle_, sweeper), 0u) << lastError();
}

// A module whose thread ended (its set-up could not start its spectrum
// worker), started again by an execute.
TEST_F(RefusedRestarts, TheRestartOfAnEndedModuleThreadNamesTheModuleAndItsThread) {
  constexpr const char* kDaq = "dataAcquisitionModule";
  std::uint64_t daq = 0;
  double progress = 0.0;
  {
    // Refused on the module thread's set-up, which ends that thread, or on
    // the create's own start of the module's threads, which fails the
    // create and makes nothing (a caller creates again).
    testing::RefusedThreadStarts refusal("FFTCalc");
    VQResult_enum created = vqAPIModCreate(handle_, &daq, kDaq);
    for (int attempt = 0; attempt < 20 && created != VQ_RESULT_SUCCESS; ++attempt) {
      created = vqAPIModCreate(handle_, &daq, kDaq);
    }
    ASSERT_EQ(created, VQ_RESULT_SUCCESS) << lastError();
    // The next call after the thread's end is told of it.
    VQResult_enum told = VQ_RESULT_SUCCESS;
    ASSERT_TRUE(testing::eventually([&] { return (told = vqAPIModProgress(handle_, daq, &progress)) != 0; }))
        << "the module thread did not end";
    EXPECT_EQ(told, VQ_RESULT_ERROR) << lastError();
    EXPECT_NE(lastError().find("could not start its thread FFTCalc"), std::string::npos) << lastError();
  }
  {
    testing::RefusedThreadStarts refusal(kDaq);
    expectRefusedStart(vqAPIModExecute(handle_, daq), kDaq, "execute");
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_EQ(vqAPIModExecute(handle_, daq), 0u) << lastError();
  EXPECT_EQ(vqAPIModProgress(handle_, daq, &progress), 0u) << lastError();
  EXPECT_EQ(vqAPIModClear(handle_, daq), 0u) << lastError();
}

// --- every module kind whose module thread starts threads of its own -------

// Part of the text of the failure that a refused start of such a thread is
// reported with, by the next call.
constexpr const char* kChildRefusedText = "could not start its thread";
constexpr std::chrono::milliseconds kRefusalDelay{200};

// The threads a module thread starts in its set-up, by the start of their
// runnables' names.
bool isChildOfTheModuleThread(const std::string& runner) {
  return runner.rfind("SaveBackground", 0) == 0 || runner == "FFTCalc";
}

// When the caller's commands come, for a start that the module thread asks for.
enum class Timing { kWhileItStarts, kAfterItEnded };

struct Setting {
  const char* path;
  double value;
  bool integer;
};

// A kind, configured so that it produces results from the device model's
// streams alone.
struct ChildKind {
  const char* name;
  const char* type;
  const char* subscription;
  const char* resultPart;  // part of the path of a node that a read hands over
  std::vector<Setting> settings;
  // Set first as "/device" (the sweeper takes nothing before it); may be null.
  const char* device = nullptr;
};
void PrintTo(const ChildKind& kind, std::ostream* os) { *os << kind.name; }

const ChildKind kChildKinds[] = {
    {"Recorder",
     "record",
     "/dev1234/demods/1/sample.x",
     "demods/1/sample",
     {{"/0/type", 0, true}, {"/endless", 1, true}}},
    {"DaqGrid",
     "dataAcquisitionModule",
     "/dev1234/demods/0/sample.x",
     "demods/0/sample",
     {{"/type", 0, true}, {"/duration", 0.05, false}, {"/endless", 1, true}}},
    {"DaqSpectrum",
     "dataAcquisitionModule",
     "/dev1234/demods/0/sample.xiy.fft.abs",
     "fft",
     {{"/type", 0, true}, {"/duration", 0.05, false}, {"/endless", 1, true}}},
    {"ZoomFft",
     "zoomFFT",
     "/dev1234/demods/0/sample",
     "demods/0/sample",
     {{"/bit", 8, true}, {"/loopcount", 1, true}, {"/endless", 0, true}}},
    {"Sweeper",
     "sweep",
     "/dev1234/demods/0/sample",
     "demods/0/sample",
     {{"/start", 1000.0, false}, {"/stop", 10000.0, false}, {"/samplecount", 3, true}},
     "dev1234"},
};

class RefusedChildStarts : public testing::SimHandle, public ::testing::WithParamInterface<ChildKind> {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }

  using Call = std::function<VQResult_enum()>;

  // One call as a caller makes it: a failure carries a text and is never a
  // command that waited in vain for a thread; a call that failed is kept, to
  // be made again (a caller who was told of nothing makes nothing again).
  void call(const char* name, Call run) {
    const VQResult_enum result = run();
    if (result == VQ_RESULT_SUCCESS) return;
    noteFailure(name, result);
    failed_.emplace_back(name, std::move(run));
  }
  void noteFailure(const char* name, VQResult_enum result) {
    const std::string text = lastError();
    EXPECT_FALSE(text.empty()) << name << " failed (" << result << ") without a text";
    EXPECT_EQ(text.find(kTimeoutText), std::string::npos) << name << ": " << text;
    if (text.find(kChildRefusedText) != std::string::npos) {
      EXPECT_EQ(result, VQ_RESULT_ERROR) << name << ": " << text;
      reportedChildRefusal_ = true;
    }
  }

  void configure(std::uint64_t module, const std::filesystem::path& dir) {
    const ChildKind& kind = GetParam();
    call("save/directory",
         [this, module, &dir] { return vqAPIModSetString(handle_, module, "/save/directory", dir.c_str()); });
    for (const Setting& s : kind.settings) {
      call(s.path, [this, module, &s] {
        return s.integer ? vqAPIModSetIntegerData(handle_, module, s.path, static_cast<std::int64_t>(s.value))
                         : vqAPIModSetDoubleData(handle_, module, s.path, s.value);
      });
    }
    call("subscribe", [this, module, &kind] { return vqAPIModSubscribe(handle_, module, kind.subscription); });
  }

  static bool holdsAFile(const std::filesystem::path& dir) {
    if (!std::filesystem::exists(dir)) return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) return true;
    }
    return false;
  }

  // save/save := 1 until a file is written (a save that found no results
  // yet returns to 0 without one and is asked for again); false when a save
  // failed or none wrote in the bound.
  bool saveWritesAFile(std::uint64_t module, const std::filesystem::path& dir) {
    bool failed = false;
    const bool written = testing::eventually([&] {
      if (vqAPIModSetIntegerData(handle_, module, "/save/save", 1) != 0) return failed = true;
      std::int64_t state = 1;
      if (!testing::eventually(
              [&] { return vqAPIModGetInteger(handle_, module, "/save/save", &state) == 0 && state != 1; })) {
        return failed = true;
      }
      if (state != 0) return failed = true;
      return holdsAFile(dir);
    });
    return written && !failed;
  }

  // The module's life with start `refused` (counted from before the create)
  // refused, the caller's commands made while the module thread starts or
  // after it ended; the number of starts it made up to its execute, and in
  // startsOfCreate those made before its first command was taken.
  int live(int refused, Timing timing, int* startsOfCreate = nullptr) {
    const ChildKind& kind = GetParam();
    failed_.clear();
    reportedChildRefusal_ = false;
    testing::TempDir dir;
    std::optional<testing::RefusedThreadStarts> starter(std::in_place, testing::OnlyStart{refused});
    // A start that the module thread asks for right after the create is
    // refused while the commands below are posted to that thread.
    if (timing == Timing::kWhileItStarts) starter->delayRefusals(kRefusalDelay);
    std::uint64_t module = 0;
    const VQResult_enum created = vqAPIModCreate(handle_, &module, kind.type);
    if (created != VQ_RESULT_SUCCESS) {
      // The module thread's own start: the create fails and makes nothing.
      noteFailure("create", created);
      EXPECT_EQ(starter->refused(), 1);
      return starter->starts();
    }
    if (kind.device != nullptr) {
      call("device", [this, module, &kind] { return vqAPIModSetString(handle_, module, "/device", kind.device); });
    }
    if (startsOfCreate != nullptr) {
      char directory[1024] = {0};
      std::int32_t length = 0;
      // A get waits until the module thread has taken the queue: its set-up is over.
      EXPECT_EQ(vqAPIModGetString(handle_, module, "/save/directory", directory, &length, sizeof directory), 0u)
          << lastError();
      *startsOfCreate = starter->starts();
    }
    // The module thread ended on the refusal before the caller goes on: the
    // first call is told, and a command after it finds the module stopped.
    if (timing == Timing::kAfterItEnded) {
      EXPECT_TRUE(testing::eventually([&] { return starter->refused() == 1; })) << "start " << refused << " never came";
    }
    configure(module, dir.path());
    call("execute", [this, module] { return vqAPIModExecute(handle_, module); });
    // A start that the module thread makes after the calls returned is waited for.
    if (refused != kNoRefusal) {
      EXPECT_TRUE(testing::eventually([&] { return starter->refused() == 1; })) << "start " << refused << " never came";
    }
    const std::string refusedRunner = starter->refusedRunner();
    const int starts = starter->starts();
    starter.reset();

    // Told of nothing more, the caller asks how far it got: the failure is
    // reported by this call, or was by one before.
    double progress = 0.0;
    if (const VQResult_enum result = vqAPIModProgress(handle_, module, &progress); result != VQ_RESULT_SUCCESS) {
      noteFailure("progress", result);
    }
    if (isChildOfTheModuleThread(refusedRunner)) {
      EXPECT_TRUE(reportedChildRefusal_) << "the refused start of " << refusedRunner << " was not reported";
    }

    if (refused == kNoRefusal) {
      EXPECT_TRUE(failed_.empty()) << failed_.front().first << " failed with no start refused";
    }
    // Each call that failed is made again (a command refused while the
    // module stopped succeeds once the execute among them started it).
    for (int round = 0; round < 3 && !failed_.empty(); ++round) {
      auto again = std::exchange(failed_, {});
      for (auto& [name, run] : again) call(name, std::move(run));
    }
    EXPECT_TRUE(failed_.empty()) << failed_.front().first << " failed again: " << lastError();
    EXPECT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();

    EXPECT_TRUE(testing::eventually([&] { return testing::readBringsChunksOf(handle_, module, kind.resultPart); }))
        << "no results of " << kind.resultPart;
    EXPECT_TRUE(saveWritesAFile(module, dir.path())) << "no save was written";
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
    return starts;
  }

  std::vector<std::pair<const char*, Call>> failed_;
  bool reportedChildRefusal_ = false;
};

TEST_P(RefusedChildStarts, EachStartRefusedInTurnAndTheModuleDeliversAfterTheNextExecute) {
  int startsOfCreate = 0;
  const int starts = live(kNoRefusal, Timing::kWhileItStarts, &startsOfCreate);
  if (HasFailure()) return;
  ASSERT_GT(starts, 1) << "the module thread starts no thread of its own";
  for (int refused = 0; refused < starts; ++refused) {
    SCOPED_TRACE("start " + std::to_string(refused) + " of " + std::to_string(starts) + " refused");
    live(refused, Timing::kWhileItStarts);
    if (HasFailure()) return;
    if (refused >= startsOfCreate) continue;
    SCOPED_TRACE("the caller goes on after the module thread ended");
    live(refused, Timing::kAfterItEnded);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(RefusedStarts, RefusedChildStarts, ::testing::ValuesIn(kChildKinds),
                         [](const ::testing::TestParamInfo<ChildKind>& info) { return info.param.name; });

// --- a create whose start of a thread is refused, every module kind --------

// A kind as the caller names it, and as it names itself in its messages.
struct CreateKind {
  const char* type;
  const char* name;
  // Set as "/device" before its first command, where it needs one.
  const char* device = nullptr;
};
void PrintTo(const CreateKind& kind, std::ostream* os) { *os << kind.type; }

const CreateKind kCreateKinds[] = {
    {"sweep", "sweep", "dev1234"},
    {"zoomFFT", "zoomFFT"},
    {"record", "trigger"},
    {"pllAdvisor", "pllAdvisor"},
    {"pidAdvisor", "pidAdvisor"},
    {"deviceSettings", "deviceSettings"},
    {"precompensationAdvisor", "precompensationAdvisor"},
    {"saveEngine", "saveEngine"},
    {"awgModule", "awgModule"},
    {"impedanceModule", "impedanceModule"},
    {"multiDeviceSyncModule", "multiDeviceSyncModule"},
    {"scopeModule", "scopeModule"},
    {"dataAcquisitionModule", "dataAcquisitionModule"},
    {"quantumAnalyzerModule", "quantumAnalyzerModule"},
};

class RefusedCreateStarts : public testing::SimHandle, public ::testing::WithParamInterface<CreateKind> {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }

  // A create that works; the module it made answers and is cleared.
  void createWorks() {
    std::uint64_t module = 0;
    ASSERT_EQ(vqAPIModCreate(handle_, &module, GetParam().type), 0u) << lastError();
    answersAndIsCleared(module);
  }
  void answersAndIsCleared(std::uint64_t module) {
    const CreateKind& kind = GetParam();
    if (kind.device != nullptr) {
      EXPECT_EQ(vqAPIModSetString(handle_, module, "/device", kind.device), 0u) << lastError();
    }
    double progress = 0.0;
    EXPECT_EQ(vqAPIModProgress(handle_, module, &progress), 0u) << lastError();
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
};

// Each start that a create asks for on the caller's thread (the module's
// session, the module's thread) refused in turn: the create fails with the
// system error (0x8000), in the module's name and the thread's, makes
// nothing (no thread of it runs, no handle is given), and the next create
// works. What it may have kept would show at the program's exit (leaks).
TEST_P(RefusedCreateStarts, TheCreateFailsInTheModulesNameAndTheNextOneWorks) {
  const CreateKind& kind = GetParam();
  int starts = 0;
  std::uint64_t counted = 0;
  {
    testing::RefusedThreadStarts counting(testing::OnlyStart{kNoRefusal, true});
    ASSERT_EQ(vqAPIModCreate(handle_, &counted, kind.type), 0u) << lastError();
    starts = counting.starts();
  }
  answersAndIsCleared(counted);
  ASSERT_GT(starts, 0) << "a create starts no thread";
  // The system's thread name: at most 15 characters of the module's name.
  const std::string thread = std::string(kind.name).substr(0, 15);
  for (int refused = 0; refused < starts; ++refused) {
    SCOPED_TRACE("start " + std::to_string(refused) + " of " + std::to_string(starts) + " refused");
    std::uint64_t module = 0;
    VQResult_enum result = VQ_RESULT_SUCCESS;
    std::string runner;
    {
      testing::RefusedThreadStarts refusal(testing::OnlyStart{refused, true});
      result = vqAPIModCreate(handle_, &module, kind.type);
      EXPECT_EQ(refusal.refused(), 1);
      runner = refusal.refusedRunner();
    }
    const std::string text = lastError();
    EXPECT_EQ(result, VQ_RESULT_ERROR) << text;
    const std::string words = std::string("The ") + kind.name + " module could not start its thread " + runner + ":";
    EXPECT_EQ(text.rfind(words, 0), 0u) << text;
    EXPECT_NE(text.find("Resource temporarily unavailable"), std::string::npos) << text;
    EXPECT_EQ(module, 0u);
    EXPECT_TRUE(testing::eventually([&] { return !testing::threadNamedRuns(thread); })) << "its thread runs on";
    createWorks();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(RefusedStarts, RefusedCreateStarts, ::testing::ValuesIn(kCreateKinds),
                         [](const ::testing::TestParamInfo<CreateKind>& info) { return info.param.type; });

}  // namespace
}  // namespace vantrel
