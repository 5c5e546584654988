// A C API connection to an orchestrator: the automatic connection falls back
// from binmsg to the broker, which routes every path to the kernel that
// serves its device and polls their streams fairly; the poll reports the
// loss of a kernel as a binmsg poll reports the loss of its server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/c/SimBrokerFixture.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

using SimBrokerTest = testing::SimBrokerHandle;

TEST_F(SimBrokerTest, ReadsAreRoutedToTheKernelOfTheirDevice) {
  ASSERT_EQ(connect(), 0u) << lastError();
  EXPECT_EQ(log.count("Attempt to connect to 127.0.0.1:" + std::to_string(orchestrator->port()) +
                      " using the binmsg protocol failed. Attempting with the capnp protocol"),
            1u)
      << log.all();
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev1234/demods/0/rate", &value), 0u) << lastError();
  EXPECT_EQ(value, 1674.1);
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &value), 0u) << lastError();
  EXPECT_EQ(value, 5678.0);
  EXPECT_EQ(kernelA->record().getPaths.size(), 1u);
  EXPECT_EQ(kernelB->record().getPaths.size(), 1u);

  EXPECT_NE(vqAPIGetValueD(handle, "/foo/bar", &value), 0u);
  EXPECT_NE(lastError().find("No ClientConnection found for path /foo/bar"), std::string::npos) << lastError();
}

TEST_F(SimBrokerTest, PollAlternatesBetweenSubscribedPaths) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/rate"), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev5678/demods/0/rate"), 0u) << lastError();
  ASSERT_EQ(kernelA->stream("/dev1234/demods/0/rate", 3), 3u);
  ASSERT_EQ(kernelB->stream("/dev5678/demods/0/rate", 3), 3u);
  // Streamed calls are acknowledged by flow control, not by the client: a
  // read from each kernel, answered after the values it sent before, makes
  // sure they have all arrived.
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev1234/demods/0/rate", &value), 0u);
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &value), 0u);

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    ASSERT_EQ(event->valueType, 32u);
    EXPECT_EQ(event->count, 3u);  // the three values of one path in one event
    paths.emplace_back(event->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/DEV1234/DEMODS/0/RATE", "/DEV5678/DEMODS/0/RATE"}));
  ASSERT_EQ(vqAPIPollDataEx(handle, event, 0), 0u);
  EXPECT_EQ(event->count, 0u);
  vqAPIDeallocateEventEx(event);
}

// One kernel flooding the session with a huge batch does not stall the
// answers of another kernel, and every value of the flood is delivered.
TEST_F(SimBrokerTest, AFloodOnOneKernelDoesNotStallAnother) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/rate"), 0u) << lastError();
  constexpr std::uint32_t kFlood = 300000;
  std::size_t accepted = 0;
  std::thread flood([&] { accepted = kernelA->stream("/dev1234/demods/0/rate", kFlood, kFlood); });  // one call
  double value = 0;
  EXPECT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &value), 0u) << lastError();
  EXPECT_EQ(value, 5678.0);
  flood.join();
  EXPECT_EQ(accepted, kFlood);

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  std::uint64_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (delivered < kFlood && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    if (event->count == 0) continue;
    EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
    delivered += event->count;
  }
  EXPECT_EQ(delivered, kFlood);
  vqAPIDeallocateEventEx(event);
}

