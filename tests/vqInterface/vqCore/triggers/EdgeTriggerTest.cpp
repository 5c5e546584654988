/*
 * Runs synthetic events through the edge and change triggers and checks the time and value of the
 * records they queue. Each test adjusts the fixture's settings, builds a trigger from them, passes
 * events to evaluate and reads the queue, to which evaluate appends. The trigger keeps its
 * previous sample and arming state between calls, so cases that must not affect each other build a
 * new trigger and clear the queue. Settings have to be in place before construction where they are
 * read once, as the grid mode is, while others, such as the endless flag, still take effect
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "vqInterface/vqCore/triggers/TriggerTestSupport.hpp"

namespace vantrel {
namespace {

using test::demodSamples;
using test::eventOf;
using test::kNoLimit;
using test::timestamps;

// Seconds per timestamp tick: 1000 ticks are 1 ms.
constexpr double kTimebase = 1e-6;

// Triggers are built on this settings object and see later changes to it, so it has to outlive
// them.
struct EdgeTriggerTest : ::testing::Test {
  TriggerSettings settings = test::plainTriggerSettings();
  TriggerQueue queue;

  // Source 0 selects x, the field that carries the test signal in most demodulator cases here.
  void SetUp() override { settings.source = 0; }

  // Returns the times of everything in the queue, not just of this call's records, so clear the
  // queue before a second run. The last argument of evaluate is the event time; it can be 0
  // because demodulator samples carry their own timestamps.
  template <class Trigger>
  std::vector<std::uint64_t> runDemod(Trigger& trigger, const std::vector<double>& xs,
                                      const std::vector<std::uint64_t>& ts) {
    auto event = eventOf(VqValueType::DemodSample, demodSamples(xs, ts));
    trigger.evaluate(*event, queue, kNoLimit, 0);
    return timestamps(queue);
  }
};

// Crossing times are linearly interpolated and cut to whole ticks: from -1 to 0.2 the level 0 is
// reached after 10 * 1 / 1.2 = 8.33 ticks, giving 8, and from -0.6 to 0.4 after 6 ticks, giving
// 46.
TEST_F(EdgeTriggerTest, RisingEdgeWithHysteresisInterpolatesTheCrossings) {
  settings.setHysteresis(0.5);
  vqAnalogTrigger<CoreDemodSample> trigger(settings, kTimebase);
  // The crossing from -0.2 to 0.3 does not fire: the signal has not been at
  // or below -0.5 since the first trigger.
  EXPECT_EQ(runDemod(trigger, {-1, 0.2, -0.2, 0.3, -0.6, 0.4}, {0, 10, 20, 30, 40, 50}),
            (std::vector<std::uint64_t>{8, 46}));
}

// The crossing from 0.2 to -0.3 is skipped because the signal has not been back up to 0.5 since
// the first trigger; 0.6 at tick 40 rearms it.
TEST_F(EdgeTriggerTest, FallingEdgeIsTheMirrorImage) {
  // The edge has to be set before setHysteresis, which derives the arm levels from the edge in
  // force at that moment.
  settings.edge = trigger_edge::kFalling;
  settings.setHysteresis(0.5);
  vqAnalogTrigger<CoreDemodSample> trigger(settings, kTimebase);
  EXPECT_EQ(runDemod(trigger, {1, -0.2, 0.2, -0.3, 0.6, -0.4}, {0, 10, 20, 30, 40, 50}),
            (std::vector<std::uint64_t>{8, 46}));
}

// Same signal as the rising test, but each trigger takes the time of the first sample past the
// level: 10 instead of 8, and 50 instead of 46.
TEST_F(EdgeTriggerTest, ExactGridModeTakesTheSampleTimes) {
  settings.setHysteresis(0.5);
  settings.gridMode = kTriggerGridModeExact;
  vqAnalogTrigger<CoreDemodSample> trigger(settings, kTimebase);
  settings.gridMode = 0;  // read once, at construction
  EXPECT_EQ(runDemod(trigger, {-1, 0.2, -0.2, 0.3, -0.6, 0.4}, {0, 10, 20, 30, 40, 50}),
            (std::vector<std::uint64_t>{10, 50}));
}

// The record's value comes from the sample after the crossing: the crossing between ticks 0 and 10
// is stamped 5 but carries 2, the word of the sample at 10.
TEST_F(EdgeTriggerTest, BothEdgesAndTheRecordCarriesTheTriggerWord) {
  settings.edge = trigger_edge::kBoth;
  settings.setHysteresis(0.5);
  vqAnalogTrigger<CoreDemodSample> trigger(settings, kTimebase);
  std::vector<CoreDemodSample> samples = {test::demodSample(0, -1, 0, 1), test::demodSample(10, 1, 0, 2),
                                          test::demodSample(20, -1, 0, 3)};
  auto event = eventOf(VqValueType::DemodSample, samples);
  trigger.evaluate(*event, queue, kNoLimit, 0);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].timestamp, 5u);
  EXPECT_EQ(queue[0].value, 2u);
  EXPECT_EQ(queue[1].timestamp, 15u);
  EXPECT_EQ(queue[1].value, 3u);
}

// A rising edge needs a previous difference to the level that is at or below zero and a current
// one above it. Comparisons with NaN are false, so the 1 at tick 20 stays silent and the first
// trigger is the rise from 30 to 40, at 35.
TEST_F(EdgeTriggerTest, SampleAtTheLevelAndNaNSamples) {
  vqAnalogTrigger<CoreDemodSample> atLevel(settings, kTimebase);
  // A sample exactly at the level is no crossing; the next one above fires,
  // and the interpolated crossing is the sample at the level.
  EXPECT_EQ(runDemod(atLevel, {-1, 0, 1}, {0, 10, 20}), (std::vector<std::uint64_t>{10}));
  queue.clear();
  vqAnalogTrigger<CoreDemodSample> withNaN(settings, kTimebase);
  // After a NaN the previous difference is NaN: the next sample cannot fire.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(runDemod(withNaN, {-1, nan, 1, -1, 1}, {0, 10, 20, 30, 40}), (std::vector<std::uint64_t>{35}));
}

// A block of samples is scanned with |z| pre-tested on its square; an event
// of fewer than four samples takes the root of each. Magnitudes within a few
// rounding steps of the level, on both sides, at level 0 and beyond, must fire
// in one event exactly as they do one sample per event.
TEST_F(EdgeTriggerTest, MagnitudeNearTheLevelFiresInABlockAsSampleBySample) {
  // Source 2 is the magnitude of x and y, which needs a root and so is open to rounding
  // differences between the two paths.
  settings.source = 2;
  settings.edge = trigger_edge::kBoth;
  for (const double level : {0.0, 1.0, 0.7, 1e-3, 3e5}) {
    settings.level = level;
    std::vector<CoreDemodSample> samples;
    auto add = [&](double x, double y) {
      CoreDemodSample s = test::demodSample(100 + 10 * samples.size(), x);
      s.y = y;
      samples.push_back(s);
    };
    // Each round adds 12 samples: one far above the level, seven around it, two on a circle of
    // that radius, one at zero and one more on the circle.
    for (int round = 0; round < 12; ++round) {
      add(2 * level + 1, 0.0);
      double v = level;
      // The target 10 * level + 1 lies above every tested level, so this climbs three
      // representable values even from level 0.
      for (int k = 0; k < 3; ++k) v = std::nextafter(v, 10 * level + 1);
      // Walks down through seven neighbouring doubles, from three steps above the level, through
      // the level itself, to three below.
      for (int k = 0; k < 7; ++k, v = std::nextafter(v, -1.0)) add(v, 0.0);
      const double angle = 0.037 * round;
      // Points on the circle have a magnitude equal to the level except for rounding, so x * x + y
      // * y can land on either side of level * level.
      add(level * std::cos(angle), level * std::sin(angle));
      add(level * std::sin(angle), level * std::cos(angle));
      add(0.0, 0.0);
      add(level * std::cos(angle + 1), -level * std::sin(angle + 1));
    }
    vqAnalogTrigger<CoreDemodSample> block(settings, kTimebase);
    vqAnalogTrigger<CoreDemodSample> single(settings, kTimebase);
    TriggerQueue blockQueue;
    TriggerQueue singleQueue;
    // The first event arms both; later events take the scan.
    const std::vector<CoreDemodSample> first{test::demodSample(0, level + 1)};
    block.evaluate(*eventOf(VqValueType::DemodSample, first), blockQueue, kNoLimit, 0);
    single.evaluate(*eventOf(VqValueType::DemodSample, first), singleQueue, kNoLimit, 0);
    block.evaluate(*eventOf(VqValueType::DemodSample, samples), blockQueue, kNoLimit, 0);
    // One sample per event keeps this trigger on the path that takes each root, which makes it the
    // reference.
    for (const CoreDemodSample& s : samples) {
      single.evaluate(*eventOf(VqValueType::DemodSample, std::vector<CoreDemodSample>{s}), singleQueue, kNoLimit, 0);
    }
    EXPECT_EQ(timestamps(blockQueue), timestamps(singleQueue)) << "level " << level;
    // |z| never falls below 0: at level 0 nothing fires.
    if (level > 0.0) {
      // Guards against two empty queues comparing equal. The magnitude falls to 0 in each of the
      // 12 rounds and rises again between them, which makes at least 23 crossings.
      EXPECT_GT(singleQueue.size(), 12u) << "level " << level;
    }
  }
}

// The event holds five crossings, but with a limit of 2 the evaluator stops once three records are
// queued.
TEST_F(EdgeTriggerTest, FilteredEvaluatorsFillTheQueueToOneBeyondTheLimit) {
  settings.edge = trigger_edge::kBoth;
  vqAnalogTrigger<CoreDemodSample> trigger(settings, kTimebase);
  auto event = eventOf(VqValueType::DemodSample, demodSamples({-1, 1, -1, 1, -1, 1}, {0, 10, 20, 30, 40, 50}));
  trigger.evaluate(*event, queue, 2, 0);
  EXPECT_EQ(queue.size(), 3u);
  // Takes effect on the existing trigger and lifts the limit. The last x seen was 1, so -1 and 1
  // add a falling and a rising crossing: 3 + 2 = 5.
  settings.endless = true;
  trigger.evaluate(*eventOf(VqValueType::DemodSample, demodSamples({-1, 1}, {60, 70})), queue, 2, 0);
  EXPECT_EQ(queue.size(), 5u);
}

// Construction accepts the unsupported source; the exception comes from evaluate, once there is a
// sample to read.
TEST_F(EdgeTriggerTest, UnsupportedSourceFailsAtTheFirstSample) {
  settings.source = 254;
  vqAnalogTrigger<CoreDemodSample> demod(settings, kTimebase);
  auto event = eventOf(VqValueType::DemodSample, demodSamples({-1, 1}, {0, 10}));
  try {
    demod.evaluate(*event, queue, kNoLimit, 0);
    FAIL() << "no exception";
  } catch (const VQAPIException& e) {
    EXPECT_STREQ(e.what(), "Illegal source for demodulator trigger.");
  }
  settings.source = 8;
  vqAnalogTrigger<CoreImpedanceSample> impedance(settings, kTimebase);
  CoreImpedanceSample z;
  z.timestamp = 1;
  EXPECT_THROW(impedance.evaluate(*eventOf(VqValueType::ImpedanceSample, std::vector{z}), queue, kNoLimit, 0),
               VQAPIException);
  // Source 0 is valid for demodulator samples but not for auxiliary inputs, so validity depends on
  // the sample type.
  settings.source = 0;
  vqAnalogTrigger<CoreAuxInSample> auxin(settings, kTimebase);
  CoreAuxInSample a;
  try {
    auxin.evaluate(*eventOf(VqValueType::AuxInSample, std::vector{a}), queue, kNoLimit, 0);
    FAIL() << "no exception";
  } catch (const VQAPIException& e) {
    EXPECT_STREQ(e.what(), "Illegal source for auxin trigger.");
  }
}

// The event's value type decides how the bytes are read, not the template argument: the same
// vqAnalogTrigger<double> takes both Double and DoubleTs events.
TEST_F(EdgeTriggerTest, DoubleEventsStampPlainValuesWithTheEventTimeAndTimestampedOnesWithTheirOwn) {
  // With the exact grid the expected times are sample times, free of interpolation: 110 here,
  // where interpolating would give 105.
  settings.gridMode = kTriggerGridModeExact;
  vqAnalogTrigger<double> plain(settings, kTimebase);
  plain.evaluate(*eventOf(VqValueType::Double, std::vector<double>{-1.0, 1.0}), queue, kNoLimit, 777);
  EXPECT_EQ(timestamps(queue), (std::vector<std::uint64_t>{777}));

  queue.clear();
  // Mirrors the element layout in the event: an 8-byte timestamp followed by an 8-byte value.
  struct Stamped {
    std::uint64_t ts;
    double v;
  };
  vqAnalogTrigger<double> stamped(settings, kTimebase);
  stamped.evaluate(*eventOf(VqValueType::DoubleTs, std::vector<Stamped>{{100, -1.0}, {110, 1.0}}), queue, kNoLimit,
                   777);
  EXPECT_EQ(timestamps(queue), (std::vector<std::uint64_t>{110}));

  queue.clear();
  struct StampedInt {
    std::uint64_t ts;
    std::int64_t v;
  };
  settings.level = 5;
  vqAnalogTrigger<std::int64_t> integers(settings, kTimebase);
  integers.evaluate(*eventOf(VqValueType::IntegerTs, std::vector<StampedInt>{{1, 3}, {2, 7}}), queue, kNoLimit, 0);
  EXPECT_EQ(timestamps(queue), (std::vector<std::uint64_t>{2}));
}

TEST_F(EdgeTriggerTest, EdgeOnDoubleNodesWithAFilterFiresThoughValuesShareTheEventTime) {
  // Three values per event, one event every 1000 ticks (1 ms): the zero
  // spacing inside an event must not keep restarting the filter.
  settings.bandwidth = 5.0;
  settings.level = 0.5;
  vqAnalogTrigger<double> trigger(settings, kTimebase);
  test::EventFeeder feeder;
  std::uint64_t ts = 0;
  // 400 events at level 0 give the filter 0.4 s to settle; the step to 1 follows at tick 400000
  // because ts runs on through both loops.
  for (int i = 0; i < 400; ++i, ts += 1000) {
    trigger.evaluate(feeder.make(VqValueType::Double, std::vector<double>{0.0, 0.0, 0.0}), queue, kNoLimit, ts);
  }
  ASSERT_TRUE(queue.empty());
  for (int i = 0; i < 400; ++i, ts += 1000) {
    trigger.evaluate(feeder.make(VqValueType::Double, std::vector<double>{1.0, 1.0, 1.0}), queue, kNoLimit, ts);
  }
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_GT(queue[0].timestamp, 400000u);
  EXPECT_LT(queue[0].timestamp, 800000u);
}

// With dt at 10 ticks, the sign changes between sample 4 (tick 40) and sample 5 (tick 50); linear
// interpolation puts it at 40 + 10 * 50 / 200 = 42.5.
TEST_F(EdgeTriggerTest, ScopeWavesCountTicksFromEachWaveStart) {
  // New layout: dt at byte 16, sample count at 84, 16-bit samples from 88.
  std::vector<std::uint8_t> wave(88 + 2 * 8, 0);
  const double dt = 10 * kTimebase;
  std::memcpy(wave.data() + 16, &dt, sizeof dt);
  const std::uint32_t n = 8;
  std::memcpy(wave.data() + 84, &n, sizeof n);
  const std::int16_t samples[8] = {-100, -100, -100, -100, -50, 150, 150, 150};
  std::memcpy(wave.data() + 88, samples, sizeof samples);
  test::EventBuilder builder(static_cast<std::uint32_t>(VqValueType::ScopeWave), "/dev1/scopes/0/wave");
  builder.addBytes(wave.data(), wave.size()).count(1);
  auto event = builder.build();

  vqAnalogTrigger<CoreScopeWave> trigger(settings, kTimebase);
  trigger.evaluate(*event, queue, kNoLimit, 0);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_GE(queue[0].timestamp, 40u);
  EXPECT_LE(queue[0].timestamp, 50u);
  EXPECT_EQ(queue[0].value, 0u);
  EXPECT_TRUE(trigger.lowpass().empty());

  // A sample count beyond the event's value area is read only that far.
  const std::uint32_t huge = 0xFFFFFFFF;
  std::memcpy(wave.data() + 84, &huge, sizeof huge);
  test::EventBuilder big(static_cast<std::uint32_t>(VqValueType::ScopeWave), "/dev1/scopes/0/wave");
  big.addBytes(wave.data(), wave.size()).count(1);
  vqAnalogTrigger<CoreScopeWave> bounded(settings, kTimebase);
  EXPECT_NO_THROW(bounded.evaluate(*big.build(), queue, kNoLimit, 0));
}

TEST_F(EdgeTriggerTest, PwaWavesAndEmptyEventsNeverTrigger) {
  vqAnalogTrigger<CorePwaWave> pwa(settings, kTimebase);
  // Switched on after construction; even a level search must find nothing in a PWA wave.
  settings.findLevel = true;
  test::EventBuilder builder(static_cast<std::uint32_t>(VqValueType::PwaWave), "/dev1/pwas/0/wave");
  std::vector<std::uint8_t> bytes(48, 0);
  builder.addBytes(bytes.data(), bytes.size()).count(1);
  pwa.evaluate(*builder.build(), queue, kNoLimit, 0);
  EXPECT_FALSE(pwa.levelFound());
  // The demodulator trigger below shares these settings and is meant to run as an ordinary edge
  // trigger.
  settings.findLevel = false;

  vqAnalogTrigger<CoreDemodSample> demod(settings, kTimebase);
  auto empty = eventOf(VqValueType::DemodSample, std::vector<CoreDemodSample>{});
  demod.evaluate(*empty, queue, kNoLimit, 0);
  EXPECT_TRUE(queue.empty());
}

// The first value has no predecessor and the repeated 2 is no change, so neither fires. The fall
// at 30 counts when both edges are selected.
TEST_F(EdgeTriggerTest, ChangeTriggerFiresOnRisesAndFalls) {
  const std::vector<double> values = {1, 2, 2, 1, 3};
  for (const auto& [edge, expected] : std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {trigger_edge::kRising, {10, 40}}, {trigger_edge::kBoth, {10, 30, 40}}}) {
    settings.edge = edge;
    queue.clear();
    // Built anew for each edge, since the last value of the previous run would otherwise be
    // compared with the first of this one.
    vqChangeTrigger<double> trigger(settings, kTimebase);
    for (std::size_t i = 0; i < values.size(); ++i) {
      trigger.evaluate(*eventOf(VqValueType::Double, std::vector<double>{values[i]}), queue, kNoLimit, i * 10);
    }
    EXPECT_EQ(timestamps(queue), expected) << edge;
  }
  // Values of one event share its time: after one change, holdoff rejects the rest.
  queue.clear();
  settings.edge = trigger_edge::kBoth;
  vqChangeTrigger<std::int64_t> integers(settings, kTimebase);
  integers.evaluate(*eventOf(VqValueType::Integer, std::vector<std::int64_t>{1, 2, 1, 2}), queue, kNoLimit, 5);
  EXPECT_EQ(timestamps(queue), (std::vector<std::uint64_t>{5}));
}

}  // namespace
}  // namespace vantrel
