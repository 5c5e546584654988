// The sweeper's parts that need no server: the parameter table, device lists
// and family messages, the grid and scan orders, the per-signal statistics
// and the result tree.
#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

#include "event/VQEvent.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/sweeper/EventStatistics.hpp"
#include "modules/sweeper/SweepGrid.hpp"
#include "modules/sweeper/SweepResultTree.hpp"
#include "modules/sweeper/SweeperDevices.hpp"
#include "modules/sweeper/SweeperParams.hpp"
#include "support/EventBuilder.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

using testing::thrownMessage;

// The three kind counts add up to 28 (2 + 11 + 15), so each row holds one of these alternatives.
// Adding or removing a parameter means updating the size, the matching kind count and, at either
// end of the table, the first or last name.
TEST(SweeperParameters, TableHoldsTwentyEightRowsInOrderWithOneReadOnly) {
  const auto& table = sweeper::parameterTable();
  ASSERT_EQ(table.size(), 28u);
  EXPECT_EQ(table.front().name, "device");
  EXPECT_EQ(table.back().name, "filtermode");
  int strings = 0, doubles = 0, integers = 0, readOnly = 0;
  for (const auto& row : table) {
    strings += std::holds_alternative<sweeper::StringRow>(row.kind);
    doubles += std::holds_alternative<sweeper::DoubleRow>(row.kind);
    integers += std::holds_alternative<sweeper::IntegerRow>(row.kind);
    // The comparison is for equality, so a row that combines 2 with other flag bits would not be
    // counted here.
    readOnly += row.flags == 2;
  }
  EXPECT_EQ(strings, 2);
  EXPECT_EQ(doubles, 11);
  EXPECT_EQ(integers, 15);
  EXPECT_EQ(readOnly, 1);
  EXPECT_EQ(sweeper::parameterRow("remainingtime").flags, 2);
  // NaN compares unequal even to itself, so the default has to be tested with isnan rather than
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(std::get<sweeper::DoubleRow>(sweeper::parameterRow("remainingtime").kind).defaultValue));
  const auto& inaccuracy = std::get<sweeper::DoubleRow>(sweeper::parameterRow("settling/inaccuracy").kind);
  EXPECT_EQ(inaccuracy.minimum, 1e-15);
  EXPECT_EQ(inaccuracy.maximum, 0.1);
}

TEST(SweeperParameters, DeprecatedTcIsFirstOrderSettlingWithOneWarning) {
  // The capture must exist before the conversion runs, otherwise the warning would be logged with
  // nothing recording it.
  testing::LogCapture capture;
  // First order settling leaves a remainder of exp(-tc), so 5 time constants give exp(-5), about
  // 0.00673795, the number quoted in the warning.
  EXPECT_DOUBLE_EQ(sweeper::deprecatedTcToInaccuracy(5.0), std::exp(-5.0));
  EXPECT_EQ(capture.count("Sweeper: Deprecated usage of tc settling time specification. Use settling/inaccuracy "
                          "instead. Will use first order settling behavior to convert 5 tc to 0.00673795 "
                          "inaccuracy setting."),
            1u);
}

TEST(SweeperDevices, DeviceListsAreSplitKeepingWhiteSpaceAndRefusedWhenIllFormed) {
  // Splitting neither trims nor changes case: the second entry keeps its leading blank and its
  // capitals, so code that compares serials must normalise them itself.
  EXPECT_EQ(sweeper::splitDevices("dev1, DEV2"), (std::vector<std::string>{"dev1", " DEV2"}));
  // In turn: an empty list, an empty entry in the middle, an empty entry at the end, a serial
  // without a number, and a wrong separator.
  for (const char* bad : {"", "dev1,,dev2", "dev1,", "devx", "dev1;dev2"}) {
    EXPECT_EQ(thrownMessage([&] { sweeper::splitDevices(bad); }),
              std::string("One or more device serials in device list '") + bad + "' is ill-formed")
        << bad;
  }
}