// A batch far larger than the slices the client files it in arrives whole
// and in the kernel's order: reading the batch once per slice would spend the
// message's traversal limit after about thirty slices.
TEST_F(SimBrokerTest, AHugeBatchArrivesWholeAndInOrder) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/rate"), 0u) << lastError();
  constexpr std::uint32_t kBatch = 2000000;
  // One call, whose return tells that the client took all of it. Two
  // million values take the client tens of seconds under the sanitizers on a
  // loaded machine: the bound only keeps a client that never answers from
  // hanging the test.
  constexpr std::chrono::minutes kAnswerBound{5};
  const auto outcome = kernelA->sendBatch("/dev1234/demods/0/rate", kBatch, kAnswerBound);
  EXPECT_EQ(outcome.accepted, 1u);
  for (const auto& refusal : outcome.refusals) ADD_FAILURE() << "the client failed the batch: " << refusal;

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  struct Entry {
    std::uint64_t timestamp;
    double value;
  };
  std::uint64_t delivered = 0;
  std::uint64_t lastTimestamp = 0;
  std::uint64_t outOfOrder = 0;
  // The poll's own time-out ends the loop once nothing more comes.
  for (int idle = 0; delivered < kBatch && idle < 30;) {
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    if (event->count == 0) {
      ++idle;
      continue;
    }
    ASSERT_EQ(event->valueType, 32u);
    ASSERT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
    const auto* entries = static_cast<const Entry*>(event->value);
    for (std::uint32_t i = 0; i < event->count; ++i) {
      // The kernel stamps its values one tick apart: no gap, no reordering.
      if (delivered + i > 0 && entries[i].timestamp != lastTimestamp + 1) ++outOfOrder;
      lastTimestamp = entries[i].timestamp;
      if (entries[i].value != 1674.1) ++outOfOrder;
    }
    delivered += event->count;
  }
  EXPECT_EQ(delivered, kBatch);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(log.count("streamed values"), 0u) << log.all();  // nothing dropped
  vqAPIDeallocateEventEx(event);
}

// A sampled stream subscribed again after a pause is stamped on the
// device's present time, so that a synchronisation keeps the values that
// follow it. The device's clock is moved on by the test, not waited for.
TEST_F(SimBrokerTest, ASyncAfterAPauseKeepsTheStreamsNextValues) {
  const std::string path = std::string("/dev1234") + kPidValue;
  constexpr std::uint64_t kSpacing = 2100000;  // 100 Hz
  constexpr std::chrono::milliseconds kSpacingTime{10};
  kernelA->holdClock();
  ASSERT_EQ(connect(), 0u) << lastError();
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  // The device samples for `values` spacings and streams each value; then
  // a read from the kernel, answered after the values, makes sure they all
  // arrived, and polls take what was kept.
  const auto streamAndPoll = [&](int values) {
    for (int i = 0; i < values; ++i) {
      kernelA->advanceClock(kSpacingTime);
      EXPECT_EQ(kernelA->stream(path, 1, 1, kSpacing), 1u);
    }
    double value = 0;
    EXPECT_EQ(vqAPIGetValueD(handle, path.c_str(), &value), 0u) << lastError();
    std::uint32_t delivered = 0;
    for (;;) {
      EXPECT_EQ(vqAPIPollDataEx(handle, event, 0), 0u) << lastError();
      if (event->count == 0) return delivered;
      delivered += event->count;
    }
  };
  ASSERT_EQ(vqAPISubscribe(handle, path.c_str()), 0u) << lastError();
  EXPECT_EQ(streamAndPoll(10), 10u);
  ASSERT_EQ(vqAPIUnSubscribe(handle, path.c_str()), 0u) << lastError();

  kernelA->advanceClock(std::chrono::seconds(3));
  ASSERT_EQ(vqAPISubscribe(handle, path.c_str()), 0u) << lastError();
  ASSERT_EQ(vqAPISync(handle), 0u) << lastError();
  EXPECT_EQ(streamAndPoll(100), 100u) << "values of the second after the synchronisation were dropped";
  vqAPIDeallocateEventEx(event);
}

