// Scope shot assembly and the record processors: blocks glued into shots
// (in order, lost, out of sequence, interleaved, oversized), pass-through
// history, segment tracking of in-place records, trigger alignment and
// resampling of the moving average, spectra, and scope events of the old
// layout with approximate timestamps.
#include "modules/scope/ScopeShotAssembler.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "event/VqValueType.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "support/EventBuilder.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel::detail {
namespace {

// A block of `n` float samples per channel, channels one after the other
// (format 2) or interleaved (format 6); sample j of channel i is 1000 i + j +
// first.
CoreScopeWave floatBlock(std::uint32_t blockNumber, std::uint32_t n, std::uint64_t total, bool last,
                         std::uint32_t channels = 1, bool interleaved = false, float first = 0.0f) {
  CoreScopeWave b(1e-9);
  b.blocknumber = blockNumber;
  b.samplecount = n;
  b.totalsamples = total;
  b.blockmarker = last ? 1 : 0;
  // Formats 2 and 6 both carry floats and differ only in sample order, so this choice has to agree
  // with the index computed in the fill loop below.
  b.sampleformat = interleaved ? 6 : 2;
  b.dt = 1e-9;
  // Every block gets the same sequence number, which lets separately built blocks join into one
  // shot; a test that wants a mismatch overwrites it afterwards.
  b.sequencenumber = 5;
  b.enabledchannels = channels;
  for (std::uint32_t c = 0; c < channels; ++c) {
    b.channelenable[c] = 1;
    b.channelscaling[c] = 1.0f;
    b.channeloffset[c] = 0.0;
  }
  b.floatData.resize(std::size_t{n} * channels);
  for (std::uint32_t i = 0; i < channels; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      // With n = 4 and two channels, sample 2 of channel 1 goes to 1 + 2 * 2 = 5 when interleaved
      // and to 1 * 4 + 2 = 6 otherwise; its value is 1002 + first either way.
      const std::size_t at = interleaved ? i + std::size_t{j} * channels : std::size_t{i} * n + j;
      b.floatData[at] = 1000.0f * i + j + first;
    }
  }
  // The announced payload size is a field of its own, apart from the vector's size, so a test can
  // lower it to imitate a block that holds less than it claims.
  b.storedValues = b.floatData.size();
  return b;
}

// Fixture that joins an assembler to a processor writing into a node the test can inspect.
// Assemblers made by one test share the node, the name generator, the clock and the parameters, so
// a second assembler adds its records to the same history.
class ScopeAssembly : public ::testing::Test {
 protected:
  ScopeAssembly() { node->setPath("/dev1/scopes/0/wave"); }

  // The processor receives the address of the fixture's params, so params must outlive the
  // returned assembler. Tests set their other parameters first and then call this, which fills in
  // the mode.
  ScopeShotAssembler assembler(std::int32_t mode) {
    params.mode = mode;
    return ScopeShotAssembler(makeScopeProcessor(&params, node, names, clock));
  }
  // Needs a chunk that holds at least one sample, since back() on an empty container is undefined.
  // Call it after a block has produced a record.
  const CoreScopeWave& lastRecord() const { return node->chunks().back()->samples.back(); }

  ScopeModuleParams params;
  std::shared_ptr<ScopeNode> node = std::make_shared<ScopeNode>(true);
  std::shared_ptr<ChunkNameGenerator> names = std::make_shared<ChunkNameGenerator>();
  std::shared_ptr<TimeTracker> clock = TimeTracker::create();
};

