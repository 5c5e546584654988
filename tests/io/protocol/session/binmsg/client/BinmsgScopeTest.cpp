// Scope shots pushed by the simulated data server and polled through the
// binmsg connection: the poll hands scope packets to one assembler per node
// path and delivers the records of the connection's API level, whose samples
// must be exactly what the generator packed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "sim/ScopeGenerator.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/ScopeShots.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using sim::ScopeShot;
using sim::ScopeShotParams;

const std::string kWave = "/dev1234/scopes/0/wave";
const std::string kOtherWave = "/dev2000/scopes/0/wave";

// One record as the poll left it: its header and exactly the samples it
// declares (channels interleaved; value type 4 holds channel 0 only).
struct Record {
  std::uint32_t valueType = 0;
  std::uint32_t count = 0;
  std::string path;
  std::vector<std::uint8_t> bytes;

  template <class T>
  T at(std::size_t offset) const {
    T v{};
    if (offset + sizeof v > bytes.size()) throw std::out_of_range("record field beyond the copied bytes");
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  std::size_t headerSize() const { return valueType == 4 ? 24 : valueType == 35 ? 88 : 376; }
  std::uint32_t sampleCount() const { return at<std::uint32_t>(valueType == 4 ? 20 : 84); }
  bool wide() const { return valueType != 4 && at<std::uint8_t>(83) == 5; }
  std::uint32_t channels() const {
    if (valueType == 4) return 1;
    return (at<std::uint8_t>(24) != 0 ? 1u : 0u) + (at<std::uint8_t>(25) != 0 ? 1u : 0u);
  }
  std::size_t samples() const { return std::size_t{sampleCount()} * channels(); }
  std::int32_t sample(std::size_t i) const {
    return wide() ? at<std::int32_t>(headerSize() + 4 * i) : at<std::int16_t>(headerSize() + 2 * i);
  }
};

// Index of the first sample of `r` (from `from` on) that differs from
// `expected(i)`, or -1 when all agree.
template <class Expected>
std::int64_t firstMismatch(const Record& r, std::size_t from, std::size_t n, Expected expected) {
  for (std::size_t i = from; i < n; ++i)
    if (r.sample(i) != expected(i)) return static_cast<std::int64_t>(i);
  return -1;
}

using test::sampleTime;
using test::twoChannelShot;

class ScopeWire : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }

  void open(VQAPIVersion_enum level, const std::vector<std::string>& waves = {kWave}) {
    conn.connect("127.0.0.1", server.port(), level);
    for (const auto& w : waves) conn.subscribe(NodePath(w));
  }
  void push(const ScopeShot& shot, const std::string& wave = kWave) {
    ASSERT_TRUE(server.pushScopeShot(wave, shot));
    settle();
  }
  void pushPacket(const ScopeShot& shot, std::size_t p, const std::string& wave = kWave) {
    ASSERT_TRUE(server.pushScopePacket(wave, shot.packets.at(p), shot.packetFrames.at(p)));
  }
  // The reply of a request follows everything pushed before it on the
  // connection: afterwards every pushed packet waits in the queue, so what
  // a poll delivers no longer depends on network timing.
  void settle() { conn.getDoubleData(NodePath("/dev1234/oscs/0/freq")); }

  // Generous: a long shot crosses the loopback in several seconds on a loaded
  // sanitizer build; the poll returns as soon as a record is complete.
  std::optional<Record> poll(std::chrono::milliseconds timeout = testing::kEventBound) {
    clock->ticking.store(true);
    conn.poll(*event, timeout);
    clock->ticking.store(false);
    if (event->valueType == 0) {
      EXPECT_EQ(event->count, 0u);
      return std::nullopt;
    }
    Record r;
    r.valueType = event->valueType;
    r.count = event->count;
    r.path = stringFromEventPath(*event);
    EXPECT_EQ(event->value, static_cast<void*>(event->data));
    if (r.valueType != 4 && r.valueType != 35 && r.valueType != 36) return r;
    r.bytes.assign(event->data, event->data + r.headerSize());
    const std::size_t need = r.headerSize() + r.samples() * (r.wide() ? 4 : 2);
    EXPECT_LE(need, sizeof event->data);
    r.bytes.assign(event->data, event->data + std::min(need, sizeof event->data));
    return r;
  }
  // A poll that must find nothing.
  void expectNothing() {
    const auto r = poll(20ms);
    EXPECT_FALSE(r) << "unexpected record of value type " << r->valueType;
  }

  static sim::SimConfig twoDevices() {
    sim::SimConfig c;
    c.devices = {sim::DeviceSetup::parse("dev1234:VRXDT"), sim::DeviceSetup::parse("dev2000:VRXDT")};
    return c;
  }

  // The connection's clock: the steady clock moved on by `offset` seconds.
  // Once frozen, it stands at the reading of the freeze moved on by `offset`
  // seconds, and the fixture's polls move it on by 1 ms at each reading, so
  // that their time-outs pass after a fixed number of passes: how much time
  // passes on it then no longer depends on the machine's speed.
  struct WireClock {
    std::atomic<std::int64_t> offset{0};
    std::atomic<bool> frozen{false};
    std::atomic<bool> ticking{false};
    std::atomic<std::int64_t> ticksMs{0};
    std::chrono::steady_clock::time_point frozenAt{};  // written before frozen is raised
    std::chrono::steady_clock::time_point now() {
      const auto moved = std::chrono::seconds(offset.load());
      if (!frozen.load()) return std::chrono::steady_clock::now() + moved;
      const std::int64_t ticks = ticking.load() ? ticksMs.fetch_add(1) + 1 : ticksMs.load();
      return frozenAt + moved + std::chrono::milliseconds(ticks);
    }
    void freeze() {
      frozenAt = std::chrono::steady_clock::now();
      frozen.store(true);
    }
  };
  std::shared_ptr<WireClock> clock = std::make_shared<WireClock>();
  std::shared_ptr<std::atomic<std::int64_t>> offset{clock, &clock->offset};
  sim::SimServer server{twoDevices()};
  BinmsgConnection conn{[c = clock] { return c->now(); }};
  std::unique_ptr<VQEvent> event = [] {
    auto e = std::make_unique<VQEvent>();
    // Stale bytes that no record may pass off as samples.
    std::memset(e->data, 0xAB, sizeof e->data);
    return e;
  }();
};

