// What docs/modules/dataAcquisitionModule.md says of the data acquisition
// module, checked through the exports against the simulated data server:
// where a row starts and what a grid's chunk and header hold, the entries a
// read gives, that a read hands over the grid being filled, progress and
// the end of the acquisition, the signal names, `triggered`, hold-off, grid
// direction and repetitions, and the parameter clamps the page states.
// Device time moves only when a test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "docs/ModulePage.hpp"
#include "logging/LogCapture.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

constexpr char kX[] = "/dev1234/demods/0/sample.x";
constexpr char kR[] = "/dev1234/demods/0/sample.r";
constexpr std::uint32_t kCols = 20;

// A timestamped double of a grid (value type 32).
struct GridValue {
  std::uint64_t timestamp;
  double value;
};
static_assert(sizeof(GridValue) == 16);

const GridValue* gridValues(const VQModuleEvent* chunk) { return static_cast<const GridValue*>(chunk->value); }

class DataAcquisitionPage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(true);
    create("dataAcquisitionModule");
    setText("device", "dev1234");
    readDemodSpacing();
  }

  // An edge trigger on x of demodulator 0 with `count` edges to come, and
  // rows from kDelay over kDuration in kCols columns.
  void edgeTrigger(std::uint64_t count) {
    scriptEdges(count);
    setText("triggernode", kX);
    setInt("type", 1);
    setDouble("level", kEdgeLevel);
    setDouble("holdoff/time", 0.05);
    setDouble("delay", kDelay);
    setDouble("duration", kDuration);
    setInt("grid/cols", kCols);
    setInt("grid/mode", 2);
  }
};

