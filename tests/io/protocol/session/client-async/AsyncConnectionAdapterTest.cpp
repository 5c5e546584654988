#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/client-async/AsyncConnectionAdapter.hpp"
#include "io/protocol/session/client-async/Fakes.hpp"
#include "io/protocol/session/client-async/TaggedAnswers.hpp"

namespace vantrel {
namespace {

using utils::ts::ExceptionOr;

// A gate the test opens; the blocking connection waits on it inside calls.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  void enterAndWait() {
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return entered; });
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

class BlockingFake : public testing::FakeClientConnection {
 public:
  explicit BlockingFake(Gate& gate) : gate_(gate) {}
  void connect(const std::string&, std::uint16_t, VQAPIVersion_enum level) override {
    connected_ = true;
    level_ = level;
  }
  bool isConnected() const override { return connected_; }
  void disconnect() override { connected_ = false; }
  VQAPIVersion_enum connectionApiLevel() const override {
    // The adapter asks on its worker after each call; a test may hold it there.
    if (stateGate != nullptr) stateGate->enterAndWait();
    return level_;
  }
  double getDoubleData(const NodePath&) override {
    gate_.enterAndWait();
    return 1.5;
  }
  std::int64_t getIntegerData(const NodePath& path) override { throw ApiNotFoundException(path.asString()); }
  void poll(VQEvent& event, std::chrono::milliseconds) override {
    gate_.enterAndWait();
    event.valueType = 32;
    event.count = 1;
    std::snprintf(event.path, sizeof(event.path), "%s", "/dev1/x");
    event.data[0] = 0xAB;
    event.data[1] = static_cast<std::uint8_t>(++polls);
    event.value = event.data;
  }
  void setVector(const NodePath&, const void* data, VQVectorElementType_enum, std::uint64_t count,
                 SetValueMode) override {
    lastVector.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count * 2);
  }
  void sync() override {}
  // Tags from kRefusedTags on fail to be sent: a subscribe as a lost
  // connection, a get as a refusal of the server.
  static constexpr std::uint32_t kRefusedTags = 100;
  bool asyncSubscribe(const NodePath&, bool, std::uint32_t tag) override {
    if (tag >= kRefusedTags) throw VQIOConnectionResetException("Connection lost.");
    taggedSent.push_back(tag);
    return true;
  }
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override {
    if (tag >= kRefusedTags) throw ApiNotFoundException(path.asString());
    taggedSent.push_back(tag);
    return true;
  }
  std::vector<std::uint8_t> lastVector;
  std::vector<std::uint32_t> taggedSent;  // on the worker
  Gate* stateGate = nullptr;              // set before the call it should hold
  std::atomic<int> polls{0};

 private:
  Gate& gate_;
  bool connected_ = false;
  VQAPIVersion_enum level_ = 0;
};

class AsyncAdapterTest : public ::testing::Test {
 protected:
  ~AsyncAdapterTest() noexcept override {}
  Gate gate;
  kj_asio::AnyExecutor executor = kj_asio::makeExecutor(kj_asio::AsyncBehavior::immediate);
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  BlockingFake* fake = new BlockingFake(gate);
  std::unique_ptr<AsyncConnectionAdapter> adapter =
      std::make_unique<AsyncConnectionAdapter>(executor, std::unique_ptr<ClientConnection>(fake));
  NodePath path{"/dev1/x"};
};

TEST_F(AsyncAdapterTest, ABlockedCallDoesNotStallTheLoop) {
  ASSERT_FALSE(adapter->connect("localhost", 8005, 6).wait(ws).hasException());
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_EQ(adapter->connectionApiLevel(), 6u);
  auto slow = adapter->getDoubleData(path);
  gate.waitEntered();
  // The loop keeps turning while the blocking call waits on the worker.
  EXPECT_EQ(kj::evalLater([] { return 7; }).wait(ws), 7);
  EXPECT_FALSE(slow.poll(ws));
  gate.release();
  EXPECT_EQ(slow.wait(ws).get(), 1.5);
  EXPECT_THROW(adapter->getIntegerData(path).wait(ws).get(), ApiNotFoundException);
  EXPECT_TRUE(adapter->sync().wait(ws).get().empty());
  EXPECT_TRUE(adapter->reservedFlag());
}

