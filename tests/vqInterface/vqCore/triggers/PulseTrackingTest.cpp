// Pulse and tracking triggers and the trigger low-pass filter.
#include <gtest/gtest.h>

#include <vector>

#include "logging/LogCapture.hpp"
#include "vqInterface/vqCore/triggers/TriggerTestSupport.hpp"

namespace vantrel {
namespace {

using test::eventOf;
using test::kNoLimit;
using test::timestamps;

// A power of two, so that widths in seconds are exact.
constexpr double kTick = 1.0 / 1048576;

struct PulseTriggerTest : ::testing::Test {
  TriggerSettings settings = test::plainTriggerSettings();
  TriggerQueue queue;

  void SetUp() override {
    settings.source = 0;
    settings.pulseMin = 0.0;
    settings.pulseMax = 1000 * kTick;
  }

  std::vector<std::uint64_t> runPulse(const std::vector<double>& xs, const std::vector<std::uint64_t>& ts) {
    queue.clear();
    vqPulseTrigger<CoreDemodSample> trigger(settings, kTick);
    trigger.evaluate(*eventOf(VqValueType::DemodSample, test::demodSamples(xs, ts)), queue, kNoLimit, 0);
    return timestamps(queue);
  }
};

TEST_F(PulseTriggerTest, PositivePulseFiresAtItsInterpolatedEnd) {
  EXPECT_EQ(runPulse({-1, 1, 1, -1}, {0, 100, 200, 300}), (std::vector<std::uint64_t>{250}));
}

TEST_F(PulseTriggerTest, WidthLimits) {
  // Width = pulseMax fires (inclusive), width = pulseMin does not (exclusive),
  // wider pulses do not.
  EXPECT_EQ(runPulse({-1, 1, 1, -1}, {0, 100, 600, 1100}).size(), 1u);
  settings.pulseMin = 200 * kTick;
  EXPECT_TRUE(runPulse({-1, 1, 1, -1}, {0, 100, 200, 300}).empty());
  EXPECT_EQ(runPulse({-1, 1, 1, -1}, {0, 100, 200, 301}).size(), 1u);
  EXPECT_TRUE(runPulse({-1, 1, 1, -1}, {0, 100, 1000, 2100}).empty());
  // The side still changed: the next short pulse is measured from its own start.
  EXPECT_EQ(runPulse({-1, 1, -1, 1, -1}, {0, 100, 2100, 2200, 2500}).size(), 1u);
}

TEST_F(PulseTriggerTest, NegativeAndBothPolarities) {
  settings.edge = trigger_edge::kFalling;
  EXPECT_EQ(runPulse({1, -1, -1, 1}, {0, 100, 200, 300}), (std::vector<std::uint64_t>{250}));
  // With edge 1 the rising crossing at 300 only starts a pulse; the first
  // sample above the level started the positive pulse that ends at 100.
  settings.edge = trigger_edge::kRising;
  EXPECT_EQ(runPulse({1, -1, -1, 1}, {0, 100, 200, 300}), (std::vector<std::uint64_t>{50}));
  // Both polarities; the first pulse is measured from timestamp 0.
  settings.edge = trigger_edge::kBoth;
  EXPECT_EQ(runPulse({-1, 1, -1, 1}, {0, 100, 200, 300}), (std::vector<std::uint64_t>{50, 150, 250}));
}

struct TrackingTriggerTest : ::testing::Test {
  TriggerSettings settings = test::plainTriggerSettings();
  TriggerQueue queue;
  test::EventFeeder feeder;
  static constexpr double kMicro = 1e-6;

  void SetUp() override { settings.source = 0; }

