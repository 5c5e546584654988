// Writes to a data server that takes nothing (its process stopped: it reads
// nothing from its sockets and answers nothing) keep the sets' bound of 15 s
// through the exports, whatever their size: a vector write of any size up
// to the largest the server takes, and asynchronous sets once the send
// buffers are full. The handle's connection runs on a clock the test moves
// on, so the bound passes in virtual time. A write that had to be given up
// with part of it sent leaves the session failed: its later calls say so at
// once, also once the server goes on, until a new connect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/StoppableClock.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "support/Eventually.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {
namespace stalled_writes {

using namespace std::chrono_literals;
using testing::kEventBound;

// The bound the header states for every set.
constexpr auto kSetBound = 15s;
// The largest vector the test's server takes (bytes of elements).
constexpr std::size_t kLargestVector = 16u << 20;
constexpr const char* kWave = "/dev1234/awgs/0/waveform/waves/0";
constexpr const char* kRate = "/dev1234/demods/0/rate";

// Counts the progress reports of a vector write: one per chunk framed.
class CountedProgress final : public ProgressCallback {
 public:
  void operator()(double) override { reports.fetch_add(1); }
  std::atomic<std::uint64_t> reports{0};
};

template <class Result>
bool returnsInTime(std::future<Result>& call) {
  return call.wait_for(kEventBound) == std::future_status::ready;
}

class StalledServerWrites : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    handle_->session = std::make_unique<ApiSession>(testing::linksWithStoppableClocks(clocks_));
    sim::SimConfig config;
    config.maxFrameBytes = kLargestVector;
    ASSERT_NO_FATAL_FAILURE(connectToNewServer(std::move(config)));
    std::lock_guard<std::mutex> lock(clocks_->lock);
    clock_ = clocks_->made.back();
  }

  void TearDown() override {
    resume();
    SimHandle::TearDown();
  }

  void stall() {
    clock_->stop();
    server_->stallReplies();
    server_->stallReads();
  }
  void resume() {
    if (clock_) clock_->go();
    if (server_) {
      server_->resumeReads();
      server_->resumeReplies();
    }
  }

  bool lastErrorSaysConnectionLost() { return lastError().rfind("Connection lost.", 0) == 0; }

  std::shared_ptr<testing::StoppableClocks> clocks_ = std::make_shared<testing::StoppableClocks>();
  std::shared_ptr<testing::StoppableClock> clock_;
};

std::vector<std::uint8_t> pattern(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

struct VectorSize {
  const char* name;
  std::size_t bytes;
};

const VectorSize kVectorSizes[] = {
    {"1KiB", 1u << 10}, {"64KiB", 64u << 10}, {"512KiB", 512u << 10},
    {"2MiB", 2u << 20}, {"8MiB", 8u << 20},   {"16MiB", kLargestVector},
};

class StalledServerVectorWrites : public StalledServerWrites, public ::testing::WithParamInterface<VectorSize> {};

// A vector write returns 0x800D within the sets' bound, counted from when it
// could send no more. Either all of it had left (then only the server's
// acknowledgements are missing: the session goes on once the server does,
// which then applies the whole vector), or part of it is left unsent (then
// the session is failed: every later call reports it at once, the server
// never applies the part, and a new connect writes the vector whole). The
// largest vector is more than loopback socket buffers hold for a reader that
// reads nothing.
TEST_P(StalledServerVectorWrites, ReturnWithinTheSetsBoundAndLeaveTheSessionClear) {
  const std::vector<std::uint8_t> data = pattern(GetParam().bytes);
  auto progress = std::make_shared<CountedProgress>();
  handle_->session->clientSession().clientSession()->setProgressCallback(progress);
  VQConnectionProxy* handle = handle_;
  stall();

  auto write = std::async(std::launch::async, [&] {
    return vqAPISetVector(handle, kWave, data.data(), VQ_VECTOR_ELEMENT_TYPE_UINT8, data.size());
  });
  const std::chrono::milliseconds moved = testing::stepWhileWaiting(*clock_, write, &progress->reports);
  const bool returned = returnsInTime(write);
  if (!returned) resume();
  ASSERT_TRUE(returned) << "the write waits until the server goes on";
  EXPECT_EQ(write.get(), 0x800Du) << lastError();
  EXPECT_GE(moved, kSetBound) << "virtual time since the write could send no more";
  EXPECT_LE(moved, kSetBound + 1s) << "virtual time since the write could send no more";

  // The next call on the stalled server: a failed session answers at once,
  // an intact one waits for the server's answer as long as the bound.
  double value = 0.0;
  auto next = std::async(std::launch::async, [&] { return vqAPIGetValueD(handle, kRate, &value); });
  const std::chrono::milliseconds waited = testing::stepWhileWaiting(*clock_, next);
  const bool answered = returnsInTime(next);
  if (!answered) resume();
  ASSERT_TRUE(answered);
  const VQResult_enum result = next.get();
  const bool givenUp = result == 0x8000u;
  RecordProperty("givenUp", givenUp ? "yes" : "no");
  if (GetParam().bytes == kLargestVector) {
    EXPECT_TRUE(givenUp) << std::hex << result;
  }
  if (givenUp) {
    EXPECT_TRUE(lastErrorSaysConnectionLost()) << lastError();
    EXPECT_LE(waited, 500ms);
  } else {
    EXPECT_EQ(result, 0x800Du) << lastError();
    EXPECT_LE(waited, kSetBound + 1s);
  }

  resume();
  if (givenUp) {
    EXPECT_EQ(vqAPIGetValueD(handle, kRate, &value), 0x8000u);
    EXPECT_TRUE(lastErrorSaysConnectionLost()) << lastError();
    const std::uint8_t small[] = {1, 2, 3};
    EXPECT_EQ(vqAPISetVector(handle, kWave, small, VQ_VECTOR_ELEMENT_TYPE_UINT8, sizeof small), 0x8000u);
    EXPECT_TRUE(lastErrorSaysConnectionLost()) << lastError();
    EXPECT_EQ(server_->writeLog().size(), 0u) << "a part of the vector was applied";
    EXPECT_EQ(vqAPIDisconnect(handle), 0u) << lastError();
    ASSERT_EQ(vqAPIConnect(handle, "127.0.0.1", server_->port()), 0u) << lastError();
    ASSERT_EQ(vqAPISetVector(handle, kWave, data.data(), VQ_VECTOR_ELEMENT_TYPE_UINT8, data.size()), 0u) << lastError();
  } else {
    EXPECT_EQ(vqAPIGetValueD(handle, kRate, &value), 0u) << lastError();
  }
  const auto writes = server_->writeLog().entries();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, kWave);
  EXPECT_TRUE(writes[0].bytes == std::string(data.begin(), data.end())) << "the vector was applied changed";
}

