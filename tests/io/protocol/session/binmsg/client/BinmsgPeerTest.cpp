// The binmsg connection against a scripted peer, for replies and failures
// the simulated server does not produce.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/binmsg/client/ScriptedPeer.hpp"
#include "logging/LogTestSupport.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/VectorElementCodes.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::FrameBuilder;
using testing::kEventBound;
using testing::PeerFrame;
using testing::ScriptedPeer;

using ::vantrel::testing::vectorType;

TransportSettings quickSettings() {
  TransportSettings s;
  s.lineTimeout = 2000ms;
  return s;
}

TEST(BinmsgHelloFaults, FailedHelloLeavesTheConnectionClosed) {
  sim::SimServer good;
  good.start();
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
  };
  std::vector<Case> cases;
  {
    ScriptedPeer::Script s;
    s.sendBanner = false;  // the peer closes before its banner
    cases.push_back({"no banner", s});
  }
  {
    ScriptedPeer::Script s;
    s.closeAfterReply = true;  // the peer closes instead of acknowledging
    cases.push_back({"no acknowledgement", s});
  }
  {
    ScriptedPeer::Script s;
    s.banner = "someOtherServer 1.0\r\n";
    cases.push_back({"unknown banner", s});
  }
  {
    ScriptedPeer::Script s;
    s.ackOverride =
        FrameBuilder(16, 0).put<std::uint16_t>(0x801B).put<std::uint32_t>(4).put('b').put('u').put('s').put('y').done();
    cases.push_back({"error instead of acknowledgement", s});
  }
  {
    ScriptedPeer::Script s;
    s.ackOverride = FrameBuilder(3, 0).put<char>(0).done();
    cases.push_back({"other message instead of acknowledgement", s});
  }
  for (auto& c : cases) {
    BinmsgConnection conn({}, quickSettings());
    conn.connect("127.0.0.1", good.port(), 5);  // an open session that the failed connect replaces
    ScriptedPeer peer(c.script);
    EXPECT_ANY_THROW(conn.connect("127.0.0.1", peer.port(), 5)) << c.name;
    EXPECT_FALSE(conn.isConnected()) << c.name;
    EXPECT_EQ(conn.connectionApiLevel(), 1u) << c.name;
    EXPECT_THROW(conn.getDoubleData("/dev1234/oscs/0/freq"), ApiConnectionException) << c.name;
    // A retry really reconnects.
    conn.connect("127.0.0.1", good.port(), 5);
    EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3) << c.name;
  }
  good.stop();
}

TEST(BinmsgHelloFaults, ErrorInsteadOfAcknowledgementCarriesTheServerCode) {
  ScriptedPeer::Script s;
  s.ackOverride = FrameBuilder(16, 0).put<std::uint16_t>(0x801B).done();
  ScriptedPeer peer(s);
  BinmsgConnection conn({}, quickSettings());
  try {
    conn.connect("127.0.0.1", peer.port(), 1);
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x801B);
    EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "connect");
  }
}

TEST(BinmsgPeer, ComplexSetAnsweredByADoubleEcho) {
  ScriptedPeer::Script s;
  s.handler = [](const PeerFrame& f) -> std::vector<std::vector<char>> {
    if (f.type != 48) return {};
    return {testing::statusFrame(10, f.reference, 1),
            FrameBuilder(15, f.reference).put<std::uint16_t>(1).put<std::uint32_t>(1).text("/dev1/x").put(2.0).done()};
  };
  ScriptedPeer peer(s);
  BinmsgConnection conn;
  conn.connect("127.0.0.1", peer.port(), 5);
  try {
    conn.setComplexData("/dev1/x", {1.0, 2.0}, SetValueMode::Wait);
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(),
                 "Writing to the complex node '/dev1/x' with set double or integer is not supported. Use setComplex "
                 "instead.");
  }
}

