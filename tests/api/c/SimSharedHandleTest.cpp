// One handle shared by threads, against the simulated data server: a thread
// that polls in a loop, as a host's acquisition loop does, beside the other
// calls another thread makes on the same handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "api/c/SimFixture.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

// Polls that may end while a call waits for the handle beside a poll loop
// without data: the running one, one that asked just before the call, and
// one more for a caller thread that the system kept from running for a
// whole poll.
constexpr int kPollsAheadOfACall = 3;

class PolledHandle : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
    event_ = vqAPIAllocateEventEx();
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    stopPolling();
    vqAPIDeallocateEventEx(event_);
    SimHandle::TearDown();
  }

  // `while (run) vqAPIPollDataEx(handle, event, 100);` on a thread of its
  // own. The loop gives up by itself after the event bound, so that a call
  // it keeps out ends too; returns once the loop is inside its polls.
  void startPolling() {
    run_ = true;
    gaveUp_ = false;
    polls_ = 0;
    poller_ = std::thread([this] {
      const auto end = Clock::now() + testing::kEventBound;
      while (run_) {
        // Only the polls that waited for data count: once the connection is
        // gone they fail at once, and many may end between a disconnect's
        // return and the count's reading.
        if (vqAPIPollDataEx(handle_, event_, 100) == 0) ++polls_;
        if (Clock::now() >= end) {
          gaveUp_ = true;
          break;
        }
      }
    });
    ASSERT_TRUE(testing::eventually([&] { return polls_ >= 1; }));
  }
  void stopPolling() {
    run_ = false;
    if (poller_.joinable()) poller_.join();
  }

  ::VQEvent* event_ = nullptr;
  std::thread poller_;
  std::atomic<bool> run_{false};
  std::atomic<bool> gaveUp_{false};
  std::atomic<int> polls_{0};
};

// Each call gets the handle after the poll running when it came, not after
// the whole loop: it returns while the loop still runs, within its own bound.
TEST_F(PolledHandle, EveryOtherCallGetsInBesideAPollLoopWithinItsBound) {
  std::uint64_t module = 0;
  ASSERT_EQ(vqAPIModCreate(handle_, &module, "saveEngine"), 0u) << lastError();
  struct Case {
    const char* name;
    std::function<VQResult_enum()> call;
    std::chrono::seconds bound;  // the header's bound of the call
  };
  const Case cases[] = {
      {"get",
       [&] {
         double value = 0;
         return vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value);
       },
       std::chrono::seconds(15)},
      {"set", [&] { return vqAPISetValueD(handle_, "/dev1234/oscs/0/freq", 1234.5); }, std::chrono::seconds(15)},
      {"module get",
       [&] {
         std::int64_t format = 0;
         return vqAPIModGetInteger(handle_, module, "/fileformat", &format);
       },
       std::chrono::seconds(5)},
      // Last: it ends the connection the others use.
      {"disconnect", [&] { return vqAPIDisconnect(handle_); }, std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startPolling();
    const int pollsBefore = polls_;
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), 0u) << lastError();
    const auto took = Clock::now() - start;
    const int pollsDuring = polls_ - pollsBefore;
    // Polls end only after their 100 ms without data: the one running when
    // the call came, and one that asked for the handle just before it did.
    // The next one waits behind the call.
    EXPECT_LE(pollsDuring, kPollsAheadOfACall) << "polls that went first while the call waited";
    EXPECT_FALSE(gaveUp_.load()) << "the call waited for the whole poll loop";
    EXPECT_LE(took, c.bound);
    stopPolling();
  }
}

}  // namespace
}  // namespace vantrel