// The loss of a kernel as the poll of the parent handle reports it.
class KernelLossTest : public testing::SimBrokerHandle {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    ASSERT_EQ(connect(), 0u) << lastError();
    ASSERT_NE(event, nullptr);
  }
  void TearDown() override {
    vqAPIDeallocateEventEx(event);
    SimBrokerHandle::TearDown();
  }

  // Subscribes a node of each device and has each kernel stream it three
  // times; a read from each kernel, answered after the values it sent
  // before, makes sure they all arrived.
  void subscribeAndStreamBoth() {
    for (const char* path : {kRateA, kRateB}) ASSERT_EQ(vqAPISubscribe(handle, path), 0u) << lastError();
    ASSERT_EQ(kernelA->stream(kRateA, 3), 3u);
    ASSERT_EQ(kernelB->stream(kRateB, 3), 3u);
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, kRateA, &value), 0u) << lastError();
    ASSERT_EQ(vqAPIGetValueD(handle, kRateB, &value), 0u) << lastError();
  }

  // One poll: the values it delivered (counted per device) or its failure.
  struct Polled {
    VQResult_enum result = VQ_RESULT_SUCCESS;
    std::string failure;
  };
  Polled poll(std::uint32_t timeoutMs = 100) {
    Polled polled;
    polled.result = vqAPIPollDataEx(handle, event, timeoutMs);
    if (polled.result != VQ_RESULT_SUCCESS) {
      polled.failure = lastError();
    } else if (event->count > 0 && event->valueType != 50) {  // values, not answers to tagged requests
      (std::string(event->path).rfind("/DEV1234/", 0) == 0 ? fromA : fromB) += event->count;
    }
    return polled;
  }

  // Kernel A, which the session does not stream from, goes: no poll
  // reports it while kernel B's values keep coming; the next call routed
  // to A does.
  void expectTheLossOfALeftToItsNextCall() {
    const std::string closing = "Closing connection to data server at " + address(*kernelA);
    kill(kernelA);
    ASSERT_TRUE(testing::eventually([&] { return log.count(closing) == 1; })) << log.all();
    ASSERT_EQ(kernelB->stream(kRateB, 3), 3u);
    ASSERT_TRUE(testing::eventually([&] {
      const Polled polled = poll();
      EXPECT_EQ(polled.result, VQ_RESULT_SUCCESS) << polled.failure;
      return polled.result != VQ_RESULT_SUCCESS || fromB == 3;
    }));
    const Polled idle = poll(0);
    EXPECT_EQ(idle.result, VQ_RESULT_SUCCESS) << idle.failure;
    double value = 0;
    EXPECT_NE(vqAPIGetValueD(handle, kRateA, &value), 0u);
  }

  static constexpr const char* kRateA = "/dev1234/demods/0/rate";
  static constexpr const char* kRateB = "/dev5678/demods/0/rate";
  ::VQEvent* event = vqAPIAllocateEventEx();
  std::uint32_t fromA = 0;
  std::uint32_t fromB = 0;
};

// One kernel of two goes: its values come first, then one poll fails as a
// lost binmsg connection fails it, naming the kernel; the other kernel's
// values keep arriving, and its nodes still answer.
TEST_F(KernelLossTest, TheLossOfOneKernelIsReportedOnceAfterItsValues) {
  subscribeAndStreamBoth();
  const std::string lost =
      "Connection lost. The data server at " + address(*kernelA) + " serving dev1234 disconnected.";
  const std::string closing = "Closing connection to data server at " + address(*kernelA);
  kill(kernelA);
  // The broker has noticed (the poll then meets the loss with the kernel's
  // values still queued, the case that matters; a later notice passes too).
  ASSERT_TRUE(testing::eventually([&] { return log.count(closing) == 1; })) << log.all();

  std::vector<std::string> failures;
  std::uint32_t fromAAtFailure = 0;
  ASSERT_TRUE(testing::eventually([&] {
    const Polled polled = poll();
    if (polled.result != VQ_RESULT_SUCCESS) {
      EXPECT_EQ(polled.result, 0x8000u);
      failures.push_back(polled.failure);
      fromAAtFailure = fromA;
    }
    return !failures.empty() && fromB == 3;
  }));
  EXPECT_EQ(failures, (std::vector<std::string>{lost}));
  EXPECT_EQ(fromAAtFailure, 3u);  // every value sent before the loss came first

  ASSERT_EQ(kernelB->stream(kRateB, 2), 2u);
  ASSERT_TRUE(testing::eventually([&] {
    const Polled polled = poll();
    EXPECT_EQ(polled.result, VQ_RESULT_SUCCESS) << polled.failure;
    return polled.result != VQ_RESULT_SUCCESS || fromB == 5;
  }));
  const Polled idle = poll(0);
  EXPECT_EQ(idle.result, VQ_RESULT_SUCCESS) << idle.failure;  // reported once
  EXPECT_EQ(event->count, 0u);
  double value = 0;
  EXPECT_EQ(vqAPIGetValueD(handle, kRateB, &value), 0u) << lastError();
  EXPECT_EQ(value, 5678.0);
}