TEST_F(ScopeWire, TwoChannelShotAtEveryLevel) {
  struct Case {
    VQAPIVersion_enum level;
    std::uint32_t valueType;
    std::uint32_t framesPerPacket;
  };
  const Case cases[] = {{5, 36, 1}, {6, 36, 2}, {0, 36, 4}, {4, 35, 3}, {1, 4, 1}, {1, 4, 4}};
  std::uint32_t sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << ", frames per packet " << c.framesPerPacket);
    open(c.level);
    ScopeShotParams params = twoChannelShot();
    params.framesPerPacket = c.framesPerPacket;
    params.sequence = sequence++;
    params.seed = sequence;
    const ScopeShot shot = generateScopeShot(params);
    push(shot);
    const auto r = poll();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->valueType, c.valueType);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(r->path, "/DEV1234/SCOPES/0/WAVE");
    ASSERT_EQ(r->sampleCount(), 2000u);
    if (c.valueType == 4) {
      EXPECT_DOUBLE_EQ(r->at<double>(0), 8 / 60e6);
      EXPECT_EQ(r->at<std::uint32_t>(8), 0u);   // scope channel
      EXPECT_EQ(r->at<std::uint32_t>(16), 0u);  // nothing missing
      // Channel 0 only, taken from the interleaved samples.
      EXPECT_EQ(firstMismatch(*r, 0, 2000, [&](std::size_t i) { return shot.decoded(2 * i); }), -1);
    } else {
      EXPECT_EQ(r->at<std::uint8_t>(80), 0);  // the whole shot in one record
      EXPECT_EQ(r->at<std::uint8_t>(81), 1);  // which ends it
      EXPECT_EQ(r->at<std::uint8_t>(82), 0);
      EXPECT_EQ(r->at<std::uint8_t>(83), 4);
      EXPECT_EQ(r->at<std::uint32_t>(68), 0u);
      EXPECT_EQ(r->at<std::uint32_t>(60), params.sequence);
      EXPECT_EQ(r->at<std::uint64_t>(72), 2000u);
      EXPECT_EQ(r->at<std::uint64_t>(8), params.triggerTS);
      EXPECT_EQ(r->at<std::uint64_t>(0), sampleTime(params, 2000));
      EXPECT_DOUBLE_EQ(r->at<double>(16), 8 / 60e6);
      EXPECT_EQ(r->channels(), 2u);
      EXPECT_EQ(firstMismatch(*r, 0, 4000, [&](std::size_t i) { return shot.decoded(i); }), -1);
    }
    expectNothing();
    EXPECT_EQ(conn.scopeAssemblers(), 1u);
    conn.disconnect();
  }
}

