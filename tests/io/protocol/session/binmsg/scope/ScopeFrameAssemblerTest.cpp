/*
 * Runs generated scope shots through ScopeHarness and compares the assembled records with the
 * generator's own samples, field by field at fixed byte offsets. The usual path is to fill
 * ScopeShotParams, call generateScopeShot, queue the packets with addShot or addPacket, drain the
 * harness, then read the record with at<T>() and sample(). The number given to the harness selects
 * the record layout: 1 yields value type 4, 4 yields type 35, and 0, 5 and 6 yield type 36.
 * Packets count in the order they are queued, since a gap or a swap changes what is delivered. The
 * last tests bypass the harness for part of their checks and call the counting, packet and header
 * decoding functions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "io/protocol/session/binmsg/scope/ScopeTestHarness.hpp"
#include "support/ScopeShots.hpp"

namespace vantrel::test {
namespace {

using sim::ScopeShot;
using sim::ScopeShotParams;

// Records report this path in upper case, whereas readScopePacket hands it back unchanged; the
// tests below rely on both.
const std::string kPath = "/dev1234/scopes/0/wave";

// Baseline for a complete shot: 4 frames of 500 samples for each of 2 channels make 2000 per
// channel, or 4000 interleaved values, in a single record. The later tests mostly check how a
// fault moves these same fields.
TEST(ScopeAssembly, TwoChannelShotGivesOneExtendedRecord) {
  const ScopeShotParams params = twoChannelShot();
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(5);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 1u);
  const ScopeRecord& r = records[0];
  EXPECT_EQ(r.valueType, 36u);
  EXPECT_EQ(r.path, "/DEV1234/SCOPES/0/WAVE");
  EXPECT_EQ(r.at<std::uint32_t>(84), 2000u);  // samples per channel
  EXPECT_EQ(r.at<std::uint8_t>(80), 0);       // whole shot in this record
  EXPECT_EQ(r.at<std::uint8_t>(81), 1);       // ends the shot
  EXPECT_EQ(r.at<std::uint8_t>(82), 0);
  EXPECT_EQ(r.at<std::uint8_t>(83), 4);
  // Offset 68 numbers the blocks of one shot from 0; a second record of the same shot carries 1.
  // Offset 60 is the shot's sequence number, 7 here, and tells shots apart.
  EXPECT_EQ(r.at<std::uint32_t>(68), 0u);
  EXPECT_EQ(r.at<std::uint32_t>(60), 7u);
  EXPECT_EQ(r.at<std::uint64_t>(72), 2000u);
  EXPECT_EQ(r.at<std::uint8_t>(24), 1);
  EXPECT_EQ(r.at<std::uint8_t>(25), 1);
  EXPECT_EQ(r.at<std::uint8_t>(29), 1);  // channel 1 input
  // Seconds between two samples: a 60 MHz base rate divided by 8 gives about 133 ns.
  EXPECT_DOUBLE_EQ(r.at<double>(16), 8 / 60e6);
  EXPECT_FLOAT_EQ(r.at<float>(44), 1.0f / 32768.0f);
  EXPECT_EQ(r.at<std::uint64_t>(8), params.triggerTS);
  // One sample interval after the record's last sample.
  EXPECT_EQ(r.at<std::uint64_t>(0), sampleTime(params, 2000));
  EXPECT_EQ(r.at<std::uint32_t>(120), 0u);
  // Samples start at byte 376 of the value area, interleaved as sent.
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(r.at<std::int16_t>(376 + 2 * i), shot.decoded(i)) << i;
  // The record came from several messages, so the check covers the whole queue: the continuation
  // packets have to be consumed too, not just the one that opened the shot.
  for (const auto& m : h.queue()) EXPECT_TRUE(m.isConsumed());
}

// One way of packing samples, plus the layout it is read back in. The low two bits of `encoding`
// give the sample format (1: 12-bit, 2: 16-bit, 3: 24-bit) and bit 2 the extended header, so 7 is
// 24-bit extended. `mask` has one bit per enabled channel. `frameSize` includes the frame header:
// 1252 is 52 + 1200 bytes, 1276 is 76 + 1200 with the extended header.
struct PackingCase {
  const char* name;
  std::uint32_t encoding;
  bool described;
  std::uint16_t frameSize;
  std::uint8_t mask;
  std::uint32_t level;
};

class ScopePacking : public ::testing::TestWithParam<PackingCase> {};

// Three frames at two per packet give a packet of two and a packet of one, so each packing is
// decoded both across frames inside a packet and across packets.
TEST_P(ScopePacking, DecodesTheGeneratorsSamplesExactly) {
  const PackingCase& c = GetParam();
  ScopeShotParams params;
  params.encoding = c.encoding;
  params.described = c.described;
  params.baseRate = 2.4e9;
  params.frameSize = c.frameSize;
  params.channelMask = c.mask;
  params.frames = 3;
  params.framesPerPacket = 2;
  params.gain0 = 0.5f;
  params.gain1 = 2.0f;
  params.offset0 = 0.25;
  params.offset1 = -0.75;
  params.totalSegments = 3;
  params.segment = 2;
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(c.level);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 1u);
  const ScopeRecord& r = records[0];
  // The generator's samples are interleaved, so the total has to be divided by the channels
  // actually enabled: mask 2 means one channel, not two.
  const std::size_t perChannel = shot.samples.size() / shot.channels;
  const std::uint32_t format = c.encoding & 3;
  const bool extended = (c.encoding & 4) != 0;
  if (c.level == 1) {
    ASSERT_EQ(r.valueType, 4u);
    ASSERT_EQ(r.at<std::uint32_t>(20), perChannel);
    // The old record holds a single channel. Its number is 1 only when channel 1 alone is enabled;
    // with mask 3 channel 0 wins.
    EXPECT_EQ(r.at<std::uint32_t>(8), c.mask == 2 ? 1u : 0u);
    EXPECT_EQ(r.at<std::uint32_t>(16), 0u);
    for (std::size_t i = 0; i < perChannel; ++i) {
      // Stepping by the channel count picks the first enabled channel from the interleaved
      // samples: with two channels, indexes 0, 2, 4 and so on.
      std::int32_t want = shot.decoded(i * shot.channels);
      if (format == 3) want >>= 16;  // the old record keeps the upper 16 bits
      ASSERT_EQ(r.at<std::int16_t>(24 + 2 * i), want) << i;
    }
    return;
  }
  ASSERT_EQ(r.valueType, c.level == 4 ? 35u : 36u);
  ASSERT_EQ(r.sampleCount(), perChannel);
  EXPECT_EQ(r.at<std::uint8_t>(83), format == 3 ? 5 : 4);
  // The segment number arrives with every header form tested here, unlike the segment total at
  // offset 120, which needs the extended header.
  EXPECT_EQ(r.at<std::uint32_t>(64), 2u);
  // 24-bit samples are delivered left-aligned in 32 bits, so their full scale is 2^31 and not
  // 2^23. The scale factor is gain over full scale: gain 0.5 on 16-bit data gives 0.5 / 32768.
  const float divisor = format == 3 ? 2147483648.0f : 32768.0f;
  if (c.mask & 1) {
    EXPECT_FLOAT_EQ(r.at<float>(44), 0.5f / divisor);
  }
  if (c.mask & 2) {
    EXPECT_FLOAT_EQ(r.at<float>(48), 2.0f / divisor);
  }
  EXPECT_EQ(r.at<std::uint8_t>(24), (c.mask & 1) != 0 ? 1 : 0);
  EXPECT_EQ(r.at<std::uint8_t>(25), (c.mask & 2) != 0 ? 1 : 0);
  // Only the described form carries its base rate. For the plain form it follows from the
  // encoding, 1.8 GHz for 12-bit and 60 MHz for 16-bit, so the 2.4e9 set above does not show up
  // there.
  const double base = c.described ? 2.4e9 : (c.encoding == 1 ? 1.8e9 : 60e6);
  EXPECT_DOUBLE_EQ(r.at<double>(16), 1.0 / base);
  // The channel offsets and the segment total are checked in the type 36 layout only. The
  // conditions read as (extended && channel enabled) ? offset : 0, so a disabled channel reports 0
  // even when the shot sets an offset for it.
  if (r.valueType == 36) {
    EXPECT_EQ(r.at<double>(88), extended && (c.mask & 1) ? 0.25 : 0.0);
    EXPECT_EQ(r.at<double>(96), extended && (c.mask & 2) ? -0.75 : 0.0);
    EXPECT_EQ(r.at<std::uint32_t>(120), extended ? 3u : 0u);
  }
  for (std::size_t i = 0; i < shot.samples.size(); ++i) ASSERT_EQ(r.sample(i), shot.decoded(i)) << i;
}

// The last argument turns each case's name into the test name. GoogleTest requires these to be
// unique and made of letters, digits or underscores, so a new case needs a fresh name without
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    AllPackings, ScopePacking,
    ::testing::Values(PackingCase{"plain12", 1, false, 244, 1, 5}, PackingCase{"plain16", 2, false, 2052, 3, 5},
                      PackingCase{"described24", 3, true, 1252, 3, 5}, PackingCase{"described12", 1, true, 1252, 2, 4},
                      PackingCase{"extended12", 5, true, 1276, 1, 6}, PackingCase{"extended16", 6, true, 1276, 3, 0},
                      PackingCase{"extended24", 7, true, 1276, 3, 5}, PackingCase{"extended24v4", 7, true, 1276, 1, 4},
                      PackingCase{"old12", 1, false, 244, 3, 1}, PackingCase{"old16", 2, false, 2052, 2, 1},
                      PackingCase{"old24", 3, true, 1252, 3, 1}, PackingCase{"old24ext", 7, true, 1276, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Frame 3 arriving after frame 1 reveals the gap. The first record closes with the 2 x 500 samples
// per channel it has, and the rest of the shot follows as block 1, filled with zeros. That block
// spans the places of frames 2 and 3, so the samples of frame 3 are not delivered although it
// arrived.
TEST(ScopeAssembly, LostFrameEndsTheRecordEarlyAndAddsAZeroBlock) {
  ScopeShotParams params = twoChannelShot();
  params.lostFrames = {2};
  params.framesPerPacket = 2;  // packets: frames 0 and 1, then frame 3
  const ScopeShot shot = generateScopeShot(params);
  ScopeShotParams next = twoChannelShot();
  next.sequence = 8;
  const ScopeShot nextShot = generateScopeShot(next);
  ScopeHarness h(5);
  h.addShot(kPath, shot);
  h.addShot(kPath, nextShot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 3u);
  const ScopeRecord& first = records[0];
  EXPECT_EQ(first.sampleCount(), 1000u);
  // Byte 80 is 0 when one record holds the whole shot and 1 when it is a part of it; byte 81 is
  // set on the record that ends the shot; byte 82 is set when zeros stand in for samples. The
  // early end alone does not set byte 82, the zero block does.
  EXPECT_EQ(first.at<std::uint8_t>(80), 1);
  EXPECT_EQ(first.at<std::uint8_t>(81), 0);
  EXPECT_EQ(first.at<std::uint8_t>(82), 0);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(first.sample(i), shot.decoded(i)) << i;
  const ScopeRecord& zeros = records[1];
  EXPECT_EQ(zeros.sampleCount(), 1000u);
  EXPECT_EQ(zeros.at<std::uint32_t>(68), 1u);
  EXPECT_EQ(zeros.at<std::uint8_t>(82), 1);
  EXPECT_EQ(zeros.at<std::uint8_t>(81), 1);
  EXPECT_EQ(zeros.at<std::uint8_t>(80), 1);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(zeros.sample(i), 0) << i;
  // The shot after the damaged one starts again at block 0 with byte 82 clear, so nothing of the
  // gap carries over.
  const ScopeRecord& second = records[2];
  EXPECT_EQ(second.at<std::uint32_t>(60), 8u);
  EXPECT_EQ(second.at<std::uint32_t>(68), 0u);
  EXPECT_EQ(second.sampleCount(), 2000u);
  EXPECT_EQ(second.at<std::uint8_t>(82), 0);
}

TEST(ScopeAssembly, OldRecordKeepsChannelZeroAndMarksMissingSamples) {
  ScopeShotParams params = twoChannelShot();
  params.lostFrames = {2};
  params.framesPerPacket = 2;
  const ScopeShot shot = generateScopeShot(params);
  ScopeShotParams next = twoChannelShot();
  next.sequence = 8;
  const ScopeShot nextShot = generateScopeShot(next);
  ScopeHarness h(1);
  h.addShot(kPath, shot);
  h.addShot(kPath, nextShot);
  const auto records = h.drain();
  // The zero block is a second block of the shot: the old record has no place for it.
  ASSERT_EQ(records.size(), 2u);
  const ScopeRecord& r = records[0];
  EXPECT_EQ(r.valueType, 4u);
  EXPECT_EQ(r.at<std::uint32_t>(8), 0u);
  EXPECT_EQ(r.at<std::uint32_t>(16), 0xFFFFu);  // samples of the shot are missing
  ASSERT_EQ(r.at<std::uint32_t>(20), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(r.at<std::int16_t>(24 + 2 * i), shot.decoded(2 * i)) << i;
  const ScopeRecord& complete = records[1];
  EXPECT_EQ(complete.at<std::uint32_t>(16), 0u);
  EXPECT_EQ(complete.at<std::uint32_t>(20), 2000u);
}

// Only frame 3 arrives. Unlike a gap in mid-shot, missing frames at the start are filled within
// the same record: 3 x 1000 interleaved zeros, then the 1000 values of frame 3. As that frame is
// the shot's last, the record is complete without any waiting.
TEST(ScopeAssembly, ShotStartingLateGetsZerosInFront) {
  ScopeShotParams params = twoChannelShot();
  params.lostFrames = {0, 1, 2};
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(5);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 1u);
  const ScopeRecord& r = records[0];
  EXPECT_EQ(r.sampleCount(), 2000u);
  EXPECT_EQ(r.at<std::uint8_t>(82), 1);
  EXPECT_EQ(r.at<std::uint8_t>(81), 1);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(r.sample(i), 0) << i;
  for (std::size_t i = 3000; i < 4000; ++i) ASSERT_EQ(r.sample(i), shot.decoded(i)) << i;
}

TEST(ScopeAssembly, PreTriggerPadsOrSkips) {
  // Trigger 300 samples later than announced: those samples are dropped.
  ScopeShotParams skip;
  skip.frames = 4;
  skip.preTrigger = 500;
  skip.triggerIndex = 800;
  // 4 frames of 1000 samples less the 800 - 500 = 300 dropped in front leave 3700. Dropping them
  // is not reported as missing data, so byte 82 stays 0.
  skip.length = 3700;
  const ScopeShot skipped = generateScopeShot(skip);
  ScopeHarness h1(5);
  h1.addShot(kPath, skipped);
  auto records = h1.drain();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].sampleCount(), 3700u);
  EXPECT_EQ(records[0].at<std::uint8_t>(82), 0);
  for (std::size_t i = 0; i < 3700; ++i) ASSERT_EQ(records[0].sample(i), skipped.decoded(i + 300)) << i;

  // Trigger 300 samples earlier than announced: 300 zeros in front, the
  // shot cut at its requested length.
  ScopeShotParams pad = skip;
  pad.triggerIndex = 200;
  // 300 zeros (500 - 200) and 4000 samples would make 4300; the cut at 4000 loses the shot's last
  // 300, so the comparison ends at decoded(3699).
  pad.length = 4000;
  const ScopeShot padded = generateScopeShot(pad);
  ScopeHarness h2(5);
  h2.addShot(kPath, padded);
  records = h2.drain();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].sampleCount(), 4000u);
  EXPECT_EQ(records[0].at<std::uint8_t>(82), 1);
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(records[0].sample(i), 0) << i;
  for (std::size_t i = 300; i < 4000; ++i) ASSERT_EQ(records[0].sample(i), padded.decoded(i - 300)) << i;
}

// Time stamps are the server's: lastTS far beyond triggerTS makes the
// pre-trigger arithmetic overflow 64 bits. Such a shot is refused, and the
// next sound shot of the path is assembled as usual.
TEST(ScopeAssembly, TriggerTimeStampsBeyondAnyShotAreRefused) {
  ScopeShotParams params = twoChannelShot();
  params.rate = 0;
  ScopeShot absurd = generateScopeShot(params);
  for (auto& packet : absurd.packets) {
    // A plain packet begins with a two-byte frame size, and its frames follow back to back. The
    // loop bound admits whole frames only, and memcpy is used because the field need not be
    // aligned.
    for (std::size_t at = 2; at + params.frameSize <= packet.size(); at += params.frameSize) {
      // h near 0.75 x 2^63: the padding (h - l) x 2 channels needs 65 bits.
      const std::uint64_t lastTS = params.triggerTS + 3 * (std::uint64_t{1} << 61);
      std::memcpy(packet.data() + at + 44, &lastTS, sizeof lastTS);
    }
  }
  ScopeHarness h(5);
  h.addShot(kPath, absurd);
  EXPECT_TRUE(h.drain().empty());

  // The same harness is used again on purpose of the check: any state left behind by the refused
  // shot would spoil this one. 3 x 2^61 was added to the packets of `absurd` alone, so `params`
  // still describes a sound shot.
  params.sequence = 8;
  const ScopeShot sound = generateScopeShot(params);
  h.addShot(kPath, sound);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sampleCount(), 2000u);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(records[0].sample(i), sound.decoded(i)) << i;
}

// The record limit shows as 2,000,000 samples: 2100 frames of 1000 give one full block and a
// second of 100,000. With 100 frames per packet the split falls exactly between packets 20 and 21.
TEST(ScopeAssembly, LongShotIsSplitIntoBlocks) {
  ScopeShotParams params;
  params.frames = 2100;  // 2.1 million samples, more than one record holds
  params.framesPerPacket = 100;
  params.rate = 1;
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(5);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].sampleCount(), 2000000u);
  EXPECT_EQ(records[0].at<std::uint8_t>(80), 1);
  EXPECT_EQ(records[0].at<std::uint8_t>(81), 0);
  // A block's time stamp is one sample interval past its own last sample, which is the time of the
  // next block's first sample.
  EXPECT_EQ(records[0].at<std::uint64_t>(0), sampleTime(params, 2000000));
  EXPECT_EQ(records[1].sampleCount(), 100000u);
  EXPECT_EQ(records[1].at<std::uint32_t>(68), 1u);
  EXPECT_EQ(records[1].at<std::uint8_t>(80), 1);
  EXPECT_EQ(records[1].at<std::uint8_t>(81), 1);
  EXPECT_EQ(records[1].at<std::uint64_t>(0), sampleTime(params, 2100000));
  // Checking every 997th sample keeps the loop short, and as the stride is below the 1000 samples
  // of a frame, each frame is still checked at least once.
  for (std::size_t i = 0; i < 2000000; i += 997) ASSERT_EQ(records[0].sample(i), shot.decoded(i)) << i;
  for (std::size_t i = 0; i < 100000; ++i) ASSERT_EQ(records[1].sample(i), shot.decoded(2000000 + i)) << i;

  // The old record carries the first block only.
  ScopeHarness old(1);
  old.addShot(kPath, shot);
  const auto oldRecords = old.drain();
  ASSERT_EQ(oldRecords.size(), 1u);
  EXPECT_EQ(oldRecords[0].at<std::uint32_t>(20), 2000000u);
}

// A shot with a frame counter is delivered once the queue has no more packets, and byte 80 reads 3
// for it. Starting at 0xFFFFFE the frames are numbered 0xFFFFFE, 0xFFFFFF, 0, 1, 2; the wrap must
// not pass for a gap, which would split the record.
TEST(ScopeAssembly, FrameCounterShotIsDeliveredWhenThePollRunsDry) {
  for (const std::uint32_t first : {0u, 0xFFFFFEu}) {  // the second wraps the 24-bit counter
    ScopeShotParams params;
    params.frameCounter = true;
    params.frames = 5;
    params.firstFrameNumber = first;
    params.preTrigger = 1000;  // one frame's samples announced before the trigger: nothing dropped
    params.triggerIndex = 0;   // the first frame must not end before the trigger
    params.length = 5000;
    const ScopeShot shot = generateScopeShot(params);
    ScopeHarness h(5);
    h.addShot(kPath, shot);
    const auto records = h.drain();
    ASSERT_EQ(records.size(), 1u) << first;
    const ScopeRecord& r = records[0];
    EXPECT_EQ(r.at<std::uint8_t>(80), 3);
    EXPECT_EQ(r.at<std::uint8_t>(81), 1);
    EXPECT_EQ(r.at<std::uint8_t>(82), 0);
    ASSERT_EQ(r.sampleCount(), 5000u) << first;
    // This differs from the other shots, which report one interval beyond the last sample: 5000
    // samples give sample 4999 here, not 5000.
    EXPECT_EQ(r.at<std::uint64_t>(0), sampleTime(params, 4999));  // last frame's lastTS
    for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(r.sample(i), shot.decoded(i)) << i;
  }
}

// Two of four frames arrive and then nothing. The frames are held back after 9 seconds and
// released after 11, so the timeout lies in between. The record keeps the 2 x 500 samples per
// channel received, without zeros for the rest, and byte 81 stays 0 because the shot never reached
// its end.
TEST(ScopeAssembly, UnfinishedShotIsDeliveredAfterTheContinuationTimeout) {
  ScopeShotParams params = twoChannelShot();
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(5);
  h.addPacket(kPath, shot.packets[0], shot.packetFrames[0]);
  h.addPacket(kPath, shot.packets[1], shot.packetFrames[1]);
  EXPECT_FALSE(h.poll());
  h.advance(std::chrono::seconds(9));
  EXPECT_FALSE(h.poll());
  h.advance(std::chrono::seconds(2));
  ASSERT_TRUE(h.poll());
  const ScopeRecord r = h.snapshot();
  EXPECT_EQ(r.sampleCount(), 1000u);
  EXPECT_EQ(r.at<std::uint8_t>(80), 1);
  EXPECT_EQ(r.at<std::uint8_t>(81), 0);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(r.sample(i), shot.decoded(i)) << i;
  // Back in newShot, the assembler takes the next packet as the start of a shot, and the second
  // poll shows that the partial record is delivered once only.
  EXPECT_EQ(h.assembler(kPath)->state(), ScopeFrameAssembler::newShot);
  EXPECT_FALSE(h.poll());
}

TEST(ScopeAssembly, ReorderedPacketsNeverDeliverFramesOutOfPlace) {
  ScopeShotParams params;
  params.frames = 4;
  params.swapPackets = true;  // frames arrive 1, 0, 3, 2
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(5);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  // Only the first record is pinned down: zeros for frame 0, then frame 1. How the late frames 0,
  // 3 and 2 are split up is left open, as long as no record exposes bytes that were never stored.
  ASSERT_GE(records.size(), 1u);
  const ScopeRecord& r = records[0];
  // Frame 0 is missing when frame 1 opens the shot: its place holds zeros.
  ASSERT_EQ(r.sampleCount(), 2000u);
  EXPECT_EQ(r.at<std::uint8_t>(82), 1);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(r.sample(i), 0) << i;
  for (std::size_t i = 1000; i < 2000; ++i) ASSERT_EQ(r.sample(i), shot.decoded(i)) << i;
  for (const auto& rec : records) {
    for (std::size_t i = 0; i < rec.totalSamples(); ++i)
      ASSERT_NE(static_cast<std::uint16_t>(rec.sample(i)), 0xABABu) << "stale bytes delivered";
  }
}

// The count at offset 20 and the bytes stored must agree. Each frame has (1252 - 52) / 3 = 400
// samples, so two give 800, each reduced to its upper 16 bits.
TEST(ScopeAssembly, OldRecordStoresEvery24BitSampleItCounts) {
  ScopeShotParams params;
  params.encoding = 3;
  params.described = true;
  params.frameSize = 1252;  // 400 samples per frame
  params.frames = 2;
  const ScopeShot shot = generateScopeShot(params);
  ScopeHarness h(1);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 1u);
  const std::uint32_t count = records[0].at<std::uint32_t>(20);
  ASSERT_EQ(count, 800u);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(records[0].at<std::int16_t>(24 + 2 * i), static_cast<std::int16_t>(shot.decoded(i) >> 16)) << i;
    ASSERT_NE(records[0].at<std::uint16_t>(24 + 2 * i), 0xABABu);
  }
}

// Packets that claim more than they carry are refused without reading past them.
TEST(ScopeAssembly, OverclaimingPacketsAreRefused) {
  ScopeShotParams params = twoChannelShot();
  const ScopeShot shot = generateScopeShot(params);
  const std::vector<char>& values = shot.packets[0];

  ScopeHarness h(5);
  h.addPacket(kPath, values, 2);            // one frame present, two declared
  h.addPacket(kPath, values, 0xFFFFFFFFu);  // a count whose byte size wraps in 32 bits
  h.addPacket(kPath, values, 0);
  h.addPacket(kPath, std::vector<char>(values.begin(), values.begin() + 1000), 1);  // frame cut short
  // The described form puts 12 bytes before its first frame; only 4 are present.
  h.addPacket(kPath, std::vector<char>{1, 0, 0, 0}, 1);  // described form cut inside its header
  std::vector<char> bigDwords = values;
  const std::uint32_t tooMany = 600;  // 2400 data bytes declared, 2000 present
  // The data length sits at byte 36 of the frame header, behind the two-byte packet prefix, and
  // counts four-byte words: 600 x 4 = 2400.
  std::memcpy(bigDwords.data() + 2 + 36, &tooMany, 4);
  h.addPacket(kPath, bigDwords, 1);
  std::vector<char> oddSize = {118, 0};  // plain form, frame size 118: no encoding
  oddSize.resize(2 + 118, 0);
  h.addPacket(kPath, oddSize, 1);
  EXPECT_TRUE(h.drain().empty());
  // Refusing a packet still consumes it, just like one whose samples were used.
  for (const auto& m : h.queue()) EXPECT_TRUE(m.isConsumed());
}

TEST(ScopeAssembly, PacketLargerThanAnyBlockIsDropped) {
  ScopeShotParams params;
  params.described = true;
  params.frameSize = 65532;  // 32740 samples per frame
  // 66 x 32740 = 2,160,840 samples, above the 2,000,000 of a full block, and they come in one
  // packet, so no packet boundary offers a place to split.
  params.frames = 66;        // one packet of more samples than a record holds
  params.framesPerPacket = 66;
  params.frameCounter = true;
  const ScopeShot big = generateScopeShot(params);
  ScopeShotParams small = twoChannelShot();
  small.sequence = 9;
  const ScopeShot after = generateScopeShot(small);
  ScopeHarness h(5);
  h.addShot(kPath, big);
  h.addShot(kPath, after);
  const auto records = h.drain();
  ASSERT_FALSE(records.empty());
  // Just the last record is checked, since the point is that the following shot comes through
  // whole.
  const ScopeRecord& last = records.back();
  EXPECT_EQ(last.at<std::uint32_t>(60), 9u);
  EXPECT_EQ(last.sampleCount(), 2000u);
}

// Blocks the old record drops are only counted; the count must match what
// decoding would have stored, including how the pre-trigger skip is used up.
TEST(ScopeSampleCounting, MatchesUnpackingWithoutTouchingSamples) {
  std::vector<std::uint8_t> data(64);
  // 37 is odd, so the 64 bytes all differ and a misplaced sample would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::uint32_t format : {1u, 2u, 3u, 7u}) {
    for (ScopeSampleWidth width : {ScopeSampleWidth::int16, ScopeSampleWidth::int32}) {
      // Several lengths end inside a sample: 5 bytes hold two 16-bit samples or one 24-bit sample,
      // with bytes left over. The positions likewise go past the capacity, such as 60 against 50.
      for (std::size_t bytes : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 48u, 64u}) {
        for (std::size_t capacity : {0u, 1u, 10u, 50u}) {
          for (std::size_t position : {0u, 3u, 10u, 60u}) {
            for (std::int32_t skip : {-1, 0, 1, 4, 100}) {
              // Four bytes per sample suit the wider output; the extra four keep the buffer
              // non-empty at capacity 0.
              std::vector<std::uint8_t> out(capacity * 4 + 4);
              // Both functions update the skip through the pointer, so each needs its own copy.
              // What is left of it must match as well, because a skip longer than one stretch of
              // data has to go on into the next.
              std::int32_t skipUnpack = skip;
              std::int32_t skipCount = skip;
              const std::size_t unpacked =
                  unpackScopeSamples(format, data.data(), bytes, width, out.data(), capacity, position, &skipUnpack);
              const std::size_t counted = countScopeSamples(format, bytes, width, capacity, position, &skipCount);
              EXPECT_EQ(counted, unpacked)
                  << format << " " << bytes << " " << capacity << " " << position << " " << skip;
              EXPECT_EQ(skipCount, skipUnpack) << format << " " << bytes << " " << skip;
            }
          }
        }
      }
    }
  }
}

TEST(ScopePacketForm, PlainFrameSizeImpliesEncoding) {
  struct Case {
    std::uint16_t frameSize;
    std::uint32_t encoding;
    double baseRate;
  };
  for (const Case c : {Case{116, 1, 1.8e9}, Case{120, 2, 60e6}, Case{118, 0, 60e6}}) {
    std::vector<char> values(2 + c.frameSize, 0);
    std::memcpy(values.data(), &c.frameSize, 2);
    const auto frame = sim::scopePacketMessage(kPath, values, 1);
    // The message constructor takes the payload without the 12-byte message header, so that is cut
    // off first.
    const std::vector<char> payload(frame->begin() + 12, frame->end());
    const SessionRawSequence message(15, static_cast<std::uint32_t>(payload.size()), 0, payload.data(), "", 1, 0);
    ScopePacketError error{};
    std::uint32_t declared = 0;
    const auto packet = readScopePacket(message, error, declared);
    // Frame size 118 still parses, with encoding 0 as the sign that no packing fits. The refusal
    // comes later, in assembly, as the overclaiming test shows for the same size.
    ASSERT_TRUE(packet) << c.frameSize;
    EXPECT_EQ(packet->encoding, c.encoding);
    EXPECT_EQ(packet->frameSize, c.frameSize);
    if (c.encoding != 0) {
      EXPECT_DOUBLE_EQ(packet->baseRate, c.baseRate);
    }
    EXPECT_EQ(packet->path, kPath);
  }
}

TEST(ScopeFrameHeaderDecoding, FieldsAndExtendedInputs) {
  ScopeShotParams params;
  params.encoding = 6;
  params.described = true;
  params.frameSize = 1276;
  params.channelMask = 3;
  params.inputs[0] = 9;  // bit 3 set: moves to bit 4 when extended
  params.inputs[1] = 2;
  params.inputs[2] = 5;
  params.triggerEnable = 2;
  params.controlExtension = 0x3521;  // ch0 ext 1, ch1 ext 2, trigger ext 5, both bandwidth limits
  params.triggerTS = 0x123456789ull;
  params.missedTriggers = 4;
  const ScopeShot shot = generateScopeShot(params);
  // The described form's first frame starts after 12 bytes, not 2 as in the plain form.
  const auto* frame = reinterpret_cast<const std::uint8_t*>(shot.packets[0].data() + 12);
  const ScopeFrameHeader hdr = decodeScopeFrameHeader(frame, 6);
  EXPECT_TRUE(hdr.valid);
  EXPECT_EQ(hdr.channelCount, 2u);
  EXPECT_EQ(hdr.triggerTS, 0x123456789ull);
  EXPECT_EQ(hdr.missedTriggers, 4);
  // (1276 - 76) / 2 = 600 counts the 16-bit samples of both channels together, so 300 for each.
  EXPECT_EQ(hdr.dataSizeInSamples, 600u);
  EXPECT_EQ(hdr.controlExtension, 0x3521);
  // Encoding 4 has the extended bit but no sample format in its low two bits, so the same bytes do
  // not decode to a valid header.
  EXPECT_FALSE(decodeScopeFrameHeader(frame, 4).valid);
  EXPECT_NE(scopeFrameHeaderText(hdr).find("dataSizeInSamples=600]"), std::string::npos);

  ScopeHarness h(6);
  h.addShot(kPath, shot);
  const auto records = h.drain();
  ASSERT_EQ(records.size(), 1u);
  const ScopeRecord& r = records[0];
  // Input 9 is binary 1001: the low three bits stay (1), bit 3 moves to bit 4 (16), and extension
  // 1 goes to bit 5 (32), 49 in all. By the same rule the next two are 2 + 64 = 66 and 5 + 160 =
  // 165.
  EXPECT_EQ(r.at<std::uint8_t>(28), (9 & 7) | (8 << 1) | (1 << 5));
  EXPECT_EQ(r.at<std::uint8_t>(29), 2 | (2 << 5));
  EXPECT_EQ(r.at<std::uint8_t>(33), 5 | (5 << 5));
  EXPECT_EQ(r.at<std::uint8_t>(32), 2);
  // The top digit of 0x3521 is 3, binary 11: one bandwidth limit bit for each channel.
  EXPECT_EQ(r.at<std::uint8_t>(36), 1);
  EXPECT_EQ(r.at<std::uint8_t>(37), 1);
}

}  // namespace
}  // namespace vantrel::test
