#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/LoopbackPeer.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::PeerSocket;

constexpr std::uint32_t kFree = 2, kReadPending = 16, kInUse = 64;

std::vector<char> frame(std::uint16_t type, std::uint16_t reference, const std::string& block) {
  std::vector<char> out;
  writeMessageHeader(makeMessageHeader(type, reference, block.size()), out);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Calls receiveMessages until `done` holds; fails at the event bound.
void receiveUntil(IoSessionRaw& session, std::deque<SessionRawSequence>& queue, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
  session.receiveMessages(queue);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "condition not reached; receive storage held: " << session.stats().receiveBytes << " bytes";
    std::this_thread::yield();
    session.receiveMessages(queue);
  }
}

// Receives n bytes on the peer while the session drives its writes (writes
// progress only inside session calls: there is no background thread).
std::vector<char> receiveWhileDriving(IoSessionRaw& session, PeerSocket& peer, std::size_t n) {
  std::vector<char> bytes;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    try {
      bytes = peer.receive(n);
    } catch (...) {}
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    session.wouldBlock();
    std::this_thread::yield();
  }
  reader.join();
  return bytes;
}

class SessionFixture : public ::testing::Test {
 protected:
  void open(TransportSettings settings = {}) {
    session = std::make_unique<IoSessionRaw>(TcpEndpoint{"127.0.0.1", listener.port()}, std::move(settings));
    peer = listener.accept();
  }
  LoopbackListener listener;
  std::unique_ptr<IoSessionRaw> session;
  PeerSocket peer;
  std::deque<SessionRawSequence> queue;
};