// Every packing, with the short and the extended frame header, in the plain
// and the described packet form.
TEST_F(ScopeWire, EveryPackingDecodesTheGeneratorsSamples) {
  struct Case {
    std::uint32_t encoding;
    bool described;
    std::uint16_t frameSize;
    std::uint8_t channelMask;
    VQAPIVersion_enum level;
  };
  const Case cases[] = {
      {1, false, 52 + 1152, 3, 5},  // 12-bit, frame size implies the packing
      {2, false, 52 + 1000, 1, 5},  // 16-bit, plain
      {3, true, 52 + 1200, 3, 6},   // 24-bit
      {5, true, 76 + 1200, 3, 5},   // 12-bit, extended header
      {6, true, 76 + 1000, 2, 6},   // 16-bit, extended header, channel 1 only
      {7, true, 76 + 1200, 1, 5},   // 24-bit, extended header
      {7, true, 76 + 1200, 3, 4},   // the same at level 4: no offsets in the record
  };
  open(5);
  VQAPIVersion_enum level = 5;
  std::uint32_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << ", level " << c.level);
    if (c.level != level) {
      conn.disconnect();
      open(c.level);
      level = c.level;
    }
    ScopeShotParams params;
    params.encoding = c.encoding;
    params.described = c.described;
    params.baseRate = (c.encoding & 3u) == 1 ? 1.8e9 : 60e6;
    params.frameSize = c.frameSize;
    params.channelMask = c.channelMask;
    params.frames = 5;
    params.framesPerPacket = 2;
    params.sequence = sequence++;
    params.seed = sequence;
    params.totalSegments = 3;
    params.offset0 = 0.25;
    params.offset1 = -0.5;
    const ScopeShot shot = generateScopeShot(params);
    push(shot);
    const auto r = poll();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->valueType, c.level == 4 ? 35u : 36u);
    const std::uint32_t channels = c.channelMask == 3 ? 2 : 1;
    ASSERT_EQ(r->samples(), shot.samples.size());
    EXPECT_EQ(r->channels(), channels);
    EXPECT_EQ(r->at<std::uint8_t>(83), (c.encoding & 3u) == 3 ? 5 : 4);
    EXPECT_EQ(r->at<std::uint8_t>(82), 0);
    EXPECT_EQ(firstMismatch(*r, 0, r->samples(), [&](std::size_t i) { return shot.decoded(i); }), -1);
    if (r->valueType == 36) {
      const bool extended = (c.encoding & 4u) != 0;
      EXPECT_EQ(r->at<double>(88), extended && (c.channelMask & 1) ? 0.25 : 0.0);
      EXPECT_EQ(r->at<double>(96), extended && (c.channelMask & 2) ? -0.5 : 0.0);
      EXPECT_EQ(r->at<std::uint32_t>(120), extended ? 3u : 0u);
    }
  }
}

// The old record has room for 16-bit samples only: 24-bit samples keep their
// upper 16 bits, and no byte of the record is left over from before.
TEST_F(ScopeWire, OldRecordHoldsEvery24BitSampleItCounts) {
  open(1);
  ScopeShotParams params;
  params.encoding = 3;
  params.described = true;
  params.frameSize = 52 + 1200;
  params.frames = 3;
  const ScopeShot shot = generateScopeShot(params);
  push(shot);
  const auto r = poll();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->valueType, 4u);
  ASSERT_EQ(r->sampleCount(), shot.samples.size());
  EXPECT_EQ(firstMismatch(*r, 0, r->samples(),
                          [&](std::size_t i) { return static_cast<std::int16_t>(shot.decoded(i) >> 16); }),
            -1);
}