// A row holds grid/cols timestamped doubles from the frame start, trigger +
// delay, duration / grid/cols apart; the header describes the grid and its
// createdtimestamp is that frame start. The entry is named by the
// subscribed text; the trigger signal the module subscribes itself gives no
// entry.
TEST_F(DataAcquisitionPage, ARowRunsFromTheDelayOverTheDurationAfterItsTrigger) {
  edgeTrigger(1);
  setInt("count", 1);
  subscribe(kR);
  execute();
  ModuleResults* read = nullptr;
  const auto chunks = finishedChunks(edge(0), kR, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(read->find(kR)->valueType, 32u);
  EXPECT_EQ(read->find(kX), nullptr) << "the trigger signal is a result";
  EXPECT_EQ(read->find("/dev1234/demods/0/sample"), nullptr);
  const VQModuleEvent& grid = *chunks[0];
  EXPECT_EQ(grid.valueType, 32u);
  ASSERT_EQ(grid.count, kCols);
  const VQChunkHeader& header = *grid.header;
  const std::uint64_t start = frameStart(edge(0), kDelay);
  EXPECT_TRUE(nearTick(header.createdtimestamp, start))
      << header.createdtimestamp << " is no frame start " << start << " (trigger + delay)";
  EXPECT_FALSE(nearTick(header.createdtimestamp, edge(0))) << "the row starts at its trigger";
  EXPECT_EQ(header.changedtimestamp, header.createdtimestamp);
  EXPECT_EQ(header.gridrows, 1u);
  EXPECT_EQ(header.gridcols, kCols);
  EXPECT_EQ(header.gridmode, 2u);
  EXPECT_EQ(header.griddirection, 0u);
  EXPECT_EQ(header.gridrepetitions, 1u);
  EXPECT_EQ(header.triggernumber, 0u);
  EXPECT_EQ(header.flags & 1u, 1u);
  const double column = kDuration / kCols;
  EXPECT_NEAR(header.gridcoldelta, column, 1e-9);
  EXPECT_NEAR(header.gridcoloffset, kDelay, 1e-9);

  const GridValue* values = gridValues(&grid);
  EXPECT_TRUE(nearTick(values[0].timestamp, start)) << values[0].timestamp;
  for (std::uint32_t c = 1; c < kCols; ++c) {
    EXPECT_EQ(values[c].timestamp - values[c - 1].timestamp, ticks(column)) << c;
  }
  EXPECT_LT(values[0].value, kEdgeLevel);
  EXPECT_GT(values[kCols - 1].value, kEdgeLevel);
  EXPECT_DOUBLE_EQ(progress(), 1.0);
}

// A read hands over every grid: a finished one (flags bit 0) once, and the
// grid being filled (bit 0 clear, its rows to come NaN), which the module
// goes on filling. Progress is the share of the count grids done; the
// module finishes with the last row of the count-th grid.
TEST_F(DataAcquisitionPage, AReadHandsOverTheGridBeingFilled) {
  edgeTrigger(4);
  setInt("grid/rows", 2);
  setInt("count", 2);
  subscribe(kX);
  execute();
  const double progressAfter[] = {0.25, 0.5, 0.75};
  for (std::uint64_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const std::uint64_t row = k % 2;
    ModuleResults* read = nullptr;
    const auto chunks = chunksAfter(edge(k), kX, read, frameStart(edge(k), kDelay) - spacing_);
    ASSERT_EQ(chunks.size(), 1u) << "the grid before came again";
    const VQModuleEvent& grid = *chunks[0];
    ASSERT_EQ(grid.count, 2 * kCols);
    EXPECT_EQ(grid.header->triggernumber, k / 2);
    EXPECT_TRUE(nearTick(grid.header->createdtimestamp, frameStart(edge(k - row), kDelay)));
    const GridValue* values = gridValues(&grid);
    EXPECT_GT(values[row * kCols + kCols - 1].value, kEdgeLevel);
    if (row == 0) {
      EXPECT_EQ(grid.header->flags & 1u, 0u);
      EXPECT_TRUE(std::isnan(values[kCols].value)) << "the second row is filled";
    } else {
      EXPECT_EQ(grid.header->flags & 1u, 1u);
      EXPECT_TRUE(nearTick(grid.header->changedtimestamp, frameStart(edge(k), kDelay)));
    }
    if (k < 3) {
      EXPECT_TRUE(testing::eventually([&] { return progress() == progressAfter[k]; })) << progress();
      EXPECT_FALSE(finished());
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
  EXPECT_DOUBLE_EQ(progress(), 1.0);
}

// The signals of a demodulator the page names, each a grid of its own from
// the same frames: r = hypot(x, y), theta and df the angle of x + iy (df is
// theta in the time domain), the oscillator frequency, the auxiliary
// inputs, and .pwr the square. A signal the module cannot record is taken by
// the subscribe and gives no entry.
TEST_F(DataAcquisitionPage, TheSignalsOfADemodulator) {
  const char* names[] = {"x",     "y",      "r",      "theta", "df",      "frequency",
                         "phase", "auxin0", "auxin1", "dio",   "trigger", "x.pwr"};
  setInt("type", 0);
  setDouble("duration", kDuration);
  setInt("grid/cols", 8);
  setInt("count", 1);
  const std::string node = "/dev1234/demods/0/sample.";
  for (const char* name : names) subscribe(node + name);
  subscribe(node + "nonsense");
  execute();
  ASSERT_TRUE(advanceUntil([&] { return finished(); }));
  ModuleResults read(handle_, module_);
  ASSERT_EQ(read.result(), 0u) << lastError();
  EXPECT_EQ(read.find(node + "nonsense"), nullptr);
  std::map<std::string, std::vector<double>> grids;
  for (const char* name : names) {
    const auto chunks = read.chunksOf(node + name);
    ASSERT_EQ(chunks.size(), 1u) << name;
    EXPECT_EQ(read.find(node + name)->valueType, 32u) << name;
    ASSERT_EQ(chunks[0]->count, 8u) << name;
    for (std::uint32_t c = 0; c < 8; ++c) grids[name].push_back(gridValues(chunks[0])[c].value);
  }
  double frequency = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &frequency), 0u) << lastError();
  for (std::size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    const double x = grids["x"][c], y = grids["y"][c];
    EXPECT_NEAR(grids["r"][c], std::hypot(x, y), 1e-12);
    EXPECT_NEAR(grids["theta"][c], std::atan2(y, x), 1e-12);
    EXPECT_DOUBLE_EQ(grids["df"][c], grids["theta"][c]);
    EXPECT_NEAR(grids["frequency"][c], frequency, 1e-6 * frequency);
    EXPECT_GE(grids["phase"][c], 0.0);
    EXPECT_LT(grids["phase"][c], 2 * M_PI);
    EXPECT_NEAR(grids["auxin0"][c], 0.1, 1e-12);
    EXPECT_NEAR(grids["auxin1"][c], 0.2, 1e-12);
    EXPECT_NEAR(grids["x.pwr"][c], x * x, 1e-12);
  }
}

// `triggered` reads 1 while a trigger waits for its frame, whatever reads
// come between; a positive delay puts the frame after the trigger.
TEST_F(DataAcquisitionPage, TriggeredReadsOneWhileATriggerWaitsForItsFrame) {
  edgeTrigger(1);
  // Buffers of 1 s hold the 0.3 s delay and the frame behind it.
  setDouble("refreshrate", 1.0);
  const double delay = 0.3;
  setDouble("delay", delay);
  EXPECT_DOUBLE_EQ(getDouble("delay"), delay);
  setInt("count", 1);
  subscribe(kX);
  execute();
  EXPECT_EQ(getInt("triggered"), 0);
  advanceTo(edge(0) + ticks(0.05));
  expectTriggeredThroughARead(kX);
  ModuleResults* read = nullptr;
  const auto chunks = finishedChunks(edge(0) + ticks(delay + kDuration), kX, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(nearTick(chunks[0]->header->createdtimestamp, frameStart(edge(0), delay)));
  EXPECT_NEAR(chunks[0]->header->gridcoloffset, delay, 1e-9);
}

// After a trigger others are ignored for holdoff/time seconds and for
// holdoff/count triggers, both.
TEST_F(DataAcquisitionPage, HoldOffSkipsTriggersByTimeAndByCount) {
  struct Case {
    double time;
    std::int64_t count;
    std::vector<std::uint64_t> accepted;  // of the edges kEdgeSpacing apart
  };
  const Case cases[] = {{0.35, 0, {0, 2}}, {0.0, 1, {0, 2}}, {0.0, 0, {0, 1}}, {0.35, 2, {0, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.accepted));
    edgeTrigger(4);
    setDouble("holdoff/time", c.time);
    setInt("holdoff/count", c.count);
    setInt("count", 2);
    subscribe(kX);
    execute();
    advanceTo(edge(3) + ticks(0.1));
    ASSERT_TRUE(testing::eventually([&] { return finished(); }));
    std::vector<VQModuleEvent*> grids;
    ASSERT_TRUE(testing::eventually([&] {
      reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
      for (VQModuleEvent* grid : reads_.back()->chunksOf(kX)) grids.push_back(grid);
      return grids.size() >= 2;
    }));
    ASSERT_EQ(grids.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(nearTick(grids[i]->header->createdtimestamp, frameStart(edge(c.accepted[i]), kDelay)))
          << "grid " << i << " at " << grids[i]->header->createdtimestamp;
    }
    reads_.clear();
    server_->clearScripts("dev1234");
  }
}
// bandwidth filters the trigger signal: the filtered step crosses the
// level later than the step itself.
TEST_F(DataAcquisitionPage, TheBandwidthFiltersTheTriggerSignal) {
  edgeTrigger(1);
  setDouble("bandwidth", 10.0);
  setInt("count", 1);
  subscribe(kX);
  execute();
  ModuleResults* read = nullptr;
  const auto chunks = finishedChunks(edge(0) + ticks(0.1), kX, read);
  ASSERT_EQ(chunks.size(), 1u);
  expectFilteredTrigger(*chunks[0]);
}

// With preview 1 the first frame of the first grid is handed over while it
// is still being recorded (header flag 0x1000; what is not yet recorded is
// NaN); without preview a read gives nothing then (above).
TEST_F(DataAcquisitionPage, APreviewShowsTheFirstFrameBeforeItIsRecorded) {
  edgeTrigger(1);
  setDouble("refreshrate", 1.0);
  setDouble("delay", 0.3);
  setInt("preview", 1);
  setInt("count", 1);
  subscribe(kX);
  execute();
  advanceTo(edge(0) + ticks(0.05));
  ModuleResults* read = nullptr;
  const auto chunks = readChunks(kX, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_NE(chunks[0]->header->flags & 0x1000u, 0u);
  EXPECT_EQ(chunks[0]->header->flags & 1u, 0u);
  ASSERT_EQ(chunks[0]->count, kCols);
  EXPECT_TRUE(std::isnan(gridValues(chunks[0])[0].value));
  EXPECT_FALSE(finished());
}

// grid/direction orders the columns of a row forward, in reverse, or
// alternating from row to row (the timestamps of a row rise or fall).
class DataAcquisitionDirection : public DataAcquisitionPage, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(DataAcquisitionDirection, OrdersTheColumnsOfEachRow) {
  const std::int64_t direction = GetParam();
  edgeTrigger(2);
  setInt("grid/rows", 2);
  setInt("grid/direction", direction);
  setInt("count", 1);
  subscribe(kX);
  execute();
  ModuleResults* read = nullptr;
  const auto chunks = finishedChunks(edge(1), kX, read);
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0]->count, 2 * kCols);
  EXPECT_EQ(chunks[0]->header->griddirection, static_cast<std::uint32_t>(direction));
  const GridValue* values = gridValues(chunks[0]);
  for (std::uint32_t row = 0; row < 2; ++row) {
    const bool reversed = direction == 1 || (direction == 2 && row == 1);
    const GridValue* first = values + row * kCols;
    const GridValue* last = first + kCols - 1;
    EXPECT_EQ(first->timestamp > last->timestamp, reversed) << "row " << row;
    EXPECT_TRUE(nearTick(std::min(first->timestamp, last->timestamp), frameStart(edge(row), kDelay))) << row;
    // Before the edge x is low, after it high, wherever that lies in the row.
    EXPECT_EQ(first->value > kEdgeLevel, reversed) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(ForwardReverseBidirectional, DataAcquisitionDirection, ::testing::Values(0, 1, 2));

// With grid/repetitions 2 every row is filled twice before the grid is
// finished; .avg gives the mean of the two.
TEST_F(DataAcquisitionPage, RepetitionsFillEachGridAgainBeforeItFinishes) {
  edgeTrigger(2);
  setInt("grid/repetitions", 2);
  setInt("count", 1);
  const std::string average = std::string(kX) + ".avg";
  subscribe(average);
  execute();
  ModuleResults* read = nullptr;
  auto chunks = chunksAfter(edge(0), average, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->header->flags & 1u, 0u);
  EXPECT_EQ(chunks[0]->header->gridrepetitions, 2u);
  EXPECT_FALSE(finished());
  EXPECT_DOUBLE_EQ(progress(), 0.5);
  chunks = finishedChunks(edge(1), average, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->header->flags & 1u, 1u);
  EXPECT_GT(gridValues(chunks[0])[kCols - 1].value, kEdgeLevel);
}

// With spectrum/enable 1 a .fft signal's row holds frequency bins: the
// demodulator samples at spectrum/frequencyspan, the columns become a power
// of two, x + iy gives grid/cols - 1 bins around the demodulation frequency
// (the Nyquist bin is not filed), a real signal grid/cols / 2 + 1 bins from
// 0 Hz, 1 / duration apart; the header carries center, bandwidth and nenbw.
TEST_F(DataAcquisitionPage, SpectraHoldFrequencyBins) {
  const std::string complexSpectrum = std::string("/dev1234/demods/0/sample.xiy.fft.abs");
  const std::string realSpectrum = std::string("/dev1234/demods/0/sample.r.fft.abs");
  setInt("type", 0);
  setInt("spectrum/enable", 1);
  setDouble("spectrum/frequencyspan", 6000.0);
  setInt("grid/cols", 100);
  setInt("count", 1);
  subscribe(complexSpectrum);
  subscribe(realSpectrum);
  execute();
  EXPECT_EQ(getInt("grid/cols"), 64);
  double rate = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/demods/0/rate", &rate), 0u) << lastError();
  EXPECT_NEAR(rate, 6000.0, 6000.0 * 1e-3);
  ASSERT_TRUE(advanceUntil([&] { return finished(); }));
  ModuleResults read(handle_, module_);
  ASSERT_EQ(read.result(), 0u) << lastError();
  const double duration = getDouble("duration");
  double frequency = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &frequency), 0u) << lastError();
  struct Expected {
    const std::string& path;
    std::uint32_t bins;
    double firstBin;  // in bin widths
  };
  for (const Expected& e : {Expected{complexSpectrum, 63, -31}, Expected{realSpectrum, 33, 0}}) {
    SCOPED_TRACE(e.path);
    const auto chunks = read.chunksOf(e.path);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]->valueType, 32u);
    const VQChunkHeader& header = *chunks[0]->header;
    EXPECT_EQ(chunks[0]->count, e.bins);
    EXPECT_EQ(header.gridcols, e.bins);
    EXPECT_NE(header.flags & 0x40u, 0u) << "not marked as a spectrum";
    EXPECT_NEAR(header.gridcoldelta, 1.0 / duration, 1e-6 / duration);
    EXPECT_NEAR(header.gridcoloffset, e.firstBin / duration, 1e-6 / duration);
    EXPECT_NEAR(header.center, frequency, 1e-6 * frequency);
    EXPECT_TRUE(std::isfinite(header.bandwidth)) << header.bandwidth;
    EXPECT_TRUE(std::isfinite(header.nenbw)) << header.nenbw;
  }

  // fft/absolute 1: the bins at absolute frequencies.
  setInt("fft/absolute", 1);
  execute();
  ASSERT_TRUE(advanceUntil([&] { return finished(); }));
  ModuleResults absolute(handle_, module_);
  const auto chunks = absolute.chunksOf(complexSpectrum);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_NEAR(chunks[0]->header->gridcoloffset, frequency - 31 / duration, 1e-6 * frequency);

  // spectrum/autobandwidth 1 sets the demodulator's filter to suit the span
  // once, and reads back 0.
  const double before = server_->doubleValue("/dev1234/demods/0/timeconstant").value_or(0);
  setInt("spectrum/autobandwidth", 1);
  EXPECT_EQ(getInt("spectrum/autobandwidth"), 0);
  EXPECT_TRUE(testing::eventually([&] {
    return server_->doubleValue("/dev1234/demods/0/timeconstant").value_or(before) != before;
  })) << "the time constant stayed "
      << before;
}

