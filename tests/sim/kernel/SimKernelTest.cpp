// The session protocol end to end: the client-side pieces (RPC link with its
// greeting, decoding, lazy events, subscription endpoint) against the
// simulated kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"
#include "io/protocol/session/capnp/client/SessionEvents.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "support/Eventually.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel {
namespace {

using namespace capnp_session;

class QueueSink : public ValueSink {
 public:
  ~QueueSink() noexcept override {}
  void put(vantrel_capnp::AnnotatedValue::Reader value) override {
    values.push_back(std::make_unique<OwnedStreamValue>(value));
    if (values.size() == expected && arrived) arrived->fulfill();
  }
  std::size_t expected = 0;
  kj::Own<kj::PromiseFulfiller<void>> arrived;
  std::vector<std::unique_ptr<OwnedStreamValue>> values;
};

// A client of its own: a link, a subscription of the path and its sink.
struct StreamClient {
  std::unique_ptr<kj_asio::RpcClient> rpc;
  QueueSink sink;
  kj::Own<kj::PromiseFulfiller<void>> ended;
};

class KernelTest : public ::testing::Test {
 protected:
  ~KernelTest() noexcept override {}

  std::unique_ptr<kj_asio::RpcClient> connect() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    return kj_asio::RpcClient::launch(context->network(), "127.0.0.1", kernel.port(), options, kGreetingSize).wait(ws);
  }

  // A client of its own subscribes the path.
  void subscribe(StreamClient& client, const char* path) {
    client.rpc = connect();
    auto session = client.rpc->bootstrap().castAs<vantrel_capnp::Session>();
    auto ended = kj::newPromiseAndFulfiller<void>();
    client.ended = kj::mv(ended.fulfiller);
    auto request = session.subscribeRequest();
    auto subscription = request.initSubscription();
    subscription.setPath(path);
    toCapnp(newClientId(), subscription.initClientId(16));
    subscription.setStreamingHandle(kj::heap<SubscriptionServer>(path, client.sink, kj::mv(ended.promise)));
    auto answer = request.send().wait(ws);
    checkResult(answer.hasResult(), answer.getResult());
  }

  // The kernel's calls need this thread's loop to be answered: turn it
  // until the kernel's thread is back.
  std::size_t whilePolling(const std::function<std::size_t()>& send) {
    std::atomic<bool> done{false};
    std::size_t accepted = 0;
    std::thread kernelSide([&] {
      accepted = send();
      done = true;
    });
    while (!done) ws.poll();
    kernelSide.join();
    return accepted;
  }

  sim::SimKernel kernel;
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  boost::uuids::uuid clientId = newClientId();
  std::unique_ptr<VQEvent> event{new VQEvent{}};
};

TEST_F(KernelTest, ListingRecordsClientIdAndFlags) {
  auto rpc = connect();
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  auto request = session.listNodesRequest();
  request.setPath("/dev1234/imps/0");
  request.setFlags(135);
  toCapnp(clientId, request.initClientId(16));
  auto paths = getNodePaths(request.send().wait(ws));
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev1234/imps/0/enable", "/dev1234/imps/0/z"}));
  auto record = kernel.record();
  ASSERT_EQ(record.clientIds.size(), 1u);
  EXPECT_EQ(std::memcmp(record.clientIds[0].data(), clientId.data, 16), 0);
  EXPECT_EQ(record.listFlags, (std::vector<std::uint32_t>{135}));
}