TEST_F(SessionFixture, FirstReceiveKeepsThirteenReadsAndNothingArrives) {
  open();
  session->receiveMessages(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(session->stats().receiveBuffers, 13u);
  EXPECT_EQ(session->stats().pendingReads, 13u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(session->receiveBufferState(i), kReadPending);
}

TEST_F(SessionFixture, MessagesArriveInOrderWithConsecutiveArrivalNumbers) {
  open();
  std::vector<char> stream;
  for (int i = 0; i < 50; ++i) {
    const auto m =
        frame(15, static_cast<std::uint16_t>(i), std::string(static_cast<std::size_t>(i * 37), 'a' + i % 26));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Send in uneven pieces so messages straddle reads.
  for (std::size_t from = 0; from < stream.size(); from += 333) {
    peer.send(stream.data() + from, std::min<std::size_t>(333, stream.size() - from));
  }
  receiveUntil(*session, queue, [&] { return queue.size() == 50; });
  for (std::size_t i = 0; i < queue.size(); ++i) {
    EXPECT_EQ(queue[i].reference(), i);
    EXPECT_EQ(queue[i].arrival(), i);
    EXPECT_EQ(queue[i].length(), i * 37);
    if (i > 0) {
      EXPECT_EQ(queue[i].data()[i * 37 - 1], static_cast<char>('a' + i % 26));
    }
  }
}

TEST_F(SessionFixture, BlockSplitOverTwoReadsIsAssembled) {
  open();
  const auto m = frame(15, 3, "XYZ");
  peer.send(m.data(), 13);
  // The first read delivers the partial message and goes back to Free.
  receiveUntil(*session, queue, [&] { return session->receiveBufferState(0) == kFree; });
  EXPECT_TRUE(queue.empty());
  peer.send(m.data() + 13, 2);
  receiveUntil(*session, queue, [&] { return queue.size() == 1; });
  EXPECT_EQ(queue[0].bufferIndex(), 0x8000);
  EXPECT_EQ(std::string(queue[0].data(), 3), "XYZ");
  EXPECT_EQ(session->stats().temporarySlots, 1u);

  // Consumed: released through the temporary buffers, not the pool.
  queue[0].setConsumed();
  session->receiveMessages(queue);
  EXPECT_TRUE(queue.empty());
}

// A large message whose rest arrives later is completed behind its start in
// the same receive buffer (enlarged beyond the read size where needed), not
// assembled from copies. Only one that starts behind another message in a
// buffer too small for it (the first reads of a quiet connection are small)
// is assembled, and later buffers are then made large enough beforehand.
TEST_F(SessionFixture, LargeMessagesAreCompletedInTheBufferTheyStartedIn) {
  open();
  const auto pattern = [](std::size_t n, int seed) {
    std::string block(n, '\0');
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
    return block;
  };
  const std::string behind = pattern(600000, 1);   // starts behind the small one
  const std::string grows = pattern(3u << 20, 2);  // larger than a read
  std::vector<char> stream = frame(15, 1, "small");
  for (const auto& m : {frame(16, 2, behind), frame(16, 3, grows), frame(15, 4, "after")}) {
    stream.insert(stream.end(), m.begin(), m.end());
  }
  const std::size_t firstPart = 100000;
  peer.send(stream.data(), firstPart);
  receiveUntil(*session, queue, [&] { return queue.size() == 1 && session->midFrame(); });
  const std::uint16_t index = queue[0].bufferIndex();
  queue[0].setConsumed();
  session->receiveMessages(queue);  // releases the small one only
  EXPECT_TRUE(queue.empty());

  for (std::size_t from = firstPart; from < stream.size(); from += 700000) {
    peer.send(stream.data() + from, std::min<std::size_t>(700000, stream.size() - from));
  }
  receiveUntil(*session, queue, [&] { return queue.size() == 3; });
  EXPECT_EQ(queue[0].bufferIndex(), 0x8000);
  EXPECT_EQ(queue[0].reference(), 2);
  EXPECT_EQ(queue[0].arrival(), 1u);
  ASSERT_EQ(queue[0].length(), behind.size());
  EXPECT_TRUE(std::memcmp(queue[0].data(), behind.data(), behind.size()) == 0);
  EXPECT_LT(queue[1].bufferIndex(), 0x8000);
  EXPECT_EQ(queue[1].reference(), 3);
  ASSERT_EQ(queue[1].length(), grows.size());
  EXPECT_TRUE(std::memcmp(queue[1].data(), grows.data(), grows.size()) == 0);
  EXPECT_EQ(std::string(queue[2].data(), queue[2].length()), "after");
  EXPECT_EQ(session->stats().temporarySlots, 1u);
  const std::uint16_t inPlace = queue[1].bufferIndex();
  EXPECT_EQ(session->receiveBufferState(inPlace), kInUse);

  for (auto& m : queue) m.setConsumed();
  session->receiveMessages(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_NE(session->receiveBufferState(inPlace), kInUse);
  EXPECT_NE(session->receiveBufferState(index), kInUse);
}

TEST_F(SessionFixture, BufferIsFreedOnlyWhenAllItsMessagesAreConsumed) {
  open();
  std::vector<char> two = frame(15, 1, "first");
  const auto second = frame(15, 2, "second");
  two.insert(two.end(), second.begin(), second.end());
  peer.send(two);
  receiveUntil(*session, queue, [&] { return queue.size() == 2; });
  ASSERT_EQ(queue[0].bufferIndex(), queue[1].bufferIndex()) << "both messages expected in one read";
  const std::size_t index = queue[0].bufferIndex();
  EXPECT_EQ(session->receiveBufferState(index), kInUse);

  queue[0].setConsumed();
  session->receiveMessages(queue);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(session->receiveBufferState(index), kInUse);
  EXPECT_EQ(session->stats().pendingReads, 13u);  // a buffer was added for it
  EXPECT_EQ(std::string(queue[1].data(), queue[1].length()), "second");

  queue[1].setConsumed();
  session->receiveMessages(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(session->receiveBufferState(index), kFree);
}

// Calls receiveMessages until `done` holds, for as long as a quiet
// connection may take to give back its buffers; fails after 30 s.
void receiveQuietlyUntil(IoSessionRaw& session, std::deque<SessionRawSequence>& queue,
                         const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  session.receiveMessages(queue);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "condition not reached; receive storage held: " << session.stats().receiveBytes << " bytes";
    std::this_thread::yield();
    session.receiveMessages(queue);
  }
}

TEST_F(SessionFixture, QuietConnectionGivesBackBuffersNoRecordPointsInto) {
  open();
  // A burst of 20 MB that the caller only consumes once all of it is there:
  // many buffers fill up, as for a caller that lags a fast stream.
  constexpr int kMessages = 100;
  constexpr std::size_t kBlock = 200000;
  const auto block = [](int i) { return std::string(kBlock, static_cast<char>('a' + i % 26)); };
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) peer.send(frame(15, static_cast<std::uint16_t>(i), block(i)));
  });
  receiveUntil(*session, queue, [&] { return queue.size() == kMessages; });
  sender.join();
  ASSERT_EQ(queue.size(), static_cast<std::size_t>(kMessages));
  const std::uint64_t streamed = session->stats().receiveBytes;
  EXPECT_GE(streamed, 16u << 20);

  // One record is still referenced: its bytes stay, the others go.
  constexpr int kKept = 57;
  for (int i = 0; i < kMessages; ++i) {
    if (i != kKept) queue[static_cast<std::size_t>(i)].setConsumed();
  }
  receiveQuietlyUntil(*session, queue, [&] { return session->stats().receiveBytes <= (4u << 20); });
  // Records sharing its buffer, and released ones behind it, wait in the
  // queue until it goes.
  auto kept = std::find_if(queue.begin(), queue.end(), [](const SessionRawSequence& m) { return !m.isConsumed(); });
  ASSERT_NE(kept, queue.end());
  ASSERT_EQ(kept->reference(), kKept);
  EXPECT_EQ(std::string(kept->data(), kept->length()), block(kKept));

  // What stays is at most the one read waiting on the socket: deferred it is
  // small, but a read already handed to the I/O loop keeps its buffer, which
  // may have grown past 1 MiB for the messages that straddled buffers.
  kept->setConsumed();
  receiveQuietlyUntil(*session, queue, [&] { return session->stats().receiveBytes <= (2u << 20); });
  EXPECT_TRUE(queue.empty());

  // The connection still works with the storage it gave back.
  peer.send(frame(15, 7, block(7)));
  receiveUntil(*session, queue, [&] { return queue.size() == 1; });
  EXPECT_EQ(queue[0].reference(), 7);
  EXPECT_EQ(std::string(queue[0].data(), queue[0].length()), block(7));
}

TEST_F(SessionFixture, PeerResetRaisesConnectionResetAgainAndAgain) {
  open();
  session->receiveMessages(queue);
  peer.resetClose();
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
  std::string text;
  while (text.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    try {
      session->receiveMessages(queue);
    } catch (const VQIOConnectionResetException& e) {
      text = e.what();
    }
  }
  EXPECT_EQ(text, "Connection reset by peer. Error boost::asio::error::connection_reset");
  EXPECT_THROW(session->receiveMessages(queue), VQIOConnectionResetException);
}

TEST_F(SessionFixture, PeerCloseRaisesConnectionLostAfterDeliveringWhatCameBefore) {
  open();
  session->receiveMessages(queue);
  peer.send(frame(16, 5, "last words"));
  peer.close();
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
  std::string text;
  while (text.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    try {
      session->receiveMessages(queue);
    } catch (const VQIOConnectionResetException& e) {
      text = e.what();
    }
  }
  EXPECT_EQ(
      text,
      "Connection lost. Remote error boost::asio::error::eof (the peer closed the connection) during waitAsync() of "
      "Read.");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(std::string(queue[0].data(), queue[0].length()), "last words");
}

TEST_F(SessionFixture, FramesMessagesIntoBatchesAndWritesThemInOrder) {
  open();
  session->transferMessage(7, 1);  // empty body: one segment
  EXPECT_EQ(session->stats().fillSegments, 1u);
  EXPECT_EQ(session->stats().fillBytes, 12u);
  session->messageBody().assign({'a', 'b', 'c'});
  session->transferMessage(8, 2);  // body: two segments
  EXPECT_TRUE(session->messageBody().empty());
  EXPECT_EQ(session->stats().fillSegments, 3u);
  session->flush();
  session->transferRaw("raw\n", 4);
  session->flush();  // waits for the first write before its own starts

  std::vector<char> expected = frame(7, 1, "");
  const auto m2 = frame(8, 2, "abc");
  expected.insert(expected.end(), m2.begin(), m2.end());
  expected.insert(expected.end(), {'r', 'a', 'w', '\n'});
  EXPECT_EQ(receiveWhileDriving(*session, peer, expected.size()), expected);

  const auto before = session->stats();
  session->flush();  // empty fill batch: nothing happens
  EXPECT_EQ(session->stats().fillSegments, before.fillSegments);
  EXPECT_EQ(session->stats().writeInFlight, before.writeInFlight);
}

TEST_F(SessionFixture, FullBatchFlushesBeforeTheNextTransfer) {
  open();
  for (int i = 0; i < 63; ++i) session->transferRaw("x", 1);
  EXPECT_EQ(session->stats().fillSegments, 63u);
  EXPECT_FALSE(session->stats().writeInFlight);
  session->transferRaw("y", 1);
  EXPECT_EQ(session->stats().fillSegments, 1u);
  EXPECT_TRUE(session->stats().writeInFlight);

  // Threshold: once 131072 bytes are gathered the next transfer flushes.
  const std::string big(131072, 'b');
  session->transferRaw(big.data(), big.size());
  EXPECT_EQ(session->stats().fillSegments, 2u);
  session->messageBody().assign(200000, 'm');  // larger than the threshold
  session->transferMessage(15, 9);
  EXPECT_EQ(session->stats().fillSegments, 2u);
  EXPECT_EQ(session->stats().fillBytes, 200012u);
  session->flush();

  std::vector<char> expected(63, 'x');
  expected.push_back('y');
  expected.insert(expected.end(), big.begin(), big.end());
  const auto m = frame(15, 9, std::string(200000, 'm'));
  expected.insert(expected.end(), m.begin(), m.end());
  EXPECT_EQ(receiveWhileDriving(*session, peer, expected.size()), expected);
}

// Fills the socket so the in-flight write cannot finish while the peer does not read.
void startBlockedWrite(IoSessionRaw& session) {
  session.messageBody().assign(64u << 20, 'q');
  session.transferMessage(15, 1);
  session.flush();
}

TEST_F(SessionFixture, WouldBlockWhileTheInFlightWriteIsStuck) {
  open();
  startBlockedWrite(*session);
  for (int i = 0; i < 62; ++i) session->transferRaw("z", 1);
  EXPECT_FALSE(session->wouldBlock());  // the fill batch still has room
  session->transferRaw("z", 1);
  EXPECT_TRUE(session->wouldBlock());

  std::thread drain([&] {
    try {
      peer.receive((64u << 20) + 12);
    } catch (...) {}
  });
  // Each look drives the write on (there is no background thread); between
  // looks the drain gets the processor.
  EXPECT_TRUE(testing::eventually([&] { return !session->wouldBlock(); })) << "write did not complete";
  drain.join();
}

TEST_F(SessionFixture, PeerResetDuringASendIsRaisedByTheNextFlush) {
  open();
  startBlockedWrite(*session);
  EXPECT_TRUE(session->stats().writeInFlight);
  peer.resetClose();
  session->transferRaw("after", 5);
  EXPECT_THROW(session->flush(), VQIOException);
  // The failed write keeps its error.
  EXPECT_THROW(session->flush(), VQIOException);
  session.reset();  // batches and handlers torn down without use after free
}

TEST_F(SessionFixture, DestroyWithAWriteStillInFlight) {
  open();
  startBlockedWrite(*session);
  session->transferRaw("tail", 4);
  session->receiveMessages(queue);
  session.reset();  // must neither hang nor touch freed batches
  EXPECT_FALSE(session);
}

TEST_F(SessionFixture, StuckWriteLogsTimeoutAndCompletesOnceThePeerReads) {
  std::thread drain;
  bool started = false;
  TransportSettings settings;
  settings.watchPeriod = 1ms;
  settings.pause = [&](std::chrono::milliseconds) {
    if (!started) {
      started = true;
      drain = std::thread([&] {
        try {
          peer.receive((64u << 20) + 12 + 5);
        } catch (...) {}
      });
    }
  };
  open(settings);
  startBlockedWrite(*session);
  session->transferRaw("after", 5);
  session->flush();  // waits past the watch period for the stuck write
  EXPECT_TRUE(started);
  session->flush();
  drain.join();
}

TEST(IoSessionOpenTest, RefusedConnectionRaisesSocketException) {
  std::uint16_t port = 0;
  {
    LoopbackListener listener;
    port = listener.port();
  }
  try {
    IoSessionRaw session(TcpEndpoint{"127.0.0.1", port});
    FAIL() << "no exception";
  } catch (const VQSocketException& e) {
    EXPECT_STREQ(e.what(), "VQSocketException");
  }
  // A malformed address is a system error: its text is kept.
  try {
    IoSessionRaw session(TcpEndpoint{"not-an-address", 1});
    FAIL() << "no exception";
  } catch (const VQSocketException& e) {
    EXPECT_STRNE(e.what(), "VQSocketException");
  }
}

TEST_F(SessionFixture, ServerEndOfTheHello) {
  struct Case {
    const char* reply;
    bool accepted;
    bool v4;
  };
  const Case cases[] = {
      {"proto bin v4 r386048378\n", true, true},
      {"proto bin r386048378\n", true, false},
      {"proto bin\n", false, false},
      {"proto bin r41000\n", false, false},
      {"proto bin 0\n", false, false},
      {"proto bin r386048378 x\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    open();
    // Here the session is the accepting side; the test peer is the client.
    const std::string reply = c.reply;
    std::thread client([&] {
      const std::string banner = peer.receiveLine();
      EXPECT_EQ(banner.rfind("vqDataServer V23.02 revision 230241338", 0), 0u);
      EXPECT_EQ(banner.substr(banner.size() - 2), "\r\n");
      peer.send(reply);
    });
    if (c.accepted) {
      EXPECT_EQ(session->sendHelloMsg(), c.v4);
      EXPECT_EQ(session->helloAccepted(), c.v4);
      client.join();
      const std::vector<char> ack = peer.receive(18);
      const std::vector<char> expected = frame(1, 0, std::string("\x17\x00\x02\x00\x7a\xa1", 6));
      EXPECT_EQ(ack, expected);
    } else {
      EXPECT_THROW(session->sendHelloMsg(), VQIOException);
      client.join();
    }
    session.reset();
  }
}

}  // namespace
}  // namespace vantrel
