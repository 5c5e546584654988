// Digital, hardware and event-count triggers, and what every evaluator
// shares: delayed arming, holdoff, level search.
#include <gtest/gtest.h>

#include <vector>

#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/triggers/TriggerTestSupport.hpp"

namespace vantrel {
namespace {

using test::eventOf;
using test::kNoLimit;
using test::timestamps;

// Runs short hand-made sample series through the trigger evaluators and checks which samples end
// up in the trigger queue. A test first changes the shared settings, then constructs an evaluator
// from them with the length of a tick in seconds, then feeds it one event. The run helpers return
// the timestamps of the whole queue, so a test that runs again must clear the queue first. Samples
// mostly lie 10 ticks apart starting at 10, so an expected 30 means that the third sample fired.
constexpr double kWordTimebase = 1e-6;

// GoogleTest builds a new fixture for each test, so changed settings never reach another test.
// Within one test they stay in force for the evaluators built later, as does whatever is left in
// the queue.
struct WordTriggerTest : ::testing::Test {
  TriggerSettings settings = test::plainTriggerSettings();
  TriggerQueue queue;

  // Digital words as DIO samples at ticks 10, 20, ...
  std::vector<std::uint64_t> runDio(vqTrigger& trigger, const std::vector<std::uint32_t>& words) {
    std::vector<CoreDioSample> samples;
    for (std::size_t i = 0; i < words.size(); ++i) {
      CoreDioSample s;
      s.timestamp = (i + 1) * 10;
      s.bits = words[i];
      samples.push_back(s);
    }
    trigger.evaluate(*eventOf(VqValueType::DioSample, samples), queue, kNoLimit, 0);
    return timestamps(queue);
  }

  // Each sample carries trigger word 7, a value that the counters in these tests avoid where the
  // recorded value is checked, so a recorded 7 can only be the trigger word.
  std::vector<std::uint64_t> runCounters(vqTrigger& trigger, const std::vector<std::int32_t>& counters,
                                         std::uint64_t maxTriggers = kNoLimit) {
    std::vector<CoreCounterSample> samples;
    for (std::size_t i = 0; i < counters.size(); ++i)
      samples.push_back(test::counterSample((i + 1) * 10, counters[i], 7));
    trigger.evaluate(*eventOf(VqValueType::CounterSample, samples), queue, maxTriggers, 0);
    return timestamps(queue);
  }
};

TEST_F(WordTriggerTest, DigitalPatternStartsAndStopsMatching) {
  settings.bits = 5;
  settings.bitmask = 7;
  // Under mask 7 the words read 0, 5, 5, 5, 4, 5. The pattern 5 begins at ticks 20 and 60 and ends
  // at 50, which gives the two expected lists.
  const std::vector<std::uint32_t> words = {0, 5, 5, 13, 4, 5};
  {
    vqDigitalTrigger<CoreDioSample> trigger(settings, kWordTimebase);
    EXPECT_EQ(runDio(trigger, words), (std::vector<std::uint64_t>{20, 60}));  // 13 masks to 5 like its predecessor
    // DIO triggers record 0 here, not the word 5 that matched.
    EXPECT_EQ(queue[0].value, 0u);
  }
  queue.clear();
  settings.edge = trigger_edge::kFalling;
  vqDigitalTrigger<CoreDioSample> falling(settings, kWordTimebase);
  EXPECT_EQ(runDio(falling, words), (std::vector<std::uint64_t>{50}));
}

TEST_F(WordTriggerTest, DigitalTriggerOnDemodulatorSamplesRecordsTheTriggerWord) {
  settings.bits = 1;
  settings.bitmask = 1;
  vqDigitalTrigger<CoreDemodSample> trigger(settings, kWordTimebase);
  // The two trigger words differ, so the recorded value also tells which sample it was taken from.
  std::vector<CoreDemodSample> samples = {test::demodSample(10, 0, 0, 0x10), test::demodSample(20, 0, 1, 0x20)};
  trigger.evaluate(*eventOf(VqValueType::DemodSample, samples), queue, kNoLimit, 0);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].timestamp, 20u);
  EXPECT_EQ(queue[0].value, 0x20u);
}

