#include <gtest/gtest.h>

#include <capnp/message.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "api/common/VQException.hpp"
#include "io/protocol/session/capnp/client/SessionEvents.hpp"
#include "logging/LogCapture.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace vantrel {
namespace {

class LoopTest : public ::testing::Test {
 protected:
  ~LoopTest() noexcept override {}
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
};

// A local Session whose getValues answers with a scripted list, so that the
// lazy events get a real response object.
class ScriptedSession final : public vantrel_capnp::Session::Server {
 protected:
  kj::Promise<void> getValues(GetValuesContext context) override {
    auto results = context.getResults().initResults(3);
    auto first = results[0].initValue();
    first.initMetadata().setPath("/dev1/a");
    first.initValue().setInt64(11);
    auto error = results[1].initError();
    error.setCode(0x4003);
    error.setMessage("no such node");
    auto third = results[2].initValue();
    third.initMetadata().setPath("/dev1/wave");
    auto vector = third.initValue().initVectorData();
    vector.setVectorElementType(5);
    vector.initData(10000000);
    return kj::READY_NOW;
  }
};

using LazyEventTest = LoopTest;

TEST_F(LazyEventTest, ErrorsRepeatAndVectorsComeInBlocks) {
  vantrel_capnp::Session::Client session = kj::heap<ScriptedSession>();
  kj_asio::GarbageCollector collector;
  auto events = getLazyNodeEvents(session.getValuesRequest().send().wait(ws), collector);
  ASSERT_EQ(events.size(), 3u);
  std::unique_ptr<VQEvent> event(new VQEvent{});
  EXPECT_TRUE(events[0]->hasMoreValues());
  events[0]->fill(*event);
  EXPECT_STREQ(event->path, "/DEV1/A");
  EXPECT_EQ(event->valueType, 33u);
  EXPECT_FALSE(events[0]->hasMoreValues());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      events[1]->fill(*event);
      FAIL();
    } catch (const ApiServerException& e) {
      EXPECT_EQ(e.getCode(), 0x4003);
      EXPECT_NE(std::string(e.what()).find("no such node"), std::string::npos);
    }
  }
  std::vector<bool> more;
  for (int block = 0; block < 3; ++block) {
    events[2]->fill(*event);
    more.push_back(events[2]->hasMoreValues());
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  events.clear();  // the custody is released; the loop frees the answer
  kj::evalLater([] {}).wait(ws);
}

class CollectingSink : public ValueSink {
 public:
  void put(vantrel_capnp::AnnotatedValue::Reader value) override {
    values.push_back(value.getValue().getInt64());
    if (values.size() == 1 && onFirst) onFirst();
  }
  void streamStopped(const std::string& path, std::uint64_t undelivered) noexcept override {
    stops.emplace_back(path, undelivered);
  }
  std::vector<std::int64_t> values;
  std::function<void()> onFirst;
  std::vector<std::pair<std::string, std::uint64_t>> stops;
};

using SubscriptionTest = LoopTest;

