// Signal selection of the data acquisition module (the subscription text
// parser, sample-field rows and demodulator paths), its choice of trigger
// evaluator, and the frame queues between module thread and spectrum worker.
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "logging/LogCapture.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/DaqTriggerFactory.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {
namespace {

struct ParsedCase {
  const char* text;
  bool accepted;
  std::int64_t index = 0;
  std::int64_t second = 0;
  std::uint32_t kind = 0;
  std::uint32_t component = 0;
  bool fft = false, square = false, mean = false, stddev = false;
};

TEST(DaqSignalParser, AcceptedSignalsAndTheirRecords) {
  const ParsedCase cases[] = {
      {"/dev1/demods/0/sample.x", true, 0},
      {"/dev1/demods/0/sample.r", true, 2},
      {"/dev1/demods/0/sample.df", true, 3, 0, 3},
      {"/dev1/demods/0/sample.theta", true, 3, 0, 2},
      {"/dev1/demods/0/sample.xiy", true, 0, 1, 1},
      {"/dev1/demods/0/sample.trigout3", true, 104},
      {"/dev1/demods/0/sample.trigout4", true, 105},
      {"/dev1/demods/0/sample.trigdio0", true, 100},
      {"/dev1/demods/0/sample.trigin3", true, 100},
      {"/dev1/imps/0/sample.trigout3", true, 104},
      {"/dev1/imps/0/sample.z", true, 0, 1, 1},
      {"/dev1/imps/0/sample.phasez", true, 3, 0, 2},
      {"/dev1/auxins/0/sample.auxin1", true, 1},
      {"/dev1/cnts/0/sample.triginhd8", true, 107},
      {"/dev1/triggers/streams/0/sample.trigmiss8", true, 127},
      {"/dev1/demods/0/sample.xiy.fft.abs.filter", true, 0, 1, 1, 5, true},
      {"/dev1/demods/0/sample.x.fft.imag.pwr.std", true, 0, 0, 0, 2, true, true, false, true},
      {"/dev1/demods/0/sample.r.pwr.avg", true, 2, 0, 0, 0, false, true, true},
      {"/dev1/pids/0/stream/value.avg", true, 0, 0, 0, 0, false, false, true},
      {"/dev1/boxcars/0/sample.anything", true, 0},
  };
  for (const ParsedCase& c : cases) {
    const auto parsed = parseSignalInfo(PathSignalPair(c.text));
    ASSERT_TRUE(parsed.has_value()) << c.text;
    const DataAcquisitionModuleSigInfo& info = **parsed;
    EXPECT_EQ(info.signalIndex, c.index) << c.text;
    EXPECT_EQ(info.secondIndex, c.second) << c.text;
    EXPECT_EQ(info.valueKind, c.kind) << c.text;
    EXPECT_EQ(info.spectrumComponent, c.component) << c.text;
    EXPECT_EQ(info.frequencyDomain, c.fft) << c.text;
    EXPECT_EQ(info.square, c.square) << c.text;
    EXPECT_EQ(info.mean, c.mean) << c.text;
    EXPECT_EQ(info.stddev, c.stddev) << c.text;
  }
}

TEST(DaqSignalParser, RejectionsLogOneRecordWithTheirReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev1/demods/0/sample", "Unknown or not supported demod signal ''. Ignored."},
      {"/dev1/demods/0/sample.foo", "Unknown or not supported demod signal 'foo'. Ignored."},
      {"/dev1/demods/0/sample.fft.abs", "Unknown or not supported demod signal ''. Ignored."},
      {"/dev1/imps/0/sample", "Node level subscription is not supported for impedance. Ignored."},
      {"/dev1/auxins/0/sample", "Node level subscription is not supported for auxins. Ignored."},
      {"/dev1/auxins/0/sample.x", "Unknown or not supported auxin signal 'x'. Ignored."},
      {"/dev1/cnts/0/sample.x", "Unknown or not supported counter signal 'x'. Ignored."},
      {"/dev1/triggers/streams/0/sample.x", "Unknown or not supported trigger signal 'x'. Ignored."},
      {"/dev1/demods/0/sample.x.fft",
       "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', 'abs', or "
       "'phase'. Signal ignored."},
      {"/dev1/demods/0/sample.x.fft.avg", "The signal selector 'fft' must be followed by a complex selector"},
      {"/dev1/demods/0/sample.xiy.fft.phase.filter", "The signal selector 'filter' can only be applied"},
      {"/dev1/demods/0/sample.x.fft.abs.filter", "The signal selector 'filter' can only be applied"},
      {"/dev1/imps/0/sample.z.fft.abs.filter", "The signal selector 'filter' can only be applied"},
      {"/dev1/demods/0/sample.xiy.filter", "The signal selector 'filter' can only be applied"},
      {"/dev1/demods/0/sample.xiy.fft.abs.filter.avg",
       "No further operations can be applied to the filter output. Signal ignored."},
      {"/dev1/demods/0/sample.r.avg.std", "Unsupported signal extensions 'std'. Signal ignored."},
      {"/dev1/demods/0/sample.r.avg.pwr", "Unsupported signal extensions 'pwr'. Signal ignored."},
      {"/dev1/demods/0/sample.r.abs", "Unsupported signal extensions 'abs'. Signal ignored."},
      {"/dev1/demods/0/sample.x.pwr.pwr", "Unsupported signal extensions 'pwr'. Signal ignored."},
      {"/dev1/demods/0/sample.x.fft.abs.fft.abs", "Unsupported signal extensions 'fft.abs'. Signal ignored."},
      {"/dev1/demods/0/sample.x.", "Unsupported signal extensions ''. Signal ignored."},
      {"/dev1/demods/0/sample.x..avg", "Unsupported signal extensions '.avg'. Signal ignored."},
  };
  for (const auto& [text, message] : cases) {
    testing::LogCapture capture;
    EXPECT_FALSE(parseSignalInfo(PathSignalPair(text)).has_value()) << text;
    EXPECT_EQ(capture.count(message), 1u) << text << "\n" << capture.all();
  }
}