  // 1 kHz samples: one every 1000 ticks of 1 us, in events of 100.
  template <class Trigger>
  void feed(Trigger& trigger, double value, int count, std::uint64_t& ts) {
    std::vector<double> xs;
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < count; ++i, ts += 1000) {
      xs.push_back(value);
      stamps.push_back(ts);
      if (xs.size() == 100 || i + 1 == count) {
        trigger.evaluate(feeder.make(VqValueType::DemodSample, test::demodSamples(xs, stamps)), queue, kNoLimit, 0);
        xs.clear();
        stamps.clear();
      }
    }
  }
};

TEST_F(TrackingTriggerTest, WithoutBandwidthTheSignalIsItsOwnBaseline) {
  settings.level = 0.5;
  vqTrackingEdgeTrigger<CoreDemodSample> trigger(settings, kMicro);
  std::uint64_t ts = 1000;
  feed(trigger, 0.0, 10, ts);
  feed(trigger, 1.0, 10, ts);
  EXPECT_TRUE(queue.empty());
  // Every sample is kept as a low-pass sample (decimation 1).
  EXPECT_EQ(trigger.lowpass().size(), 20u);
}

TEST_F(TrackingTriggerTest, StepFiresOnceAndTheBaselineFollows) {
  settings.level = 0.5;
  settings.bandwidth = 1.0;
  vqTrackingEdgeTrigger<CoreDemodSample> trigger(settings, kMicro);
  std::uint64_t ts = 1000;
  feed(trigger, 0.0, 1000, ts);
  ASSERT_TRUE(queue.empty());
  const std::uint64_t step = ts;
  feed(trigger, 1.0, 3000, ts);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_GE(queue[0].timestamp, step - 1000);
  EXPECT_LE(queue[0].timestamp, step);
  // Back down and up again: a second trigger.
  feed(trigger, 0.0, 3000, ts);
  const std::uint64_t secondStep = ts;
  feed(trigger, 1.0, 100, ts);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_GE(queue[1].timestamp, secondStep - 1000);

  // The baseline samples, one per 125 steps, oldest first.
  std::vector<CoreDouble> baseline;
  trigger.takeLowpass(baseline);
  EXPECT_TRUE(trigger.lowpass().empty());
  ASSERT_GT(baseline.size(), 40u);
  for (std::size_t i = 1; i < baseline.size(); ++i)
    EXPECT_EQ(baseline[i].timestamp - baseline[i - 1].timestamp, 125000u);
  EXPECT_LT(baseline.back().value, 0.5);  // 0.1 s after the second step
}

TEST_F(TrackingTriggerTest, NonTrackingEvaluatorsKeepNoLowPassSamples) {
  settings.level = 0.5;
  settings.bandwidth = 1.0;
  vqAnalogTrigger<CoreDemodSample> edge(settings, kMicro);
  vqPulseTrigger<CoreDemodSample> pulse(settings, kMicro);
  std::uint64_t ts1 = 1000, ts2 = 1000;
  feed(edge, 0.0, 5000, ts1);
  feed(pulse, 0.0, 5000, ts2);
  EXPECT_TRUE(edge.lowpass().empty());
  EXPECT_TRUE(pulse.lowpass().empty());
  EXPECT_GT(edge.filter().sampleCount(), 500u);  // the filter did run and settle
}

TEST_F(TrackingTriggerTest, TrackingPulseMeasuresTheDeviation) {
  settings.level = 0.5;
  settings.pulseMax = 0.01;
  settings.bandwidth = 1.0;
  vqTrackingPulseTrigger<CoreDemodSample> trigger(settings, kMicro);
  std::uint64_t ts = 1000;
  feed(trigger, 0.0, 1000, ts);
  feed(trigger, 1.0, 5, ts);  // a 5 ms pulse above the baseline
  feed(trigger, 0.0, 100, ts);
  ASSERT_EQ(queue.size(), 1u);
}

struct LowPassTest : ::testing::Test {
  double bandwidth = 1.0;
  TriggerLowPass filter{1e-6, bandwidth};
  std::uint64_t ts = 0;

  // Steps at a spacing of 1000 ticks; returns the validity of the last one.
  bool run(int count, double x = 0.0, std::uint64_t spacing = 1000) {
    bool valid = false;
    for (int i = 0; i < count; ++i) valid = filter.step(ts += spacing, x);
    return valid;
  }
};

TEST_F(LowPassTest, CoefficientsForOneHertzAtOneKilohertz) {
  run(5);
  EXPECT_NEAR(filter.b0(), 9.82592e-6, 1e-11);
  EXPECT_NEAR(filter.b1(), 1.96518e-5, 1e-10);
  EXPECT_NEAR(filter.b2(), 9.82592e-6, 1e-11);
  EXPECT_NEAR(filter.a1(), -1.99111, 1e-5);
  EXPECT_NEAR(filter.a2(), 0.991154, 1e-6);
  EXPECT_EQ(filter.inverseCutoff(), 500u);
  EXPECT_EQ(filter.settleCount(), 500u);
  EXPECT_EQ(filter.decimation(), 125u);
  EXPECT_FALSE(run(497));  // valid once more than 500 samples were counted
  EXPECT_TRUE(run(1));
  // A settled filter follows a constant input to its value.
  run(3000, 2.0);
  EXPECT_NEAR(filter.output(), 2.0, 1e-3);
}

TEST_F(LowPassTest, CutoffBeyondTheLimitIsClampedWithAWarning) {
  testing::LogCapture log("vqTrigLpT");
  bandwidth = 450.0;
  run(5);
  EXPECT_EQ(filter.settleCount(), 5u);
  EXPECT_EQ(filter.decimation(), 1u);
  EXPECT_EQ(log.count("Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid instabilities.Will "
                      "clamp the value."),
            1u)
      << log.all();
}

TEST_F(LowPassTest, JitterToleranceAndRestarts) {
  bandwidth = 100.0;  // settles after 5 samples
  EXPECT_TRUE(run(12));
  EXPECT_TRUE(run(1, 0.0, 1015));  // 15 ticks off: tolerated
  EXPECT_TRUE(run(1, 0.0, 1000));
  EXPECT_FALSE(run(1, 0.0, 1016));  // 16 ticks off: restart
  EXPECT_EQ(filter.sampleCount(), 0u);
  EXPECT_FALSE(run(1, 0.0, 1000));  // and again, back to the old spacing
  EXPECT_FALSE(run(6));
  EXPECT_TRUE(run(1));

  // A bandwidth change restarts the warm-up and settling.
  bandwidth = 50.0;
  EXPECT_FALSE(run(1));
  EXPECT_EQ(filter.sampleCount(), 1u);
}

TEST_F(LowPassTest, ZeroBandwidthPassesThrough) {
  bandwidth = 0.0;
  for (double x : {1.0, -3.0, 7.5}) {
    EXPECT_TRUE(filter.step(ts += 1000, x));
    EXPECT_EQ(filter.output(), x);
    EXPECT_EQ(filter.decimationPhase(), 0u);
  }
}

}  // namespace
}  // namespace vantrel