// Without the recursive and leaves-only flags a branch lists its children,
// each once, as a module counts the units of a kind; a leaf and a pattern
// list leaves.
TEST_F(KernelTest, ABranchListsItsChildrenUnlessTheWholeTreeIsAsked) {
  auto rpc = connect();
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  auto list = [&](const char* path, std::uint32_t flags) {
    auto request = session.listNodesRequest();
    request.setPath(path);
    request.setFlags(flags);
    toCapnp(clientId, request.initClientId(16));
    return getNodePaths(request.send().wait(ws));
  };
  using Paths = std::vector<std::string>;
  struct Case {
    const char* path;
    std::uint32_t flags;
    Paths expected;
  };
  const Case cases[] = {
      {"/dev1234/demods/", 0, Paths{"0"}},
      {"/dev1234/demods", 2, Paths{"/dev1234/demods/0"}},
      {"/dev1234/boxcars/", 0, Paths{}},
      {"/dev1234/imps/0", 0, Paths{"enable", "z"}},
      {"/dev1234/imps/0", 1, Paths{"/dev1234/imps/0/enable", "/dev1234/imps/0/z"}},
      {"/dev1234/imps/0", 4, Paths{"/dev1234/imps/0/enable", "/dev1234/imps/0/z"}},
      {"/dev1234/imps/0/z", 0, Paths{"/dev1234/imps/0/z"}},
      {"/dev1234/imps/*", 2, Paths{"/dev1234/imps/0/enable", "/dev1234/imps/0/z"}},
      {"/dev1234", 0, Paths{"auxins", "demods", "features", "imps", "oscs", "pids", "system"}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.path, c.flags), c.expected) << c.path << " flags " << c.flags;
}

TEST_F(KernelTest, PeerClosingMidGreetingFailsTheConnect) {
  sim::KernelFaults faults;
  faults.closeAfterGreetingBytes = 100;
  kernel.setFaults(faults);
  EXPECT_THROW(connect(), kj::Exception);
}

TEST_F(KernelTest, TypedReadsAndTheirFaults) {
  auto rpc = connect();
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  auto get = [&](const char* path) {
    auto request = session.getValuesRequest();
    request.initPaths(1).set(0, path);
    return request.send().wait(ws);
  };
  EXPECT_EQ(getDouble(getSingleValue(get("/dev1234/demods/0/rate"))).second, 1674.1);
  EXPECT_EQ(getComplex(getSingleValue(get("/dev1234/imps/0/z"))), std::complex<double>(1.5, -2.5));
  // What a module reads of its device before it streams.
  EXPECT_EQ(getDouble(getSingleValue(get("/dev1234/system/properties/timebase"))).second, 1 / sim::SimKernel::kClockHz);
  EXPECT_EQ(getBytes(getSingleValue(get("/dev1234/features/devtype"))),
            (std::vector<std::uint8_t>{'V', 'R', 'X', 'D', 'T'}));
  EXPECT_TRUE(getBytes(getSingleValue(get("/dev1234/features/options"))).empty());
  EXPECT_EQ(getInt64(getSingleValue(get("/dev1234/system/properties/negativeFreq"))).second, 1);
  EXPECT_EQ(getDouble(getSingleValue(get("/dev1234/demods/0/timeconstant"))).second, 1e-3);
  try {
    getInt64(getSingleValue(get("/dev1234/demods/0/rate")));
    FAIL();
  } catch (const ApiInternalException& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot get the value at path '/dev1234/demods/0/rate' as a int64_t because "
                                         "it is of type double and the two types are incompatible"),
              std::string::npos);
  }
  EXPECT_THROW(getSingleValue(get("/dev1234/nothing")), ApiServerException);

  struct Case {
    const char* name;
    sim::KernelFaults faults;
  };
  std::vector<Case> cases(4);
  cases[0] = {"error result", {}};
  cases[0].faults.errorCode = 0x8000;
  cases[1] = {"null results", {}};
  cases[1].faults.nullResults = true;
  cases[2] = {"unknown result tag", {}};
  cases[2].faults.unknownResultTag = true;
  cases[3] = {"unknown value tag", {}};
  cases[3].faults.unknownValueTag = true;
  for (const auto& c : cases) {
    kernel.setFaults(c.faults);
    EXPECT_THROW(getDouble(getSingleValue(get("/dev1234/demods/0/rate"))), VQException) << c.name;
  }
  sim::KernelFaults shortValues;
  shortValues.shortValues = true;
  kernel.setFaults(shortValues);
  EXPECT_EQ(getInt64(getSingleValue(get("/dev1234/demods/0/order"))).second, 4);
}