TEST_F(ScopeAssembly, ThreeBlocksMakeOneShotInPassThrough) {
  ScopeShotAssembler a = assembler(kScopeModePassThrough);
  EXPECT_FALSE(a.addBlock(floatBlock(0, 1000, 3000, false, 2)));
  EXPECT_NEAR(a.processor().progress(), 1.0 / 3.0, 1e-12);
  // The offset of 1000 continues the ramp of block 0, so in the finished shot the value of channel
  // 0 equals its sample index across the seams.
  EXPECT_FALSE(a.addBlock(floatBlock(1, 1000, 3000, false, 2, false, 1000.0f)));
  EXPECT_NEAR(a.processor().progress(), 2.0 / 3.0, 1e-12);
  EXPECT_TRUE(a.addBlock(floatBlock(2, 1000, 3000, true, 2, false, 2000.0f)));
  EXPECT_EQ(a.processor().progress(), 1.0);
  EXPECT_EQ(a.processor().records(), 1u);
  ASSERT_EQ(node->chunkCount(), 1u);
  EXPECT_TRUE(node->lastChunkHeader()->isFinished());
  const CoreScopeWave& shot = lastRecord();
  EXPECT_EQ(shot.samplecount, 3000u);
  ASSERT_EQ(shot.floatData.size(), 6000u);
  // Indices 999 and 1000 lie on either side of the first seam, 0 and 2999 at the ends. Channel 1
  // starts at 3000, the length of the whole shot, so gluing the blocks end to end without
  // regrouping by channel would fail here.
  for (std::size_t j : {0u, 999u, 1000u, 2999u}) {
    EXPECT_EQ(shot.floatData[j], static_cast<float>(j));
    EXPECT_EQ(shot.floatData[3000 + j], 1000.0f + j);
  }
}

TEST_F(ScopeAssembly, InterleavedChannelsEndUpOneAfterTheOther) {
  ScopeShotAssembler a = assembler(kScopeModePassThrough);
  // The input order is 0, 1000, 1, 1001 and so on. A single block numbered 0 and marked last is a
  // complete shot, so the call returns true at once.
  EXPECT_TRUE(a.addBlock(floatBlock(0, 4, 4, true, 2, true)));
  const CoreScopeWave& shot = lastRecord();
  EXPECT_EQ(shot.sampleformat, 2);
  EXPECT_EQ(std::vector<float>(shot.floatData.begin(), shot.floatData.end()),
            (std::vector<float>{0, 1, 2, 3, 1000, 1001, 1002, 1003}));
}

TEST_F(ScopeAssembly, FaultyBlockSequencesDropOrInvalidateTheShot) {
  testing::LogCapture capture;
  ScopeShotAssembler a = assembler(kScopeModePassThrough);
  // Block 1 lost: block 2 is not copied, the shot falls short and is dropped.
  EXPECT_FALSE(a.addBlock(floatBlock(0, 1000, 3000, false)));
  // The return value says that the shot has ended, not that it is good: the last block yields true
  // although only 2000 of 3000 samples arrived. The failure shows in flag 4 and in records()
  // staying at 0.
  EXPECT_TRUE(a.addBlock(floatBlock(2, 1000, 3000, true)));
  EXPECT_EQ(capture.count(scope_texts::kInconsistentAssembly), 1u);
  EXPECT_EQ(lastRecord().flags & 4, 4);
  EXPECT_EQ(a.processor().records(), 0u);

  // Another sequence number drops the shot; its later blocks are ignored.
  EXPECT_FALSE(a.addBlock(floatBlock(0, 1000, 2000, false)));
  CoreScopeWave other = floatBlock(1, 1000, 2000, true);
  other.sequencenumber = 6;
  // False despite the last-block marker, because the mismatch has already ended the shot.
  EXPECT_FALSE(a.addBlock(other));
  EXPECT_EQ(capture.count(scope_texts::kNonMatchingSequence), 1u);
  // This block carries the original sequence number 5 again, yet it cannot revive the dropped
  // shot; the next block 0 starts a new one.
  EXPECT_FALSE(a.addBlock(floatBlock(1, 1000, 2000, true)));

  // More samples than the total.
  EXPECT_FALSE(a.addBlock(floatBlock(0, 1000, 1500, false)));
  // 1000 + 1000 samples exceed the announced 1500. As with the lost block, the marker still ends
  // the shot with true and no record is counted.
  EXPECT_TRUE(a.addBlock(floatBlock(1, 1000, 1500, true)));
  EXPECT_EQ(capture.count(scope_texts::kTooManySamples), 1u);
  EXPECT_EQ(a.processor().records(), 0u);
}

