/*
 * Checks how a wait on an asynchronous transfer ends: it returns with the received size applied,
 * throws the exception mapped from the error, or gives up at the time limit. The WaitFixture tests
 * need no network: they post handlers to the handle's context and waitAsync runs them, so the
 * order of posting decides what each wait sees. The HandleTcpIpTest cases use real loopback
 * sockets for connecting and reading lines.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "io/LoopbackPeer.hpp"
#include "io/interface/ethernet/HandleTcpIp.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/interface/ethernet/TransferBuffers.hpp"
#include "io/interface/ethernet/TransferWait.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

struct ErrorCase {
  std::int32_t value;
  const char* operation;
  bool withBuffer;
  bool reset;  // connection-reset family (else internal)
  const char* text;
  bool bufferEmptied;
};

TEST(TransferWaitTest, HandleErrorMapsValuesToExceptions) {
  const ErrorCase cases[] = {
      {104, "Read", true, true, "Connection reset by peer. Error boost::asio::error::connection_reset", false},
      {2, "Read", true, true,
       "Connection lost. Remote error boost::asio::error::eof (the peer closed the connection) during waitAsync() of "
       "Read.",
       true},
      {32, "Write", false, false, "Connection lost. Write error 32 during waitAsync().", false},
      {125, "Read", true, false, "Connection lost. Read error 125 during waitAsync().", true},
  };
  auto handle = std::make_shared<HandleTcpIp>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ReadBufferTcpIp buffer(handle, 64);
    buffer.applyReceived(10);
    // With 10 bytes received and 3 consumed, emptying shows both in the size and in the position,
    // which must return to the start.
    buffer.view().position += 3;
    try {
      handleError(c.value, c.operation, c.withBuffer ? &buffer : nullptr);
      FAIL() << "no exception";
    } catch (const VQIOConnectionResetException& e) {
      EXPECT_TRUE(c.reset);
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.getCode(), 0x8000);
    } catch (const VQIOInternalException& e) {
      EXPECT_FALSE(c.reset);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    if (c.withBuffer) {
      EXPECT_EQ(buffer.view().size, c.bufferEmptied ? 0u : 10u);
      if (c.bufferEmptied) {
        EXPECT_EQ(buffer.view().position, buffer.view().start);
      }
    }
  }
}

// Drives waitAsync with transfers simulated by handlers posted to the
// handle's context, so each step is deterministic.
class WaitFixture : public ::testing::Test {
 protected:
  void startFakeTransfer(TransferState& state) {
    state.record->reset();
    state.pending = true;
  }
  // Call this after startFakeTransfer: the generation is read when posting, and the handler
  // completes the record only if that generation is still current when it runs. A completion that
  // comes too late is dropped.
  void postCompletion(TransferState& state, std::int32_t error, std::uint64_t bytes) {
    auto record = state.record;
    const auto generation = record->generation;
    boost::asio::post(handle->context(), [record, generation, error, bytes] {
      if (record->generation == generation) record->complete(error, bytes);
    });
  }
  void postNothing() {
    boost::asio::post(handle->context(), [] {});
  }

  std::shared_ptr<HandleTcpIp> handle = std::make_shared<HandleTcpIp>();
};

TEST_F(WaitFixture, FinishedTransferReturnsAndAppliesReadSize) {
  ReadBufferTcpIp buffer(handle, 128);
  buffer.transfer().record->reset();
  // The result is already in the record, so the wait can take it without any handler having been
  // posted.
  buffer.transfer().record->complete(0, 42);  // done, pending mark clear
  waitAsync(buffer.transfer(), *handle, "Read", &buffer);
  EXPECT_EQ(buffer.view().size, 42u);
  EXPECT_FALSE(buffer.transfer().record->timedOut);

  // A stored error is raised even though nothing is pending.
  buffer.transfer().record->complete(104, 0);
  EXPECT_THROW(waitAsync(buffer.transfer(), *handle, "Read", &buffer), VQIOConnectionResetException);
  // The second wait throws as well: raising the error does not use it up.
  EXPECT_THROW(waitAsync(buffer.transfer(), *handle, "Read", &buffer), VQIOConnectionResetException);
}

TEST_F(WaitFixture, CancelledWatchDoesNotMarkALaterTransfer) {
  TransferState state;
  startFakeTransfer(state);
  postNothing();                // taken by the first pollOne
  postCompletion(state, 0, 5);  // taken by runOne after the watch is armed
  waitAsync(state, *handle, "Write");
  EXPECT_TRUE(state.record->done);
  EXPECT_FALSE(state.record->timedOut);

  // The watch was cancelled; its handler is still queued. Start the next
  // transfer of the same batch before it runs.
  startFakeTransfer(state);
  // Runs the cancelled watch's handler while the second transfer is under way, which it must not
  // mark as timed out.
  while (handle->pollOne() > 0) {}
  EXPECT_FALSE(state.record->timedOut);
  EXPECT_FALSE(state.timedOutMark);

  postCompletion(state, 0, 7);
  waitAsync(state, *handle, "Write");
  EXPECT_FALSE(state.record->timedOut);
  EXPECT_FALSE(state.timedOutMark);
}

TEST_F(WaitFixture, TimedOutWaitPollsUntilDoneAndLaterWaitRecovers) {
  handle->settings().watchPeriod = 1ms;
  TransferState state;
  int pauses = 0;
  // The hook stands in for the real pause between polls. The completion is posted only on its
  // third call, so the 1 ms watch runs out first and the wait has to go on polling.
  handle->settings().pause = [&](std::chrono::milliseconds period) {
    EXPECT_EQ(period, 5ms);
    if (++pauses == 3) postCompletion(state, 0, 9);
  };
  startFakeTransfer(state);
  waitAsync(state, *handle, "Write");
  EXPECT_TRUE(state.record->done);
  // The record's mark describes this transfer; the one in the state stays until a later wait finds
  // its transfer done in time.
  EXPECT_TRUE(state.record->timedOut);
  EXPECT_TRUE(state.timedOutMark);
  EXPECT_GE(pauses, 3);

  // The next wait finds its transfer done at once: the mark is cleared.
  startFakeTransfer(state);
  state.record->complete(0, 1);
  waitAsync(state, *handle, "Write");
  EXPECT_FALSE(state.timedOutMark);
}

TEST_F(WaitFixture, TransferBeyondTheLimitIsAbandoned) {
  handle->settings().watchPeriod = 1ms;
  // With a limit of 0 the transfer is over it as soon as the watch has expired. The empty pause
  // keeps the test from sleeping.
  handle->settings().transferLimit = 0ms;
  handle->settings().pause = [](std::chrono::milliseconds) {};
  TransferState state;
  startFakeTransfer(state);
  EXPECT_THROW(waitAsync(state, *handle, "Write"), VQTimeoutException);
  EXPECT_TRUE(state.pending);  // the next wait takes the abandoned transfer up again
  // No new transfer is started, so this completes the abandoned one, and the second wait reports
  // its error instead of another time-out.
  postCompletion(state, 125, 0);
  EXPECT_THROW(waitAsync(state, *handle, "Write"), VQIOInternalException);
}

TEST(HandleTcpIpTest, ConnectRefusedRaisesSocketException) {
  std::uint16_t port = 0;
  {
    testing::LoopbackListener listener;
    // The system picked this port, and the end of the scope closes the listener, so the later
    // connect is refused at once.
    port = listener.port();
  }  // closed: nothing listens there now
  HandleTcpIp handle;
  try {
    handle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    FAIL() << "no exception";
  } catch (const VQSocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Connection refused");
  }
}

TEST(HandleTcpIpTest, ReadLineKeepsCarriageReturnAndDropsTheRest) {
  testing::LoopbackListener listener;
  HandleTcpIp handle;
  handle.connect({boost::asio::ip::make_address("127.0.0.1"), listener.port()});
  handle.setBufferOptions();
  EXPECT_TRUE(handle.socket().is_open());
  // The connect above could return before this accept, because the system completes the handshake
  // from the listen queue.
  auto peer = listener.accept();
  peer.send(std::string("abc\r\nxyz"));
  EXPECT_EQ(handle.readLine(), "abc\r");
}

TEST(HandleTcpIpTest, ReadLineIsBoundedInTimeAndLength) {
  testing::LoopbackListener listener;
  {
    TransportSettings settings;
    settings.lineTimeout = 20ms;
    HandleTcpIp handle(settings);
    handle.connect({boost::asio::ip::make_address("127.0.0.1"), listener.port()});
    // The peer must stay open but silent: if it closed, readLine would meet the end of the stream
    // instead of the time-out.
    auto peer = listener.accept();
    try {
      handle.readLine();
      FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::timed_out);
    }
  }
  {
    TransportSettings settings;
    settings.maxLineLength = 16;
    HandleTcpIp handle(settings);
    handle.connect({boost::asio::ip::make_address("127.0.0.1"), listener.port()});
    auto peer = listener.accept();
    // 100 characters without a newline exceed the limit of 16, so the line is given up instead of
    // growing further.
    peer.send(std::string(100, 'a'));
    EXPECT_THROW(handle.readLine(), boost::system::system_error);
  }
}

TEST(HandleTcpIpTest, ConnectToAnUnansweringListenerIsBounded) {
  // A listener whose accept queue is full drops further connection attempts.
  testing::LoopbackListener listener(0);
  std::vector<testing::PeerSocket> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since an attempt that finds the queue full would otherwise hang here. The
    // results of connect are ignored; the descriptors only have to stay open in fillers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.emplace_back(fd);
  }
  TransportSettings settings;
  settings.connectTimeout = 200ms;
  HandleTcpIp handle(settings);
  try {
    handle.connect({boost::asio::ip::make_address("127.0.0.1"), listener.port()});
    // How many connections a queue of length 0 takes depends on the system, so success here is not
    // a failure.
    GTEST_SKIP() << "this system accepted the connection despite the full queue";
  } catch (const VQSocketException& e) {
    EXPECT_EQ(std::string(e.what()), boost::system::error_code(boost::asio::error::timed_out).message());
  }
}

}  // namespace
}  // namespace vantrel