TEST_F(KernelTest, LargeVectorArrivesInThreeEvents) {
  sim::VectorValue wave;
  wave.elementType = 5;
  wave.valueType = 0x43;
  wave.bytes.resize(10000000, 0x5A);
  kernel.setNode("/dev1234/demods/0/wave", wave);
  auto rpc = connect();
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  auto request = session.getValuesRequest();
  request.initPaths(1).set(0, "/dev1234/demods/0/wave");
  kj_asio::GarbageCollector collector;
  auto events = getLazyNodeEvents(request.send().wait(ws), collector);
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> blocks, counts;
  while (events[0]->hasMoreValues()) {
    events[0]->fill(*event);
    std::uint64_t offset;
    std::uint32_t block, count, total;
    std::memcpy(&offset, event->data + 24, 8);
    std::memcpy(&block, event->data + 12, 4);
    std::memcpy(&count, event->data + 32, 4);
    std::memcpy(&total, event->data + 16, 4);
    EXPECT_EQ(total, 1250000u);
    offsets.push_back(offset);
    blocks.push_back(block);
    counts.push_back(count);
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4194008, 8388016}));
  EXPECT_EQ(blocks, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{524251, 524251, 201498}));
}

TEST_F(KernelTest, SubscribedValuesStreamIntoPollEvents) {
  auto rpc = connect();
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  QueueSink sink;
  auto ended = kj::newPromiseAndFulfiller<void>();
  auto request = session.subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath("/dev1234/demods/0/rate");
  toCapnp(clientId, subscription.initClientId(16));
  subscription.setStreamingHandle(kj::heap<SubscriptionServer>("/dev1234/demods/0/rate", sink, kj::mv(ended.promise)));
  auto answer = request.send().wait(ws);
  checkResult(answer.hasResult(), answer.getResult());
  ASSERT_EQ(kernel.subscriberCount("/dev1234/demods/0/rate"), 1u);

  auto streamWhilePolling = [&](std::size_t times) {
    return whilePolling([&] { return kernel.stream("/dev1234/demods/0/rate", times); });
  };
  auto allArrived = kj::newPromiseAndFulfiller<void>();
  sink.expected = 3;
  sink.arrived = kj::mv(allArrived.fulfiller);
  EXPECT_EQ(streamWhilePolling(3), 3u);
  // The kernel's sends complete under flow control, before the calls are
  // delivered here: wait for the deliveries themselves.
  allArrived.promise.wait(ws);
  ASSERT_EQ(sink.values.size(), 3u);

  std::vector<StreamValue*> run;
  for (auto& v : sink.values) run.push_back(v.get());
  EXPECT_EQ(fillPollEvent("/dev1234/demods/0/rate", run, *event), 3u);
  EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
  EXPECT_EQ(event->valueType, 32u);
  EXPECT_EQ(event->count, 3u);
  double second;
  std::memcpy(&second, event->data + 16 + 8, 8);  // 16-byte entries
  EXPECT_EQ(second, 1674.1);

  // After the client ends the subscription, deliveries are refused (the
  // kernel learns it from the failed return) and never reach the sink.
  ended.fulfiller->fulfill();
  kj::evalLater([] {}).wait(ws);
  streamWhilePolling(2);
  for (int turn = 0; turn < 10; ++turn) kj::evalLater([] {}).wait(ws);
  EXPECT_EQ(sink.values.size(), 3u);
}