TEST(DaqSignalParser, ExtensionsAreWarningsOtherRejectionsErrors) {
  testing::LogCapture capture;
  parseSignalInfo(PathSignalPair("/dev1/demods/0/sample.r.avg.std"));
  parseSignalInfo(PathSignalPair("/dev1/demods/0/sample.foo"));
  EXPECT_EQ(capture.count("[warning] Unsupported signal extensions"), 1u) << capture.all();
  EXPECT_EQ(capture.count("[error] Unknown or not supported demod signal"), 1u) << capture.all();
}

TEST(DaqSignalParser, SelectorsAndRowsOfAnEntry) {
  EXPECT_EQ(complexSelector("real"), 1u);
  EXPECT_EQ(complexSelector("imag"), 2u);
  EXPECT_EQ(complexSelector("abs"), 3u);
  EXPECT_EQ(complexSelector("phase"), 4u);
  EXPECT_EQ(complexSelector("avg"), 0u);

  // x, xiy and y on one node: rows 0 and 1, each once.
  SignalEntry entry("/dev1/demods/0/sample");
  for (const char* signal : {"x", "xiy", "y"}) {
    auto [changed, record] = insertSignal(entry, signal, kUserSubscription);
    record->info = *parseSignalInfo(PathSignalPair(std::string("/dev1/demods/0/sample.") + signal));
  }
  EXPECT_EQ(entrySignalIndices(entry), (std::vector<std::int64_t>{0, 1}));

  EXPECT_THROW(getDaqSigInfo(nullptr), VQException);
  EXPECT_EQ(demodIndexFromPath("/DEV1/Demods/12/SAMPLE"), std::optional<std::uint64_t>(12));
  EXPECT_FALSE(demodIndexFromPath("/dev1/demods/12/rate").has_value());
  EXPECT_THROW(demodIndexFromPath("/dev1/demods/99999999999999999999/sample"), VQAPIException);
}