INSTANTIATE_TEST_SUITE_P(EverySize, StalledServerVectorWrites, ::testing::ValuesIn(kVectorSizes),
                         [](const ::testing::TestParamInfo<VectorSize>& info) { return info.param.name; });

// Asynchronous sets return once sent until the send buffers are full; the
// next one waits for room at most the sets' bound, then fails with 0x800D
// and leaves the session failed (a part of the batch in flight may be sent):
// the later calls of every kind report it at once, also once the server goes
// on, and a new connect works again.
TEST_F(StalledServerWrites, AsynchronousSetsWaitForRoomAtMostTheSetsBound) {
  VQConnectionProxy* handle = handle_;
  stall();
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> quit{false};  // the test gave up on the sets
  auto sets = std::async(std::launch::async, [&] {
    for (std::uint64_t i = 0; i < 10'000'000 && !quit.load(); ++i) {
      const VQResult_enum result = vqAPIAsyncSetDoubleData(handle, kRate, static_cast<double>(i));
      if (result != 0) return result;
      sent.fetch_add(1);
    }
    return VQResult_enum{0};
  });
  const std::chrono::milliseconds moved = testing::stepWhileWaiting(*clock_, sets, &sent);
  const bool returned = returnsInTime(sets);
  if (!returned) {
    quit.store(true);
    resume();
  }
  ASSERT_TRUE(returned) << "the set waits until the server goes on";
  EXPECT_EQ(sets.get(), 0x800Du) << lastError();
  EXPECT_GT(sent.load(), 0u);
  EXPECT_GE(moved, kSetBound) << "virtual time the last set waited";
  EXPECT_LE(moved, kSetBound + 1s) << "virtual time the last set waited";

  struct NextCall {
    const char* name;
    std::function<VQResult_enum(VQConnectionProxy*)> call;
  };
  const NextCall kNextCalls[] = {
      {"GetValueD",
       [](VQConnectionProxy* h) {
         double v = 0;
         return vqAPIGetValueD(h, kRate, &v);
       }},
      {"SetValueD", [](VQConnectionProxy* h) { return vqAPISetValueD(h, kRate, 1.0); }},
      {"AsyncSetDoubleData", [](VQConnectionProxy* h) { return vqAPIAsyncSetDoubleData(h, kRate, 1.0); }},
      {"Subscribe", [](VQConnectionProxy* h) { return vqAPISubscribe(h, kRate); }},
      {"Sync", [](VQConnectionProxy* h) { return vqAPISync(h); }},
      {"PollDataEx",
       [](VQConnectionProxy* h) {
         ::VQEvent* event = vqAPIAllocateEventEx();
         const VQResult_enum result = vqAPIPollDataEx(h, event, 0);
         vqAPIDeallocateEventEx(event);
         return result;
       }},
  };
  for (const bool resumed : {false, true}) {
    if (resumed) resume();
    for (const NextCall& next : kNextCalls) {
      SCOPED_TRACE(std::string(next.name) + (resumed ? " once the server goes on" : " on the stalled server"));
      auto call = std::async(std::launch::async, [&] { return next.call(handle); });
      const bool answered = returnsInTime(call);
      if (!answered) resume();
      ASSERT_TRUE(answered) << "the call waits for the server";
      EXPECT_EQ(call.get(), 0x8000u);
      EXPECT_TRUE(lastErrorSaysConnectionLost()) << lastError();
    }
  }
  EXPECT_EQ(vqAPIDisconnect(handle), 0u) << lastError();
  ASSERT_EQ(vqAPIConnect(handle, "127.0.0.1", server_->port()), 0u) << lastError();
  EXPECT_EQ(vqAPISetValueD(handle, kRate, 2.0), 0u) << lastError();
}

}  // namespace stalled_writes
}  // namespace
}  // namespace vantrel