TEST(BinmsgPeer, MillionDoublesGoOutInChunksUnderOneReference) {
  struct Chunk {
    std::uint16_t reference;
    std::uint64_t total, offset;
    std::uint32_t count;
    std::uint8_t elementType;
  };
  auto chunks = std::make_shared<std::vector<Chunk>>();
  auto mutex = std::make_shared<std::mutex>();
  ScriptedPeer::Script s;
  s.handler = [chunks, mutex](const PeerFrame& f) -> std::vector<std::vector<char>> {
    if (f.type != 31) return {};
    Chunk c{};
    std::uint16_t pathLength = 0;
    std::memcpy(&pathLength, f.body.data(), 2);
    const char* p = f.body.data() + 2 + pathLength;
    c.reference = f.reference;
    std::memcpy(&c.total, p, 8);
    std::memcpy(&c.offset, p + 8, 8);
    std::memcpy(&c.count, p + 16, 4);
    std::memcpy(&c.elementType, p + 20, 1);
    {
      std::lock_guard lock(*mutex);
      chunks->push_back(c);
    }
    return {FrameBuilder(32, f.reference).done()};
  };
  ScriptedPeer peer(s);
  BinmsgConnection conn;
  conn.connect("127.0.0.1", peer.port(), 5);
  std::vector<double> data(1000000, 1.25);
  conn.setVector("/dev1/wave", data.data(), vectorType(5), data.size(), SetValueMode::Wait);
  std::lock_guard lock(*mutex);
  ASSERT_EQ(chunks->size(), 7813u);
  std::uint64_t expectedOffset = 0;
  for (const auto& c : *chunks) {
    EXPECT_EQ(c.reference, chunks->front().reference);
    EXPECT_EQ(c.total, 1000000u);
    EXPECT_EQ(c.offset, expectedOffset);
    EXPECT_EQ(c.elementType, 5);
    expectedOffset += c.count;
  }
  EXPECT_EQ(chunks->back().count, 64u);
  EXPECT_EQ(expectedOffset, 1000000u);
}