// The event count trigger fires on every counter sample with
// eventcount/mode 1 ("every_sample") and on every increase with 2
// ("incrementing_counter").
TEST_F(DataAcquisitionPage, EventCountModesAndTheirKeywords) {
  setText("eventcount/mode", "every_sample");
  EXPECT_EQ(getInt("eventcount/mode"), 1);
  setText("eventcount/mode", "incrementing_counter");
  EXPECT_EQ(getInt("eventcount/mode"), 2);
  for (const char* mode : {"every_sample", "incrementing_counter"}) {
    SCOPED_TRACE(mode);
    setText("eventcount/mode", mode);
    setText("type", "event_count_trigger");
    setText("triggernode", "/dev1234/cnts/0/sample.value");
    setInt("count", 1);
    subscribe(kX);
    execute();
    ASSERT_TRUE(advanceUntil([&] { return finished(); }));
    ModuleResults read(handle_, module_);
    EXPECT_EQ(read.chunksOf(kX).size(), 1u);
  }
}

// buffersize and buffercount keep their start values, 1 s and 2, until a
// write changes refreshrate or duration: the default refreshrate of 5 leaves
// the buffer 1 s long, after an execute and a write of 5 too.
TEST_F(DataAcquisitionPage, TheBuffersFollowTheRefreshRateOnceItOrTheDurationChanges) {
  const auto expectBuffers = [&](double size, std::int64_t count) {
    EXPECT_DOUBLE_EQ(getDouble("buffersize"), size);
    EXPECT_EQ(getInt("buffercount"), count);
  };
  EXPECT_DOUBLE_EQ(getDouble("refreshrate"), 5.0);
  expectBuffers(1.0, 2);
  subscribe(kX);
  execute();
  expectBuffers(1.0, 2);
  setDouble("refreshrate", 5);
  expectBuffers(1.0, 2);
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  // A new duration computes the buffer from the refresh rate as it is.
  setDouble("duration", 0.02);
  expectBuffers(0.2, 2);
  setDouble("refreshrate", 2);
  expectBuffers(0.5, 2);
}

