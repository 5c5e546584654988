// The broker's poll once no kernel is left: whatever emptied the queue of
// streamed values (delivery, a synchronisation, the byte limit over all
// paths), every poll fails as soon as nothing is left to deliver.
#include <gtest/gtest.h>

#include <capnp/message.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/broker/client/Broker.hpp"
#include "support/FailingAllocations.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace vantrel {
namespace {

// A session whose kernels have all gone.
class NoKernelLeft final : public BrokerConnectionManager {
 public:
  kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPath(const NodePath&) override {
    return utils::ts::ExceptionOr<std::vector<ConnectionRef>>(std::vector<ConnectionRef>{});
  }
  kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPaths(const NodePaths&) override {
    return utils::ts::ExceptionOr<std::vector<ConnectionRef>>(std::vector<ConnectionRef>{});
  }
  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial&, const DeviceInterface&) override {
    return kj_asio::failed<ConnectionRef>(VQException("no kernel"));
  }
  std::vector<ConnectionRef> allConnections() override { return {}; }
  bool hasConnections() override { return false; }
  void onKernelLost(KernelLossObserver) override {}
  bool isRegistered(const AsyncClientConnection*) override { return false; }
  std::optional<KernelDescription> describe(const AsyncClientConnection*) override { return std::nullopt; }
};

class BrokerPollTest : public ::testing::Test {
 protected:
  ~BrokerPollTest() noexcept override {}

  // One value of the path, a double or (with `text`) a string.
  static void build(capnp::MallocMessageBuilder& message, const std::string& path, std::uint64_t timestamp,
                    const std::string& text = std::string()) {
    auto annotated = message.initRoot<vantrel_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath(path);
    annotated.getMetadata().setTimestamp(timestamp);
    if (text.empty()) {
      annotated.initValue().setFloat64(1.0);
    } else {
      annotated.initValue().setString(text);
    }
  }
  static std::uint64_t bytesOf(const std::string& path, const std::string& text = std::string()) {
    capnp::MallocMessageBuilder message;
    build(message, path, 1, text);
    return FairQueue::queuedBytes(message.getRoot<vantrel_capnp::AnnotatedValue>().asReader());
  }
  void put(const std::string& path, std::uint64_t timestamp, const std::string& text = std::string()) {
    capnp::MallocMessageBuilder message;
    build(message, path, timestamp, text);
    broker->fairQueue().put(message.getRoot<vantrel_capnp::AnnotatedValue>().asReader());
  }
  // The poll's outcome: the failure's text, or "" with the event it filled.
  std::string poll() {
    auto result = broker->poll(*event, std::chrono::milliseconds(0)).wait(ws);
    try {
      result.get();
    } catch (const VQIOConnectionResetException& e) {
      return e.what();
    }
    return std::string();
  }

  const std::string big = std::string(400, 'x');
  const std::string sessionLost = "Connection lost. Every data server of the session has disconnected.";
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  std::unique_ptr<VQEvent> event = std::make_unique<VQEvent>();
  // Over all paths the queue holds less than the big value and a double:
  // the big one gives way when the double comes.
  std::unique_ptr<Broker> newBroker() {
    return std::make_unique<Broker>(std::make_unique<FairQueue>(context->timer(), FairQueue::kPerPathByteLimit,
                                                                bytesOf("/dev1/big", big) + bytesOf("/dev1/small") - 1),
                                    std::make_unique<NoKernelLeft>());
  }
  std::unique_ptr<Broker> broker;
};

TEST_F(BrokerPollTest, WithNoKernelLeftEveryPollFailsOnceNothingIsLeftToDeliver) {
  struct Case {
    const char* name;
    std::function<void()> fill;  // leaves one double of /dev1/small to deliver, or none
    bool delivers;
  };
  const Case cases[] = {
      {"delivery", [this] { put("/dev1/small", 1); }, true},
      {"synchronisation",
       [this] {
         put("/dev1/small", 1);
         broker->dropPollDataBefore(DeviceSerial("dev1"), 2);
       },
       false},
      {"byte limit over all paths",
       [this] {
         put("/dev1/big", 1, big);
         put("/dev1/small", 2);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker = newBroker();
    c.fill();
    if (c.delivers) {
      EXPECT_EQ(poll(), "");
      EXPECT_STREQ(event->path, "/DEV1/SMALL");
      EXPECT_EQ(event->count, 1u);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(), sessionLost) << "poll " << i << " after the last value";
  }
}

// Memory that runs out at each allocation of a poll in turn, also after
// the poll's event was filled (the promises of the steps after it): a poll
// that fails delivers nothing and loses nothing; the next poll delivers the
// values, whole and in order, and only once.
TEST_F(BrokerPollTest, APollThatFailsAfterItsEventWasFilledLosesNoValue) {
  bool anyFailed = false;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " failed");
    broker = newBroker();
    for (std::uint64_t t = 1; t <= 3; ++t) put("/dev1/small", t);
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(point);
    bool delivered = false;
    try {
      auto outcome = broker->poll(*event, std::chrono::milliseconds(0)).wait(ws);
      delivered = !outcome.hasException();
    } catch (const std::bad_alloc&) {
      // The poll's promise could not be made.
    } catch (const kj::Exception&) {
      // A step of the poll could not be made.
    }
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (!delivered) {
      anyFailed = true;
      EXPECT_EQ(poll(), "");
    }
    EXPECT_STREQ(event->path, "/DEV1/SMALL");
    ASSERT_EQ(event->count, 3u);
    std::uint64_t first;
    std::memcpy(&first, event->data, sizeof first);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(poll(), sessionLost) << "values delivered twice";
    if (!failed) break;
  }
  EXPECT_TRUE(anyFailed);
}

}  // namespace
}  // namespace vantrel