TEST_F(ScopeAssembly, BlocksAreBoundedByTheFirstBlockAndTheirPayload) {
  testing::LogCapture capture;
  ScopeShotAssembler a = assembler(kScopeModePassThrough);
  // A continuation block claiming a larger total than block 0 sized the
  // buffer for is refused, not written beyond it.
  EXPECT_FALSE(a.addBlock(floatBlock(0, 10, 20, false)));
  // Block 0 announced 20 samples and delivered 10, so 10 places are left for a block that brings
  // 100. The limit has to come from block 0, not from the total of 1000 given here.
  EXPECT_TRUE(a.addBlock(floatBlock(1, 100, 1000, true)));
  EXPECT_EQ(capture.count(scope_texts::kBlockBeyondPayload), 1u);
  EXPECT_EQ(a.processor().records(), 0u);

  // A block announcing more samples than it holds.
  CoreScopeWave shortBlock = floatBlock(0, 10, 10, true);
  // The vector still holds 10 floats; it is storedValues, now 5, that fails to cover the 10
  // announced samples. The log count below is cumulative, hence 2.
  shortBlock.storedValues = 5;
  EXPECT_TRUE(a.addBlock(shortBlock));
  EXPECT_EQ(capture.count(scope_texts::kBlockBeyondPayload), 2u);

  // A total the peer made up does not size the allocation.
  CoreScopeWave huge = floatBlock(0, 10, 10, false);
  // 2^62 floats of 4 bytes are 2^64 bytes, which wraps to 0 in 64-bit arithmetic. A limit checked
  // on the byte product alone could therefore let this total pass.
  huge.totalsamples = std::uint64_t{1} << 62;
  EXPECT_FALSE(a.addBlock(huge));
  EXPECT_EQ(capture.count(scope_texts::kShotTooLargeSuffix), 1u);

  // Sample type 3 on a first block.
  CoreScopeWave unknown = floatBlock(0, 10, 10, true);
  unknown.sampleformat = 3;
  // The block is marked last, but a first block of unknown format starts no shot that could end,
  // so the result is false.
  EXPECT_FALSE(a.addBlock(unknown));
  EXPECT_EQ(capture.count(std::string(scope_texts::kUnknownSampleFormatPrefix) + "3"), 1u);
  EXPECT_EQ(a.processor().records(), 0u);
}

TEST_F(ScopeAssembly, PassThroughKeepsHistoryLength) {
  params.historyLength = 3;
  ScopeShotAssembler a = assembler(kScopeModePassThrough);
  // The shots start at 0, 10, 20, 30 and 40. With a history of 3 the two oldest go, which leaves
  // 20 at the front and 40 at the back.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.addBlock(floatBlock(0, 4, 4, true, 1, false, 10.0f * i)));
  ASSERT_EQ(node->chunkCount(), 3u);
  EXPECT_EQ(node->chunks().front()->samples.back().floatData[0], 20.0f);
  EXPECT_EQ(lastRecord().floatData[0], 40.0f);
}

// In-place records: one shot per segment.
CoreScopeWave segment(std::uint32_t s, std::uint32_t total, float value, std::uint32_t n = 4) {
  // Block 0 with the last marker makes each segment a complete shot for the assembler, so putting
  // segments together into a record is left to the processor. The constant value makes averages
  // easy to predict.
  CoreScopeWave b = floatBlock(0, n, n, true);
  b.segmentnumber = s;
  b.totalsegments = total;
  std::fill(b.floatData.begin(), b.floatData.end(), value);
  return b;
}