// Frames 0 and 1 in one packet, frame 3 in the next, frame 2 lost.
TEST_F(ScopeWire, LostFrameEndsTheRecordAndAddsAZeroBlock) {
  for (VQAPIVersion_enum level : {5u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    open(level);
    ScopeShotParams params = twoChannelShot();
    params.framesPerPacket = 2;
    params.lostFrames = {2};
    const ScopeShot shot = generateScopeShot(params);
    ASSERT_EQ(shot.packets.size(), 2u);
    push(shot);
    const auto first = poll();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->sampleCount(), 1000u);
    if (level == 1) {
      ASSERT_EQ(first->valueType, 4u);
      EXPECT_EQ(first->at<std::uint32_t>(16), 0xFFFFu);  // samples missing
      EXPECT_EQ(firstMismatch(*first, 0, 1000, [&](std::size_t i) { return shot.decoded(2 * i); }), -1);
    } else {
      ASSERT_EQ(first->valueType, 36u);
      EXPECT_EQ(first->at<std::uint8_t>(80), 1);
      EXPECT_EQ(first->at<std::uint8_t>(81), 0);
      EXPECT_EQ(first->at<std::uint8_t>(82), 0);
      EXPECT_EQ(first->at<std::uint32_t>(68), 0u);
      EXPECT_EQ(firstMismatch(*first, 0, 2000, [&](std::size_t i) { return shot.decoded(i); }), -1);
    }
    // The rest of the shot is owed: it is delivered as zeros when the node's
    // next packet shows that the shot is over, not before.
    expectNothing();

    ScopeShotParams nextParams = twoChannelShot();
    nextParams.sequence = 8;
    nextParams.seed = 5;
    const ScopeShot next = generateScopeShot(nextParams);
    push(next);
    if (level == 5) {
      const auto zeros = poll();
      ASSERT_TRUE(zeros);
      ASSERT_EQ(zeros->valueType, 36u);
      EXPECT_EQ(zeros->at<std::uint32_t>(60), 7u);
      EXPECT_EQ(zeros->at<std::uint32_t>(68), 1u);  // block number
      EXPECT_EQ(zeros->at<std::uint8_t>(80), 1);
      EXPECT_EQ(zeros->at<std::uint8_t>(81), 1);
      EXPECT_EQ(zeros->at<std::uint8_t>(82), 1);  // zeros in place of samples
      ASSERT_EQ(zeros->sampleCount(), 1000u);
      EXPECT_EQ(firstMismatch(*zeros, 0, 2000, [](std::size_t) { return 0; }), -1);
    }
    // Level 1 has no second block: the zeros are dropped there.
    const auto r = poll();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->sampleCount(), 2000u);
    if (level == 1) {
      ASSERT_EQ(r->valueType, 4u);
      EXPECT_EQ(r->at<std::uint32_t>(16), 0u);
      EXPECT_EQ(firstMismatch(*r, 0, 2000, [&](std::size_t i) { return next.decoded(2 * i); }), -1);
    } else {
      EXPECT_EQ(r->at<std::uint32_t>(60), 8u);
      EXPECT_EQ(r->at<std::uint32_t>(68), 0u);
      EXPECT_EQ(r->at<std::uint8_t>(82), 0);
      EXPECT_EQ(firstMismatch(*r, 0, 4000, [&](std::size_t i) { return next.decoded(i); }), -1);
    }
    expectNothing();
    conn.disconnect();
  }
}

