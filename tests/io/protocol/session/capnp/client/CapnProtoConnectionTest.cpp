// The kernel connection as a session uses it: behind the blocking adapter on
// a "capnp_conn" loop thread, against the simulated kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "api/common/VQException.hpp"
#include "io/protocol/session/capnp/client/CapnProtoConnection.hpp"
#include "io/protocol/session/client-async/BlockingConnectionAdapter.hpp"
#include "logging/LogCapture.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "support/Eventually.hpp"
#include "utils/kj/Executor.hpp"

namespace vantrel {
namespace {

class CountingSink : public ValueSink {
 public:
  void put(vantrel_capnp::AnnotatedValue::Reader value) override {
    std::lock_guard guard(lock);
    if (refuseFrom && paths.size() == *refuseFrom) VQ_THROW(VQException("the sink is full"));
    paths.emplace_back(value.getMetadata().getPath().cStr());
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return paths.size();
  }
  std::mutex lock;
  std::vector<std::string> paths;
  std::optional<std::size_t> refuseFrom;  // the sink throws once it holds this many
};

class CapnProtoConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockingConnectionAdapter> makeAdapter(std::chrono::milliseconds limit) {
    auto executor = kj_asio::makeExecutor(loop);
    auto& io = executor.ioProvider();
    auto connection = executor.execute([&]() -> std::unique_ptr<AsyncClientConnection> {
      return std::make_unique<CapnProtoConnection>(io.network(), io.timer(), sink);
    });
    return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(connection), limit);
  }

  sim::SimKernel kernel;
  CountingSink sink;
  kj_asio::IoContextThreadOwner loop = kj_asio::startIoContextThread("capnp_conn", kj_asio::loggingExceptionHandler());
  std::unique_ptr<BlockingConnectionAdapter> adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  NodePath rate{"/dev1234/demods/0/rate"};
};

