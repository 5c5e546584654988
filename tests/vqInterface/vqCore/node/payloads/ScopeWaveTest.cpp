/*
 * Decodes scope shots in the three event layouts, the old one without timestamps, layout 35 and
 * the extended 36, and checks how a node stores them. scopePayload writes a header, tests append
 * samples where they need them, and scopeEvent wraps the bytes for appendData on a node from
 * scopeNode. Several tests leave the samples out and state a large count, because the limits are
 * computed from the header and the size of the event area. The rest covers queries on unusual
 * records, reading without copying, and a node used as a bounded history of shots.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PayloadTestSupport.hpp"
#include "event/VqValueType.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"

namespace vantrel::test {
namespace {

using ScopeNode = vqData<CoreScopeWave>;
constexpr const char* kPath = "/dev1/scopes/0/wave";

// The defaults describe a valid shot of four 16-bit samples on one channel, so a test sets just
// the fields it is about.
struct ScopeHeaderParams {
  std::uint64_t timestamp = 1000000;
  std::uint64_t trigger = 999000;
  // Just below a whole number of ticks: truncating the quotient would give 62, rounding gives 63.
  double dt = 3e-7;  // 62.99999999999999 ticks of 1 / 210e6 s
  std::uint8_t enable[4] = {1, 0, 0, 0};
  std::uint8_t format = 0;
  std::uint32_t count = 4;
  std::uint32_t totalSegments = 3;  // extended layout only
};

// Writes the header alone; callers append samples behind it. Both layouts agree up to byte 88,
// after which the extended one adds the channel offsets and, at byte 120, the number of segments.
Bytes scopePayload(const ScopeHeaderParams& s, bool extended) {
  Bytes b(extended ? kScopeEventExtendedHeaderSize : kScopeEventHeaderSize);
  b.put<std::uint64_t>(0, s.timestamp).put<std::uint64_t>(8, s.trigger).put<double>(16, s.dt);
  // Field values differ by channel, so a decoder that mixes up channels or neighbouring fields is
  // caught: the input of channel 3 is 13, its offset 1.0.
  for (int c = 0; c < 4; ++c) {
    b.put<std::uint8_t>(24 + c, s.enable[c]).put<std::uint8_t>(28 + c, static_cast<std::uint8_t>(10 + c));
    b.put<std::uint8_t>(36 + c, static_cast<std::uint8_t>(20 + c))
        .put<std::uint8_t>(40 + c, static_cast<std::uint8_t>(30 + c));
    b.put<float>(44 + 4 * c, 0.5f * static_cast<float>(c + 1));
    if (extended) b.put<double>(88 + 8 * c, 0.25 * (c + 1));
  }
  b.put<std::uint8_t>(32, 1).put<std::uint8_t>(33, 2);
  // The sample count is stored twice, here in 64 bits and below at byte 84 in 32 bits.
  b.put<std::uint32_t>(60, 7).put<std::uint32_t>(64, 1).put<std::uint32_t>(68, 0).put<std::uint64_t>(72, s.count);
  b.put<std::uint8_t>(83, s.format).put<std::uint32_t>(84, s.count);
  if (extended) b.put<std::uint32_t>(120, s.totalSegments);
  return b;
}

// `count` is the number of shots the event announces, not the number of samples in a shot.
EventBuffer scopeEvent(VqValueType code, Bytes payload, std::uint32_t count = 1) {
  return EventBuilder(static_cast<std::uint32_t>(code), kPath)
      .addBytes(payload.data(), payload.size())
      .count(count)
      .build();
}

// The chunk must exist before an event is appended, and the time base is what turns a shot's dt
// into ticks. Pass false for the old layout, whose shots carry no time.
std::shared_ptr<ScopeNode> scopeNode(bool timestamped = true) {
  auto node = std::make_shared<ScopeNode>(timestamped);
  node->resize(1);
  node->setTimeBase(1.0 / 210e6);
  return node;
}

TEST(ScopeWave, OversizedFloatShotIsTruncatedToTheEventArea) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  ScopeHeaderParams params;
  params.enable[1] = 1;
  params.format = CoreScopeWave::Float;
  params.count = 600000;
  auto node = scopeNode();
  // Two enabled channels of 600000 floats make 1200000 values, or 4.8 MB, more than the event area
  // of 4 MiB.
  node->appendData(*scopeEvent(VqValueType::ScopeWave, scopePayload(params, false)));
  const CoreScopeWave& shot = node->lastChunk().samples.at(0);
  // (4194304 - 88) / 4 = 1048554: what is left of the area after the header, in floats.
  EXPECT_EQ(shot.floatData.size(), 1048554u);
  // Truncation shortens the stored data but not this field, so it must not be used as the size of
  // the array.
  EXPECT_EQ(shot.samplecount, 600000u);
  EXPECT_EQ(shot.enabledchannels, 2u);
  EXPECT_EQ(log.count("[warning] Bad sample count 1200000 in scope event, truncating to the max event size."), 1u)
      << log.all();
}

TEST(ScopeWave, Int16LimitsDifferPerLayout) {
  // The maximum is computed from each event's own header and sample size.
  struct Case {
    VqValueType code;
    std::uint8_t format;
    std::size_t expected;
  };
  // Layout 35 leaves (4194304 - 88) / 2 = 2097108 values. The extended header takes 376 bytes,
  // which leaves 2096964 values of two bytes or 1048482 of four.
  for (const Case& c : {Case{VqValueType::ScopeWave, 0, 2097108}, Case{VqValueType::ScopeWaveEx, 0, 2096964},
                        Case{VqValueType::ScopeWaveEx, 1, 1048482}}) {
    ScopeHeaderParams params;
    params.format = c.format;
    // More than the largest of the three limits, so every case is truncated.
    params.count = 4000000;
    auto node = scopeNode();
    node->appendData(*scopeEvent(c.code, scopePayload(params, c.code == VqValueType::ScopeWaveEx)));
    const CoreScopeWave& shot = node->lastChunk().samples.at(0);
    // The format decides which array is filled: 0 the 16-bit one, 1 the 32-bit one.
    EXPECT_EQ(c.format == 0 ? shot.int16Data.size() : shot.int32Data.size(), c.expected);
  }
}

TEST(ScopeWave, Layout35DecodesHeaderAndSamples) {
  ScopeHeaderParams params;
  params.enable[0] = 0;  // no channel enabled: counted as one
  params.count = 4;
  Bytes payload = scopePayload(params, false);
  const std::int16_t samples[4] = {1, -2, 3, -4};
  payload.append(samples, sizeof samples);
  auto node = scopeNode();
  node->appendData(*scopeEvent(VqValueType::ScopeWave, payload));
  const CoreScopeWave& shot = node->lastChunk().samples.at(0);
  EXPECT_EQ(shot.enabledchannels, 1u);
  EXPECT_EQ(shot.int16Data, (AlignedVector<std::int16_t>{1, -2, 3, -4}));
  // The stored samples start on a 16-byte boundary, wherever they lay in the event.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shot.int16Data.data()) % 16, 0u);
  // The parameters say 3 segments, but layout 35 has no such field, so the default remains; the
  // same goes for the channel offsets.
  EXPECT_EQ(shot.totalsegments, 0u);
  EXPECT_EQ(shot.channeloffset[2], 0.0);
  EXPECT_FLOAT_EQ(shot.channelscaling[1], 1.0f);
  EXPECT_EQ(shot.channelinput[3], 13);
  EXPECT_EQ(shot.triggertimestamp, 999000u);
  // dt / timebase is 62.99999999999999: the shot spans 4 x 63 ticks.
  EXPECT_EQ(shot.dtTicks(), 63);
  // The timestamp marks the end of the shot: 1000000 - 4 * 63 = 999748 is its first sample.
  EXPECT_EQ(shot.firstsampletimestamp, 1000000u - 4u * 63u);
  EXPECT_EQ(node->lastChunkTimestamp(), 1000000u);
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
}

TEST(ScopeWave, Layout36TakesOffsetsAndSegmentsAndOnlyTheFirstShot) {
  ScopeHeaderParams params;
  params.format = CoreScopeWave::Int32;
  params.count = 2;
  Bytes payload = scopePayload(params, true);
  // Both values need more than 16 bits, so reading them at the wrong width would show.
  const std::int32_t samples[2] = {70000, -70000};
  payload.append(samples, sizeof samples);
  auto node = scopeNode();
  // The event announces two shots, yet one is stored.
  node->appendData(*scopeEvent(VqValueType::ScopeWaveEx, payload, 2));
  ASSERT_EQ(node->lastChunk().samples.size(), 1u);
  const CoreScopeWave& shot = node->lastChunk().samples[0];
  EXPECT_EQ(shot.totalsegments, 3u);
  EXPECT_DOUBLE_EQ(shot.channeloffset[3], 1.0);
  EXPECT_EQ(shot.int32Data, (AlignedVector<std::int32_t>{70000, -70000}));
  // Two samples over three segments: nothing whole for a segment and two left over.
  const auto split = shot.samplesPerSegment();
  EXPECT_EQ(split.quotient, 0u);
  EXPECT_EQ(split.remainder, 2u);
}

TEST(ScopeWave, UnknownSampleFormatLogsAndStoresNothing) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  ScopeHeaderParams params;
  params.format = 7;
  auto node = scopeNode();
  node->appendData(*scopeEvent(VqValueType::ScopeWave, scopePayload(params, false)));
  const CoreScopeWave& shot = node->lastChunk().samples.at(0);
  // Although one log line names Int16 as the assumed format, no samples are stored in any of the
  // arrays. The header is still decoded, so the count below reads 4 with no data behind it.
  EXPECT_TRUE(shot.int16Data.empty() && shot.int32Data.empty() && shot.floatData.empty());
  EXPECT_EQ(shot.samplecount, 4u);
  EXPECT_EQ(log.count("Unknown sample format 7, assuming Int16 = 0."), 1u) << log.all();
  EXPECT_EQ(log.count("Unknown sampleFormat 7, data was not processed."), 1u) << log.all();
}

TEST(ScopeWave, OldLayoutHasNoTimestampsAndIsBounded) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  Bytes payload(kScopeEventV1HeaderSize);
  // Fields of the old layout are wider than those of the record and lose their upper bits: 0x102
  // arrives as input 2, and 0xFFFF as 255.
  payload.put<double>(0, 2e-9).put<std::uint32_t>(8, 0x102).put<std::uint32_t>(12, 3);
  payload.put<std::uint32_t>(16, 0xFFFF).put<std::uint32_t>(20, 3000000);
  auto node = scopeNode(false);
  // A shot of the old layout has no time to offer, so this value must still be there after the
  // append.
  node->setLastChunkTimestamp(55);
  node->appendData(*scopeEvent(VqValueType::ScopeWaveV1, payload));
  const CoreScopeWave& shot = node->lastChunk().samples.at(0);
  EXPECT_EQ(shot.int16Data.size(), kScopeEventV1MaxSamples);
  // Here the counts are cut down together with the data, whereas layout 35 keeps the stated count.
  EXPECT_EQ(shot.samplecount, kScopeEventV1MaxSamples);
  EXPECT_EQ(shot.totalsamples, kScopeEventV1MaxSamples);
  EXPECT_EQ(shot.timestamp, 0u);
  EXPECT_EQ(shot.flags, 1u);
  EXPECT_EQ(shot.channelbwlimit[0], 255u);
  EXPECT_EQ(shot.channelinput[0], 2u);
  // The old layout marks the offset as unknown with NaN, where layout 35 reports 0.
  EXPECT_TRUE(std::isnan(shot.channeloffset[1]));
  EXPECT_EQ(node->lastChunkTimestamp(), 55u);
  EXPECT_EQ(log.count("[error] Bad sample count 3000000 in scope event (v1), truncating to the max event size."), 1u)
      << log.all();
}

TEST(ScopeWave, ViewModeReadsInPlace) {
  ScopeHeaderParams params;
  params.format = CoreScopeWave::Float;
  params.count = 2;
  Bytes payload = scopePayload(params, false);
  const float samples[2] = {0.5f, -0.5f};
  payload.append(samples, sizeof samples);
  // With false, the samples are not copied: the record points into the payload, which must outlive
  // it.
  const CoreScopeWave view = CoreScopeWave::fromEvent({payload.data(), payload.size()}, false, 1e-9);
  EXPECT_TRUE(view.floatData.empty());
  ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(view.floatView), payload.data() + kScopeEventHeaderSize);
  // The arrays are empty in this mode, so the number of readable values has to come from
  // storedValues.
  EXPECT_EQ(view.storedValues, 2u);
  EXPECT_EQ(view.floatView[1], -0.5f);
  // A payload shorter than its header yields an empty record, not a read past it.
  const CoreScopeWave shortOne = CoreScopeWave::fromEvent({payload.data(), 40}, true, 1e-9);
  EXPECT_EQ(shortOne.timestamp, 0u);
}

TEST(ScopeWave, QueriesAreSafeOnDegenerateRecords) {
  CoreScopeWave wave;
  wave.dt = 1.9e-9;
  wave.timebase = 1e-9;
  EXPECT_EQ(wave.dtTicks(), 2);  // nearest tick
  wave.timebase = 0.0;
  // A time base of zero gives 0 ticks instead of a division by zero.
  EXPECT_EQ(wave.dtTicks(), 0);
  wave.totalsegments = 0;
  wave.totalsamples = 10;
  // Zero segments count as one, so the ten samples stay together.
  EXPECT_EQ(wave.samplesPerSegment().quotient, 10u);
  wave.channelenable[0] = wave.channelenable[2] = 1;
  wave.samplecount = 3;  // no 64-bit total: the per-channel count rules
  // Two enabled channels of three samples each, stored one channel after the other.
  wave.floatData.assign(6, 1.0f);
  EXPECT_EQ(wave.enabledChannelCount(4), 2u);
  // Channels 0 and 2 come before channel 3, so its data would start at 2 * 3 = 6. That is exactly
  // the end of the array, and the pointer may be compared but not read.
  EXPECT_EQ(wave.floatChannelData(3), wave.floatData.data() + 6);
  wave.samplecount = 4;
  // With four samples per channel the start would be 2 * 4 = 8, beyond the six stored values, so
  // there is no pointer to give.
  EXPECT_EQ(wave.floatChannelData(3), nullptr);
  EXPECT_GE(wave.byteSize(), sizeof(CoreScopeWave) + 6 * sizeof(float));

  const CoreScopeWave copy = wave;  // copies the arrays
  EXPECT_EQ(copy.floatData, wave.floatData);
  EXPECT_NE(copy.floatData.data(), wave.floatData.data());
  const CoreScopeWave header = CoreScopeWave::copyHeader(wave);
  // The copied header keeps its sample count although it has no samples, so the count alone does
  // not tell whether data is present.
  EXPECT_TRUE(header.floatData.empty());
  EXPECT_EQ(header.samplecount, 4u);
}

TEST(ScopeWave, AppendRulesOfTheNode) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  auto node = scopeNode();
  ScopeHeaderParams params;
  // Count 0: nothing appended, but the empty chunk has room for 100 shots.
  node->appendData(*scopeEvent(VqValueType::ScopeWave, scopePayload(params, false), 0));
  // Capacity is reserved even though the event brought no shot, so later appends need not
  // reallocate at once.
  EXPECT_TRUE(node->lastChunk().samples.empty());
  EXPECT_GE(node->lastChunk().samples.capacity(), 100u);
  // A foreign layout is refused.
  try {
    node->appendData(*scopeEvent(VqValueType::DoubleTs, scopePayload(params, false)));
    ADD_FAILURE() << "no exception";
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Attempt to append non-scope event to scope data");
  }
  EXPECT_TRUE(node->lastChunk().samples.empty());
  // An older shot is stored and moves the timestamp back, with a warning.
  node->appendData(*scopeEvent(VqValueType::ScopeWave, scopePayload(params, false)));
  // Far below the 1000000 of the shot just stored.
  params.timestamp = 500;
  node->appendData(*scopeEvent(VqValueType::ScopeWave, scopePayload(params, false)));
  EXPECT_EQ(node->lastChunk().samples.size(), 2u);
  EXPECT_EQ(node->lastChunkTimestamp(), 500u);
  EXPECT_EQ(log.count("Illegal timestamp"), 1u) << log.all();
  // setLastTimestamp moves all three shot timestamps and leaves the header.
  node->setLastTimestamp(77);
  const CoreScopeWave& last = node->lastChunk().samples.back();
  EXPECT_EQ(last.timestamp, 77u);
  EXPECT_EQ(last.firstsampletimestamp, 77u);
  EXPECT_EQ(last.triggertimestamp, 77u);
  EXPECT_EQ(node->lastChunkHeader()->changedtimestamp, 0u);
  EXPECT_EQ(node->lastChunkTimestamp(), 77u);

  auto empty = std::make_shared<ScopeNode>(true);
  // Unlike a PWA node, a scope node needs a chunk even for an event with count 0.
  EXPECT_THROW(empty->appendData(*scopeEvent(VqValueType::ScopeWave, scopePayload(params, false), 0)), VQAPIException);
  EXPECT_THROW(empty->setLastTimestamp(1), VQAPIException);
}

TEST(ScopeWave, BoundedShotHistoryOfTheScopeModule) {
  auto node = std::make_shared<ScopeNode>(true);
  node->resize(5);
  // Marks the chunks 100 to 104, oldest first, so that the survivors can be recognised.
  for (std::size_t i = 0; i < 5; ++i) node->getChunkHeader(i)->createdtimestamp = 100 + i;
  node->setLastChunkTimestamp(9);
  const std::size_t history = 3;
  // Shrinks to one below the limit to leave room for the chunk added next. resize() drops chunks
  // from the front, so 103 and 104 remain.
  if (node->chunkCount() >= history) node->resize(history - 1);
  EXPECT_EQ(node->chunkCount(), 2u);
  node->growBy(1);
  ASSERT_EQ(node->chunkCount(), 3u);
  EXPECT_EQ(node->getChunkHeader(0)->createdtimestamp, 103u);
  EXPECT_EQ(node->getChunkHeader(1)->createdtimestamp, 104u);
  // The added chunk goes to the back with a blank header and takes nothing over from its
  // predecessor.
  EXPECT_EQ(node->getChunkHeader(2)->createdtimestamp, 0u);
  // The node's timestamp survives both the dropping and the adding of chunks.
  EXPECT_EQ(node->lastChunkTimestamp(), 9u);
  ScopeHeaderParams params;
  Bytes payload = scopePayload(params, false);
  node->lastChunk().samples.push_back(CoreScopeWave::fromEvent({payload.data(), payload.size()}, true, 1e-9));
  EXPECT_EQ(node->lastChunk().samples.size(), 1u);
}

}  // namespace
}  // namespace vantrel::test