TEST(BinmsgPeer, ErrorRepliesNobodyAwaitsAreLogged) {
  testing::LoggingGuard guard;
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::startLogging("vqBinmsgErr", dir.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  logging::setSeverityThreshold(logging::warning);
  ScriptedPeer::Script s;
  s.handler = [](const PeerFrame& f) -> std::vector<std::vector<char>> {
    auto error = [&](std::uint16_t ref, std::uint16_t code, const std::string& text) {
      FrameBuilder b(16, ref);
      b.put<std::uint16_t>(code).put<std::uint32_t>(static_cast<std::uint32_t>(text.size()));
      auto bytes = b.done();
      bytes.insert(bytes.end(), text.begin(), text.end());
      const auto n = static_cast<std::uint32_t>(bytes.size());
      std::memcpy(bytes.data() + 4, &n, 4);
      return bytes;
    };
    // Both errors leave in one send after the second set, so that they reach
    // the client together and the next wait finds both pending (two sends
    // could be read one at a time, each raised by its own wait).
    if (f.type == 8 && f.reference == 1) return {};
    if (f.type == 8) {
      auto both = error(1, 0x8013, "read-only 1");
      const auto second = error(f.reference, 0x8013, "read-only " + std::to_string(f.reference));
      both.insert(both.end(), second.begin(), second.end());
      return {both};
    }
    if (f.type == 26) {
      return {error(0, 0x8000, "unsolicited trouble"), FrameBuilder(27, f.reference).done()};
    }
    return {};
  };
  ScriptedPeer peer(s);
  BinmsgConnection conn;
  conn.connect("127.0.0.1", peer.port(), 5);
  conn.setDoubleData("/dev1/a", 1.0, SetValueMode::NoWait);
  conn.setDoubleData("/dev1/b", 1.0, SetValueMode::NoWait);
  // The next wait raises the first pending error; the second is logged, not lost.
  bool raised = false;
  for (int i = 0; i < 200 && !raised; ++i) {
    try {
      conn.sync();
    } catch (const ApiServerException& e) {
      raised = true;
      EXPECT_EQ(e.getCode(), 0x8013);
    }
  }
  EXPECT_TRUE(raised);
  conn.sync();
  auto event = std::make_unique<VQEvent>();
  conn.poll(*event, 20ms);
  logging::stopLogging();
  std::string all;
  for (const auto& l : testing::readLogLines(dir.path(), "vqBinmsgErr")) all += l + "\n";
  EXPECT_NE(all.find("error 0x8013"), std::string::npos) << all;
  EXPECT_NE(all.find("read-only"), std::string::npos) << all;
  EXPECT_NE(all.find("unsolicited trouble"), std::string::npos) << all;
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// An Error frame with the given code and text, answering the request.
std::vector<char> errorFrame(std::uint16_t reference, std::uint16_t code, const std::string& text) {
  testing::FrameBuilder b(16, reference);
  b.put<std::uint16_t>(code).put<std::uint32_t>(static_cast<std::uint32_t>(text.size()));
  auto bytes = b.done();
  bytes.insert(bytes.end(), text.begin(), text.end());
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(bytes.data() + 4, &n, 4);
  return bytes;
}

// A steady clock that runs 20 ms ahead on every reading once it is sped up,
// so that a 15 s reply time-out passes after some 750 reads.
class SpeedableClock {
 public:
  TimeTracker::Clock clock() {
    return [this] {
      if (fast_.load()) offsetMs_ += 20;
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offsetMs_.load());
    };
  }
  void speedUp() { fast_ = true; }

 private:
  std::atomic<bool> fast_{false};
  std::atomic<std::int64_t> offsetMs_{0};
};

// A reply cut inside its frame header leaves the stream out of step: the time
// out closes the connection, which says so on the next call and reconnects.
// A stall at a frame boundary keeps the connection.
TEST(BinmsgPeer, ReplyCutInsideTheHeaderClosesTheConnectionAtTheTimeOut) {
  for (const bool cutInside : {true, false}) {
    SpeedableClock clock;
    std::atomic<int> gets{0};
    ScriptedPeer::Script s;
    s.handler = [&](const PeerFrame& f) -> std::vector<std::vector<char>> {
      if (f.type != 4) return {};
      if (gets++ == 0) {
        clock.speedUp();
        if (!cutInside) return {};
        auto reply = testing::statusFrame(6, f.reference, 1);
        reply.resize(6);  // half a header, then silence
        return {reply};
      }
      return {
          testing::statusFrame(6, f.reference, 1),
          FrameBuilder(15, f.reference).put<std::uint16_t>(1).put<std::uint32_t>(1).text("/dev1/x").put(5.0).done()};
    };
    ScriptedPeer peer(s);
    BinmsgConnection conn(clock.clock(), quickSettings());
    conn.connect("127.0.0.1", peer.port(), 5);
    EXPECT_THROW(conn.getDoubleData("/dev1/x"), ApiTimeoutException) << cutInside;
    if (cutInside) {
      EXPECT_FALSE(conn.isConnected());
      EXPECT_THROW(conn.getDoubleData("/dev1/x"), ApiConnectionException);
      sim::SimServer good;
      good.start();
      conn.connect("127.0.0.1", good.port(), 5);
      EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
      good.stop();
    } else {
      EXPECT_TRUE(conn.isConnected());
      EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1/x"), 5.0);
    }
  }
}

// Three complete frames and then the end of the connection (FIN or RST): the
// polls hand out the three frames before they report the loss.
TEST(BinmsgPeer, PollDeliversWhatArrivedBeforeTheConnectionEnded) {
  for (const bool reset : {false, true}) {
    ScriptedPeer::Script s;
    s.handler = [](const PeerFrame& f) -> std::vector<std::vector<char>> {
      if (f.type != 28) return {};
      std::vector<char> all;
      for (int i = 1; i <= 3; ++i) {
        const auto frame =
            FrameBuilder(15, 0).put<std::uint16_t>(1).put<std::uint32_t>(1).text("/dev1/x").put(1.0 * i).done();
        all.insert(all.end(), frame.begin(), frame.end());
      }
      return {all};
    };
    s.endAfterFrames = 1;
    s.resetAtEnd = reset;
    ScriptedPeer peer(s);
    BinmsgConnection conn({}, quickSettings());
    conn.connect("127.0.0.1", peer.port(), 5);
    ASSERT_TRUE(conn.asyncSubscribe("/dev1/x", true, 7));
    // Everything, the end included, is on the client's side before the first poll.
    ASSERT_TRUE(testing::eventually([&] { return peer.ended(); }));
    auto event = std::make_unique<VQEvent>();
    for (int i = 1; i <= 3; ++i) {
      ASSERT_NO_THROW(conn.poll(*event, kEventBound)) << "frame " << i << (reset ? " (reset)" : " (close)");
      ASSERT_EQ(event->count, 1u) << i;
      double value = 0;
      std::memcpy(&value, event->data, sizeof value);
      EXPECT_DOUBLE_EQ(value, 1.0 * i);
    }
    EXPECT_ANY_THROW(conn.poll(*event, kEventBound)) << (reset ? "reset" : "close");
  }
}

// An Error frame is a failure whatever its code: codes of the success range
// become "command failed on the server" with the server's code and text in
// the message; warning and error codes pass through.
TEST(BinmsgPeer, ErrorFrameIsAlwaysAFailure) {
  struct Case {
    std::uint16_t serverCode;
    std::int32_t expected;
    const char* detail;  // in the message when not null
  };
  const Case cases[] = {
      {0x0000, 0x800F, "error frame of code 0x0000: no such thing"},
      {0x0001, 0x800F, "error frame of code 0x0001: no such thing"},
      {0x0074, 0x800F, "error frame of code 0x0074: no such thing"},
      {0x4003, 0x4003, nullptr},
      {0x8013, 0x8013, nullptr},
      {0x9123, 0x9123, nullptr},
  };
  for (const Case& c : cases) {
    ScriptedPeer::Script s;
    s.handler = [code = c.serverCode](const PeerFrame& f) -> std::vector<std::vector<char>> {
      if (f.type == 4 || f.type == 2 || f.type == 31 || f.type == 8 || f.type == 20)
        return {errorFrame(f.reference, code, "no such thing")};
      return {};
    };
    ScriptedPeer peer(s);
    BinmsgConnection conn;
    conn.connect("127.0.0.1", peer.port(), 5);
    const auto check = [&](const char* what, bool withText, const std::function<void()>& call) {
      try {
        call();
        ADD_FAILURE() << what << " succeeded for server code " << c.serverCode;
      } catch (const ClientException& e) {
        EXPECT_EQ(e.getCode(), c.expected) << what << " " << c.serverCode;
        if (withText && c.detail != nullptr) {
          EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
        }
      }
    };
    check("get", true, [&] { (void)conn.getDoubleData("/dev1/x"); });
    check("list", true, [&] { (void)conn.listNodes(NodePaths("/dev1"), 0); });
    check("sync set", true, [&] { (void)conn.setDoubleData("/dev1/x", 1.0, SetValueMode::Wait); });
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    check("vector", true, [&] { conn.setVector("/dev1/v", bytes, vectorType(0), 4, SetValueMode::Wait); });
    EXPECT_TRUE(conn.isConnected());
  }
}

// A demodulator value of kLargeValueSamples samples (1.28 MB: more than one
// receive buffer) whose timestamps count up from `first`, x = 0.5 * index.
constexpr std::uint32_t kLargeValueSamples = 20000;
constexpr const char* kLargeValuePath = "/dev1/demods/0/sample";
std::vector<char> largeDemodValue(std::uint64_t first) {
  FrameBuilder b(15, 0);
  b.put<std::uint16_t>(3).put<std::uint32_t>(kLargeValueSamples).text(kLargeValuePath);
  for (std::uint32_t i = 0; i < kLargeValueSamples; ++i) {
    b.put<std::uint64_t>(first + i).put<double>(0.5 * i).put<double>(-1.0).put<double>(1e3);
    for (int k = 0; k < 4; ++k) b.put<double>(static_cast<double>(first));
  }
  return b.done();
}

// Large values are read from the socket straight into the poll's event. A
// value whose rest is late is kept by the connection when the poll gives up
// (the next poll, into another record, delivers it whole), and values that
// arrive back to back are each delivered with their own samples.
TEST(BinmsgPeer, LargeValuesReachTheEventWholeWhenTheyArriveInPieces) {
  constexpr std::uint32_t kSamples = kLargeValueSamples;
  const std::string path = kLargeValuePath;
  const std::vector<char> late = largeDemodValue(1000000);
  const std::size_t cut = 12 + 8 + path.size() + 100000;
  // Everything the peer sends is built before the connection exists: the
  // polls wait for the connection, not for the peer's own work.
  std::vector<char> rest(late.begin() + static_cast<std::ptrdiff_t>(cut), late.end());
  for (std::uint64_t m = 1; m <= 3; ++m) {
    const auto frame = largeDemodValue(m * 100000);
    rest.insert(rest.end(), frame.begin(), frame.end());
  }
  ScriptedPeer::Script s;
  s.handler = [&](const PeerFrame& f) -> std::vector<std::vector<char>> {
    if (f.type == 28) return {std::vector<char>(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(cut))};
    if (f.type == 30) return {rest};
    return {};
  };
  ScriptedPeer peer(s);
  BinmsgConnection conn({}, quickSettings());
  conn.connect("127.0.0.1", peer.port(), 5);
  auto first = std::make_unique<VQEvent>();
  auto second = std::make_unique<VQEvent>();
  std::memset(static_cast<void*>(second.get()), 0x5A, sizeof(VQEvent));
  const auto expectDelivered = [&](const VQEvent& event, std::uint64_t firstTimestamp) {
    ASSERT_EQ(event.valueType, 3u);
    ASSERT_EQ(event.count, kSamples);
    EXPECT_STREQ(event.path, "/DEV1/DEMODS/0/SAMPLE");
    EXPECT_EQ(event.value, static_cast<const void*>(event.data));
    for (std::uint32_t i = 0; i < kSamples; ++i) {
      std::uint64_t timestamp = 0;
      double x = 0;
      std::memcpy(&timestamp, event.data + std::size_t{i} * 64, 8);
      std::memcpy(&x, event.data + std::size_t{i} * 64 + 8, 8);
      ASSERT_EQ(timestamp, firstTimestamp + i) << "sample " << i;
      ASSERT_EQ(x, 0.5 * i) << "sample " << i;
    }
  };

  ASSERT_TRUE(conn.asyncSubscribe(NodePath(path), true, 1));
  // What an earlier fill left in the path and the value pointer stays when
  // the poll delivers nothing.
  std::strcpy(first->path, "/DEV1/EARLIER");
  first->value = first->data + 64;
  conn.poll(*first, 300ms);
  EXPECT_EQ(first->valueType, 0u) << "only part of the value has arrived";
  EXPECT_EQ(first->count, 0u);
  EXPECT_STREQ(first->path, "/DEV1/EARLIER");
  EXPECT_EQ(first->value, static_cast<void*>(first->data + 64));
  ASSERT_TRUE(conn.asyncGetValueAsPollData(NodePath(path), 2));
  conn.poll(*second, kEventBound);
  expectDelivered(*second, 1000000);
  for (std::uint64_t m = 1; m <= 3; ++m) {
    conn.poll(*first, kEventBound);
    expectDelivered(*first, m * 100000);
  }
}

// While the rest of a large value is awaited, the poll is woken only once the
// rest can be read whole; afterwards a reply far smaller than that rest wakes
// the next wait at once (it would otherwise run into the request's time-out).
TEST(BinmsgPeer, ASmallReplyAfterALargeValueThatArrivedLateIsReadAtOnce) {
  const std::vector<char> value = largeDemodValue(1000);
  const std::size_t cut = 12 + 8 + std::strlen(kLargeValuePath) + 100000;
  ScriptedPeer::Script s;
  s.handler = [&](const PeerFrame& f) -> std::vector<std::vector<char>> {
    if (f.type == 28) return {std::vector<char>(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(cut))};
    if (f.type == 30) {
      std::this_thread::sleep_for(300ms);  // the poll is waiting for the rest by now
      return {std::vector<char>(value.begin() + static_cast<std::ptrdiff_t>(cut), value.end())};
    }
    if (f.type == 4) {
      return {
          testing::statusFrame(6, f.reference, 1),
          FrameBuilder(15, f.reference).put<std::uint16_t>(1).put<std::uint32_t>(1).text("/dev1/x").put(5.0).done()};
    }
    return {};
  };
  ScriptedPeer peer(s);
  BinmsgConnection conn({}, quickSettings());
  conn.connect("127.0.0.1", peer.port(), 5);
  ASSERT_TRUE(conn.asyncSubscribe(NodePath(kLargeValuePath), true, 1));
  ASSERT_TRUE(conn.asyncGetValueAsPollData(NodePath(kLargeValuePath), 2));
  auto event = std::make_unique<VQEvent>();
  conn.poll(*event, kEventBound);
  ASSERT_EQ(event->valueType, 3u);
  ASSERT_EQ(event->count, kLargeValueSamples);
  std::uint64_t last = 0;
  std::memcpy(&last, event->data + std::size_t{kLargeValueSamples - 1} * 64, 8);
  EXPECT_EQ(last, 1000u + kLargeValueSamples - 1);
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1/x"), 5.0);
}

}  // namespace
}  // namespace vantrel