TEST_F(CapnProtoConnectionTest, GetSetAndTypeMismatch) {
  EXPECT_THROW(adapter->getDoubleData(rate), ApiConnectionException);  // not connected yet
  adapter->connect("127.0.0.1", kernel.port(), 6);
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_EQ(adapter->connectionApiLevel(), 6u);
  EXPECT_EQ(adapter->getDoubleData(rate), 1674.1);
  EXPECT_EQ(adapter->setDoubleData(rate, 100.0, SetValueMode::Sync), std::nullopt);
  EXPECT_EQ(adapter->getDoubleData(rate), 100.0);
  try {
    adapter->getIntegerData(rate);
    FAIL();
  } catch (const ApiInternalException& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot get the value at path '/dev1234/demods/0/rate' as a int64_t because "
                                         "it is of type double and the two types are incompatible"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(adapter->sync());
  auto record = kernel.record();
  EXPECT_EQ(record.listFlags, (std::vector<std::uint32_t>{14}));
  EXPECT_EQ(record.setOptions, (std::vector<std::uint16_t>{1}));
  adapter->disconnect();
  EXPECT_FALSE(adapter->isConnected());
}

TEST_F(CapnProtoConnectionTest, TransactionOfTwoMissingPaths) {
  adapter->connect("127.0.0.1", kernel.port(), 6);
  adapter->beginTransaction();
  adapter->setDoubleData(NodePath("/dev1234/missing/a"), 1.0, SetValueMode::Queued);
  adapter->setDoubleData(NodePath("/dev1234/missing/b"), 1.0, SetValueMode::Queued);
  try {
    adapter->endTransaction();
    FAIL();
  } catch (const ApiNotFoundException& e) {
    EXPECT_EQ(e.getCode(), 0x4003);
    EXPECT_NE(std::string(e.what()).find("Path '/dev1234/missing/a, /dev1234/missing/b'."), std::string::npos);
  }
}

TEST_F(CapnProtoConnectionTest, SubscriptionsUseTheirListingFlags) {
  adapter->connect("127.0.0.1", kernel.port(), 6);
  adapter->subscribe(rate);
  EXPECT_EQ(kernel.subscriberCount("/dev1234/demods/0/rate"), 1u);
  EXPECT_THROW(adapter->subscribe(NodePath("/dev1234/nothing")), ApiNotFoundException);
  EXPECT_EQ(adapter->unsubscribe(rate), (std::vector<std::string>{"/dev1234/demods/0/rate"}));
  adapter->getValueAsPollData(NodePath("/dev1234/imps/0"));
  {
    std::lock_guard guard(sink.lock);
    EXPECT_EQ(sink.paths.size(), 2u);  // imps/0/enable and imps/0/z
  }
  auto record = kernel.record();
  EXPECT_EQ(record.listFlags, (std::vector<std::uint32_t>{135, 135, 167, 6}));
  EXPECT_EQ(record.unsubscribedPaths, (std::vector<std::string>{"/dev1234/demods/0/rate"}));
}

// A batch that stops part-way is never lost silently: the kernel's call
// fails with the reason and the log counts the values not delivered.
TEST_F(CapnProtoConnectionTest, ABatchThatStopsPartWayFailsTheKernelsCallAndIsCounted) {
  testing::LogCapture log;
  adapter->connect("127.0.0.1", kernel.port(), 6);
  adapter->subscribe(rate);
  // The sink gives up in the second slice of the batch, after a turn of the
  // loop.
  constexpr std::uint32_t kBatch = 3 * SubscriptionServer::kValuesPerTurn;
  constexpr std::uint32_t kTaken = SubscriptionServer::kValuesPerTurn + 100;
  {
    std::lock_guard guard(sink.lock);
    sink.refuseFrom = kTaken;
  }
  auto outcome = kernel.sendBatch(rate.str(), kBatch);
  EXPECT_EQ(outcome.accepted, 0u);
  ASSERT_EQ(outcome.refusals.size(), 1u);
  EXPECT_NE(outcome.refusals[0].find("the sink is full"), std::string::npos) << outcome.refusals[0];
  EXPECT_EQ(sink.size(), kTaken);
  EXPECT_EQ(log.count("Dropped " + std::to_string(kBatch - kTaken) + " of " + std::to_string(kBatch) +
                      " streamed values of a batch for /dev1234/demods/0/rate: "),
            1u)
      << log.all();
  // The link itself is not torn down by the failed call.
  EXPECT_EQ(adapter->getDoubleData(rate), 1674.1);
}

// Once a batch has failed, the RPC layer refuses every later call on that
// subscription before it reaches the client's code, so the stream is dead:
// the client ends the subscription itself. The path reads as not subscribed,
// the kernel is told, the log says once that the values stop, and
// subscribing again streams anew.
TEST_F(CapnProtoConnectionTest, ASubscriptionWhoseBatchFailedEndsAndCanBeSubscribedAgain) {
  testing::LogCapture log;
  adapter->connect("127.0.0.1", kernel.port(), 6);
  adapter->subscribe(rate);
  {
    std::lock_guard guard(sink.lock);
    sink.refuseFrom = 10;
  }
  const auto failed = kernel.sendBatch(rate.str(), 20);
  ASSERT_EQ(failed.refusals.size(), 1u);
  {
    std::lock_guard guard(sink.lock);
    sink.refuseFrom.reset();
  }
  adapter->sync();  // a later request, so that anything sent before has arrived
  EXPECT_EQ(kernel.subscriberCount(rate.str()), 0u);
  const auto later = kernel.sendBatch(rate.str(), 5);  // nobody left to refuse it
  EXPECT_EQ(later.accepted + later.refusals.size(), 0u);
  EXPECT_EQ(log.count("Streaming of /dev1234/demods/0/rate stopped: its values are no longer delivered until it is "
                      "subscribed again"),
            1u)
      << log.all();
  EXPECT_TRUE(adapter->unsubscribe(rate).empty());

  adapter->subscribe(rate);
  EXPECT_EQ(kernel.subscriberCount(rate.str()), 1u);
  const auto again = kernel.sendBatch(rate.str(), 5);
  EXPECT_EQ(again.accepted, 1u);
  EXPECT_TRUE(again.refusals.empty());
  EXPECT_EQ(sink.size(), 15u);
}

TEST_F(CapnProtoConnectionTest, UnsubscribingNothingSendsNothing) {
  adapter->connect("127.0.0.1", kernel.port(), 6);
  EXPECT_TRUE(adapter->unsubscribe(rate).empty());
  adapter->subscribe(rate);
  adapter->subscribe(rate);  // already subscribed: the listing alone
  EXPECT_EQ(kernel.subscriberCount("/dev1234/demods/0/rate"), 1u);
  adapter->sync();  // a later request, so that anything sent before has arrived
  auto record = kernel.record();
  EXPECT_EQ(std::count(record.requests.begin(), record.requests.end(), "unsubscribe"), 0);
  EXPECT_EQ(std::count(record.requests.begin(), record.requests.end(), "subscribe"), 1);
}

// The asynchronous subscribe of a stalled kernel answers false (nothing
// further follows) at once, without waiting for the kernel; the kernel takes
// the request when it answers again.
TEST_F(CapnProtoConnectionTest, AnAsynchronousSubscribeDoesNotWaitForAStalledKernel) {
  // A limit far below the 20 s of a session's adapter; a call that waited
  // for the kernel would reach it.
  auto quick = makeAdapter(std::chrono::milliseconds(5000));
  quick->connect("127.0.0.1", kernel.port(), 6);
  kernel.stallReplies();
  EXPECT_FALSE(quick->asyncSubscribe(rate, true, 7));
  EXPECT_TRUE(testing::eventually([&] { return kernel.heldReplyCount() >= 1; }));
  kernel.resumeReplies();
  EXPECT_TRUE(testing::eventually([&] { return kernel.subscriberCount("/dev1234/demods/0/rate") == 1; }));
}

TEST_F(CapnProtoConnectionTest, ConnectionRecordLogsEachAttemptAndItsEnd) {
  testing::LogCapture log;
  sim::SimKernel second;
  sim::KernelFaults cut;
  cut.closeAfterGreetingBytes = 100;
  second.setFaults(cut);
  const std::string first = "127.0.0.1:" + std::to_string(kernel.port());
  const std::string other = "127.0.0.1:" + std::to_string(second.port());
  adapter->connect("127.0.0.1", kernel.port(), 6);
  EXPECT_THROW(adapter->connect("127.0.0.1", second.port(), 6), VQException);
  // A failed attempt keeps the earlier kernel in service.
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_EQ(adapter->getDoubleData(rate), 1674.1);
  adapter->disconnect();
  adapter->disconnect();  // nothing left: no further line
  auto lines = log.lines();
  std::vector<std::string> kernelLines;
  for (const auto& line : lines) {
    if (line.find("Kernel at ") != std::string::npos) kernelLines.push_back(line);
  }
  ASSERT_EQ(kernelLines.size(), 4u) << log.all();
  EXPECT_NE(kernelLines[0].find("Successfully connected to Kernel at " + first), std::string::npos);
  EXPECT_NE(kernelLines[1].find("Failed to connecte to Kernel at " + other), std::string::npos);
  EXPECT_NE(kernelLines[2].find("Disconnecting from Kernel at " + first), std::string::npos);
  EXPECT_NE(kernelLines[3].find("Disconnecting from Kernel at " + other), std::string::npos);
}

// A sync waits for the sets sent before it; the connection goes (a broker
// drops the connection of a kernel whose link ended) while the sync's
// promise, held by its caller, still waits. The sync then fails as on a
// connection that is not connected, and touches nothing of the connection.
TEST_F(CapnProtoConnectionTest, ASyncWhoseConnectionIsDestroyedWhileItWaitsFailsAsNotConnected) {
  auto executor = kj_asio::makeExecutor(loop);
  auto& io = executor.ioProvider();
  std::unique_ptr<CapnProtoConnection> connection;  // used on the loop thread only
  executor.execute([&]() -> kj::Promise<void> {
    connection = std::make_unique<CapnProtoConnection>(io.network(), io.timer(), sink);
    return connection->connect("127.0.0.1", kernel.port(), 6).then([](utils::ts::ExceptionOr<void>&& connected) {
      EXPECT_FALSE(connected.hasException());
    });
  });
  std::string failure;
  executor.execute([&]() -> kj::Promise<void> {
    auto set = connection->setDoubleData(rate, 100.0, SetValueMode::NoWait);
    auto synced = connection->sync();
    connection.reset();
    return set.ignoreResult().then([synced = kj::mv(synced), &failure]() mutable {
      return synced.then([&failure](utils::ts::ExceptionOr<std::vector<SyncTimestamp>>&& result) {
        ASSERT_TRUE(result.hasException()) << "a sync answered without its connection";
        try {
          std::rethrow_exception(result.exception());
        } catch (const std::exception& e) {
          failure = e.what();
        }
      });
    });
  });
  EXPECT_NE(failure.find("Not connected to a data server."), std::string::npos) << failure;
}

TEST_F(CapnProtoConnectionTest, SlowKernelTimesOut) {
  // The limit covers the connect as well, which a loaded machine can take
  // far beyond 200 ms over; the kernel's delay stays well beyond the limit.
  auto quick = makeAdapter(std::chrono::milliseconds(5000));
  quick->connect("127.0.0.1", kernel.port(), 6);
  sim::KernelFaults faults;
  faults.getValuesDelayMs = 60000;
  kernel.setFaults(faults);
  try {
    quick->getDoubleData(rate);
    FAIL();
  } catch (const VQTimeoutException& e) {
    EXPECT_STREQ(e.what(), "Execution of getDoubleData timed out");
  }
}

}  // namespace
}  // namespace vantrel