TEST_F(WordTriggerTest, HardwareTriggerWaitsForAllMaskBits) {
  const auto run = [&](std::uint64_t edge, std::uint64_t mask) {
    settings.edge = edge;
    settings.hwTriggerMask = mask;
    // Clearing at the start, not at the end, leaves the triggers of the latest run in the queue
    // for the value check after the call.
    queue.clear();
    vqHWTrigger<CoreCounterSample> trigger(settings, kWordTimebase);
    std::vector<CoreCounterSample> samples;
    // For mask 4 the tested bit reads 0, 1, 1, 0, 1 at ticks 10 to 50: it rises at 20 and 50 and
    // falls at 40. The change from 4 to 6 touches another bit and must not fire.
    const std::uint32_t words[] = {0, 4, 6, 2, 4};
    for (std::size_t i = 0; i < 5; ++i) samples.push_back(test::counterSample((i + 1) * 10, 0, words[i]));
    trigger.evaluate(*eventOf(VqValueType::CounterSample, samples), queue, kNoLimit, 0);
    return timestamps(queue);
  };
  EXPECT_EQ(run(trigger_edge::kRising, 4), (std::vector<std::uint64_t>{20, 50}));
  EXPECT_EQ(queue[1].value, 4u);  // the input word
  EXPECT_EQ(run(trigger_edge::kBoth, 4), (std::vector<std::uint64_t>{20, 40, 50}));
  // An empty mask selects no bit, so the changing words give no trigger even with both edges
  // enabled.
  EXPECT_TRUE(run(trigger_edge::kBoth, 0).empty());

  // Trigger-stream samples: only the trigger word is tested.
  settings.edge = trigger_edge::kRising;
  settings.hwTriggerMask = 2;
  queue.clear();
  vqHWTrigger<CoreTriggerSample> stream(settings, kWordTimebase);
  CoreTriggerSample a, b;
  a.timestamp = 1;
  // The missed-trigger word has the masked bit set on purpose. If it counted, the first sample
  // would already match and the second would be no rising edge.
  a.missedtrigger = 2;
  b.timestamp = 2;
  b.trigger = 3;
  stream.evaluate(*eventOf(VqValueType::TriggerSample, std::vector{a, b}), queue, kNoLimit, 0);
  ASSERT_EQ(queue.size(), 1u);
  // The recorded value is the full word 3, not the masked part 2.
  EXPECT_EQ(queue[0].value, 3u);
}

TEST_F(WordTriggerTest, EventCountModes) {
  settings.eventCountMode = 2;
  {
    vqEventCountTrigger<CoreCounterSample> trigger(settings, kWordTimebase);
    // Mode 2 fires where the counter is above its predecessor: 3 to 4 at tick 30 and 4 to 6 at
    // tick 40. A step of two still gives one trigger.
    EXPECT_EQ(runCounters(trigger, {3, 3, 4, 6, 6}), (std::vector<std::uint64_t>{30, 40}));
    EXPECT_EQ(queue[0].value, 7u);
  }
  queue.clear();
  {
    vqEventCountTrigger<CoreCounterSample> wrap(settings, kWordTimebase);
    // From the largest to the smallest 32-bit value the counter falls, yet a difference wrapped to
    // 32 bits would be +1 and look like a rise. The minimum is written as a subtraction because
    // 2147483648 does not fit an int.
    EXPECT_TRUE(runCounters(wrap, {2147483647, -2147483647 - 1}).empty());
  }
  settings.eventCountMode = 1;
  {
    vqEventCountTrigger<CoreCounterSample> every(settings, kWordTimebase);
    // Mode 1 takes every sample, including the first and those whose counter stands still.
    EXPECT_EQ(runCounters(every, {5, 5, 5}), (std::vector<std::uint64_t>{10, 20, 30}));
  }
  queue.clear();
  settings.eventCountMode = 0;
  vqEventCountTrigger<CoreCounterSample> never(settings, kWordTimebase);
  EXPECT_TRUE(runCounters(never, {1, 2, 3}).empty());
}

TEST_F(WordTriggerTest, UnfilteredEvaluatorsStopAtAFullQueueUnlessEndless) {
  settings.eventCountMode = 1;
  vqEventCountTrigger<CoreCounterSample> trigger(settings, kWordTimebase);
  EXPECT_EQ(runCounters(trigger, {1, 2, 3, 4, 5}, 2).size(), 2u);
  queue.clear();
  // With endless set, the same limit of 2 no longer stops the evaluator and all five samples are
  // queued.
  settings.endless = true;
  vqEventCountTrigger<CoreCounterSample> endless(settings, kWordTimebase);
  EXPECT_EQ(runCounters(endless, {1, 2, 3, 4, 5}, 2).size(), 5u);
}

TEST_F(WordTriggerTest, HoldoffByCountAndByTime) {
  // Every sample after the first is a candidate (the counter rises).
  settings.eventCountMode = 2;
  settings.holdoffCount = 2;
  vqEventCountTrigger<CoreCounterSample> byCount(settings, kWordTimebase);
  // After the trigger at 20 the candidates at 30 and 40 use up the count of two, so 50 fires; 60
  // and 70 are skipped in the same way before 80.
  EXPECT_EQ(runCounters(byCount, {0, 1, 2, 3, 4, 5, 6, 7}), (std::vector<std::uint64_t>{20, 50, 80}));

  queue.clear();
  // The count must be off here: it would give the same list as the time holdoff and hide a failure
  // of the latter.
  settings.holdoffCount = 0;
  settings.holdoffTime = 25 * kWordTimebase;  // more than 25 ticks must pass
  vqEventCountTrigger<CoreCounterSample> byTime(settings, kWordTimebase);
  // The candidates at 30 and 40 come 10 and 20 ticks after the trigger at 20, too early; 50 comes
  // 30 ticks after it.
  EXPECT_EQ(runCounters(byTime, {0, 1, 2, 3, 4, 5, 6, 7}), (std::vector<std::uint64_t>{20, 50, 80}));

  // A negative holdoff time is never exceeded: only the first trigger.
  queue.clear();
  settings.holdoffTime = -1.0;
  vqEventCountTrigger<CoreCounterSample> negative(settings, kWordTimebase);
  EXPECT_EQ(runCounters(negative, {0, 1, 2, 3}), (std::vector<std::uint64_t>{20}));
}

