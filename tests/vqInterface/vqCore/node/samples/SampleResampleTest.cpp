// Grid cells of the sample members: means and interpolation of the numeric
// records, the hold rule of the records that can be neither averaged nor
// interpolated.
#include <gtest/gtest.h>

#include <cmath>

#include "SampleTestSupport.hpp"

namespace vantrel {
namespace {

template <class T>
std::shared_ptr<vqData<T>> sourceWith(std::vector<T> samples, std::uint64_t mindelta) {
  auto node = std::make_shared<vqData<T>>(true);
  node->resize(1);
  node->lastChunk().samples = std::move(samples);
  node->lastChunk().time.mindelta = mindelta;
  node->lastChunk().time.lastTimestamp = node->lastChunk().samples.back().timestamp;
  return node;
}

// One row of `columns` cells from t0 in steps of dt.
template <class T>
std::vector<T> row(const vqData<T>& source, std::uint64_t t0, std::uint64_t dt, std::size_t columns, int mode,
                   GridBuffers* grid = nullptr, bool average = false, vqData<T>* target = nullptr) {
  vqData<T> local(true);
  vqData<T>& node = target != nullptr ? *target : local;
  GridBuffers g;
  GridBuffers& buffers = grid != nullptr ? *grid : g;
  node.makeDataChunkResampled(&source, buffers, t0, dt, 0, columns, mode, average, false, 0, 1, 0);
  const auto& cells = node.lastChunk().samples.view();
  return std::vector<T>(cells.begin(), cells.end());
}

TEST(HoldRuleResampleTest, SparseSourceHoldsTheLastEarlierSample) {
  auto counters = sourceWith<CoreCounterSample>({{0, 1, 1}, {25, 2, 2}, {50, 3, 3}}, 25);
  const auto cells = row(*counters, 10, 10, 4, 2);  // the mode is not read
  EXPECT_EQ(test::stamps(cells), (std::vector<std::uint64_t>{0, 0, 25, 25}));
  EXPECT_EQ(cells[1].counter, 1);
  EXPECT_EQ(cells[3].trigger, 2u);

  // DIO: the following sample is never taken, however near.
  auto dio = sourceWith<CoreDioSample>({{90, 0x5}, {101, 0x7}}, 11);
  const auto d = row(*dio, 100, 20, 1, 0);
  EXPECT_EQ(d[0].timestamp, 90u);
  EXPECT_EQ(d[0].bits, 0x5u);
}

TEST(HoldRuleResampleTest, DenseSourceGivesDefaultsStampedWithTheGridTime) {
  std::vector<CoreTriggerSample> samples;
  for (std::uint64_t t = 0; t <= 300; ++t) {
    CoreTriggerSample s;
    s.timestamp = t;
    s.sampletick = t;
    s.trigger = 9;
    samples.push_back(s);
  }
  auto source = sourceWith(std::move(samples), 1);
  const auto cells = row(*source, 100, 100, 2, 0);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cells[i].timestamp, 100 * (i + 1));
    EXPECT_EQ(cells[i].trigger, 0u);
    EXPECT_EQ(cells[i].sampletick, 0u);
  }
}

TEST(HoldRuleResampleTest, AveragingWritesNoCellButCounts) {
  auto replies = sourceWith<CoreAsyncReply>({{0, 1, 2, 3, 4}, {10, 1, 2, 3, 4}, {20, 1, 2, 3, 4}}, 10);
  vqData<CoreAsyncReply> target(true);
  GridBuffers g;
  row(*replies, 0, 10, 3, 0, &g, true, &target);  // exact grid
  const auto cells = row(*replies, 0, 10, 3, 0, &g, true, &target);
  for (const CoreAsyncReply& c : cells) {
    EXPECT_EQ(c.timestamp, 0u);
    EXPECT_EQ(c.tag, 0u);
  }
  EXPECT_EQ(g.counts, (std::vector<std::uint32_t>{2, 2, 2}));
  EXPECT_EQ(g.maxCount, 2u);

  auto strings = sourceWith<CoreString>({{0, "a"}, {7, "b"}}, 7);  // window path
  vqData<CoreString> stringTarget(true);
  GridBuffers sg;
  const auto s = row(*strings, 5, 10, 1, 0, &sg, true, &stringTarget);
  EXPECT_EQ(s[0].timestamp, 0u);
  EXPECT_EQ(s[0].value, "");
  EXPECT_EQ(sg.counts[0], 1u);
  // Without averaging the exact grid copies whole samples.
  const auto exact = row(*replies, 0, 10, 3, 0);
  EXPECT_EQ(test::stamps(exact), (std::vector<std::uint64_t>{0, 10, 20}));
  EXPECT_EQ(exact[2].tag, 4u);
}