// A shot larger than one record arrives in blocks; each block's packets are
// kept in the queue while the session reads on, across receive buffers.
TEST_F(ScopeWire, LongShotIsDeliveredInBlocks) {
  ScopeShotParams params;
  params.encoding = 2;
  params.described = true;
  params.frameSize = 52 + 16000;  // 8000 samples a frame
  params.channelMask = 3;
  params.frames = 300;  // 2.4 million samples, more than one record holds
  params.framesPerPacket = 10;
  // Made before connecting: the connection drops what is not polled within
  // 10 s of connecting, so the time until the first poll is only the push.
  const ScopeShot shot = generateScopeShot(params);
  for (VQAPIVersion_enum level : {5u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    open(level);
    push(shot);
    const auto first = poll();
    ASSERT_TRUE(first);
    if (level == 1) {
      // Only the first block fits the old record; the rest is discarded.
      ASSERT_EQ(first->valueType, 4u);
      const std::uint32_t n = first->sampleCount();
      EXPECT_GT(n, 0u);
      EXPECT_LT(n, 1200000u);
      EXPECT_EQ(first->at<std::uint32_t>(16), 0xFFFFu);
      EXPECT_EQ(firstMismatch(*first, 0, n, [&](std::size_t i) { return shot.decoded(2 * i); }), -1);
      expectNothing();
    } else {
      const auto second = poll();
      ASSERT_TRUE(second);
      ASSERT_EQ(std::uint64_t{first->sampleCount()} + second->sampleCount(), 1200000u);
      EXPECT_EQ(first->at<std::uint32_t>(68), 0u);
      EXPECT_EQ(second->at<std::uint32_t>(68), 1u);
      EXPECT_EQ(first->at<std::uint8_t>(80), 1);
      EXPECT_EQ(second->at<std::uint8_t>(80), 1);
      EXPECT_EQ(first->at<std::uint8_t>(81), 0);
      EXPECT_EQ(second->at<std::uint8_t>(81), 1);
      EXPECT_EQ(first->at<std::uint8_t>(82), 0);
      EXPECT_EQ(second->at<std::uint8_t>(82), 0);
      const std::size_t split = first->samples();
      EXPECT_EQ(firstMismatch(*first, 0, split, [&](std::size_t i) { return shot.decoded(i); }), -1);
      EXPECT_EQ(firstMismatch(*second, 0, second->samples(), [&](std::size_t i) { return shot.decoded(split + i); }),
                -1);
      expectNothing();
    }
    conn.disconnect();
  }
}

// Each scope node has its own assembler: packets of two nodes that arrive
// interleaved make two records with the right paths and samples.
TEST_F(ScopeWire, TwoScopeNodesAreAssembledApart) {
  open(5, {kWave, kOtherWave});
  ScopeShotParams a = twoChannelShot();
  a.sequence = 1;
  a.seed = 11;
  ScopeShotParams b = twoChannelShot();
  b.sequence = 1;  // the same shot number on another device
  b.channelMask = 1;
  b.length = 0;  // every sample the frames carry
  b.seed = 12;
  const ScopeShot shotA = generateScopeShot(a);
  const ScopeShot shotB = generateScopeShot(b);
  ASSERT_EQ(shotA.packets.size(), shotB.packets.size());
  for (std::size_t p = 0; p < shotA.packets.size(); ++p) {
    pushPacket(shotA, p, kWave);
    pushPacket(shotB, p, kOtherWave);
  }
  settle();
  std::vector<Record> records;
  for (int i = 0; i < 2; ++i) {
    auto r = poll();
    ASSERT_TRUE(r);
    records.push_back(*r);
  }
  expectNothing();
  EXPECT_EQ(conn.scopeAssemblers(), 2u);
  // Shot A's last packet comes first, so its record does too.
  EXPECT_EQ(records[0].path, "/DEV1234/SCOPES/0/WAVE");
  EXPECT_EQ(records[1].path, "/DEV2000/SCOPES/0/WAVE");
  ASSERT_EQ(records[0].samples(), shotA.samples.size());
  ASSERT_EQ(records[1].samples(), shotB.samples.size());
  EXPECT_EQ(firstMismatch(records[0], 0, records[0].samples(), [&](std::size_t i) { return shotA.decoded(i); }), -1);
  EXPECT_EQ(firstMismatch(records[1], 0, records[1].samples(), [&](std::size_t i) { return shotB.decoded(i); }), -1);
}

// Packets kept for an unfinished shot do not hold back other node data.
TEST_F(ScopeWire, OtherNodeDataPassesKeptPackets) {
  open(5);
  const NodePath freq("/dev1234/oscs/0/freq");
  conn.subscribe(freq);
  ScopeShotParams params = twoChannelShot();
  const ScopeShot shot = generateScopeShot(params);
  ASSERT_EQ(shot.packets.size(), 4u);
  pushPacket(shot, 0);
  pushPacket(shot, 1);
  conn.setDoubleData(freq, 321.0, SetValueMode::Wait);
  pushPacket(shot, 2);
  pushPacket(shot, 3);
  settle();
  const auto value = poll();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->valueType, 1u);
  EXPECT_EQ(value->path, "/DEV1234/OSCS/0/FREQ");
  const auto r = poll();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->valueType, 36u);
  ASSERT_EQ(r->sampleCount(), 2000u);
  EXPECT_EQ(firstMismatch(*r, 0, 4000, [&](std::size_t i) { return shot.decoded(i); }), -1);
  expectNothing();
}

// A frame-counter shot (total frames 1) has no end of its own: its samples
// go out as soon as the poll has read everything there is. The 24-bit frame
// counter wraps within the shot.
TEST_F(ScopeWire, FrameCounterShotIsDeliveredWhenThePollRunsDry) {
  open(6);
  ScopeShotParams params;
  params.encoding = 2;
  params.frameSize = 52 + 400;
  params.frames = 5;
  params.frameCounter = true;
  params.firstFrameNumber = 0xFFFFFE;
  params.rate = 2;
  // One frame's samples announced before the trigger and the trigger in the
  // first frame: nothing is dropped at the start and nothing padded.
  params.preTrigger = 200;
  params.triggerIndex = 0;
  const ScopeShot shot = generateScopeShot(params);
  push(shot);
  const auto r = poll();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->valueType, 36u);
  ASSERT_EQ(r->sampleCount(), 1000u);
  EXPECT_EQ(r->at<std::uint8_t>(80), 3);
  EXPECT_EQ(r->at<std::uint8_t>(81), 1);
  EXPECT_EQ(r->at<std::uint64_t>(0), sampleTime(params, 999));  // the last frame's time stamp
  EXPECT_EQ(firstMismatch(*r, 0, 1000, [&](std::size_t i) { return shot.decoded(i); }), -1);
  expectNothing();
}