TEST(SweeperDevices, FamilyMessagesNameTheFamilies) {
  // One family is named on its own; two or more are listed in braces and refused only as a
  // simultaneous set.
  EXPECT_EQ(sweeper::unsupportedFamiliesMessage({32}), "The sweep cannot sweep CQRT devices.");
  EXPECT_EQ(sweeper::unsupportedFamiliesMessage({2, 16}),
            "The sweep cannot sweep simultaneously a set of {VRX,XLS} devices.");
  EXPECT_EQ(thrownMessage([] { sweeper::throwUnsupportedFamiliesChange({2}, {16}); }),
            "The sweep does not support changing the set of device families from {VRX} to {XLS}. A new sweep must "
            "be instantiated.");
  // With no previous family there is no change to describe, so the text falls back to the
  // unsupported-family sentence and adds the advice to start a new sweep.
  EXPECT_EQ(thrownMessage([] { sweeper::throwUnsupportedFamiliesChange({}, {32}); }),
            "The sweep cannot sweep CQRT devices. A new sweep must be instantiated.");
  // Families are single-bit codes. 16 and 32, which the messages above name XLS and CQRT, are not
  // general sweeper families, and neither is 0.
  for (std::uint32_t f : {1u, 2u, 4u, 8u, 64u}) EXPECT_TRUE(sweeper::isGeneralSweeperFamily(f)) << f;
  for (std::uint32_t f : {0u, 16u, 32u, 128u, 256u, 512u}) EXPECT_FALSE(sweeper::isGeneralSweeperFamily(f)) << f;
}

TEST(SweepGrid, LinearAndLogarithmicGrids) {
  const auto linear = sweeper::makeGrid(1000, 1e6, 100, false);
  ASSERT_EQ(linear.size(), 100u);
  EXPECT_EQ(linear.front(), 1000.0);
  EXPECT_NEAR(linear.back(), 1e6, 1e-6);
  // Both ends belong to the grid, so 100 points span 99 steps: (1e6 - 1000) / 99 = 10090.909.
  EXPECT_NEAR(linear[1] - linear[0], 10090.909090909, 1e-6);
  const auto log = sweeper::makeGrid(10, 1e5, 5, true);
  const std::vector<double> decades = {10, 100, 1000, 1e4, 1e5};
  // The ratio is compared instead of the difference, so one relative tolerance suits values from
  // 10 to 1e5.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(log[i] / decades[i], 1.0, 1e-12) << i;
  // A logarithm needs a positive start, so 0 is replaced by 1e-15. The tolerance of 1e-27 is again
  // 1e-12 relative to the value.
  EXPECT_NEAR(sweeper::makeGrid(0, 1e5, 5, true).front(), 1e-15, 1e-27);
  const auto negative = sweeper::makeGrid(-5, -1, 3, true);
  EXPECT_NEAR(negative.front(), 1e-15, 1e-27);
  // A stop that is not positive is replaced too, by a larger value than the start, so the grid
  // still rises.
  EXPECT_NEAR(negative.back(), 1e-12, 1e-24);
}

