/*
 * Resamples small sources with known values onto a time grid and checks the resulting cells one by
 * one. nodeWith and rampNode build the source, makeDataChunkResampled writes one row into the
 * newest chunk of the grid node, and GridBuffers carries the write counts of the cells from one
 * call to the next. The grid node and its buffers therefore belong together: repeated calls with
 * the same pair accumulate, and a test that wants a clean grid makes both anew.
 */
#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"

namespace vantrel {
namespace {

using test::ComplexNode;
using test::DoubleNode;
using test::IntegerNode;
using test::nodeWith;
using test::rampNode;

// Holes come out as NaN, which is unequal to itself, so the result can be compared with == only
// when no cell is a hole.
std::vector<double> valuesOf(const DoubleNode& node) {
  std::vector<double> out;
  for (const auto& s : node.lastChunk().samples) out.push_back(s.value);
  return out;
}

TEST(NodeResampleTest, ExactGridPathAndDirections) {
  auto source = rampNode({100, 110, 120, 130}, 10);
  // Direction 0 fills the row forwards, 1 backwards, and 2 alternates with the row number.
  for (int direction : {0, 1, 2}) {
    DoubleNode grid(true);
    GridBuffers g;
    // After the buffers come the first grid time 100, the step 10, the trigger 7, 4 cells per row
    // and mode 0 (nearest; 2 interpolates). Then follow the averaging flag, the flag that starts a
    // new chunk, row 1 of 2 rows, and the direction. The result is true because this call had to
    // prepare the grid chunk.
    EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), g, 100, 10, 7, 4, 0, false, false, 1, 2, direction));
    const auto& s = grid.lastChunk().samples;
    // Two rows of four cells: the whole grid is allocated at once, and row 1 occupies cells 4 to
    // 7.
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(grid.lastChunk().time.trigger, 7u);
    EXPECT_EQ(g.counts.size(), 8u);
    EXPECT_EQ(g.rowValues.size(), 2u);
    const bool reversed = direction != 0;  // row 1 is odd: serpentine runs backwards
    // Forwards, 100 lands in cell 4 and 130 in cell 7; backwards the two change places.
    EXPECT_EQ(s[reversed ? 7 : 4].value, 100.0) << direction;
    EXPECT_EQ(s[reversed ? 4 : 7].value, 130.0) << direction;
    // Row 0 has not been written yet, so its cells are still holes.
    EXPECT_TRUE(std::isnan(s[0].value));
    EXPECT_EQ(g.maxCount, 1u);
  }
}

TEST(NodeResampleTest, ExactGridNeverWritesPastTheRow) {
  auto source = rampNode({100, 100, 110}, 10);  // more samples than cells
  for (int direction : {0, 1}) {
    DoubleNode grid(true);
    GridBuffers g;
    grid.makeDataChunkResampled(source.get(), g, 100, 10, 0, 2, 0, false, false, 0, 1, direction);
    EXPECT_EQ(grid.lastChunk().samples.size(), 2u);
    // Three samples meet two cells and just two writes are counted. Running backwards from cell 1,
    // a third write would land before the start of the row.
    EXPECT_EQ(g.counts[0] + g.counts[1], 2u);
  }
}

