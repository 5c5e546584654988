// The on-grid resampler's case tables: averaging, nearest and linear modes,
// gaps, the on-grid copy and its out-of-bound guard, chunk boundaries, and
// the frequency a demodulator node reports; and the digest of its output
// over jittered demodulator data, which pins every bit of it.
#include "modules/daq/DataResampler.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "logging/LogCapture.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "support/ByteDigest.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

// One chunk per list; each sample's value equals its timestamp.
struct ChunkShape {
  std::vector<std::uint64_t> timestamps;
  // Set by the test, not derived from the timestamps, so a chunk can declare a spacing its samples
  // do not have. The case with samples denser than the grid relies on this: they lie 5 apart under
  // a mindelta of 10.
  std::uint64_t mindelta = 0;
  bool ratechange = false;
};

// Builds the node chunk by chunk. Since value equals timestamp, a correctly interpolated column
// shows its own grid time, and an averaged one shows the mean time of the samples that went into
// it.
std::shared_ptr<vqData<CoreDouble>> daqNode(const std::vector<ChunkShape>& chunks) {
  auto node = std::make_shared<vqData<CoreDouble>>(true);
  for (const ChunkShape& shape : chunks) {
    node->growBy(1);
    auto& chunk = node->lastChunk();
    for (std::uint64_t t : shape.timestamps) chunk.samples.emplace_back(t, static_cast<double>(t));
    chunk.time.mindelta = shape.mindelta;
    chunk.time.ratechange = shape.ratechange;
    // back() on an empty vector is undefined, so a chunk without samples gets 0.
    chunk.time.lastTimestamp = shape.timestamps.empty() ? 0 : shape.timestamps.back();
  }
  return node;
}

// Both ends are inclusive: (0, 30, 10) gives 0, 10, 20, 30. The step must not be 0, or the loop
// never ends.
std::vector<std::uint64_t> daqRange(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t t = from; t <= to; t += step) out.push_back(t);
  return out;
}

struct Resampled {
  detail::NodeTrigMetaData record;
  std::vector<double> values() const { return record.values[0]; }
};

// Runs one pass over the node with a single signal, so the record has one row, and without a
// frequency output. Column c stands for time start + c * step: start 10, step 10 and 3 columns ask
// for 10, 20 and 30. Mode 1 is nearest, 2 linear and 4 exact.
Resampled daqResample(VqNode& node, std::uint64_t start, std::uint64_t step, std::uint64_t cols, std::uint32_t mode,
                      bool preview = false) {
  Resampled out{detail::NodeTrigMetaData(1, cols)};
  const std::vector<std::uint64_t> signals{0};
  DataResampler resampler(out.record, signals, start, step, cols, mode, nullptr, preview);
  node.accept(resampler);
  return out;
}

// A size mismatch ends only this helper, before the loop could index past the shorter vector; the
// calling test carries on.
void expectValues(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // NaN compares unequal to itself, so an expected empty column needs its own check.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << i << ": " << actual[i];
    } else {
      EXPECT_DOUBLE_EQ(actual[i], expected[i]) << i;
    }
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(DataResampler, DenseDataIsAveragedOrTakenNearest) {
  auto node = daqNode({{daqRange(0, 100, 1), 1}});
  const Resampled linear = daqResample(*node, 10, 10, 3, 2);
  // Each column is the mean of the samples around its grid time: 7 to 14 give 10.5, 15 to 24 give
  // 19.5 and 25 to 34 give 29.5. The reported timestamp is that of the first sample averaged, not
  // the grid time.
  expectValues(linear.values(), {10.5, 19.5, 29.5});
  EXPECT_EQ(linear.record.timestamps, (std::vector<std::uint64_t>{7, 15, 25}));
  EXPECT_EQ(linear.record.sampleCount, 3u);
  EXPECT_FALSE(linear.record.onGrid);
  const Resampled nearest = daqResample(*node, 10, 10, 3, 1);
  expectValues(nearest.values(), {10, 20, 30});
  EXPECT_EQ(nearest.record.timestamps, (std::vector<std::uint64_t>{10, 20, 30}));
}

