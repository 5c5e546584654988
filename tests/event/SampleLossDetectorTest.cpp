/*
 * Feeds short runs of timestamps through the sample and block loss detectors and checks the stamps
 * that come back, the flags and the resulting state. The detector state carries the last timestamp
 * from one block to the next, while ContinuousTime holds the step, the modes and the flags, so
 * successive calls on the same pair act as one stream and their order matters. The
 * SessionEventTest cases cover the event's path, value bounds and record layout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "event/SampleLossDetector.hpp"
#include "event/Timestamps.hpp"
#include "event/VQEvent.hpp"
#include "support/EventBuilder.hpp"

namespace vantrel {
namespace {

using Stamps = std::vector<std::uint64_t>;

ContinuousTime detectAndFill() {
  ContinuousTime t;
  t.detect = true;
  t.fill = true;
  return t;
}

TEST(SessionSampleLossTest, LearnsStepAndFillsConfirmedGap) {
  SampleLossDetectorState state;
  ContinuousTime time = detectAndFill();
  EXPECT_TRUE(detectSampleLoss(state, Stamps{100, 110, 120}, time).empty());
  EXPECT_EQ(time.mindelta, 10u);
  EXPECT_FALSE(time.dataloss || time.pending || time.ratechange);
  EXPECT_EQ(state.lastTimestamp, 120u);
  EXPECT_TRUE(state.primed);

  bool marked = false;
  // The boundary step from 120 to 160 is four steps of 10, so three stamps are missing. The
  // regular step from 160 to 170 confirms the loss, which is why pending is clear.
  EXPECT_EQ(detectSampleLoss(state, Stamps{160, 170}, time, &marked), (Stamps{130, 140, 150}));
  EXPECT_TRUE(marked);
  EXPECT_TRUE(time.dataloss && time.blockloss);
  EXPECT_FALSE(time.pending);
  EXPECT_EQ(state.lastTimestamp, 170u);

  // A regular block afterwards marks nothing new.
  marked = false;
  EXPECT_TRUE(detectSampleLoss(state, Stamps{180, 190}, time, &marked).empty());
  EXPECT_FALSE(marked);
}

TEST(SessionSampleLossTest, NothingHappensWithoutModeOrTimestamps) {
  SampleLossDetectorState state;
  ContinuousTime time;
  // An empty block must not prime the state, as it gives no timestamp to measure the next boundary
  // from.
  EXPECT_TRUE(detectSampleLoss(state, Stamps{}, time).empty());
  EXPECT_FALSE(state.primed);
  // Neither detect nor fill: only the state moves.
  EXPECT_TRUE(detectSampleLoss(state, Stamps{0, 10, 50}, time).empty());
  EXPECT_EQ(time.mindelta, 0u);
  EXPECT_EQ(state.lastTimestamp, 50u);
}

// The tolerance is 15 ticks between blocks and 16 within one. Each case ends on its suspicious
// step, so nothing follows to confirm it and pending stays visible.
TEST(SessionSampleLossTest, TolerancesAtBoundaryAndInsideBlock) {
  struct Case {
    Stamps second;
    bool pending;
  };
  // mindelta 100 learnt from {0, 100}; boundary from 100.
  const Case cases[] = {
      {{215}, false},  // boundary deviation 15: normal
      {{216}, true},   // boundary deviation 16: abnormal
  };
  for (const Case& c : cases) {
    SampleLossDetectorState state;
    ContinuousTime time;
    time.detect = true;
    detectSampleLoss(state, Stamps{0, 100}, time);
    detectSampleLoss(state, c.second, time);
    EXPECT_EQ(time.pending, c.pending) << c.second[0];
  }
  // Inside a block 16 is normal, 17 abnormal.
  for (std::uint64_t dev : {16u, 17u}) {
    SampleLossDetectorState state;
    ContinuousTime time;
    time.detect = true;
    // The step is preset because the only step in this block would otherwise be learnt as the
    // normal one.
    time.mindelta = 100;
    detectSampleLoss(state, Stamps{0, 100 + dev}, time);
    EXPECT_EQ(time.pending, dev == 17) << dev;
  }
}

TEST(SessionSampleLossTest, SecondAbnormalStepIsRateChangeAndBlocksFill) {
  SampleLossDetectorState state;
  ContinuousTime time = detectAndFill();
  time.mindelta = 100;
  time.dataloss = true;
  // 1100 to 1300 is the first abnormal step and 1300 to 1500 repeats it, so 200 becomes the new
  // step. Even with dataloss already set, nothing is filled across a rate change.
  EXPECT_TRUE(detectSampleLoss(state, Stamps{1000, 1100, 1300, 1500}, time).empty());
  EXPECT_TRUE(time.ratechange);
  EXPECT_EQ(time.mindelta, 200u);
  EXPECT_TRUE(time.invalidtimestamp);
}

TEST(SessionSampleLossTest, NonMultipleGapThrowsWithPartialFill) {
  SampleLossDetectorState state{120, true};
  ContinuousTime time = detectAndFill();
  time.mindelta = 10;
  try {
    // 120 to 160 fills three stamps, but 170 to 215 is 45 ticks, no multiple of 10 and too far off
    // for jitter. The exception carries what was filled so far and the index of 215.
    detectSampleLoss(state, Stamps{160, 170, 215}, time);
    FAIL() << "expected InvalidTimeDeltaException";
  } catch (const detail::InvalidTimeDeltaException& e) {
    EXPECT_EQ(e.timestamps, (Stamps{130, 140, 150}));
    EXPECT_EQ(e.index, 2u);
  }
  EXPECT_TRUE(time.invalidtimestamp);
  EXPECT_EQ(state.lastTimestamp, 120u);  // state not advanced
}

TEST(SessionSampleLossTest, JitteredStepWithinToleranceIsNotInvalid) {
  // 170 -> 195 is 25 ticks with mindelta 10: within the in-block tolerance,
  // so it is a regular step and nothing after it is lost.
  SampleLossDetectorState state{120, true};
  ContinuousTime time = detectAndFill();
  time.mindelta = 10;
  EXPECT_EQ(detectSampleLoss(state, Stamps{160, 170, 195}, time), (Stamps{130, 140, 150}));
  EXPECT_FALSE(time.invalidtimestamp);
  EXPECT_EQ(state.lastTimestamp, 195u);
}

TEST(SessionSampleLossTest, FillIsBoundedPerGap) {
  ContinuousTime time;
  time.mindelta = 1;
  Stamps out;
  // 19999 stamps are missing between 0 and 20000, yet the call stops after 9999.
  fillMissingTimestamps(20000, 0, time, out, 1);
  ASSERT_EQ(out.size(), 9999u);
  EXPECT_EQ(out.front(), 1u);
  EXPECT_EQ(out.back(), 9999u);
  out.clear();
  fillMissingTimestamps(10, 0, time, out, 1);
  EXPECT_EQ(out.size(), 9u);
}

TEST(SessionSampleLossTest, BackwardsBoundaryIsNotAStep) {
  SampleLossDetectorState state{500, true};
  ContinuousTime time;
  time.detect = true;
  time.mindelta = 10;
  // 400 after 500 is not an abnormal step, but it still becomes the base for the next boundary.
  detectSampleLoss(state, Stamps{400}, time);
  EXPECT_FALSE(time.pending);
  EXPECT_EQ(state.lastTimestamp, 400u);
}

TEST(SessionSampleLossTest, CheckedLastTimestampStoresEvenWhenGoingBack) {
  ContinuousTime time;
  time.lastTimestamp = 100;
  setLastTimestampChecked(time, 50);
  EXPECT_EQ(time.lastTimestamp, 50u);
}

TEST(SessionSampleLossTest, TimestampDeltaOrdersAcrossWrap) {
  // From the largest value to 1 is two ticks forward, through 0. The result is signed, so 10 to 4
  // gives -6 and not a huge number.
  EXPECT_EQ(timestampDelta(~0ull, 1), 2);
  EXPECT_EQ(timestampDelta(10, 4), -6);
  EXPECT_GT(wallClockSeconds(), 1600000000u);
}

TEST(SessionEventTest, PathIsBoundedAndValuesChecked) {
  test::EventBuffer event;
  std::memset(event->path, 'a', sizeof(event->path));  // no terminator
  // Without a terminator the length has to come from the size of the field.
  EXPECT_EQ(stringFromEventPath(*event).size(), 256u);
  event->count = 3;
  EXPECT_EQ(checkedEventValues(*event, 16), event->data);
  event->count = kVQEventValueAreaSize / 16 + 1;
  EXPECT_THROW(checkedEventValues(*event, 16), VQException);
  event->count = 1;
  event->value = nullptr;
  EXPECT_THROW(checkedEventValues(*event, 16), VQException);
}

TEST(SessionEventTest, BuilderWritesByteExactRecords) {
  struct Rec {
    std::uint64_t t;
    double v;
  };
  test::EventBuffer event = test::EventBuilder(32, "/DEV1/X").add(Rec{7, 1.5}).add(Rec{9, 2.5}).build();
  EXPECT_EQ(event->valueType, 32u);
  EXPECT_EQ(event->count, 2u);
  EXPECT_STREQ(event->path, "/DEV1/X");
  EXPECT_EQ(event->value, static_cast<void*>(event->data));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&*event);
  std::uint64_t t = 0;
  double v = 0;
  // The records start at byte 272 and take 16 bytes each, so the second begins at 272 + 16 and its
  // v lies 8 bytes further.
  std::memcpy(&t, bytes + 272 + 16, 8);
  std::memcpy(&v, bytes + 272 + 24, 8);
  EXPECT_EQ(t, 9u);
  EXPECT_EQ(v, 2.5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&*event) % 16, 0u);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A timestamp that goes backwards must not be read as a wrapped gap of
// almost 2^64 ticks: with a power-of-two step that is a whole number of
// steps and would fabricate thousands of samples.
TEST(SessionSampleLossTest, BackwardsTimestampWithFillFabricatesNothing) {
  SampleLossDetectorState state;
  ContinuousTime time;
  time.detect = true;
  time.fill = true;
  const std::vector<std::uint64_t> first = {1000, 1008, 1016};
  EXPECT_TRUE(detectSampleLoss(state, first, time).empty());
  const std::vector<std::uint64_t> gap = {1048, 1056};  // loss marked, 1024..1040 filled
  EXPECT_EQ(detectSampleLoss(state, gap, time), (std::vector<std::uint64_t>{1024, 1032, 1040}));
  // The next block must arrive with loss already marked, so that filling is possible. Its first
  // step, 1056 to 1040, is -16, which read as unsigned would be a multiple of 8.
  ASSERT_TRUE(time.dataloss);
  // Backwards at the boundary and inside the block.
  const std::vector<std::uint64_t> back = {1040, 1048, 1032, 1040};
  EXPECT_TRUE(detectSampleLoss(state, back, time).empty());
  std::vector<std::uint64_t> out;
  fillMissingTimestamps(992, 1024, time, out, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(time.invalidtimestamp);
}

TEST(SessionSampleLossTest, BlockLossOfVectorsWithOwnStartAndStep) {
  SampleLossDetectorState state;
  ContinuousTime time;
  time.detect = true;
  // Here lastTimestamp becomes the expected start of the next vector: 1000 + 4 * 100 = 1400.
  EXPECT_FALSE(detectBlockLoss(state, 1000, 4, 100, time));
  EXPECT_EQ(state.lastTimestamp, 1400u);
  EXPECT_FALSE(detectBlockLoss(state, 1400, 4, 100, time));
  EXPECT_FALSE(time.dataloss);
  // 1800 was expected, so 1804 counts as a loss, and the state moves on to 1804 + 400 = 2204.
  EXPECT_TRUE(detectBlockLoss(state, 1804, 4, 100, time));
  EXPECT_TRUE(time.dataloss && time.blockloss);
  // The start fits, so no block is lost, but the new shape is a rate change. mindelta takes the
  // count 8, not the step 10.
  EXPECT_FALSE(detectBlockLoss(state, 2204, 8, 10, time));
  EXPECT_TRUE(time.ratechange);
  EXPECT_EQ(time.mindelta, 8u);
  const SampleLossDetectorState before = state;
  // A step of 0 reports no loss and leaves the last timestamp alone.
  EXPECT_FALSE(detectBlockLoss(state, 0, 8, 0, time));
  EXPECT_EQ(state.lastTimestamp, before.lastTimestamp);
}

}  // namespace
}  // namespace vantrel