TEST(NodeResampleTest, WindowPathInterpolatesAndKeepsHoles) {
  auto source = rampNode({5, 15, 25, 35, 45, 85, 95, 105}, 10);
  DoubleNode grid(true);
  GridBuffers g;
  // The grid runs from 0 to 110 in steps of 10. Cell 1 at time 10 lies midway between the samples
  // 5 and 15 and becomes 10; the cells at 50 to 80 fall between 45 and 85, a distance of four
  // times mindelta, and stay holes.
  grid.makeDataChunkResampled(source.get(), g, 0, 10, 0, 12, 2, false, false, 0, 1, 0);
  const auto v = valuesOf(grid);
  // Cell 0 owns the sample at 5 (half a step away); the cells inside the
  // gap are holes; the last cell takes the sample that ends the data.
  const std::vector<double> expected{5, 10, 20, 30, 40, NAN, NAN, NAN, NAN, 90, 100, 105};
  ASSERT_EQ(v.size(), expected.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(v[i])) << i;
      // A hole must also count zero writes, otherwise it could not be told from a measured NaN.
      EXPECT_EQ(g.counts[i], 0u) << i;
    } else {
      EXPECT_EQ(v[i], expected[i]) << i;
      // Filled cells carry the grid time and not that of the sample: the last one says 110
      // although its value comes from 105.
      EXPECT_EQ(grid.lastChunk().samples[i].timestamp, i * 10) << i;
    }
  }
  // Nearest mode: a grid point halfway between two samples takes the earlier.
  DoubleNode nearest(true);
  GridBuffers g2;
  nearest.makeDataChunkResampled(source.get(), g2, 0, 10, 0, 3, 0, false, false, 0, 1, 0);
  EXPECT_EQ(valuesOf(nearest), (std::vector<double>{5, 5, 15}));
}

TEST(NodeResampleTest, DenseWindowFormsMean) {
  // One sample per tick, value = timestamp, grid step 100: a dense window.
  // Interpolation would give 100 and 200; the means over the cells' windows
  // (53..149 and 150..249, the first three samples taken never averaged) differ.
  auto source = std::make_shared<DoubleNode>(true);
  source->resize(1);
  for (std::uint64_t t = 50; t < 260; ++t) source->lastChunk().samples.emplace_back(t, static_cast<double>(t));
  source->lastChunk().time.mindelta = 1;
  DoubleNode grid(true);
  GridBuffers g;
  grid.makeDataChunkResampled(source.get(), g, 100, 100, 0, 2, 2, false, false, 0, 1, 0);
  // The values are consecutive, so each mean is the middle of its window: (53 + 149) / 2 = 101 and
  // (150 + 249) / 2 = 199.5.
  EXPECT_NEAR(grid.lastChunk().samples[0].value, 101.0, 1e-9);
  EXPECT_NEAR(grid.lastChunk().samples[1].value, 199.5, 1e-9);
  EXPECT_EQ(grid.lastChunk().samples[1].timestamp, 200u);
}