TEST(SweepGrid, ScanOrders) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> order;
  };
  // Binary order visits coarse positions first and then fills the gaps. For n = 10 it takes 7,
  // then 3 (11 is out of range), then 1, 5, 9, and last the even indexes 0 to 8.
  for (const Case& c : {Case{2, {1, 0}}, Case{5, {3, 1, 0, 2, 4}}, Case{8, {7, 3, 1, 5, 0, 2, 4, 6}},
                        Case{10, {7, 3, 1, 5, 9, 0, 2, 4, 6, 8}}}) {
    EXPECT_EQ(sweeper::makeScanOrder(c.n, sweeper::kScanBinary), c.order) << c.n;
  }
  const auto hundred = sweeper::makeScanOrder(100, sweeper::kScanBinary);
  // The same halving for 100 points: 63, then 31 and 95, then 15, 47 and 79 (111 is out of range),
  // then 7, 23 and so on.
  EXPECT_EQ(std::vector<std::uint64_t>(hundred.begin(), hundred.begin() + 8),
            (std::vector<std::uint64_t>{63, 31, 95, 15, 47, 79, 7, 23}));
  // The set drops duplicates, so a size of 100 shows that 100 different indexes occur.
  EXPECT_EQ(std::set<std::uint64_t>(hundred.begin(), hundred.end()).size(), 100u);
  // The order for a reverse scan is still ascending; the reversal happens in applyScanTransform,
  // and doing it in both places would cancel out.
  EXPECT_EQ(sweeper::makeScanOrder(3, sweeper::kScanReverse), (std::vector<std::uint64_t>{0, 1, 2}));

  std::vector<double> values = {1, 2, 3};
  sweeper::applyScanTransform(values, sweeper::kScanBidirectional);
  // A bidirectional scan doubles the length and repeats the turning point, so buffers sized by the
  // grid count are too short for it.
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 3, 2, 1}));
  std::vector<std::uint8_t> flags = {1, 0, 0};
  sweeper::applyScanTransform(flags, sweeper::kScanReverse);
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{0, 0, 1}));
}

// The brace initialisers in the tests rely on this order: timestamp first, then value.
struct DoubleRecord {
  std::uint64_t timestamp;
  double value;
};

CoreDemodSample demodSample(std::uint64_t t, double x, double y) {
  CoreDemodSample s;
  s.timestamp = t;
  s.x = x;
  s.y = y;
  s.frequency = 1000;
  s.phase = 0;
  s.auxin0 = 0;
  s.auxin1 = 0;
  return s;
}