TEST(DaqTriggerFactory, EvaluatorByValueTypeAndTriggerType) {
  TriggerSettings settings;
  auto make = [&](std::uint32_t valueType, std::uint64_t type) {
    return makeDaqTrigger(valueType, type, settings, 1e-8);
  };
  EXPECT_NE(dynamic_cast<vqAnalogTrigger<CoreDemodSample>*>(make(3, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqHWTrigger<CoreTriggerSample>*>(make(47, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqHWTrigger<CoreTriggerSample>*>(make(47, 8).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqHWTrigger<CoreCounterSample>*>(make(46, 6).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqEventCountTrigger<CoreCounterSample>*>(make(46, 8).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqChangeTrigger<double>*>(make(32, 5).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqAnalogTrigger<std::int64_t>*>(make(2, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqTrackingPulseTrigger<CoreAuxInSample>*>(make(5, 7).get()), nullptr);
  EXPECT_NE(dynamic_cast<vqDigitalTrigger<CoreDioSample>*>(make(6, 2).get()), nullptr);
  // "-" cells keep the evaluator that never triggers.
  for (const auto& [valueType, type] : {std::pair{3u, 5ull}, {46u, 1ull}, {5u, 2ull}, {67u, 1ull}, {34u, 1ull}}) {
    const auto made = make(valueType, type);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(typeid(*made), typeid(vqTrigger)) << valueType << " " << type;
  }
  for (const std::uint32_t unknown : {9u, 37u, 69u, 72u, 100u}) {
    EXPECT_THROW(make(unknown, 1), VQException) << unknown;
  }
}

detail::TriggerMetaDataPtr daqFrame(std::uint64_t timestamp) {
  return std::make_shared<detail::TriggerMetaData>(TriggerRecord{timestamp, 0}, 1, 0.0);
}

TEST(DaqFrameQueues, PushKeepsTheLimitAndWarnsThrottled) {
  testing::LogCapture capture;
  detail::MetaDataProcessingQueue queue;
  for (std::uint64_t i = 0; i < 7; ++i) queue.push(daqFrame(i), 100);
  queue.push(daqFrame(7), 5);
  EXPECT_EQ(queue.size(), 5u);
  detail::TriggerMetaDataPtr out;
  ASSERT_FALSE(queue.pop(out));
  EXPECT_EQ(out->trigger.timestamp, 3u);  // 0, 1 and 2 were dropped
  queue.push(daqFrame(8), 5);             // 4 queued: no drop
  EXPECT_EQ(queue.size(), 5u);
  queue.push(daqFrame(9), 5);  // a drop within the 5 s interval: no second line
  EXPECT_EQ(capture.count("Too many triggers accumulated on processing queue. Excessive triggers dropped."), 1u);

  queue.stop();
  EXPECT_TRUE(queue.pop(out));
  for (std::uint64_t i = 0; i < 6; ++i) queue.push(daqFrame(i), 5);
  EXPECT_EQ(queue.size(), 5u);  // a stopped queue keeps the newest frames
  EXPECT_TRUE(queue.pop(out));
}

TEST(DaqFrameQueues, PopWaitsForPushOrStop) {
  detail::MetaDataProcessingQueue queue;
  std::atomic<int> result{-1};
  detail::TriggerMetaDataPtr taken;
  std::thread worker([&] { result = queue.pop(taken) ? 1 : 0; });
  queue.push(daqFrame(42), 5);
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(taken->trigger.timestamp, 42u);
  std::thread waiter([&] { result = queue.pop(taken) ? 1 : 0; });
  queue.stop();
  waiter.join();
  EXPECT_EQ(result, 1);

  detail::MetaDataReadyQueue ready;
  EXPECT_EQ(ready.tryPop(), nullptr);
  ready.push(daqFrame(1));
  EXPECT_EQ(ready.tryPop()->trigger.timestamp, 1u);
}

TEST(DaqFrameRecords, FirstRequestAndRecordWin) {
  detail::TriggerMetaData frame(TriggerRecord{5, 0}, 10, -1.5);
  detail::NodeTrigMetaData& record = frame.nodeData("/a", 2, 3);
  EXPECT_EQ(record.timestamps, (std::vector<std::uint64_t>{0, 0, 0}));
  ASSERT_EQ(record.values.size(), 2u);
  EXPECT_TRUE(std::isnan(record.values[1][2]));
  EXPECT_EQ(&frame.nodeData("/a", 7, 9), &record);
  EXPECT_EQ(record.timestamps.size(), 3u);
  FftMetaData first;
  first.window = 1;
  FftMetaData second;
  second.window = 3;
  record.addSpectrum("x", first);
  record.addSpectrum("x", second);
  EXPECT_EQ(record.spectra.at("x").window, 1);
  const detail::NodeTrigMetaData empty(2, 0);
  EXPECT_TRUE(empty.timestamps.empty());
  EXPECT_EQ(empty.values.size(), 2u);
}

TEST(DaqFrameRecords, ReusedFramesStartLikeNewOnes) {
  detail::TriggerFramePool pool;
  detail::TriggerMetaDataPtr frame = pool.take(TriggerRecord{5, 0}, 10, -1.5);
  detail::NodeTrigMetaData& used = frame->nodeData("/a", 2, 3);
  frame->nodeData("/b", 1, 4);
  used.timestamps = {7, 8, 9};
  used.values[0] = {1.0, 2.0, 3.0};
  used.addSpectrum("x", FftMetaData());
  used.onGrid = false;
  used.preview = true;
  used.sampleCount = 3;
  const detail::NodeTrigMetaData* storage = &used;
  pool.give(frame);
  EXPECT_EQ(pool.size(), 0u);  // still held here
  pool.give(std::move(frame));
  EXPECT_EQ(pool.size(), 1u);

  frame = pool.take(TriggerRecord{6, 1}, 20, 0.5);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(frame->nodes.empty());
  EXPECT_EQ(frame->trigger.timestamp, 6u);
  EXPECT_EQ(frame->trigger.value, 1u);
  EXPECT_EQ(frame->gridStep, 20u);
  EXPECT_EQ(frame->delayColumns, 0.5);
  // The path's record comes back in the shape asked for, as a new one would.
  detail::NodeTrigMetaData& again = frame->nodeData("/a", 3, 2);
  EXPECT_EQ(&again, storage);
  EXPECT_EQ(again.timestamps, (std::vector<std::uint64_t>{0, 0}));
  ASSERT_EQ(again.values.size(), 3u);
  for (const auto& row : again.values) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_TRUE(std::isnan(row[0]) && std::isnan(row[1]));
  }
  EXPECT_TRUE(again.spectra.empty());
  EXPECT_TRUE(again.onGrid);
  EXPECT_FALSE(again.preview);
  EXPECT_EQ(again.sampleCount, 0u);
  EXPECT_EQ(frame->nodes.size(), 1u);  // "/b" stays a spare, not part of the frame
  // A spare record that someone else holds is not reused.
  const std::shared_ptr<detail::NodeTrigMetaData> held = frame->spareNodes.at("/b");
  EXPECT_NE(&frame->nodeData("/b", 1, 4), held.get());
  EXPECT_EQ(frame->nodes.size(), 2u);
  // Spares of paths that a use did not record are let go.
  pool.give(std::move(frame));
  frame = pool.take(TriggerRecord{7, 0}, 20, 0.5);
  frame->nodeData("/a", 1, 1);
  pool.give(std::move(frame));
  frame = pool.take(TriggerRecord{8, 0}, 20, 0.5);
  EXPECT_EQ(frame->spareNodes.size(), 1u);
  EXPECT_EQ(frame->spareNodes.count("/a"), 1u);
  pool.give(std::move(frame));

  // At most kCapacity frames wait.
  for (std::size_t i = 0; i <= detail::TriggerFramePool::kCapacity; ++i) {
    pool.give(std::make_shared<detail::TriggerMetaData>(TriggerRecord{0, 0}, 1, 0.0));
  }
  EXPECT_EQ(pool.size(), detail::TriggerFramePool::kCapacity);
}

// A frame's rows are reused in place while the grid keeps its shape; after
// the grid shrinks they hold no more than the new grid.
TEST(DaqFrameRecords, ReusedRowsFollowTheGridShape) {
  detail::TriggerFramePool pool;
  auto cycle = [&](std::uint64_t rows, std::uint64_t cols) -> detail::NodeTrigMetaData& {
    detail::TriggerMetaDataPtr frame = pool.take(TriggerRecord{1, 0}, 10, 0.0);
    detail::NodeTrigMetaData& record = frame->nodeData("/a", rows, cols);
    pool.give(std::move(frame));
    return record;
  };
  cycle(4, 100000);
  const double* row = cycle(4, 100000).values[0].data();
  EXPECT_EQ(cycle(4, 100000).values[0].data(), row);  // same shape: same storage

  const detail::NodeTrigMetaData& shrunk = cycle(2, 100);
  EXPECT_EQ(shrunk.timestamps.capacity(), 100u);
  EXPECT_EQ(shrunk.values.capacity(), 2u);
  for (const auto& values : shrunk.values) {
    EXPECT_EQ(values.size(), 100u);
    EXPECT_EQ(values.capacity(), 100u);
    EXPECT_TRUE(std::isnan(values[99]));
  }
}

}  // namespace
}  // namespace vantrel