// The limits and the adjustments the page states.
TEST_F(DataAcquisitionPage, ParametersAreClampedAndAdjustedAsThePageSays) {
  // One buffer is 1 / refreshrate seconds; buffercount covers delay and duration.
  setDouble("refreshrate", 10);
  EXPECT_DOUBLE_EQ(getDouble("buffersize"), 0.1);
  EXPECT_EQ(getInt("buffercount"), 3);
  setDouble("refreshrate", 5);
  setDouble("duration", 1.0);
  EXPECT_DOUBLE_EQ(getDouble("buffersize"), 0.2);
  EXPECT_EQ(getInt("buffercount"), 7);
  // delay and delay + duration stay within the history, (7 - 1) x 0.2 - 0.1 s.
  setDouble("delay", -2.0);
  EXPECT_NEAR(getDouble("delay"), -1.1, 1e-12);
  setDouble("delay", 5.0);
  EXPECT_NEAR(getDouble("delay"), 0.1, 1e-12);
  EXPECT_NEAR(getDouble("duration"), 1.0, 1e-12);

  struct Clamp {
    const char* path;
    std::int64_t set;
    std::int64_t read;
  };
  const Clamp clamps[] = {{"grid/cols", 1, 2},
                          {"grid/cols", 9000000, 8388608},
                          {"grid/cols", 512, 512},
                          {"grid/rows", 0, 1},
                          {"grid/rows", 20000, 16381},
                          {"count", 0, 1},
                          {"flags", 0, 8},
                          {"flags", 3, 11}};
  vantrel::testing::LogCapture log;
  for (const Clamp& c : clamps) {
    setInt(c.path, c.set);
    EXPECT_EQ(getInt(c.path), c.read) << c.path << " " << c.set;
  }
  // flags 3: fill and align are kept but ignored, each with a warning.
  EXPECT_GE(log.count("Flag 'fill' (1) is not supported"), 1u) << log.all();
  EXPECT_GE(log.count("Flag 'align' (2) is not supported"), 1u) << log.all();
  setDouble("refreshrate", 0.05);
  EXPECT_DOUBLE_EQ(getDouble("refreshrate"), 0.1);
  setDouble("refreshrate", 1000);
  EXPECT_DOUBLE_EQ(getDouble("refreshrate"), 200);

  // waterfall turns row repetition on; execute sets enable, enable 0 ends the run.
  setInt("grid/waterfall", 1);
  EXPECT_EQ(getInt("grid/rowrepetition"), 1);
  EXPECT_EQ(getInt("enable"), 0);
  setText("type", "continuous");
  subscribe(kX);
  execute();
  EXPECT_EQ(getInt("enable"), 1);
  EXPECT_FALSE(finished());
  setInt("enable", 0);
  EXPECT_EQ(getInt("enable"), 0);
  EXPECT_TRUE(finished());
  setInt("forcetrigger", 1);
  EXPECT_EQ(getInt("forcetrigger"), 0);
}

}  // namespace
}  // namespace vantrel::docs