TEST(DataResampler, SparseDataIsInterpolatedOrTakenNearest) {
  auto node = daqNode({{daqRange(0, 100, 4), 4}});
  expectValues(daqResample(*node, 10, 10, 4, 2).values(), {10, 20, 30, 40});
  // 10 and 30 lie halfway between two samples: the left one wins.
  expectValues(daqResample(*node, 10, 10, 4, 1).values(), {8, 20, 28, 40});
  // Exact mode interpolates like linear.
  expectValues(daqResample(*node, 10, 10, 4, 4).values(), {10, 20, 30, 40});
}

TEST(DataResampler, GapsStayEmptyAndAreCounted) {
  testing::LogCapture capture;
  std::vector<std::uint64_t> t{0, 10, 20, 30};
  for (std::uint64_t v : daqRange(70, 120, 10)) t.push_back(v);
  auto node = daqNode({{t, 10}});
  const Resampled out = daqResample(*node, 0, 5, 20, 2);
  std::vector<double> expected(20, kNan);
  // Columns 0 to 5 cover times 0 to 25. Column 6 falls exactly on the sample at 30 but stays
  // empty, because the gap up to 70 begins there. Columns 6 to 13 are the 8 losses, which leaves
  // 12 of 20 filled.
  for (int c = 0; c <= 5; ++c) expected[c] = 5.0 * c;
  for (int c = 14; c < 20; ++c) expected[c] = 5.0 * c;
  expectValues(out.values(), expected);
  EXPECT_EQ(out.record.sampleCount, 12u);
  EXPECT_EQ(capture.count("[debug] DataResampler detected sample loss 8 times."), 1u) << capture.all();
}

TEST(DataResampler, OnGridDataIsCopied) {
  testing::LogCapture capture;
  std::vector<std::uint64_t> t = daqRange(0, 30, 10);
  for (std::uint64_t v : daqRange(50, 90, 10)) t.push_back(v);
  auto node = daqNode({{t, 10}});
  const Resampled out = daqResample(*node, 20, 10, 5, 1);
  EXPECT_TRUE(out.record.onGrid);
  // The grid asks for 20, 30, 40, 50 and 60. No sample exists at 40, so that column keeps NaN and
  // timestamp 0, and the later samples still land in their own columns instead of moving up.
  expectValues(out.values(), {20, 30, kNan, 50, 60});
  EXPECT_EQ(out.record.timestamps, (std::vector<std::uint64_t>{20, 30, 0, 50, 60}));
  EXPECT_EQ(out.record.sampleCount, 4u);
  EXPECT_EQ(capture.count("Missed samples in on grid sampling. Number of samples: 4, cols: 5"), 1u);
  // Not for a preview.
  const Resampled preview = daqResample(*node, 20, 10, 5, 1, true);
  EXPECT_TRUE(preview.record.preview);
  // The capture spans the whole test, so a count still at 1 shows that the preview run logged
  // nothing new.
  EXPECT_EQ(capture.count("Missed samples in on grid sampling"), 1u);

  // A rate change anywhere takes the interpolating path.
  auto changed = daqNode({{t, 10, true}});
  const Resampled interpolated = daqResample(*changed, 20, 10, 5, 1);
  EXPECT_FALSE(interpolated.record.onGrid);
  // Same samples and grid as the copy above, yet the column at 30 is now empty too: it sits on the
  // left edge of the gap, and this path counts it as lost along with 40.
  expectValues(interpolated.values(), {20, kNan, kNan, 50, 60});
  EXPECT_EQ(interpolated.record.sampleCount, 3u);
  EXPECT_EQ(capture.count("DataResampler detected sample loss 2 times."), 1u);
}