// A tagged subscribe behind a call that holds the worker (a sync that waits
// on a stalled server) counts as sent at once, as the answer comes through
// the poll; the worker sends it in its turn.
TEST_F(AsyncAdapterTest, ATaggedSubscribeBehindABlockedCallReturnsAtOnce) {
  ASSERT_FALSE(adapter->connect("localhost", 8005, 6).wait(ws).hasException());
  auto slow = adapter->getDoubleData(path);
  gate.waitEntered();
  auto tagged = adapter->asyncSubscribe(path, true, 7);
  const bool returned = tagged.poll(ws);
  const bool sentBefore = !fake->taggedSent.empty();
  gate.release();
  ASSERT_TRUE(returned) << "waits behind the blocked call";
  EXPECT_FALSE(sentBefore);
  EXPECT_TRUE(tagged.wait(ws).get());
  EXPECT_EQ(slow.wait(ws).get(), 1.5);
  ASSERT_FALSE(adapter->sync().wait(ws).hasException());  // the queued request ran before
  EXPECT_EQ(fake->taggedSent, std::vector<std::uint32_t>{7});
  // With the worker idle (or just ending the sync's job, whose answer may
  // come before the worker reads as idle) the request is sent in its turn.
  EXPECT_TRUE(adapter->asyncSubscribe(path, false, 8).wait(ws).get());
  ASSERT_FALSE(adapter->sync().wait(ws).hasException());
  EXPECT_EQ(fake->taggedSent, (std::vector<std::uint32_t>{7, 8}));
}