// Every live subscriber gets the stream: a client that has gone refuses its
// calls and is dropped without holding up the others, and one that comes
// after it is served.
TEST_F(KernelTest, StreamsReachEveryLiveSubscriberAfterAClientLeaves) {
  const char* path = "/dev1234/demods/0/rate";
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<StreamClient>());
  subscribe(*clients[0], path);
  subscribe(*clients[1], path);
  clients[0]->rpc.reset();  // the first client goes; the third comes
  subscribe(*clients[2], path);
  ASSERT_EQ(kernel.subscriberCount(path), 3u);

  kj::Vector<kj::Promise<void>> arrivals;
  for (int i = 1; i < 3; ++i) {
    auto arrived = kj::newPromiseAndFulfiller<void>();
    clients[i]->sink.expected = 3;
    clients[i]->sink.arrived = kj::mv(arrived.fulfiller);
    arrivals.add(kj::mv(arrived.promise));
  }
  EXPECT_EQ(whilePolling([&] { return kernel.stream(path, 3); }), 6u);
  auto all = context->timer().timeoutAfter(30 * kj::SECONDS, kj::joinPromises(arrivals.releaseAsArray()));
  ASSERT_NO_THROW(all.wait(ws)) << "a live subscriber got nothing";
  EXPECT_EQ(clients[1]->sink.values.size(), 3u);
  EXPECT_EQ(clients[2]->sink.values.size(), 3u);
  EXPECT_EQ(kernel.subscriberCount(path), 2u);
}

// A sampled stream keeps its grid: every subscriber gets the same
// timestamps, the given number of ticks apart, also across calls and calls
// split by the values per call.
TEST_F(KernelTest, AStreamOnAGridStampsEverySubscriberAlike) {
  const char* path = "/dev1234/pids/0/stream/value";
  constexpr std::uint64_t kSpacing = 2100000;  // 100 Hz
  kernel.holdClock();                          // the calls come at once, however slow the machine
  StreamClient first, second;
  subscribe(first, path);
  subscribe(second, path);
  kj::Vector<kj::Promise<void>> arrivals;
  for (StreamClient* client : {&first, &second}) {
    auto arrived = kj::newPromiseAndFulfiller<void>();
    client->sink.expected = 5;
    client->sink.arrived = kj::mv(arrived.fulfiller);
    arrivals.add(kj::mv(arrived.promise));
  }
  EXPECT_EQ(whilePolling([&] { return kernel.stream(path, 3, 2, kSpacing); }), 6u);
  EXPECT_EQ(whilePolling([&] { return kernel.stream(path, 2, 2, kSpacing); }), 4u);
  auto all = context->timer().timeoutAfter(30 * kj::SECONDS, kj::joinPromises(arrivals.releaseAsArray()));
  ASSERT_NO_THROW(all.wait(ws)) << "a subscriber got less than the stream";
  auto stamps = [](const StreamClient& client) {
    std::vector<std::uint64_t> out;
    for (const auto& value : client.sink.values) out.push_back(value->reader().getMetadata().getTimestamp());
    return out;
  };
  const auto got = stamps(first);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i] - got[i - 1], kSpacing) << i;
  EXPECT_EQ(stamps(second), got);
}

// A sampled stream stays on the device clock whether or not anyone listens:
// subscribed again after a pause of 3 s, its values are the newest of its
// grid, the last at the device's present time; a call that comes on time
// continues where the last one ended.
TEST_F(KernelTest, ASampledStreamStaysOnTheDeviceClockThroughAPause) {
  const char* path = "/dev1234/pids/0/stream/value";
  constexpr std::uint64_t kSpacing = 2100000;  // 100 Hz
  constexpr std::chrono::nanoseconds kSpacingTime{10000000};
  kernel.holdClock();
  // Streams two values and yields the stamps the client got.
  auto streamTwo = [&](StreamClient& client) {
    auto arrived = kj::newPromiseAndFulfiller<void>();
    const std::size_t before = client.sink.values.size();
    client.sink.expected = before + 2;
    client.sink.arrived = kj::mv(arrived.fulfiller);
    EXPECT_EQ(whilePolling([&] { return kernel.stream(path, 2, 2, kSpacing); }), 2u);
    context->timer().timeoutAfter(30 * kj::SECONDS, kj::mv(arrived.promise)).wait(ws);
    std::vector<std::uint64_t> stamps;
    for (std::size_t i = before; i < client.sink.values.size(); ++i) {
      stamps.push_back(client.sink.values[i]->reader().getMetadata().getTimestamp());
    }
    return stamps;
  };
  StreamClient first;
  subscribe(first, path);
  const auto before = streamTwo(first);
  ASSERT_EQ(before.size(), 2u);
  first.rpc.reset();  // nobody listens

  kernel.advanceClock(std::chrono::seconds(3));
  StreamClient second;
  subscribe(second, path);
  const std::uint64_t present = kernel.presentTicks();
  const auto resumed = streamTwo(second);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ((resumed[0] - before[0]) % kSpacing, 0u) << "off the stream's grid";
  EXPECT_EQ(resumed[1] - resumed[0], kSpacing);
  EXPECT_LE(resumed[1], present);
  EXPECT_GT(resumed[1] + kSpacing, present) << "behind the device's present by " << present - resumed[1] << " ticks";

  kernel.advanceClock(2 * kSpacingTime);  // the next call on time
  const auto next = streamTwo(second);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], resumed[1] + kSpacing);
  EXPECT_EQ(next[1], resumed[1] + 2 * kSpacing);
}