TEST_F(ScopeAssembly, MovingAverageTracksSegmentsAndAverages) {
  testing::LogCapture capture;
  ScopeShotAssembler a = assembler(kScopeModeMovingAverage);
  std::vector<double> progress;
  for (std::uint32_t s = 0; s < 4; ++s) {
    a.addBlock(segment(s, 4, 1.0f));
    progress.push_back(a.processor().progress());
  }
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(a.processor().records(), 1u);
  ASSERT_EQ(node->chunkCount(), 1u);
  const CoreScopeWave& r = lastRecord();
  EXPECT_EQ(r.sampleformat, 2);
  // Four segments of four samples: the record spans all 16, and the grid below has one row per
  // segment and one column per sample.
  EXPECT_EQ(r.totalsamples, 16u);
  EXPECT_EQ(r.flags & 8, 8);
  EXPECT_EQ(r.channelmath[0], 1);
  EXPECT_EQ(node->lastChunkHeader()->gridrows, 4u);
  EXPECT_EQ(node->lastChunkHeader()->gridcols, 4u);
  EXPECT_TRUE(node->lastChunkHeader()->isFinished());

  // Second record of zeros: the weight-10 average.
  for (std::uint32_t s = 0; s < 4; ++s) a.addBlock(segment(s, 4, 0.0f));
  ASSERT_EQ(node->chunkCount(), 2u);
  // The weight of 10 gives alpha = 2 / 11, so a zero after a one leaves 1 - 0.1818 = 0.8182. That
  // all 16 values agree shows that each position has its own average; one shared by the segments
  // would have decayed four times.
  for (float v : lastRecord().floatData) EXPECT_EQ(v, 0.818181813f);
  EXPECT_EQ(a.processor().progress(), 1.0);

  // Segments 0, 1, 3: the loss is named and flagged.
  a.addBlock(segment(0, 4, 0.0f));
  a.addBlock(segment(1, 4, 0.0f));
  a.addBlock(segment(3, 4, 0.0f));
  EXPECT_EQ(capture.count("Segments lost: received segment 3, expected 2"), 1u);
  EXPECT_EQ(lastRecord().flags & 1, 1);

  // Segment 5 of 4: skip until the next segment 0.
  a.addBlock(segment(0, 4, 0.0f));
  a.addBlock(segment(5, 4, 0.0f));
  EXPECT_EQ(capture.count(scope_texts::kSegmentTooHigh), 1u);
  const std::size_t chunks = node->chunkCount();
  a.addBlock(segment(1, 4, 0.0f));
  EXPECT_EQ(lastRecord().segmentnumber, 1u);
  // The text is matched as a part of the message, so this count includes the earlier loss of
  // segment 2. Segment 1 adds no message because it is skipped.
  EXPECT_EQ(capture.count("Segments lost"), 2u);  // only the 5
  a.addBlock(segment(0, 4, 0.0f));
  // The chunk count was taken before segment 1, so exactly one more means that segment 0 opened a
  // new record and the skipped segment opened none.
  EXPECT_EQ(node->chunkCount(), chunks + 1);
}

TEST_F(ScopeAssembly, LastReplaceReusesOneHistoryEntry) {
  params.lastReplace = true;
  // Weight 1 turns averaging off, so the entry holds the plain values of the last record, 2, and
  // channelmath stays 0 instead of the 1 seen with averaging.
  params.averagerWeight = 1;
  ScopeShotAssembler a = assembler(kScopeModeMovingAverage);
  for (int record = 0; record < 3; ++record) {
    for (std::uint32_t s = 0; s < 2; ++s) a.addBlock(segment(s, 2, static_cast<float>(record)));
  }
  EXPECT_EQ(node->chunkCount(), 1u);
  EXPECT_EQ(lastRecord().floatData[0], 2.0f);
  EXPECT_EQ(lastRecord().channelmath[0], 0);
}