TEST_F(SubscriptionTest, DeliversInOrderUntilEnded) {
  CollectingSink sink;
  auto paf = kj::newPromiseAndFulfiller<void>();
  vantrel_capnp::StreamingHandle::Client handle =
      kj::heap<SubscriptionServer>("/dev1/demods/0/sample", sink, kj::mv(paf.promise));
  auto send = [&](int count) {
    auto request = handle.sendValuesRequest();
    auto values = request.initValues(count);
    for (int i = 0; i < count; ++i) values[i].initValue().setInt64(i + 1);
    return request.send();
  };
  send(0).wait(ws);
  EXPECT_TRUE(sink.values.empty());
  send(5).wait(ws);
  EXPECT_EQ(sink.values, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  paf.fulfiller->fulfill();
  kj::evalLater([] {}).wait(ws);
  try {
    send(1).wait(ws);
    FAIL();
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
    EXPECT_NE(
        std::string(e.getDescription().cStr()).find("Client requested to unsubscribe from node /dev1/demods/0/sample"),
        std::string::npos);
  }
  EXPECT_EQ(sink.values.size(), 5u);
}

// A kernel that sends one huge batch must not hold up the answers of other
// kernels: while the batch is being filed, the loop reads its sockets.
TEST_F(SubscriptionTest, ALargeBatchLetsTheLoopReadItsSocketsBetweenSlices) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto otherKernel = context->lowLevelProvider().wrapSocketFd(fds[0], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  CollectingSink sink;
  // The other kernel's answer arrives once the first value of the batch is
  // being filed; the loop can only learn of it by polling its sockets.
  sink.onFirst = [&] {
    const char byte = 1;
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
  };
  auto paf = kj::newPromiseAndFulfiller<void>();
  vantrel_capnp::StreamingHandle::Client handle =
      kj::heap<SubscriptionServer>("/dev1/demods/0/sample", sink, kj::mv(paf.promise), &context->timer());
  char answer = 0;
  std::size_t filedWhenAnswered = 0;
  auto reading = otherKernel->read(&answer, 1).then([&] { filedWhenAnswered = sink.values.size(); });
  constexpr std::uint32_t kCount = 16 * SubscriptionServer::kValuesPerTurn + 7;
  auto request = handle.sendValuesRequest();
  auto values = request.initValues(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) values[i].initValue().setInt64(i);
  auto sending = request.send();
  reading.wait(ws);
  sending.wait(ws);
  ::close(fds[1]);
  EXPECT_GT(filedWhenAnswered, 0u);
  EXPECT_LT(filedWhenAnswered, kCount) << "the answer waited for the whole batch";
  ASSERT_EQ(sink.values.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(sink.values[i], i);
}

// A subscription that ends while a large batch is being filed takes no
// further value: the rest of the batch is refused as a later call would be,
// and the log counts what was not delivered.
TEST_F(SubscriptionTest, EndingDuringABatchRefusesAndCountsTheRest) {
  testing::LogCapture log;
  CollectingSink sink;
  auto paf = kj::newPromiseAndFulfiller<void>();
  sink.onFirst = [&] { paf.fulfiller->fulfill(); };
  vantrel_capnp::StreamingHandle::Client handle =
      kj::heap<SubscriptionServer>("/dev1/demods/0/sample", sink, kj::mv(paf.promise));
  constexpr std::uint32_t kCount = 2 * SubscriptionServer::kValuesPerTurn + 5;
  auto request = handle.sendValuesRequest();
  auto values = request.initValues(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) values[i].initValue().setInt64(i);
  try {
    request.send().wait(ws);
    FAIL() << "the rest of the batch was dropped without a word";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
    EXPECT_NE(
        std::string(e.getDescription().cStr()).find("Client requested to unsubscribe from node /dev1/demods/0/sample"),
        std::string::npos);
  }
  EXPECT_EQ(sink.values.size(), SubscriptionServer::kValuesPerTurn);  // the first slice
  EXPECT_EQ(log.count("Dropped " + std::to_string(kCount - SubscriptionServer::kValuesPerTurn) + " of " +
                      std::to_string(kCount) +
                      " streamed values of a batch for /dev1/demods/0/sample: the subscription ended"),
            1u)
      << log.all();
}

// A batch that the sink refuses part-way ends the stream: the subscriber is
// told once, and no later call reaches the sink.
TEST_F(SubscriptionTest, AFailedBatchStopsTheStreamAndTellsTheSubscriberOnce) {
  CollectingSink sink;
  sink.onFirst = [] { VQ_THROW(VQException("the sink is full")); };
  int stopped = 0;
  auto paf = kj::newPromiseAndFulfiller<void>();
  vantrel_capnp::StreamingHandle::Client handle = kj::heap<SubscriptionServer>(
      "/dev1/demods/0/sample", sink, kj::mv(paf.promise), nullptr, [&stopped](bool untold) {
        EXPECT_FALSE(untold) << "the sink was told";
        ++stopped;
      });
  for (int call = 0; call < 3; ++call) {
    auto request = handle.sendValuesRequest();
    request.initValues(2)[0].initValue().setInt64(call);
    EXPECT_THROW(request.send().wait(ws), kj::Exception) << "call " << call;
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(sink.values, (std::vector<std::int64_t>{0}));
  // The sink's reader learns of it once, with the values of the batch that
  // were not filed (the one whose put failed among them).
  using Stop = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(sink.stops, (std::vector<Stop>{{"/dev1/demods/0/sample", 2}}));
}

// The kernel lets go of the endpoint of a subscription that still stands
// (it took a call that failed around the endpoint as a refusal): the
// subscriber is told, once, that the sink was not; an endpoint whose
// subscription ended tells nothing when it goes.
TEST_F(SubscriptionTest, AnEndpointLetGoOfWhileItsSubscriptionStandsTellsTheSubscriber) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended before" : "standing");
    CollectingSink sink;
    std::vector<bool> told;
    auto paf = kj::newPromiseAndFulfiller<void>();
    {
      vantrel_capnp::StreamingHandle::Client handle =
          kj::heap<SubscriptionServer>("/dev1/demods/0/sample", sink, kj::mv(paf.promise), nullptr,
                                       [&told](bool untold) { told.push_back(untold); });
      auto request = handle.sendValuesRequest();
      request.initValues(1)[0].initValue().setInt64(7);
      request.send().wait(ws);
      if (ended) {
        paf.fulfiller->fulfill();
        kj::evalLater([] {}).wait(ws);  // the endpoint learns of the end
      }
    }
    kj::evalLater([] {}).wait(ws);  // the release reaches the endpoint
    EXPECT_EQ(sink.values, (std::vector<std::int64_t>{7}));
    EXPECT_EQ(told, ended ? std::vector<bool>{} : std::vector<bool>{true});
    EXPECT_TRUE(sink.stops.empty()) << "the endpoint told the sink itself";
  }
}

}  // namespace
}  // namespace vantrel