TEST(DemodResampleTest, InterpolationNearestAndAveraging) {
  auto source = sourceWith<CoreDemodSample>({test::demod(0, 0.0, 5), test::demod(100, 10.0, 7)}, 100);
  struct Case {
    std::uint64_t g;
    int mode;
    double x;
    std::uint32_t bits;
  };
  for (const Case& c : {Case{25, 2, 2.5, 5}, Case{25, 0, 0.0, 5}, Case{75, 0, 10.0, 7}, Case{50, 0, 0.0, 5}}) {
    const auto cells = row(*source, c.g, 1000, 1, c.mode);
    EXPECT_DOUBLE_EQ(cells[0].x, c.x) << c.g << " " << c.mode;
    EXPECT_EQ(cells[0].bits, c.bits) << c.g << " " << c.mode;
    EXPECT_EQ(cells[0].timestamp, c.g);
  }
  // Two averaged writes: the mean of the doubles, the first write's words.
  auto first = sourceWith<CoreDemodSample>({test::demod(0, 1.0, 1, 2)}, 10);
  auto second = sourceWith<CoreDemodSample>({test::demod(0, 3.0, 8, 9)}, 10);
  vqData<CoreDemodSample> target(true);
  GridBuffers g;
  row(*first, 0, 10, 1, 0, &g, true, &target);
  const auto cells = row(*second, 0, 10, 1, 0, &g, true, &target);
  EXPECT_EQ(cells[0].x, 2.0);
  EXPECT_EQ(cells[0].y, -2.0);
  EXPECT_EQ(cells[0].bits, 1u);
  EXPECT_EQ(cells[0].trigger, 2u);
  EXPECT_EQ(g.counts[0], 2u);
  // An unreached cell of a new grid chunk holds the default sample.
  const auto far = row(*source, 5000, 10, 1, 0);
  EXPECT_TRUE(std::isnan(far[0].x));
  EXPECT_EQ(far[0].timestamp, 0u);

  auto aux = sourceWith<CoreAuxInSample>({{0, 1.0, 0.0}}, 10);
  auto aux3 = sourceWith<CoreAuxInSample>({{0, 3.0, 0.0}}, 10);
  vqData<CoreAuxInSample> auxTarget(true);
  GridBuffers ag;
  row(*aux, 0, 10, 1, 0, &ag, true, &auxTarget);
  EXPECT_EQ(row(*aux3, 0, 10, 1, 0, &ag, true, &auxTarget)[0].ch0, 2.0);
}

// One sample per tick from 90 to 115 whose value (and flags) equal the tick.
template <class T, class Make>
std::shared_ptr<vqData<T>> denseRamp(Make make) {
  std::vector<T> samples;
  for (std::uint64_t t = 90; t <= 115; ++t) samples.push_back(make(t));
  return sourceWith(std::move(samples), 1);
}

TEST(ImpedanceResampleTest, WindowMeanCoversTheWholeWindow) {
  auto z = denseRamp<CoreImpedanceSample>(
      [](std::uint64_t t) { return test::impedance(t, static_cast<double>(t), static_cast<std::uint32_t>(t)); });
  const auto cell = row(*z, 100, 20, 1, 2)[0];
  // Every sample within half a step of the grid time: 90 .. 109.
  EXPECT_DOUBLE_EQ(cell.realz, 99.5);
  EXPECT_DOUBLE_EQ(cell.imagz, 199.0);
  EXPECT_EQ(cell.flags, 90u);  // from the first sample of the window
  EXPECT_EQ(cell.timestamp, 100u);
  // The demodulator's mean starts at the fourth sample taken: 93 .. 109.
  auto d = denseRamp<CoreDemodSample>([](std::uint64_t t) { return test::demod(t, static_cast<double>(t)); });
  EXPECT_DOUBLE_EQ(row(*d, 100, 20, 1, 2)[0].x, 101.0);
}

TEST(ImpedanceResampleTest, NeighboursAndAveragedWrites) {
  auto z = sourceWith<CoreImpedanceSample>({test::impedance(0, 1.0, 1), test::impedance(100, 3.0, 2)}, 100);
  const auto linear = row(*z, 50, 1000, 1, 2)[0];
  EXPECT_DOUBLE_EQ(linear.realz, 2.0);
  EXPECT_DOUBLE_EQ(linear.bias, 2.0);
  EXPECT_EQ(linear.flags, 1u);
  EXPECT_EQ(row(*z, 50, 1000, 1, 0)[0].realz, 1.0);
  const auto later = row(*z, 51, 1000, 1, 0)[0];
  EXPECT_EQ(later.realz, 3.0);
  EXPECT_EQ(later.flags, 2u);

  auto a = sourceWith<CoreImpedanceSample>({test::impedance(0, 1.0, 1, 170.0)}, 10);
  auto b = sourceWith<CoreImpedanceSample>({test::impedance(0, 3.0, 2, -170.0)}, 10);
  vqData<CoreImpedanceSample> target(true);
  GridBuffers g;
  row(*a, 0, 10, 1, 0, &g, true, &target);
  const auto cell = row(*b, 0, 10, 1, 0, &g, true, &target)[0];
  EXPECT_EQ(cell.phase, 0.0);
  EXPECT_EQ(cell.realz, 2.0);
  EXPECT_EQ(cell.flags, 1u);
  EXPECT_EQ(g.counts[0], 2u);
}

}  // namespace
}  // namespace vantrel