TEST_F(ScopeAssembly, TriggerAlignmentResamplesLinearAndPchip) {
  struct Case {
    std::int32_t mode;
    std::vector<float> input, expected;
  };
  // The outputs lie half a sample later than the inputs, and the last one is extrapolated: linear
  // continues 2, 4 to 5. For 0, 1, 3 the pchip slopes are 0.5, 4/3 and 2.5, so the first value is
  // 0.5 + (0.5 - 4/3) / 8 = 0.3958, and the last cubic continued half a step gives 4.3125.
  const std::vector<Case> cases = {
      {kScopeResamplingLinear, {0, 2, 4}, {1, 3, 5}},
      {kScopeResamplingPchip, {0, 1, 2, 3}, {0.5f, 1.5f, 2.5f, 3.5f}},
      {kScopeResamplingPchip, {0, 1, 3}, {0.3958333f, 1.8541667f, 4.3125f}},
  };
  for (const Case& c : cases) {
    ScopeModuleParams p;
    p.resamplingMode = c.mode;
    // A node of its own per case keeps the records of the cases apart.
    auto n = std::make_shared<ScopeNode>(true);
    ScopeShotAssembler a(makeScopeProcessor(&p, n, names, clock));
    CoreScopeWave b = floatBlock(0, static_cast<std::uint32_t>(c.input.size()), c.input.size(), true);
    b.floatData.assign(c.input.begin(), c.input.end());
    // dt 10 ticks; the trigger 25 ticks after the first sample: 2.5 samples,
    // of which 0.5 is the shift (2.5 rounds down).
    b.timebase = 1e-9;
    b.dt = 10e-9;
    b.firstsampletimestamp = 1000;
    b.timestamp = 1000;
    b.triggertimestamp = 1025;
    a.addBlock(b);
    const CoreScopeWave& r = n->chunks().back()->samples.back();
    ASSERT_EQ(r.floatData.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(r.floatData[i], c.expected[i], 1e-6) << i;
    // The time moves with the samples: half a sample of 10 ticks turns 1000 into 1005.
    EXPECT_EQ(r.firstsampletimestamp, 1005u);
  }
}

TEST_F(ScopeAssembly, FftRecordOfAHannSine) {
  params.window = 1;
  params.averagerWeight = 1;
  ScopeShotAssembler a = assembler(kScopeModeFft);
  CoreScopeWave b = floatBlock(0, 1024, 1024, true);
  // Ten whole periods in 1024 samples put the peak exactly on bin 10 of the 512 that a real
  // transform of this length yields.
  for (std::size_t i = 0; i < 1024; ++i) b.floatData[i] = std::sin(2.0 * std::numbers::pi * 10.0 * i / 1024.0);
  EXPECT_TRUE(a.addBlock(b));
  const CoreScopeWave& r = lastRecord();
  ASSERT_EQ(r.floatData.size(), 512u);
  EXPECT_NEAR(r.floatData[10], 1.0, 0.002);
  EXPECT_EQ(r.channelmath[0], 2);

  // 1000 samples: 256 bins from the first 512.
  params.power = true;
  ScopeShotAssembler b1000 = assembler(kScopeModeFft);
  EXPECT_TRUE(b1000.addBlock(floatBlock(0, 1000, 1000, true)));
  EXPECT_EQ(lastRecord().floatData.size(), 256u);
}

TEST(ScopeProcessorFactory, RefusesUnsupportedModes) {
  ScopeModuleParams params;
  params.mode = kScopeModeReserved;
  auto clock = TimeTracker::create();
  // The factory itself throws, so an unsupported mode shows up before a block is added.
  EXPECT_EQ(testing::thrownMessage([&] {
              makeScopeProcessor(&params, std::make_shared<ScopeNode>(true), std::make_shared<ChunkNameGenerator>(),
                                 clock);
            }),
            scope_texts::kUnsupportedMode);
}

TEST(ScopeEvents, OldLayoutGetsApproximateDeviceTimes) {
  ScopeModuleParams params;
  params.mode = kScopeModePassThrough;
  // The key is in lower case while the event's path says DEV1234, so the lookup must not depend on
  // case. The entry is the next time to hand out.
  std::map<std::string, std::int64_t> times{{"dev1234", 500}};
  auto node = std::make_shared<ScopeNode>(true);
  GeneralEventProcessor processor(node, &params, &times, 1, TimeTracker::create(),
                                  std::make_shared<ChunkNameGenerator>());
  // The header occupies 8 + 4 * 4 = 24 bytes without padding, and its count of 3 must match the
  // number of 16-bit samples added after it.
  struct V1Header {
    double dt;
    std::uint32_t channel, trigger, bwlimit, count;
  } header{1e-6, 0, 0, 0, 3};
  test::EventBuilder builder(static_cast<std::uint32_t>(VqValueType::ScopeWaveV1), "/DEV1234/SCOPES/0/WAVE");
  builder.add(header);
  for (std::int16_t v : {1, 2, 3}) builder.add(v);
  test::EventBuffer event = builder.count(1).build();
  EXPECT_TRUE(processor.process(*event, 1e-9));
  // The same event is processed again on purpose: its time comes from the map, which moves on by
  // one per event, so the records get 500 and 501 and the map ends at 502.
  EXPECT_TRUE(processor.process(*event, 1e-9));
  ASSERT_EQ(node->chunkCount(), 2u);
  EXPECT_EQ(node->chunks()[0]->samples.back().timestamp, 500u);
  EXPECT_EQ(node->chunks()[1]->samples.back().triggertimestamp, 501u);
  EXPECT_EQ(node->chunks()[1]->samples.back().int16Data, (AlignedVector<std::int16_t>{1, 2, 3}));
  EXPECT_EQ(times["dev1234"], 502);

  test::EventBuffer integer = test::EventBuilder(2, "/dev1234/status/time").add(std::int64_t{1}).build();
  EXPECT_EQ(testing::thrownMessage([&] { processor.getScopeBlock(*integer, "/dev1234/status/time", 1e-9); }),
            scope_texts::kUnexpectedEventType);
}

}  // namespace
}  // namespace vantrel::detail