// A shot whose last frame never comes is delivered once its continuation is
// overdue (10 s on the connection's clock), and not before. The clock is
// frozen, so that the time a loaded machine takes between the steps does not
// count.
TEST_F(ScopeWire, UnfinishedShotIsDeliveredWhenItsContinuationIsOverdue) {
  open(5);
  clock->freeze();
  ScopeShotParams params = twoChannelShot();
  params.lostFrames = {3};
  const ScopeShot shot = generateScopeShot(params);
  push(shot);
  expectNothing();
  offset->store(9);
  expectNothing();
  offset->store(11);
  const auto r = poll(20ms);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->valueType, 36u);
  ASSERT_EQ(r->sampleCount(), 1500u);
  EXPECT_EQ(r->at<std::uint8_t>(80), 1);
  EXPECT_EQ(r->at<std::uint8_t>(81), 0);
  EXPECT_EQ(firstMismatch(*r, 0, 3000, [&](std::size_t i) { return shot.decoded(i); }), -1);
  expectNothing();
}

// Reconnecting forgets unfinished shots: nothing of the old connection is
// continued or delivered late, and a new shot comes out whole.
TEST_F(ScopeWire, ConnectAndDisconnectForgetUnfinishedShots) {
  open(5);
  ScopeShotParams params = twoChannelShot();
  params.lostFrames = {3};
  push(generateScopeShot(params));
  expectNothing();
  EXPECT_EQ(conn.scopeAssemblers(), 1u);
  conn.disconnect();
  EXPECT_EQ(conn.scopeAssemblers(), 0u);

  open(5);
  ScopeShotParams rest = twoChannelShot();  // same shot number, the frames the old connection lacked
  rest.lostFrames = {0, 1, 2};
  push(generateScopeShot(rest));
  offset->store(11);
  // The lone frame 3 opens a shot of its own (zeros for frames 0 to 2 in
  // front); nothing of the first connection's packets is in it.
  const auto r = poll(20ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at<std::uint8_t>(82), 1);
  const ScopeShot full = generateScopeShot(twoChannelShot());
  const std::size_t zeros = 3 * 1000;  // frames 0 to 2, both channels
  ASSERT_EQ(r->samples(), 4000u);
  EXPECT_EQ(firstMismatch(*r, 0, zeros, [](std::size_t) { return 0; }), -1);
  EXPECT_EQ(firstMismatch(*r, zeros, 4000, [&](std::size_t i) { return full.decoded(i); }), -1);
  expectNothing();
  EXPECT_EQ(conn.scopeAssemblers(), 1u);

  conn.connect("127.0.0.1", server.port(), 5);
  EXPECT_EQ(conn.scopeAssemblers(), 0u);
}

// Packets that cannot be read as scope frames are refused one by one
// (without reading past them) and the stream goes on.
TEST_F(ScopeWire, RefusedPacketsDoNotStopTheStream) {
  open(5);
  ScopeShotParams params = twoChannelShot();
  const ScopeShot shot = generateScopeShot(params);
  // A packet that declares three frames but holds one.
  ASSERT_TRUE(server.pushScopePacket(kWave, shot.packets[0], 3));
  // A packet without frames.
  ASSERT_TRUE(server.pushScopePacket(kWave, std::vector<char>{4, 8}, 0));
  // A frame size that implies no packing.
  std::vector<char> odd(2 + 118 * 1, 0);
  odd[0] = 118;
  ASSERT_TRUE(server.pushScopePacket(kWave, odd, 1));
  // Too short for the form's header.
  ASSERT_TRUE(server.pushScopePacket(kWave, std::vector<char>{2}, 1));
  push(shot);
  const auto r = poll();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->valueType, 36u);
  ASSERT_EQ(r->sampleCount(), 2000u);
  EXPECT_EQ(firstMismatch(*r, 0, 4000, [&](std::size_t i) { return shot.decoded(i); }), -1);
  expectNothing();
}

}  // namespace
}  // namespace vantrel