// Every kernel goes, the orchestrator with its own kernel first: the values
// received before come out, each kernel that streamed has its own report
// (in the order of the losses), and then every poll fails as on a lost
// binmsg session.
class SessionLossTest : public KernelLossTest {
 protected:
  // Polls until the session's loss is reported: the reports before it.
  std::vector<std::string> pollOutTheReports() {
    std::vector<std::string> failures;
    EXPECT_TRUE(testing::eventually([&] {
      const Polled polled = poll();
      if (polled.result == VQ_RESULT_SUCCESS) return false;
      EXPECT_EQ(polled.result, 0x8000u);
      failures.push_back(polled.failure);
      if (polled.failure != sessionLost) return false;
      deliveredAtSessionLoss = fromA + fromB;
      return true;
    })) << (failures.empty() ? std::string("no poll failed") : failures.back());
    // From now on, each poll fails the same way.
    for (int i = 0; i < 3; ++i) {
      const Polled polled = poll(0);
      EXPECT_EQ(polled.result, 0x8000u);
      EXPECT_EQ(polled.failure, sessionLost);
    }
    return failures;
  }
  std::string lost(const sim::SimKernel& kernel, const char* device) {
    return "Connection lost. The data server at " + address(kernel) + " serving " + device + " disconnected.";
  }

  const std::string sessionLost = "Connection lost. Every data server of the session has disconnected.";
  std::uint32_t deliveredAtSessionLoss = 0;
};

TEST_F(SessionLossTest, ASessionWithoutKernelsFailsEveryPollAfterTheirValues) {
  subscribeAndStreamBoth();
  std::vector<std::string> reports = {lost(*kernelA, "dev1234"), lost(*kernelB, "dev5678"), sessionLost};
  killEverything();
  std::vector<std::string> failures = pollOutTheReports();
  EXPECT_EQ(deliveredAtSessionLoss, 6u);  // every value received came first
  // The kernels went at once: their reports in either order, then the
  // session's.
  if (failures.size() == 3 && failures[0] == reports[1]) std::swap(reports[0], reports[1]);
  EXPECT_EQ(failures, reports);
  EXPECT_EQ(fromA + fromB, 6u);
}

// The orchestrator and its own kernel go first, then the kernels, one after
// the other (the broker has dropped the first before the second goes): each
// kernel is named in its own report, the last one too.
TEST_F(SessionLossTest, KernelsThatGoAfterTheOrchestratorAreEachReported) {
  subscribeAndStreamBoth();
  const std::vector<std::string> reports = {lost(*kernelA, "dev1234"), lost(*kernelB, "dev5678"), sessionLost};
  const std::string closingA = "Closing connection to data server at " + address(*kernelA);
  const std::string closingB = "Closing connection to data server at " + address(*kernelB);
  orchestrator.reset();
  selfKernel.reset();
  kill(kernelA);
  ASSERT_TRUE(testing::eventually([&] { return log.count(closingA) == 1; })) << log.all();
  kill(kernelB);
  ASSERT_TRUE(testing::eventually([&] { return log.count(closingB) == 1; })) << log.all();
  EXPECT_EQ(pollOutTheReports(), reports);
  EXPECT_EQ(deliveredAtSessionLoss, 6u);
}