// The tagged get behind a blocked call returns at once as well. A queued
// tagged request that cannot be sent is answered all the same, through the
// adapter's poll, with the code of the failure (a lost connection as
// 0x800C), in the order queued and before what the server sent.
TEST_F(AsyncAdapterTest, AQueuedTaggedRequestThatCannotBeSentIsAnsweredThroughThePoll) {
  ASSERT_FALSE(adapter->connect("localhost", 8005, 6).wait(ws).hasException());
  // A failed check leaves the worker free to end.
  struct ReleaseAtEnd {
    Gate& gate;
    ~ReleaseAtEnd() { gate.release(); }
  } releaseAtEnd{gate};
  auto slow = adapter->getDoubleData(path);
  gate.waitEntered();
  struct Queued {
    const char* name;
    std::uint16_t command;
    std::uint32_t tag;
    std::uint16_t answer;  // 0: sent, answered by the server
  };
  const Queued queued[] = {
      {"get", tagged_answers::kGetAsPollData, 9, 0},
      {"refused get", tagged_answers::kGetAsPollData, BlockingFake::kRefusedTags, 0x4003},
      {"subscribe on a lost connection", tagged_answers::kSubscribe, BlockingFake::kRefusedTags + 1, 0x800C},
  };
  for (const Queued& request : queued) {
    SCOPED_TRACE(request.name);
    auto tagged = request.command == tagged_answers::kGetAsPollData
                      ? adapter->asyncGetValueAsPollData(path, request.tag)
                      : adapter->asyncSubscribe(path, true, request.tag);
    ASSERT_TRUE(tagged.poll(ws)) << "waits behind the blocked call";
    EXPECT_TRUE(tagged.wait(ws).get());
  }
  EXPECT_TRUE(fake->taggedSent.empty());
  gate.release();
  EXPECT_EQ(slow.wait(ws).get(), 1.5);
  ASSERT_FALSE(adapter->sync().wait(ws).hasException());  // the queued requests ran before
  EXPECT_EQ(fake->taggedSent, std::vector<std::uint32_t>{9});
  auto event = std::make_unique<VQEvent>();
  for (const Queued& request : queued) {
    if (request.answer == 0) continue;
    SCOPED_TRACE(request.name);
    ASSERT_FALSE(adapter->poll(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
    ASSERT_EQ(event->valueType, 50u);
    ASSERT_EQ(event->count, 1u);
    EXPECT_STREQ(event->path, "/DEV1/X");
    const tagged_answers::Entry answer = tagged_answers::read(static_cast<const std::uint8_t*>(event->value));
    EXPECT_EQ(answer.command, request.command);
    EXPECT_EQ(answer.result, request.answer);
    EXPECT_EQ(answer.tag, request.tag);
  }
  // Then what the server sent.
  ASSERT_FALSE(adapter->poll(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
  EXPECT_EQ(event->valueType, 32u);
  EXPECT_EQ(fake->polls.load(), 1);
}

// The answer of a call comes only after the adapter took in the state the
// call left: a caller woken by a finished connect sees it connected at once,
// however the worker and the loop are scheduled.
TEST_F(AsyncAdapterTest, AnAnswerFollowsTheStateItLeft) {
  Gate stateGate;
  fake->stateGate = &stateGate;
  auto connecting = adapter->connect("localhost", 8005, 6);
  stateGate.waitEntered();  // the worker reads the new state now
  EXPECT_FALSE(connecting.poll(ws));
  stateGate.release();
  ASSERT_FALSE(connecting.wait(ws).hasException());
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_EQ(adapter->connectionApiLevel(), 6u);
}

TEST_F(AsyncAdapterTest, PollCopiesIntoTheCallersEventOnlyWhileAwaited) {
  auto event = std::make_unique<VQEvent>();
  event->valueType = 0;
  event->count = 0;
  {
    auto dropped = adapter->poll(*event, std::chrono::milliseconds(0));
    gate.waitEntered();
  }  // the caller gave up: the worker's result must not reach the record
  gate.release();
  ASSERT_FALSE(adapter->sync().wait(ws).hasException());  // the dropped poll has finished by now
  EXPECT_EQ(event->valueType, 0u);
  auto next = adapter->poll(*event, std::chrono::milliseconds(0)).wait(ws);
  EXPECT_FALSE(next.hasException());
  EXPECT_EQ(event->valueType, 32u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_STREQ(event->path, "/dev1/x");
  EXPECT_EQ(event->data[0], 0xAB);
  EXPECT_EQ(event->value, static_cast<void*>(event->data));
}

// Two polls in flight together: the values the first one's job took are
// handed out once, to the first; the second one's job takes nothing new
// while they are not delivered, so that nothing comes twice or out of
// order, and the later polls go on from there.
TEST_F(AsyncAdapterTest, PollsInFlightTogetherHandOutEachValueOnceInOrder) {
  auto first = std::make_unique<VQEvent>();
  auto second = std::make_unique<VQEvent>();
  auto a = adapter->poll(*first, std::chrono::milliseconds(0));
  auto b = adapter->poll(*second, std::chrono::milliseconds(0));
  gate.waitEntered();
  gate.release();
  ASSERT_FALSE(a.wait(ws).hasException());
  ASSERT_FALSE(b.wait(ws).hasException());
  EXPECT_EQ(first->data[1], 1u);
  EXPECT_EQ(second->count, 0u);
  EXPECT_EQ(second->value, nullptr);
  for (int poll = 2; poll < 6; ++poll) {
    ASSERT_FALSE(adapter->poll(*first, std::chrono::milliseconds(0)).wait(ws).hasException());
    EXPECT_EQ(first->data[1], poll);
    EXPECT_EQ(first->count, 1u);
  }
  EXPECT_EQ(fake->polls.load(), 5);
}

// What a poll handed out stays with the adapter until its caller settles
// it: settled as not delivered, the next poll hands the same values out
// again (and takes nothing new); settled as delivered, or not settled, the
// next poll takes new ones.
TEST_F(AsyncAdapterTest, AHandOutSettledAsNotDeliveredComesAgain) {
  gate.release();
  auto event = std::make_unique<VQEvent>();
  const auto pollOnce = [&] {
    std::memset(event->data, 0, 2);
    EXPECT_FALSE(adapter->poll(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
    return event->data[1];
  };
  EXPECT_EQ(pollOnce(), 1u);
  adapter->settleHandOut(false);
  EXPECT_EQ(pollOnce(), 1u);
  adapter->settleHandOut(false);
  EXPECT_EQ(pollOnce(), 1u);
  adapter->settleHandOut(true);
  EXPECT_EQ(pollOnce(), 2u);
  EXPECT_EQ(pollOnce(), 3u);  // not settled: delivered
  adapter->settleHandOut(false);
  EXPECT_EQ(pollOnce(), 3u);
  EXPECT_EQ(fake->polls.load(), 3);
}

// Only the delivered records travel into the caller's event: the rest of
// its value area is left as it was.
TEST_F(AsyncAdapterTest, PollCopiesOnlyTheDeliveredRecords) {
  auto event = std::make_unique<VQEvent>();
  std::memset(event->data, 0x5C, sizeof(event->data));
  gate.release();
  ASSERT_FALSE(adapter->poll(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
  ASSERT_EQ(event->valueType, 32u);  // one record of 16 bytes
  ASSERT_EQ(event->count, 1u);
  EXPECT_EQ(event->data[0], 0xAB);
  const auto untouched =
      std::find_if(event->data + 16, event->data + sizeof(event->data), [](std::uint8_t byte) { return byte != 0x5C; });
  EXPECT_EQ(untouched - event->data, static_cast<std::ptrdiff_t>(sizeof(event->data)))
      << "the value area was overwritten past the delivered record";
}

TEST_F(AsyncAdapterTest, VectorIsCopiedAndBadTypesAreRefused) {
  std::vector<std::uint8_t> block = {1, 2, 3, 4};
  auto sent = adapter->setVector(path, block.data(), static_cast<VQVectorElementType_enum>(1), 2, SetValueMode::Wait);
  block.assign(4, 0);  // the caller may reuse its buffer at once
  ASSERT_FALSE(sent.wait(ws).hasException());
  EXPECT_EQ(fake->lastVector, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(adapter->setVector(path, block.data(), static_cast<VQVectorElementType_enum>(9), 1, SetValueMode::Wait)
                  .wait(ws)
                  .hasException());
}

TEST_F(AsyncAdapterTest, DisconnectFiresOnlyOnTheTransition) {
  auto early = adapter->onDisconnect();
  adapter->disconnect();  // never connected: nothing fires
  EXPECT_FALSE(early.poll(ws));
  ASSERT_FALSE(adapter->connect("localhost", 8005, 6).wait(ws).hasException());
  adapter->disconnect();
  EXPECT_FALSE(adapter->isConnected());
  EXPECT_FALSE(early.wait(ws).hasException());
  auto pending = adapter->onDisconnect();
  adapter.reset();  // a destroyed adapter completes its waiters with success
  EXPECT_FALSE(pending.wait(ws).hasException());
}

TEST(AsyncAdapterRefusal, DeferringExecutorIsRefusedAtTheCall) {
  Gate gate;
  AsyncConnectionAdapter adapter(kj_asio::makeExecutor(kj_asio::AsyncBehavior::defer),
                                 std::make_unique<BlockingFake>(gate));
  try {
    (void)adapter.getDoubleData(NodePath("/dev1/x"));
    FAIL();
  } catch (const ApiInternalException& e) {
    EXPECT_NE(std::string(e.what()).find("AsyncBehavior::defer is not supported"), std::string::npos);
  }
  EXPECT_FALSE(adapter.isConnected());
}

}  // namespace
}  // namespace vantrel