TEST_F(WordTriggerTest, NegativeDelayHoldsTheFirstTriggerBack) {
  // Release 100 ticks (of 0.5 s, exact in binary) after the first sample.
  constexpr double kHalfSecond = 0.5;
  settings.delay = -50.0;
  settings.eventCountMode = 1;
  vqEventCountTrigger<CoreCounterSample> trigger(settings, kHalfSecond);
  std::vector<CoreCounterSample> samples;
  // The first sample at 1000 puts the release at 1100. The sample exactly there is still held
  // back, so 1101 is the first to fire.
  for (std::uint64_t ts : {1000, 1050, 1100, 1101, 1150}) samples.push_back(test::counterSample(ts, 0));
  trigger.evaluate(*eventOf(VqValueType::CounterSample, samples), queue, kNoLimit, 0);
  EXPECT_EQ(timestamps(queue), (std::vector<std::uint64_t>{1101, 1150}));

  // With an edge detector the first armed sample has no predecessor.
  queue.clear();
  settings.source = 0;
  vqAnalogTrigger<CoreDemodSample> edge(settings, kHalfSecond);
  auto event =
      eventOf(VqValueType::DemodSample, test::demodSamples({-1, 1, -1, 1, -1, 1, -1}, {0, 50, 90, 101, 110, 120, 130}));
  edge.evaluate(*event, queue, kNoLimit, 0);
  // 101 is the first armed sample and has no predecessor; the rise at 120
  // fires, interpolated from 110.
  EXPECT_EQ(timestamps(queue), (std::vector<std::uint64_t>{115}));
}

TEST_F(WordTriggerTest, LevelSearchOfEdgeAndTrackingTriggers) {
  settings.source = 0;
  settings.findLevel = true;
  // Settings must be changed before makeTrigger runs, because the factories below capture them by
  // reference and build the evaluator from their current state.
  const auto search = [&](std::uint64_t edge, std::uint64_t type, auto makeTrigger) {
    settings.edge = edge;
    settings.type = type;
    auto trigger = makeTrigger();
    std::vector<double> xs;
    std::vector<std::uint64_t> ts;
    // 0.1 s window at 1 ms per tick: 100 ticks; samples every 10 ticks.
    for (int i = 0; i < 15; ++i) {
      xs.push_back(i % 2 == 0 ? 1.0 : 3.0);
      ts.push_back(static_cast<std::uint64_t>(i) * 10);
    }
    // The samples run to tick 140, past the end of the window, so the search can finish within
    // this single event.
    trigger->evaluate(*eventOf(VqValueType::DemodSample, test::demodSamples(xs, ts)), queue, kNoLimit, 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(trigger->levelFound());
    EXPECT_FALSE(trigger->levelFound());  // once
    return std::pair{trigger->foundLevel(), trigger->foundHysteresis()};
  };
  const auto edgeTrigger = [&] { return std::make_unique<vqAnalogTrigger<CoreDemodSample>>(settings, 1e-3); };
  const auto tracking = [&] { return std::make_unique<vqTrackingEdgeTrigger<CoreDemodSample>>(settings, 1e-3); };
  auto [level1, hyst1] = search(trigger_edge::kRising, 1, edgeTrigger);
  EXPECT_DOUBLE_EQ(level1, 2.0);
  // The signal alternates between 1 and 3, so the level is the middle, 2, and 0.2 is a tenth of
  // the spread of 2. With both edges the same signal gives twice that hysteresis.
  EXPECT_DOUBLE_EQ(hyst1, 0.2);
  auto [level3, hyst3] = search(trigger_edge::kBoth, 1, edgeTrigger);
  EXPECT_DOUBLE_EQ(level3, 2.0);
  EXPECT_DOUBLE_EQ(hyst3, 0.4);
  // Bandwidth 0: the baseline is the signal itself, the deviation is 0.
  auto [levelT, hystT] = search(trigger_edge::kRising, 4, tracking);
  EXPECT_EQ(levelT, 0.0);
  EXPECT_EQ(hystT, 0.0);

  // Word triggers complete at once, without a level of their own.
  vqDigitalTrigger<CoreDioSample> digital(settings, kWordTimebase);
  // At this timebase a 0.1 s window would be 100000 ticks, yet the series ends at tick 30 and the
  // search still counts as complete.
  runDio(digital, {1, 0, 1});
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(digital.levelFound());
  EXPECT_EQ(digital.foundLevel(), 0.0);
  EXPECT_EQ(digital.foundHysteresis(), 0.0);
  settings.findLevel = false;
  EXPECT_FALSE(digital.levelFound());
}

}  // namespace
}  // namespace vantrel