TEST(DataResampler, OnGridSamplesDenserThanTheGridRunOutOfColumns) {
  testing::LogCapture capture;
  // The declared mindelta equals the grid step of 10, and that is enough for the on-grid copy
  // although the samples are 5 apart.
  auto node = daqNode({{daqRange(0, 90, 5), 10}});
  const Resampled out = daqResample(*node, 20, 10, 5, 1);
  EXPECT_TRUE(out.record.onGrid);
  // Samples are copied one after another, so the five columns hold 20 to 40 and no longer match
  // their grid times.
  expectValues(out.values(), {20, 25, 30, 35, 40});
  // Counts the samples met, not the columns filled: 20 to 65 in steps of 5 make 10, of which only
  // the first five fit.
  EXPECT_EQ(out.record.sampleCount, 10u);
  EXPECT_EQ(capture.count("Out of bound access in exact mode due to sudden step size change. This should never "
                          "happen as the chunk should be removed in this case."),
            1u);
  EXPECT_EQ(capture.count("Number of samples: 10, cols: 5"), 1u);
}

TEST(DataResampler, ColumnsContinueAcrossChunks) {
  auto node = daqNode({{daqRange(0, 22, 1), 1}, {daqRange(23, 59, 1), 1}});
  const Resampled out = daqResample(*node, 10, 10, 3, 2);
  // An average does not reach over a chunk boundary. Column 1 stops at the first chunk's end, so
  // 15 to 22 give 18.5, and column 2 begins at 26 in the second chunk, where 26 to 34 give 30.
  expectValues(out.values(), {10.5, 18.5, 30});
  EXPECT_EQ(out.record.timestamps, (std::vector<std::uint64_t>{7, 15, 26}));
}

TEST(DataResampler, NothingIsExtrapolated) {
  auto late = daqNode({{daqRange(100, 200, 10), 10}});
  const Resampled before = daqResample(*late, 85, 10, 4, 2);
  // Grid times 85 and 95 precede the first sample at 100 and stay empty; 105 is the first with a
  // sample on both sides.
  expectValues(before.values(), {kNan, kNan, 105, 115});
  EXPECT_EQ(before.record.timestamps[0], 0u);
  const Resampled after = daqResample(*late, 185, 10, 4, 2);
  // 195 still lies between 190 and 200, while 205 and 215 are past the last sample.
  expectValues(after.values(), {185, 195, kNan, kNan});
}

TEST(DataResampler, DemodulatorNodesReportTheirFrequency) {
  vqData<CoreDemodSample> node(true);
  // Only the last of the two chunks gets a sample, so the frequency has to be found with an empty
  // chunk present.
  node.growBy(2);
  CoreDemodSample sample;
  sample.timestamp = 5;
  sample.x = 1.0;
  sample.frequency = 1000.0;
  node.lastChunk().samples.push_back(sample);
  detail::NodeTrigMetaData record(1, 2);
  const std::vector<std::uint64_t> signals{0};
  double frequency = 0.0;
  DataResampler resampler(record, signals, 0, 10, 2, 1, &frequency, false);
  node.accept(resampler);
  EXPECT_EQ(frequency, 1000.0);
  // A zero column spacing is not on the grid, and divides nothing.
  detail::NodeTrigMetaData zero(1, 2);
  DataResampler flat(zero, signals, 0, 0, 2, 2, nullptr, false);
  node.accept(flat);
  EXPECT_FALSE(zero.onGrid);
}