TEST(NodeResampleTest, AveragedWritesFormTheMean) {
  auto first = nodeWith<CoreDouble>({{0, 1.0}, {10, 2.0}}, 10);
  auto second = nodeWith<CoreDouble>({{0, 3.0}, {10, 6.0}}, 10);
  DoubleNode grid(true);
  GridBuffers g;
  // The first call creates the chunk and returns true; the second finds a matching grid, returns
  // false and averages into it. Cell 0 becomes (1 + 3) / 2 = 2 and cell 1 becomes (2 + 6) / 2 = 4.
  EXPECT_TRUE(grid.makeDataChunkResampled(first.get(), g, 0, 10, 0, 2, 0, true, false, 0, 1, 0));
  EXPECT_FALSE(grid.makeDataChunkResampled(second.get(), g, 0, 10, 0, 2, 0, true, false, 0, 1, 0));
  EXPECT_EQ(valuesOf(grid), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(g.counts, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(g.maxCount, 2u);
  // The second flag asks for a new chunk although the grid still fits; the counts start over, so
  // maxCount falls back to 1.
  EXPECT_TRUE(grid.makeDataChunkResampled(second.get(), g, 0, 10, 0, 2, 0, true, true, 0, 1, 0));
  EXPECT_EQ(grid.chunkCount(), 2u);
  EXPECT_EQ(g.maxCount, 1u);
}

TEST(NodeResampleTest, RejectsBadGridArguments) {
  auto source = rampNode({0, 10}, 10);
  DoubleNode grid(true);
  GridBuffers g;
  // The rejected arguments are, in turn: a step of zero, row 1 in a grid of one row, a cell count
  // that overflows when doubled for two rows, and a node resampled into itself.
  EXPECT_THROW(grid.makeDataChunkResampled(source.get(), g, 0, 0, 0, 2, 0, false, false, 0, 1, 0), VQAPIException);
  EXPECT_THROW(grid.makeDataChunkResampled(source.get(), g, 0, 10, 0, 2, 0, false, false, 1, 1, 0), VQAPIException);
  EXPECT_THROW(grid.makeDataChunkResampled(source.get(), g, 0, 10, 0, ~std::size_t{0}, 0, false, false, 0, 2, 0),
               VQAPIException);
  EXPECT_THROW(source->makeDataChunkResampled(source.get(), g, 0, 10, 0, 2, 0, false, false, 0, 1, 0), VQAPIException);
  // The refusals above happen before a chunk is made, so a bad call leaves the grid node as it
  // was.
  EXPECT_EQ(grid.chunkCount(), 0u);
  DoubleNode emptySource(true);
  // A source without chunks is noticed later than bad arguments.
  EXPECT_THROW(grid.makeDataChunkResampled(&emptySource, g, 0, 10, 0, 2, 0, false, false, 0, 1, 0), VQAPIException);
  EXPECT_EQ(grid.chunkCount(), 1u);  // the grid chunk was prepared first
}

TEST(NodeResampleTest, IntegerInterpolationAndNearest) {
  struct Case {
    std::int64_t nValue;
    std::uint64_t nTime;
    std::uint64_t g;
    int mode;
    std::int64_t expected;
  };
  // Halfway between 0 and 3 lies 1.5, which rounds to 2, and -1.5 rounds to -2: halves go away
  // from zero. In nearest mode, time 5 is as far from 0 as from 10 and takes the earlier value,
  // while 6 is closer to 10 and takes 7.
  for (const Case& c : {Case{3, 40, 20, 2, 2}, Case{-3, 40, 20, 2, -2}, Case{7, 10, 5, 0, 0}, Case{7, 10, 6, 0, 7}}) {
    // mindelta is far larger than the distance between the two samples, so the space between them
    // does not count as a gap.
    auto source = nodeWith<CoreInteger>({{0, 0}, {c.nTime, c.nValue}}, 1000);
    IntegerNode grid(true);
    GridBuffers g;
    const std::uint64_t dt = 4;
    grid.makeDataChunkResampled(source.get(), g, c.g, dt, 0, 1, c.mode, false, false, 0, 1, 0);
    EXPECT_EQ(grid.lastChunk().samples[0].value, c.expected) << c.nValue << " " << c.g;
    EXPECT_EQ(grid.lastChunk().samples[0].timestamp, c.g);
  }
}

TEST(NodeResampleTest, HoldMembersCopyPreviousAndCountedCellsHoldData) {
  auto source = nodeWith<CoreComplex>({{0, 1, 2}, {10, 3, 4}}, 1000);
  ComplexNode grid(true);
  GridBuffers g;
  // Grid time 5 lies midway between the samples, but complex values are not interpolated: the
  // earlier sample is copied whole, so imag is 2 and not 3, and the timestamp is 0 and not 5.
  grid.makeDataChunkResampled(source.get(), g, 5, 4, 0, 1, 2, false, false, 0, 1, 0);
  EXPECT_EQ(grid.lastChunk().samples[0].timestamp, 0u);  // P's own timestamp
  EXPECT_EQ(grid.lastChunk().samples[0].imag, 2.0);

  // Averaging on a member without means: the first write fills the cell,
  // later ones only count.
  auto a = nodeWith<CoreInteger>({{0, 5}, {10, 6}}, 10);
  auto b = nodeWith<CoreInteger>({{0, 9}, {10, 9}}, 10);
  IntegerNode ig(true);
  GridBuffers g2;
  ig.makeDataChunkResampled(a.get(), g2, 0, 10, 0, 2, 0, true, false, 0, 1, 0);
  ig.makeDataChunkResampled(b.get(), g2, 0, 10, 0, 2, 0, true, false, 0, 1, 0);
  // Still the values of the first write; a mean would have been 7 and 7.5.
  EXPECT_EQ(ig.lastChunk().samples[0].value, 5);
  EXPECT_EQ(ig.lastChunk().samples[1].value, 6);
  EXPECT_EQ(g2.counts, (std::vector<std::uint32_t>{2, 2}));
}

}  // namespace
}  // namespace vantrel