// A kernel of the session that streamed nothing for it goes unreported by
// the poll while others are left.
TEST_F(KernelLossTest, TheLossOfAKernelWithoutSubscriptionsIsNoPollsConcern) {
  ASSERT_EQ(vqAPISubscribe(handle, kRateB), 0u) << lastError();
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, kRateA, &value), 0u) << lastError();
  expectTheLossOfALeftToItsNextCall();
}

// A kernel the session no longer streams from goes: its only subscription
// was refused, or every one was ended (by its path, or by a pattern over
// the device) and its values delivered. No poll reports it; the next call
// routed to it does.
struct NoLongerStreaming {
  const char* name;
  const char* subscribed;     // refused when nothing is unsubscribed
  const char* unsubscribed;   // null: nothing
  bool asynchronous = false;  // subscribed and unsubscribed with the asynchronous calls
};
void PrintTo(const NoLongerStreaming& c, std::ostream* os) { *os << c.name; }

class KernelNoLongerStreamingTest : public KernelLossTest, public ::testing::WithParamInterface<NoLongerStreaming> {};

TEST_P(KernelNoLongerStreamingTest, ItsLossIsLeftToTheNextCallRoutedToIt) {
  const NoLongerStreaming& c = GetParam();
  ASSERT_EQ(vqAPISubscribe(handle, kRateB), 0u) << lastError();
  if (c.unsubscribed == nullptr) {
    EXPECT_EQ(vqAPISubscribe(handle, c.subscribed), 0x4003u);
  } else {
    if (c.asynchronous) {
      ASSERT_EQ(vqAPIAsyncSubscribe(handle, c.subscribed, 1), 0u) << lastError();
      ASSERT_TRUE(testing::eventually([&] { return kernelA->subscriberCount(c.subscribed) == 1; }));
    } else {
      ASSERT_EQ(vqAPISubscribe(handle, c.subscribed), 0u) << lastError();
    }
    ASSERT_EQ(kernelA->stream(c.subscribed, 3), 3u);
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, kRateA, &value), 0u) << lastError();
    ASSERT_TRUE(testing::eventually([&] {
      const Polled polled = poll();
      EXPECT_EQ(polled.result, VQ_RESULT_SUCCESS) << polled.failure;
      return polled.result != VQ_RESULT_SUCCESS || fromA == 3;
    }));
    if (c.asynchronous) {
      ASSERT_EQ(vqAPIAsyncUnSubscribe(handle, c.unsubscribed, 2), 0u) << lastError();
    } else {
      ASSERT_EQ(vqAPIUnSubscribe(handle, c.unsubscribed), 0u) << lastError();
    }
  }
  expectTheLossOfALeftToItsNextCall();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelNoLongerStreamingTest,
    ::testing::Values(NoLongerStreaming{"Refused", "/dev1234/nosuch/node", nullptr},
                      NoLongerStreaming{"EndedByItsPath", "/dev1234/demods/0/rate", "/dev1234/demods/0/rate"},
                      NoLongerStreaming{"EndedByAPattern", "/dev1234/demods/0/rate", "/dev1234/*"},
                      NoLongerStreaming{"EndedAsynchronously", "/dev1234/demods/0/rate", "/dev1234/demods/0/rate",
                                        true}),
    [](const ::testing::TestParamInfo<NoLongerStreaming>& info) { return std::string(info.param.name); });

// A subscription made with the asynchronous call streams as any other: the
// loss of its kernel is reported once.
TEST_F(KernelLossTest, AnAsynchronousSubscriptionHasItsKernelsLossReported) {
  ASSERT_EQ(vqAPIAsyncSubscribe(handle, kRateA, 1), 0u) << lastError();
  ASSERT_TRUE(testing::eventually([&] { return kernelA->subscriberCount(kRateA) == 1; }));
  const std::string lost =
      "Connection lost. The data server at " + address(*kernelA) + " serving dev1234 disconnected.";
  kill(kernelA);
  Polled failed;
  ASSERT_TRUE(testing::eventually([&] {
    failed = poll();
    return failed.result != VQ_RESULT_SUCCESS;
  }));
  EXPECT_EQ(failed.failure, lost);
  const Polled idle = poll(0);
  EXPECT_EQ(idle.result, VQ_RESULT_SUCCESS) << idle.failure;
}