TEST(SweepStatistics, TimestampedDoublesCountOnlySettledNonNanValues) {
  detail::EventStatistics stats(detail::StatisticsKind::Double, true, 0, 0, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto event = test::EventBuilder(32, "/dev1/boxcars/0/sample")
                   .addAll<DoubleRecord>({{10, 1.0}, {11, 2.0}, {12, nan}, {13, 3.0}})
                   .build();
  // A sample at the threshold is not settled; a NaN neither counts nor moves the time.
  EXPECT_FALSE(stats.update(*event, 10, 3));
  // Only the records at 11 and 13 count: 10 is not past the threshold of 10, and 12 carries NaN.
  EXPECT_EQ(stats.count(), 2u);
  EXPECT_EQ(stats.lastTimestamp(), 13u);
  // Completion is noticed before the next record is looked at.
  auto next = test::EventBuilder(32, "/dev1/boxcars/0/sample").addAll<DoubleRecord>({{14, 4.0}, {15, 5.0}}).build();
  EXPECT_TRUE(stats.update(*next, 10, 3));
  // Counts carry over between events: two values from the first plus the one at 14 reach the
  // required 3.
  EXPECT_EQ(stats.count(), 3u);
  // The offset names the first unread record, here the one at 15, so the rest of the event can
  // serve the next point.
  EXPECT_EQ(stats.eventOffset(), 1u);
  // The values taken are 2, 3 and 4; including the unread 5 would give 3.5.
  EXPECT_DOUBLE_EQ(std::get<RunningStatistics>(stats.statistics()).mean(), 3.0);
  stats.reset();
  EXPECT_EQ(stats.count(), 0u);
  // A reset clears the statistics but keeps the reading position and the last time, so records
  // already consumed are not counted again.
  EXPECT_EQ(stats.eventOffset(), 1u);
  EXPECT_EQ(stats.lastTimestamp(), 14u);
  // A required count of 0 completes at once.
  detail::EventStatistics empty(detail::StatisticsKind::Double, true, 0, 0, false);
  EXPECT_TRUE(empty.update(*next, 0, 0));
  EXPECT_EQ(empty.count(), 0u);
}

TEST(SweepStatistics, DemodSamplesWithNanStillMoveTheTimeAndEventsAreBoundsChecked) {
  detail::EventStatistics stats(detail::StatisticsKind::Demod, true, 0, 3, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto event = test::EventBuilder(3, "/dev1/demods/3/sample")
                   .addAll<CoreDemodSample>({demodSample(5, 3, 4), demodSample(6, nan, 1)})
                   .build();
  EXPECT_FALSE(stats.update(*event, 0, 5));
  EXPECT_EQ(stats.count(), 1u);
  // Unlike the plain doubles above, a NaN demodulator sample advances the time to 6 while the
  // count stays at 1.
  EXPECT_EQ(stats.lastTimestamp(), 6u);
  // The magnitude is derived from x and y: sqrt(3 * 3 + 4 * 4) = 5.
  EXPECT_DOUBLE_EQ(std::get<DemodSampleStatistics>(stats.statistics()).r().mean(), 5.0);
  // An event that claims more records than its value area holds is refused.
  auto lying = test::EventBuilder(3, "/dev1/demods/3/sample").add(demodSample(7, 1, 1)).count(100000).build();
  EXPECT_THROW(stats.update(*lying, 0, 5), VQException);
  // Kinds that cannot be averaged never complete.
  detail::EventStatistics scope(detail::StatisticsKind::None, true, 0, 0, false);
  EXPECT_FALSE(scope.canComplete());
  // Even a required count of 0, which completes at once for doubles, returns false for this kind.
  EXPECT_FALSE(scope.update(*event, 0, 0));
}

TEST(SweepResultTree, PointsFillTheLastRecordAndRecordsAreStartedTrimmedAndMoved) {
  detail::SweepResultTree tree(std::make_shared<ChunkNameGenerator>());
  RunningStatistics running;
  running.add(2.0);
  detail::SweepPointInfo point;
  point.timebase = 1e-6;
  point.pointCount = 3;
  // Positions count from zero, so this is the middle of three points and its grid value is
  // expected at index 1.
  point.position = 1;
  point.gridValue = 20.0;
  point.settledTimestamp = 100;
  point.bandwidthMode = 2;
  tree.addPoint("/dev1/boxcars/0/sample", SampleStatistics(running), point);
  // The cast to a reference throws if the node has another type. The reference is used until the
  // move below, while records are added and trimmed.
  const auto& node = dynamic_cast<vqData<CoreSweeperWave>&>(*tree.nodes().find("/dev1/boxcars/0/sample")->second);
  ASSERT_EQ(node.chunkCount(), 1u);
  EXPECT_TRUE(node.isMarked());
  EXPECT_TRUE(std::isnan(node.lastChunkHeader()->bandwidth));
  const CoreSweeperWave& wave = node.lastChunk().samples.front();
  EXPECT_EQ(wave.sampleCount(), 3u);
  EXPECT_DOUBLE_EQ(wave.signals().at("grid")[1], 20.0);
  // This holds with only one of the three positions filled, so it does not prove that every grid
  // point was measured.
  EXPECT_TRUE(tree.allRecordsComplete());

  tree.startNewRecords();
  tree.startNewRecords();
  // A new path gets as many records as the first node; the point lands in the last.
  tree.addPoint("/dev1/boxcars/1/sample", SampleStatistics(running), point);
  EXPECT_EQ(tree.nodes().find("/dev1/boxcars/1/sample")->second->chunkCount(), 3u);
  // The history length is an upper limit: 5 leaves the three records alone, while 2 below removes
  // one.
  tree.trimHistory(5);
  EXPECT_EQ(node.chunkCount(), 3u);
  tree.trimHistory(2);
  EXPECT_EQ(node.chunkCount(), 2u);
  tree.finishRecords();
  EXPECT_TRUE(node.lastChunkHeader()->isFinished());

  CoreNodeTree target;
  // With true, the target receives both records of each node and the tree keeps the node with a
  // single record. With false, as in the second call, nothing stays behind.
  tree.moveTo(target, true);
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(target.find("/dev1/boxcars/0/sample")->second->chunkCount(), 2u);
  EXPECT_EQ(tree.nodes().find("/dev1/boxcars/0/sample")->second->chunkCount(), 1u);
  tree.moveTo(target, false);
  EXPECT_TRUE(tree.empty());
}

}  // namespace
}  // namespace vantrel
