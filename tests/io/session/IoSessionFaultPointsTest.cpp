// The raw session reading a stream whose messages arrive in pieces (a header
// cut short, a path cut in its length and in its text, a small block and a
// large one spanning reads) while exactly one allocation of the reading
// thread fails, for every allocation the reading makes. A failure must never
// leave the session reading on out of step with the message boundaries:
// either it closed itself (its use raises, the peer sees the end of the
// stream) or it delivers every message exactly as sent. The same for one
// allocation failing while a request is framed into the send batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "io/LoopbackPeer.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

using testing::LoopbackListener;
using testing::PeerSocket;

struct Sent {
  std::uint16_t type;
  std::uint16_t reference;
  std::string path;
  std::string block;
};

// A path-carrying message holds a two-byte path length and the path before
// its block.
std::vector<char> frame(const Sent& m) {
  std::string body;
  if (!m.path.empty()) {
    body.push_back(static_cast<char>(m.path.size() & 0xFF));
    body.push_back(static_cast<char>(m.path.size() >> 8));
    body += m.path;
  }
  body += m.block;
  std::vector<char> out;
  writeMessageHeader(makeMessageHeader(m.type, m.reference, body.size()), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string pattern(std::size_t n) {
  std::string block(n, '\0');
  for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>((i * 7 + 3) % 251);
  return block;
}

const std::vector<Sent>& messages() {
  static const std::vector<Sent> sent = {
      {15, 1, "", "abc"},
      {20, 2, "/dev1234/demods/0/sample", pattern(40)},
      {15, 3, "", pattern(200 * 1024)},
      {16, 4, "", "last"},
  };
  return sent;
}

// The stream cut where the reader holds part of a frame: inside the first
// header, inside the second header, between the two bytes of its path
// length, inside its path, inside the large block, and at its end.
struct Piece {
  std::vector<char> bytes;
  std::size_t messagesDone;  // complete messages once this piece is read
};

std::vector<Piece> pieces() {
  std::vector<char> stream;
  std::vector<std::size_t> starts;
  for (const Sent& m : messages()) {
    starts.push_back(stream.size());
    const std::vector<char> f = frame(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const std::vector<std::pair<std::size_t, std::size_t>> cuts = {
      {5, 0},
      {starts[1] + 7, 1},
      {starts[1] + kMessageHeaderSize + 1, 1},
      {starts[1] + kMessageHeaderSize + 2 + 9, 1},
      {starts[2] + 100 * 1024, 2},
      {stream.size(), 4},
  };
  std::vector<Piece> out;
  std::size_t from = 0;
  for (const auto& [to, done] : cuts) {
    out.push_back({std::vector<char>(stream.begin() + from, stream.begin() + to), done});
    from = to;
  }
  return out;
}

::testing::AssertionResult sameAsSent(const SessionRawSequence& got, const Sent& sent) {
  if (got.type() == sent.type && got.reference() == sent.reference && got.path() == sent.path &&
      std::string(got.data(), got.length()) == sent.block) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "type " << got.type() << " reference " << got.reference() << " path '"
                                       << got.path() << "' length " << got.length() << ", sent type " << sent.type
                                       << " reference " << sent.reference << " length " << sent.block.size();
}

class SessionFaultPoints : public ::testing::Test {
 protected:
  void TearDown() override { testing::stopFailingAllocations(); }

  void open() {
    session_ = std::make_unique<IoSessionRaw>(TcpEndpoint{"127.0.0.1", listener_.port()});
    peer_ = listener_.accept();
    queue_.clear();
  }

  // One receive; false (and the failure kept) when it raised.
  bool receiveOnce() {
    try {
      session_->receiveMessages(queue_);
      return true;
    } catch (const std::bad_alloc&) {
      failure_ = "memory";
    } catch (const VQException& e) {
      failure_ = e.what();
    }
    return false;
  }

  // Receives until the condition holds or a receive raises; false at the
  // event bound (the stream went out of step and the messages never came).
  bool receiveUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
    while (!done()) {
      if (!receiveOnce()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  // What a session must show once a failure of ours ended a call: closed,
  // or whole.
  void expectClosedOrWhole(const std::vector<Piece>& rest) {
    if (session_->broken()) {
      try {
        session_->receiveMessages(queue_);
        ADD_FAILURE() << "a closed session received again";
      } catch (const VQIOInternalException& e) {
        EXPECT_STREQ(e.what(), IoSessionRaw::kClosedAfterFailure);
      }
      EXPECT_THROW(peer_.receive(1), std::runtime_error) << "the peer did not see the session end";
      return;
    }
    failure_.clear();
    for (const Piece& piece : rest) peer_.send(piece.bytes);
    ASSERT_TRUE(receiveUntil([&] { return queue_.size() >= messages().size(); }))
        << "the session read on out of step with the messages";
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_EQ(queue_.size(), messages().size());
    for (std::size_t i = 0; i < queue_.size(); ++i)
      EXPECT_TRUE(sameAsSent(queue_[i], messages()[i])) << "message " << i;
  }

  LoopbackListener listener_;
  std::unique_ptr<IoSessionRaw> session_;
  PeerSocket peer_;
  std::deque<SessionRawSequence> queue_;
  std::string failure_;
};

TEST_F(SessionFaultPoints, AFailedAllocationWhileReadingNeverLeavesTheStreamOutOfStep) {
  const std::vector<Piece> all = pieces();
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    open();
    session_->receiveMessages(queue_);
    failure_.clear();
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(n);
    std::size_t sent = 0;
    bool inTime = true;
    for (; sent < all.size() && failure_.empty() && inTime; ++sent) {
      peer_.send(all[sent].bytes);
      const std::size_t done = all[sent].messagesDone;
      // A piece that ends inside a frame is read once the reader holds it.
      inTime =
          receiveUntil([&] { return queue_.size() >= done && (done == messages().size() || session_->midFrame()); });
    }
    testing::stopFailingAllocations();
    ASSERT_TRUE(inTime) << "the session read on out of step with the messages";
    if (testing::failedAllocations() == failedBefore) {
      // Past the last allocation of the reading: all of it came whole.
      ASSERT_TRUE(failure_.empty()) << failure_;
      ASSERT_EQ(queue_.size(), messages().size());
      for (std::size_t i = 0; i < queue_.size(); ++i) EXPECT_TRUE(sameAsSent(queue_[i], messages()[i]));
      EXPECT_GT(n, 10u) << "the reading made fewer allocations than it must";
      break;
    }
    expectClosedOrWhole(std::vector<Piece>(all.begin() + static_cast<std::ptrdiff_t>(sent), all.end()));
    if (HasFatalFailure()) return;
  }
}

// A request framed into the send batch: one allocation failing there leaves
// the batch as it was (the failed request is not sent, nothing of it rides
// along with the next) or the session closed; the next request reaches the
// peer whole.
TEST_F(SessionFaultPoints, AFailedAllocationWhileFramingNeverSendsAPartOfTheRequest) {
  const std::string first = pattern(300);
  const std::string second = "next";
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    open();
    const std::uint64_t failedBefore = testing::failedAllocations();
    bool failed = false;
    testing::failOneAllocationOfThisThread(n);
    try {
      session_->messageBody().assign(first.begin(), first.end());
      session_->transferMessage(20, 1);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    testing::stopFailingAllocations();
    const bool anyFailed = testing::failedAllocations() != failedBefore;
    if (session_->broken()) {
      EXPECT_THROW(peer_.receive(1), std::runtime_error);
      continue;
    }
    session_->messageBody().assign(second.begin(), second.end());
    session_->transferMessage(21, 2);
    session_->flush();
    std::vector<char> expected;
    if (!failed) {
      const std::vector<char> f = frame({20, 1, "", first});
      expected.insert(expected.end(), f.begin(), f.end());
    }
    const std::vector<char> next = frame({21, 2, "", second});
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(peer_.receive(expected.size()), expected);
    if (!anyFailed) break;
  }
}

// A batch whose flush fails before any byte of it is sent (memory for its
// write) leaves the stream in step: only the flush fails, the session stays
// open, and the batch goes out whole, before the next request, with the
// next flush.
TEST_F(SessionFaultPoints, AFlushThatFailsBeforeItsFirstByteKeepsTheSessionOpen) {
  const std::string first = pattern(300);
  const std::string second = "next";
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    open();
    session_->messageBody().assign(first.begin(), first.end());
    session_->transferMessage(20, 1);
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(n);
    try {
      session_->flush();
    } catch (const std::bad_alloc&) {}
    testing::stopFailingAllocations();
    const bool anyFailed = testing::failedAllocations() != failedBefore;
    ASSERT_FALSE(session_->broken()) << "a flush that sent nothing closed the session";
    session_->messageBody().assign(second.begin(), second.end());
    session_->transferMessage(21, 2);
    session_->flush();
    std::vector<char> expected = frame({20, 1, "", first});
    const std::vector<char> next = frame({21, 2, "", second});
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(peer_.receive(expected.size()), expected);
    if (!anyFailed) break;
  }
}

}  // namespace
}  // namespace vantrel
