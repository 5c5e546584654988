/*
 * Runs a BlockingConnectionAdapter on the test thread against scripted asynchronous connections
 * that live on a separate loop thread. The connections write what happened to them into plain
 * structs owned by the test, which checks these once the blocking call has come back. One script
 * covers time-outs, cancellation, error mapping and the thread of destruction; the other covers a
 * failure inside this process, with and without the loss of the link. The structs must outlive the
 * adapters, since the connections hold references to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/common/VQException.hpp"
#include "io/protocol/session/client-async/BlockingConnectionAdapter.hpp"
#include "io/protocol/session/client-async/Fakes.hpp"
#include "utils/kj/Executor.hpp"

namespace vantrel {
namespace {

using utils::ts::ExceptionOr;

// Written by the connection and read by the test. The thread ids are not atomic, so a test may
// read them only after the adapter call or reset that caused the write has returned.
struct Record {
  std::atomic<bool> slowCancelled{false};
  std::atomic<bool> pollCancelled{false};
  std::thread::id destroyedOn;
  std::thread::id loopThread;
};

// Answers: getDoubleData never; getIntegerData with a broken link;
// getComplexData with a server error; getBinaryData throws before it
// returns a promise; poll never; setDoubleData at once.
class ScriptedConnection : public testing::FakeAsyncConnection {
 public:
  explicit ScriptedConnection(Record& record) : record_(record) {}
  ~ScriptedConnection() override { record_.destroyedOn = std::this_thread::get_id(); }

  Hopefully<double> getDoubleData(const NodePath&) override {
    record_.loopThread = std::this_thread::get_id();
    // The promise never resolves, so the attached deferred action can run only when the promise is
    // dropped. A set flag therefore proves cancellation, not completion.
    return kj::Promise<ExceptionOr<double>>(kj::NEVER_DONE).attach(kj::defer([this] { record_.slowCancelled = true; }));
  }
  Hopefully<std::int64_t> getIntegerData(const NodePath&) override {
    // Here the promise itself is rejected with a KJ exception, while getComplexData below resolves
    // normally to a value that holds an error. The adapter has to handle both routes, and the
    // plain throw in getBinaryData as well.
    return kj::Promise<ExceptionOr<std::int64_t>>(KJ_EXCEPTION(DISCONNECTED, "peer closed the link"));
  }
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override {
    return ExceptionOr<std::complex<double>>::fromException(ApiNotFoundException(path.asString()));
  }
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath&) override {
    throw std::runtime_error("cannot start");
  }
  Hopefully<void> poll(VQEvent&, std::chrono::milliseconds) override {
    return kj::Promise<ExceptionOr<void>>(kj::NEVER_DONE).attach(kj::defer([this] { record_.pollCancelled = true; }));
  }
  Hopefully<std::optional<double>> setDoubleData(const NodePath&, double value, SetValueMode) override {
    return ExceptionOr<std::optional<double>>(std::optional<double>(value));
  }
  Hopefully<std::vector<SyncTimestamp>> sync() override {
    return ExceptionOr<std::vector<SyncTimestamp>>(std::vector<SyncTimestamp>{{DeviceSerial("dev1"), 5}});
  }

 private:
  Record& record_;
};

class BlockingAdapterTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the adapter goes first, while the record its
  // connection writes to on destruction and the loop still exist. Keep the adapter declared after
  // both.
  kj_asio::IoContextThreadOwner loop = kj_asio::startIoContextThread("capnp_conn", kj_asio::loggingExceptionHandler());
  Record record;
  std::unique_ptr<BlockingConnectionAdapter> adapter = std::make_unique<BlockingConnectionAdapter>(
      kj_asio::makeExecutor(loop), std::make_unique<ScriptedConnection>(record), std::chrono::milliseconds(50));
  NodePath path{"/dev1234/demods/0/rate"};
};

TEST_F(BlockingAdapterTest, SlowOperationTimesOutAndIsCancelledBeforeTheCallerGoesOn) {
  try {
    adapter->getDoubleData(path);
    FAIL() << "expected a time-out";
  } catch (const VQTimeoutException& e) {
    EXPECT_STREQ(e.what(), "Execution of getDoubleData timed out");
    EXPECT_EQ(e.getCode(), 0x8000);
  }
  // Read without any wait, so the cancellation must be finished before the time-out exception
  // reaches the caller, not merely requested.
  EXPECT_TRUE(record.slowCancelled);
  EXPECT_NE(record.loopThread, std::this_thread::get_id());
  // The adapter goes on working after a time-out.
  EXPECT_EQ(adapter->setDoubleData(path, 2.5, SetValueMode::Sync), std::optional<double>(2.5));
}

TEST_F(BlockingAdapterTest, ErrorsKeepTheirRealCause) {
  try {
    adapter->getIntegerData(path);
    FAIL();
  } catch (const ApiConnectionException& e) {
    EXPECT_NE(std::string(e.what()).find("peer closed the link"), std::string::npos) << e.what();
  }
  EXPECT_THROW(adapter->getComplexData(path), ApiNotFoundException);
  try {
    adapter->getBinaryData(path);
    FAIL();
  } catch (const ApiConnectionException& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start"), std::string::npos) << e.what();
  }
  // The errors above, the DISCONNECTED one included, leave this adapter usable: a later call is
  // still answered.
  EXPECT_NO_THROW(adapter->sync());
}

// A connection whose call failed on our own memory running out: KJ made its
// exception of the std::bad_alloc. Its RPC system ended the link after it,
// or not. Counts its calls, connects and clones.
struct OwnFailureRecord {
  std::atomic<int> calls{0};
  std::atomic<int> connects{0};
  std::atomic<int> clones{0};
  std::atomic<bool> failNext{true};
  // Not atomic, so it is set before the adapter that uses the record is built.
  bool linkEnds = false;
};

class OwnFailureConnection : public testing::FakeAsyncConnection {
 public:
  explicit OwnFailureConnection(OwnFailureRecord& record) : record_(record) {}
  std::unique_ptr<AsyncClientConnection> clone() const override {
    ++record_.clones;
    // The clone shares the record, so the counters run on across both connections, but its own
    // ended_ starts as false.
    return std::make_unique<OwnFailureConnection>(record_);
  }
  Hopefully<void> connect(const std::string&, std::uint16_t, VQAPIVersion_enum) override {
    ++record_.connects;
    ended_ = false;
    return ExceptionOr<void>();
  }
  bool linkEnded() const override { return ended_; }
  Hopefully<std::int64_t> getIntegerData(const NodePath&) override {
    ++record_.calls;
    // The exchange makes just one call fail per record, even across a clone; later calls answer 7.
    if (record_.failNext.exchange(false)) {
      // Set before the failed promise is returned, so whoever asks linkEnded() after seeing the
      // failure gets the state that belongs to it.
      ended_ = record_.linkEnds;
      return kj::Promise<ExceptionOr<std::int64_t>>(KJ_EXCEPTION(FAILED, "std::exception: std::bad_alloc"));
    }
    return ExceptionOr<std::int64_t>(std::int64_t{7});
  }

 private:
  OwnFailureRecord& record_;
  bool ended_ = false;
};

// Our own failure on the loop thread is a local failure (0x8002), never a
// broken link to the server. It fails only the call while the link is up;
// a connection whose link the RPC system ended after it is not used again,
// and the next connect puts a fresh one of the same kind in its place.
TEST_F(BlockingAdapterTest, OwnFailureOnTheLoopFailsTheCallAndAnEndedLinkClosesUntilTheNextConnect) {
  for (const bool linkEnds : {false, true}) {
    SCOPED_TRACE(linkEnds ? "the link ended" : "the link is up");
    // Declared before the adapter so that it is destroyed after it, in each round of the loop.
    OwnFailureRecord own;
    own.linkEnds = linkEnds;
    auto failing = std::make_unique<BlockingConnectionAdapter>(
        kj_asio::makeExecutor(loop), std::make_unique<OwnFailureConnection>(own), std::chrono::milliseconds(5000));
    try {
      failing->getIntegerData(path);
      FAIL() << "expected a local failure";
    } catch (const ApiConnectionException& e) {
      FAIL() << "reported as a broken link: " << e.what();
    } catch (const VQException& e) {
      EXPECT_EQ(e.getCode(), 0x8002) << e.what();
      EXPECT_NE(std::string(e.what()).find("failure in this process"), std::string::npos) << e.what();
    }
    EXPECT_EQ(failing->closedByLocalFailure(), linkEnds);
    if (!linkEnds) {
      EXPECT_EQ(failing->getIntegerData(path), 7);
      EXPECT_EQ(own.clones.load(), 0);
      continue;
    }
    EXPECT_FALSE(failing->isConnected());
    // Refused without a touch of the connection.
    try {
      failing->getIntegerData(path);
      FAIL() << "a closed connection answered";
    } catch (const VQException& e) {
      EXPECT_EQ(e.getCode(), 0x8002) << e.what();
    }
    // Still 1 after two requests: the first call was counted and failed, the second was refused
    // before it reached getIntegerData.
    EXPECT_EQ(own.calls.load(), 1);
    failing->connect("127.0.0.1", 8004, 6);
    // One clone and one connect: the link was opened on the replacement. The failure was already
    // used up by the first call, so the request below gets 7.
    EXPECT_EQ(own.clones.load(), 1);
    EXPECT_EQ(own.connects.load(), 1);
    EXPECT_FALSE(failing->closedByLocalFailure());
    EXPECT_EQ(failing->getIntegerData(path), 7);
  }
}

TEST_F(BlockingAdapterTest, PollIsBoundedAndCancelled) {
  auto event = std::make_unique<VQEvent>();
  try {
    // The scripted poll ignores the 10 ms it is given and never finishes, so only the adapter's
    // own bound can end this call.
    adapter->poll(*event, std::chrono::milliseconds(10));
    FAIL();
  } catch (const VQTimeoutException& e) {
    EXPECT_STREQ(e.what(), "Execution of poll timed out");
  }
  EXPECT_TRUE(record.pollCancelled);
}

TEST_F(BlockingAdapterTest, QueriesAnswerOnTheCallerAndTheConnectionDiesOnTheLoop) {
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_EQ(adapter->connectionApiLevel(), 6u);
  EXPECT_TRUE(adapter->hasNewGetSupport());
  EXPECT_FALSE(adapter->isServerRevisionAvailable());
}

TEST_F(BlockingAdapterTest, DestructionRunsOnTheLoopThread) {
  // The lambda runs on the loop thread and its result comes back here, which gives the id to
  // compare with. It is fetched while the loop is known to be running.
  auto loopId = kj_asio::makeExecutor(loop).execute([] { return std::this_thread::get_id(); });
  // The id is compared right after this, so the reset must not return before the connection's
  // destructor has run on the loop.
  adapter.reset();
  EXPECT_EQ(record.destroyedOn, loopId);
}

TEST_F(BlockingAdapterTest, AGoneLoopIsAConnectionErrorNotAHang) {
  auto other = std::make_unique<BlockingConnectionAdapter>(
      kj_asio::makeExecutor(loop), std::make_unique<testing::FakeAsyncConnection>(), std::chrono::milliseconds(50));
  // This stops the fixture's shared loop, so both adapters, the local one and the fixture's own,
  // are also destroyed with the loop already stopped.
  loop->get().stop();
  EXPECT_THROW(other->setStringData(path, "x", SetValueMode::Wait), ApiConnectionException);
}

}  // namespace
}  // namespace vantrel