// A client that never answers a batch does not hang the test that sends it:
// the kernel gives the call up at its bound and reports it refused.
TEST_F(KernelTest, ABatchNobodyAnswersIsGivenUpAtTheBound) {
  class Silent final : public vantrel_capnp::StreamingHandle::Server {
   protected:
    kj::Promise<void> sendValues(SendValuesContext) override { return kj::NEVER_DONE; }
  };
  const char* path = "/dev1234/demods/0/rate";
  auto rpc = connect();
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  auto request = session.subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(path);
  toCapnp(clientId, subscription.initClientId(16));
  subscription.setStreamingHandle(kj::heap<Silent>());
  auto answer = request.send().wait(ws);
  checkResult(answer.hasResult(), answer.getResult());

  std::atomic<bool> done{false};
  sim::SimKernel::BatchOutcome outcome;
  std::thread kernelSide([&] {
    outcome = kernel.sendBatch(path, 3, std::chrono::milliseconds(200));
    done = true;
  });
  // The call needs this thread's loop to reach the client; a sendBatch that
  // did not give up would leave the thread running, and the test would end
  // in std::terminate instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
  while (!done && std::chrono::steady_clock::now() < deadline) ws.poll();
  ASSERT_TRUE(done) << "sendBatch waits without bound";
  kernelSide.join();
  EXPECT_EQ(outcome.accepted, 0u);
  EXPECT_EQ(outcome.refusals, (std::vector<std::string>{"no answer within 200 ms"}));
}

// A kernel answers for its own devices only.
TEST(SimKernelDevices, EachKernelOwnsItsDevices) {
  sim::SimKernel kernel({"dev5678", "DEV9"});
  auto context = kj_asio::ThreadLocalExecutionContext::current();
  auto& ws = context->waitScope();
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  auto rpc =
      kj_asio::RpcClient::launch(context->network(), "127.0.0.1", kernel.port(), options, kGreetingSize).wait(ws);
  auto session = rpc->bootstrap().castAs<vantrel_capnp::Session>();
  struct Case {
    const char* path;
    bool found;
  };
  for (const Case& c :
       {Case{"/dev5678/demods/0/rate", true}, Case{"/dev9/oscs/0/freq", true}, Case{"/dev1234/demods/0/rate", false}}) {
    auto request = session.getValuesRequest();
    request.initPaths(1).set(0, c.path);
    auto answer = request.send().wait(ws);
    if (c.found) {
      EXPECT_NO_THROW(getDouble(getSingleValue(answer))) << c.path;
    } else {
      EXPECT_THROW(getSingleValue(answer), ApiServerException) << c.path;
    }
  }
  auto sync = session.getValuesRequest();
  sync.initPaths(1).set(0, "raw/stats/sync");
  auto syncAnswer = sync.send().wait(ws);
  auto value = getSingleValue(syncAnswer);
  EXPECT_STREQ(value.getMetadata().getPath().cStr(), "/dev5678/raw/stats/sync");
  EXPECT_EQ(kernel.devices(), (std::vector<std::string>{"dev5678", "dev9"}));
}

}  // namespace
}  // namespace vantrel