// Demodulator samples in `chunks` chunks, `spacing` ticks apart with a
// jitter of up to spacing / 4, a gap of 5 spacings every 97 samples, and
// values that differ per field, so that every branch of the off-grid pass
// (averaging, interpolating, nearest, losses, chunk boundaries) is taken.
std::shared_ptr<vqData<CoreDemodSample>> jitteredDemodNode(std::uint64_t count, std::uint64_t spacing,
                                                           std::uint64_t chunks) {
  auto node = std::make_shared<vqData<CoreDemodSample>>(true);
  std::uint64_t t = 1000;
  std::uint64_t state = 12345;
  for (std::uint64_t c = 0; c < chunks; ++c) {
    node->growBy(1);
    auto& chunk = node->lastChunk();
    for (std::uint64_t i = 0; i < count / chunks; ++i) {
      // A fixed seed and unsigned arithmetic that wraps modulo 2^64 give the same sequence on
      // every run, which the digest depends on. The shift below uses the high bits, as the low
      // bits of such a generator repeat quickly.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Index over the whole node, so gaps and field patterns do not restart with each chunk.
      const std::uint64_t n = c * (count / chunks) + i;
      // With spacing 10 the jitter is 0 to 2, so samples lie 10 to 12 apart, and 60 to 62 at a
      // gap. The + 1 makes spacing / 4 itself reachable and keeps the divisor above zero for
      // spacings under 4.
      t += spacing + (state >> 33) % (spacing / 4 + 1) + (n % 97 == 96 ? 5 * spacing : 0);
      CoreDemodSample s;
      s.timestamp = t;
      s.x = std::sin(0.001 * static_cast<double>(t));
      s.y = std::cos(0.0007 * static_cast<double>(t));
      s.frequency = 1e5 + static_cast<double>(n % 7);
      s.phase = 0.01 * static_cast<double>(n % 628);
      s.bits = static_cast<std::uint32_t>(n);
      s.trigger = 0;
      s.auxin0 = 0.5;
      s.auxin1 = -0.25;
      chunk.samples.push_back(s);
    }
    // Jitter and gaps only add time, so the nominal spacing is a true lower bound.
    chunk.time.mindelta = spacing;
    chunk.time.lastTimestamp = t;
  }
  return node;
}

TEST(DataResampler, OffGridOutputKeepsItsDigest) {
  struct Case {
    std::uint64_t spacing;
    std::uint64_t chunks;
    std::uint64_t step;
    std::uint32_t mode;
  };
  // Dense (many samples per column), near one per column, sparse; nearest,
  // linear and exact modes; one and three chunks.
  const Case cases[] = {
      {10, 1, 200, 2}, {10, 3, 200, 2},  {10, 3, 200, 0},  {100, 3, 110, 2}, {100, 3, 110, 1},
      {100, 1, 90, 4}, {400, 3, 100, 2}, {400, 3, 100, 0}, {400, 1, 100, 4},
  };
  const std::vector<std::uint64_t> signals{0, 1, 2, 3, 8};
  test::ByteDigest digest;
  for (const Case& c : cases) {
    // Must stay divisible by the chunk count, or the integer division in the builder drops the
    // remainder; 3000 gives three chunks of 1000.
    auto node = jitteredDemodNode(3000, c.spacing, c.chunks);
    constexpr std::uint64_t kCols = 256;
    detail::NodeTrigMetaData record(signals.size(), kCols);
    double frequency = 0.0;
    // The grid starts 50 spacings after the time base, inside the data. For spacing 10 and step
    // 200 it runs from 1500 to 1500 + 255 * 200 = 52500, while the last sample is at 38500 at
    // most, so empty trailing columns enter the digest too.
    DataResampler resampler(record, signals, 1000 + 50 * c.spacing, c.step, kCols, c.mode, &frequency, false);
    node->accept(resampler);
    for (std::uint64_t ts : record.timestamps) digest.addValue(ts);
    for (const auto& row : record.values) {
      for (double v : row) digest.addValue(v);
    }
    digest.addValue(record.sampleCount);
    digest.addValue(frequency);
  }
  // One digest covers all cases in sequence, so reordering cases or signals, or touching the
  // generator, changes it just as a change in the resampler would.
  EXPECT_EQ(digest.hex(), "f6c664b8b5893ee3");
}

}  // namespace
}  // namespace vantrel