// A poll that waits for data when its kernel goes ends with the loss; it
// does not wait out its time-out.
TEST_F(KernelLossTest, AWaitingPollEndsWithTheLoss) {
  ASSERT_EQ(vqAPISubscribe(handle, kRateA), 0u) << lastError();
  const std::string lost =
      "Connection lost. The data server at " + address(*kernelA) + " serving dev1234 disconnected.";
  Polled polled;
  // A time-out would give success with nothing. Whether the poll already
  // waits when the kernel goes or begins just after, it ends with the loss
  // (the wait's end itself is tested on the fair queue).
  std::thread poller([&] { polled = poll(30000); });
  kill(kernelA);
  poller.join();
  EXPECT_EQ(polled.result, 0x8000u);
  EXPECT_EQ(polled.failure, lost);
}

// dev5678 is served by a binmsg data server behind the orchestrator, whose
// values the session takes through that connection's own poll.
class BinmsgKernelLossTest : public KernelLossTest {
 protected:
  void SetUp() override {
    KernelLossTest::SetUp();
    binmsg.start();
    // Asked for at the first use of dev5678, which comes after this.
    orchestrator->setDevice("DEV5678", sim::OrchestratorAnswer::kernel(binmsg.port(), 0x0C, 0));
  }
  static sim::SimConfig oneDevice() {
    sim::SimConfig config;
    config.devices = {sim::DeviceSetup::parse("dev5678:VRXDT")};
    return config;
  }
  sim::SimServer binmsg{oneDevice()};
};

// The binmsg server goes: exactly one poll fails, in the broker's words
// naming the server and its device (the binmsg connection's own poll
// failure is that report, not a report before it), and the values of the
// Cap'n Proto kernel keep coming.
TEST_F(BinmsgKernelLossTest, TheLossOfABinmsgKernelIsReportedOnceInTheBrokersWords) {
  for (const char* path : {kRateA, kRateB}) ASSERT_EQ(vqAPISubscribe(handle, path), 0u) << lastError();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(binmsg.pushNodeValue(kRateB));
  ASSERT_EQ(kernelA->stream(kRateA, 3), 3u);
  ASSERT_TRUE(testing::eventually([&] {
    const Polled polled = poll();
    EXPECT_EQ(polled.result, VQ_RESULT_SUCCESS) << polled.failure;
    return polled.result != VQ_RESULT_SUCCESS || (fromA == 3 && fromB == 3);
  }));
  const std::string server = "127.0.0.1:" + std::to_string(binmsg.port());
  const std::string lost = "Connection lost. The data server at " + server + " serving dev5678 disconnected.";
  const std::string closing = "Closing connection to data server at " + server;
  binmsg.stop();

  // Polls until the loss was reported and the broker has dropped the
  // server, and then until values that the other kernel sent after that
  // have come: a second report would have come by then.
  std::vector<std::string> failures;
  bool streamedAfter = false;
  ASSERT_TRUE(testing::eventually([&] {
    const Polled polled = poll();
    if (polled.result != VQ_RESULT_SUCCESS) {
      EXPECT_EQ(polled.result, 0x8000u);
      failures.push_back(polled.failure);
    }
    if (!streamedAfter && !failures.empty() && log.count(closing) == 1) {
      EXPECT_EQ(kernelA->stream(kRateA, 2), 2u);
      streamedAfter = true;
    }
    return streamedAfter && fromA == 5;
  })) << (failures.empty() ? std::string("no poll failed") : failures.back());
  EXPECT_EQ(failures, (std::vector<std::string>{lost}));
  const Polled idle = poll(0);
  EXPECT_EQ(idle.result, VQ_RESULT_SUCCESS) << idle.failure;
  EXPECT_EQ(fromB, 3u);
}

}  // namespace
}  // namespace vantrel
