// What docs/modules/record.md says of the recorder, checked through the
// exports against the simulated data server: the parameter paths it takes
// and refuses, where a frame starts and what its chunk holds, the value type
// of a grid and when a grid and the module finish, continuous recording,
// triggers by hand, endless recording, reads, and the trigger node that must
// be subscribed. Device time moves only when a test moves it, so every
// scripted edge is seen where the test puts it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "docs/ModulePage.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

constexpr char kDemod0[] = "/dev1234/demods/0/sample";
constexpr char kDemod1[] = "/dev1234/demods/1/sample";
constexpr char kLowpass[] = "/dev1234/trigger/0/lowpass";

const VQDemodSample* demodSamples(const VQModuleEvent* chunk) {
  return static_cast<const VQDemodSample*>(chunk->value);
}

// "NNN HH:MM:SS.ffff"
bool isChunkName(const std::string& name) {
  const std::string shape = "ddd dd:dd:dd.dddd";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    if (shape[i] == 'd' ? !digit : name[i] != shape[i]) return false;
  }
  return true;
}

class RecordPage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(true);
    create("record");
    setText("device", "dev1234");
    readDemodSpacing();
  }

  // An edge trigger on x of demodulator 0 with `count` edges to come, and
  // frames from kDelay over kDuration.
  void edgeTrigger(std::uint64_t count) {
    scriptEdges(count);
    setText("0/triggernode", "/dev1234/demods/0/sample.x");
    setInt("0/type", 1);
    setDouble("0/level", kEdgeLevel);
    setDouble("0/holdoff/time", 0.05);
    setDouble("0/delay", kDelay);
    setDouble("0/duration", kDuration);
  }

  // Records the frame of the first edge with 0/count 1 (demodulator 0
  // subscribed); its chunks, of the read `read` points to then.
  std::vector<VQModuleEvent*> firstFrame(ModuleResults*& read) {
    setInt("0/count", 1);
    subscribe(kDemod0);
    execute();
    return chunksAfter(edge(0), kDemod0, read);
  }
};

// "trigger/0/duration", "0/duration" or "/0/duration", whichever name made
// the module; the rest of a path in any case. The module name in front must
// be "trigger", exactly.
TEST_F(RecordPage, ParametersAreAddressedBelowTriggerOrWithoutAName) {
  for (const char* name : {"record", "trigger"}) {
    SCOPED_TRACE(name);
    std::uint64_t module = 0;
    ASSERT_EQ(vqAPIModCreate(handle_, &module, name), 0u) << lastError();
    double value = 0.02;
    for (const char* path : {"trigger/0/duration", "0/duration", "/0/duration", "/trigger/0/duration",
                             "trigger/0/DURATION", "0/Duration"}) {
      value += 0.001;
      EXPECT_EQ(vqAPIModSetDoubleData(handle_, module, path, value), 0u) << path << " " << lastError();
      double read = 0;
      EXPECT_EQ(vqAPIModGetDouble(handle_, module, path, &read), 0u) << path << " " << lastError();
      EXPECT_DOUBLE_EQ(read, value) << path;
    }
    for (const char* path : {"record/0/duration", "TRIGGER/0/duration", "Trigger/0/duration", "record/duration"}) {
      double read = 0;
      EXPECT_EQ(vqAPIModGetDouble(handle_, module, path, &read), VQ_RESULT_NOT_FOUND) << path;
      EXPECT_EQ(vqAPIModSetDoubleData(handle_, module, path, 0.05), VQ_RESULT_ERROR) << path;
      EXPECT_NE(lastError().find("not found"), std::string::npos) << path << " " << lastError();
    }
    double read = 0;
    EXPECT_EQ(vqAPIModGetDouble(handle_, module, "0/duration", &read), 0u) << lastError();
    EXPECT_DOUBLE_EQ(read, value) << "a refused path changed the duration";
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
}

// A frame of a demodulator: its samples in their own value type, from
// 0/delay to 0/delay + 0/duration around the trigger (with the sample just
// before and just after), and a header whose createdtimestamp is the frame's
// start, trigger + delay, not the trigger. With 0/count 1 the module then
// finishes.
TEST_F(RecordPage, AFrameRunsFromTheDelayToTheDelayPlusTheDurationAroundItsTrigger) {
  edgeTrigger(1);
  setInt("0/count", 1);
  subscribe(kDemod0);
  execute();
  EXPECT_FALSE(finished());
  ModuleResults* read = nullptr;
  const auto chunks = chunksAfter(edge(0), kDemod0, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(read->find(kDemod0)->valueType, 3u);
  const VQModuleEvent& frame = *chunks[0];
  EXPECT_EQ(frame.valueType, 3u);
  const VQChunkHeader& header = *frame.header;
  const std::uint64_t start = frameStart(edge(0), kDelay);
  EXPECT_TRUE(nearTick(header.createdtimestamp, start))
      << header.createdtimestamp << " is no frame start " << start << " (trigger + delay)";
  EXPECT_FALSE(nearTick(header.createdtimestamp, edge(0))) << "the frame starts at its trigger";
  EXPECT_EQ(header.changedtimestamp, header.createdtimestamp);
  EXPECT_EQ(header.triggernumber, 0u);
  EXPECT_EQ(header.flags & 1u, 1u);
  EXPECT_TRUE(isChunkName(header.name)) << header.name;

  ASSERT_GE(frame.count, 4u);
  const VQDemodSample* samples = demodSamples(&frame);
  const std::uint64_t end = start + ticks(kDuration);
  EXPECT_LE(samples[0].timeStamp, header.createdtimestamp);
  EXPECT_GT(samples[1].timeStamp, header.createdtimestamp);
  EXPECT_LT(samples[frame.count - 2].timeStamp, end);
  EXPECT_GE(samples[frame.count - 1].timeStamp, end);
  // The edge lies inside: x below the level at the start, above at the end.
  EXPECT_LT(samples[0].x, kEdgeLevel);
  EXPECT_GT(samples[frame.count - 1].x, kEdgeLevel);

  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
  EXPECT_DOUBLE_EQ(progress(), 1.0);

  // The parameters are entries too, all in the order of their paths; a
  // later read lists only those that changed.
  const ModuleResults& first = *reads_.front();
  expectInPathOrder(first);
  EXPECT_NE(first.find("/0/duration"), nullptr);
  EXPECT_NE(first.find(kDemod0), nullptr);
  // The low-pass node of the trigger, empty for an edge trigger.
  const auto lowpass = read->chunksOf(kLowpass);
  ASSERT_EQ(lowpass.size(), 1u);
  EXPECT_EQ(lowpass[0]->valueType, 32u);
  EXPECT_EQ(lowpass[0]->count, 0u);
  ModuleResults later(handle_, module_);
  EXPECT_EQ(later.find("/0/duration"), nullptr);
  EXPECT_NE(later.find(kDemod0), nullptr);
}

// A tracking trigger compares the signal with its low-pass filtered
// baseline, which the low-pass node records.
TEST_F(RecordPage, ATrackingTriggerRecordsItsLowPassSignal) {
  edgeTrigger(1);
  setText("0/type", "analog_tracking_trigger");
  setDouble("0/bandwidth", 5.0);  // settled well before the edge
  ModuleResults* read = nullptr;
  const auto chunks = firstFrame(read);
  ASSERT_EQ(chunks.size(), 1u);
  const auto lowpass = read->chunksOf(kLowpass);
  ASSERT_EQ(lowpass.size(), 1u);
  EXPECT_EQ(lowpass[0]->valueType, 32u);
  EXPECT_GT(lowpass[0]->count, 0u) << "no low-pass samples";
}

// clearhistory 1 drops the frames not yet read and then reads back 0.
TEST_F(RecordPage, ClearHistoryDropsTheFramesNotYetRead) {
  edgeTrigger(1);
  setInt("0/count", 1);
  subscribe(kDemod0);
  execute();
  advanceTo(edge(0) + ticks(0.1));
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  setInt("clearhistory", 1);
  ASSERT_TRUE(testing::eventually([&] { return getInt("clearhistory") == 0; }));
  ModuleResults read(handle_, module_);
  ASSERT_EQ(read.result(), 0u) << lastError();
  EXPECT_TRUE(read.chunksOf(kDemod0).empty());
}

// 0/bandwidth filters the trigger signal: the filtered step crosses the
// level later than the step itself.
TEST_F(RecordPage, TheBandwidthFiltersTheTriggerSignal) {
  edgeTrigger(1);
  setDouble("0/bandwidth", 10.0);
  ModuleResults* read = nullptr;
  const auto chunks = firstFrame(read);
  ASSERT_EQ(chunks.size(), 1u);
  expectFilteredTrigger(*chunks[0]);
}

// With 0/delay positive the frame lies after its trigger, and `triggered`
// reads 1 while the trigger waits for its frame, a read notwithstanding.
TEST_F(RecordPage, TriggeredReadsOneWhileATriggerWaitsForItsFrame) {
  edgeTrigger(1);
  const double delay = 0.5;
  setDouble("0/delay", delay);
  setInt("0/count", 1);
  subscribe(kDemod0);
  execute();
  EXPECT_EQ(getInt("triggered"), 0);
  advanceTo(edge(0) + ticks(0.1));
  expectTriggeredThroughARead(kDemod0);

  ModuleResults* read = nullptr;
  const auto chunks = chunksAfter(edge(0) + ticks(delay + kDuration), kDemod0, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(nearTick(chunks[0]->header->createdtimestamp, frameStart(edge(0), delay)))
      << chunks[0]->header->createdtimestamp << " for a trigger at " << edge(0);
  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
}

// Triggers by hand (vqAPIModTrigger, forcetrigger 1) each record one frame;
// with endless 1 the module goes on past 0/count; every read takes the
// frames recorded since the read before, oldest first.
TEST_F(RecordPage, TriggersByHandAndEndlessRecording) {
  edgeTrigger(1);
  setInt("0/count", 1);
  setInt("endless", 1);
  subscribe(kDemod0);
  execute();
  std::vector<std::uint64_t> numbers;
  ModuleResults* read = nullptr;
  for (const auto& chunk : chunksAfter(edge(0), kDemod0, read)) numbers.push_back(chunk->header->triggernumber);
  EXPECT_EQ(numbers, std::vector<std::uint64_t>{0});
  std::uint64_t previousStart = read->chunksOf(kDemod0).back()->header->createdtimestamp;

  // By hand: at the newest data the module has, so the frame starts later
  // than the one before and at most a delay before the newest device time.
  const auto byHand = [&](std::uint64_t number) {
    const auto chunks = chunksAfter(now(), kDemod0, read);
    for (const auto& chunk : chunks) {
      numbers.push_back(chunk->header->triggernumber);
      EXPECT_GT(chunk->header->createdtimestamp, previousStart);
      EXPECT_LE(chunk->header->createdtimestamp, frameStart(now(), kDelay));
      previousStart = chunk->header->createdtimestamp;
    }
    EXPECT_EQ(numbers.back(), number);
  };
  ASSERT_EQ(vqAPIModTrigger(handle_, module_), 0u) << lastError();
  byHand(1);
  setInt("forcetrigger", 1);
  EXPECT_EQ(getInt("forcetrigger"), 0);
  byHand(2);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_FALSE(finished());
}

// The recorder records and evaluates only what is subscribed on it: an edge
// of a trigger node not yet subscribed makes no frame.
TEST_F(RecordPage, TheTriggerNodeTriggersOnlyOnceSubscribed) {
  edgeTrigger(2);
  setInt("0/count", 1);
  subscribe(kDemod1);
  execute();
  advanceTo(edge(0) + ticks(0.2));
  subscribe(kDemod0);
  ModuleResults* read = nullptr;
  const auto chunks = chunksAfter(edge(1), kDemod0, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(nearTick(chunks[0]->header->createdtimestamp, frameStart(edge(1), kDelay)))
      << "the frame of the edge at " << edge(0) << " came first: " << chunks[0]->header->createdtimestamp;
  EXPECT_EQ(chunks[0]->header->triggernumber, 0u);
  const auto other = read->chunksOf(kDemod1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]->header->createdtimestamp, chunks[0]->header->createdtimestamp);
  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
}

// Without a trigger (0/type 0) every stream's samples come in their own
// value type, in chunks that follow on each other without a gap, one per
// recording period (buffersize seconds; there are never more chunks than
// periods), each stamped with its newest sample and numbered 0.
TEST_F(RecordPage, ContinuousRecordingHandsOverConsecutiveChunksOfRawSamples) {
  const double period = 0.2;
  setInt("0/type", 0);
  setDouble("buffersize", period);
  subscribe(kDemod0);
  const auto started = std::chrono::steady_clock::now();
  execute();
  std::vector<VQModuleEvent*> chunks;
  std::size_t periods = 0;
  ASSERT_TRUE(advanceUntil([&] {
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    for (VQModuleEvent* chunk : reads_.back()->chunksOf(kDemod0)) {
      ++periods;
      if (chunk->count > 0) chunks.push_back(chunk);
    }
    return chunks.size() >= 4;
  }));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(static_cast<double>(periods), elapsed / period + 2.0) << "more chunks than recording periods";
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(chunks[k]->valueType, 3u);
    const VQDemodSample* samples = demodSamples(chunks[k]);
    const std::uint64_t last = samples[chunks[k]->count - 1].timeStamp;
    EXPECT_EQ(chunks[k]->header->createdtimestamp, last);
    EXPECT_EQ(chunks[k]->header->triggernumber, 0u);
    EXPECT_EQ(chunks[k]->header->flags & 1u, 1u);
    if (k + 1 < chunks.size()) {
      EXPECT_EQ(demodSamples(chunks[k + 1])[0].timeStamp, last + spacing_) << "a gap between two chunks";
    }
  }
}

TEST_F(RecordPage, EachStreamKeepsItsValueType) {
  struct Stream {
    const char* path;
    std::uint32_t valueType;
  };
  const Stream streams[] = {{kDemod0, 3},
                            {"/dev1234/imps/0/sample", 68},
                            {"/dev1234/auxins/0/sample", 5},
                            {"/dev1234/stats/physical/temperatures/0", 32}};
  setInt("0/type", 0);
  setDouble("buffersize", 0.2);
  for (const Stream& stream : streams) subscribe(stream.path);
  execute();
  std::vector<std::string> missing;
  ASSERT_TRUE(advanceUntil([&] {
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    missing.clear();
    for (const Stream& stream : streams) {
      const ModuleResults::Entry* entry = reads_.back()->find(stream.path);
      bool filled = false;
      for (const VQModuleEvent* chunk : reads_.back()->chunksOf(stream.path)) {
        EXPECT_EQ(chunk->valueType, stream.valueType) << stream.path;
        filled = filled || chunk->count > 0;
      }
      if (entry != nullptr) {
        EXPECT_EQ(entry->valueType, stream.valueType) << stream.path;
      }
      if (!filled) missing.push_back(stream.path);
    }
    return missing.empty();
  })) << "no samples of "
      << missing.front();
}

// buffersize is the recording period: settable, at least 0.1 s, and raised
// by the module when the frame needs more.
TEST_F(RecordPage, TheBufferSizeIsSetAndRaisedForLongFrames) {
  setDouble("buffersize", 0.2);
  EXPECT_DOUBLE_EQ(getDouble("buffersize"), 0.2);
  setDouble("buffersize", 0.05);
  EXPECT_DOUBLE_EQ(getDouble("buffersize"), 0.1);
  setDouble("buffersize", 1.0);
  setDouble("0/duration", 2.0);
  EXPECT_NEAR(getDouble("buffersize"), 2.2, 1e-12);
  setDouble("0/duration", 0.01);
  EXPECT_DOUBLE_EQ(getDouble("buffersize"), 1.0);
}

// With 0/grid/repetitions 2 a one-row grid is filled twice and completes
// with the trigger after that; 0/grid/direction 1 reverses each row (its
// timestamps fall).
TEST_F(RecordPage, GridRepetitionsAndDirection) {
  edgeTrigger(3);
  setInt("0/grid/mode", 1);
  setInt("0/grid/cols", 8);
  setInt("0/grid/rows", 1);
  setInt("0/grid/repetitions", 2);
  setInt("0/grid/direction", 1);
  setInt("0/count", 1);
  subscribe(kDemod0);
  execute();
  for (std::uint64_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ModuleResults* read = nullptr;
    const auto chunks = chunksAfter(edge(k), kDemod0, read, frameStart(edge(k), kDelay) - spacing_);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]->header->flags & 1u, 0u);
    EXPECT_EQ(chunks[0]->header->griddirection, 1u);
    const VQDemodSample* samples = demodSamples(chunks[0]);
    EXPECT_GT(samples[0].timeStamp, samples[7].timeStamp) << "the row is not reversed";
    EXPECT_FALSE(finished());
  }
  advanceTo(edge(2) + ticks(0.1));
  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
}

// A grid has the value type of the recorded stream (3 for demodulator
// samples; 32 for the trigger's low-pass node, whose records are NaN when
// the trigger is no tracking trigger), rows x cols records. It is
// finished, and with it the module, only when the record after its last row
// arrives: until then 0/count 1 and a full grid leave the module running.
class RecordGrid : public RecordPage, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RecordGrid, KeepsTheStreamTypeAndFinishesWithTheRecordAfterItsLastRow) {
  const std::uint32_t rows = GetParam();
  const std::uint32_t cols = 8;
  edgeTrigger(rows + 1);
  setInt("0/grid/mode", 1);
  setInt("0/grid/cols", cols);
  setInt("0/grid/rows", rows);
  setInt("0/count", 1);
  subscribe(kDemod0);
  execute();
  for (std::uint32_t row = 0; row < rows; ++row) {
    SCOPED_TRACE(row);
    ModuleResults* read = nullptr;
    const auto chunks = chunksAfter(edge(row), kDemod0, read, frameStart(edge(row), kDelay) - spacing_);
    ASSERT_EQ(chunks.size(), 1u);
    const VQModuleEvent& grid = *chunks[0];
    EXPECT_EQ(read->find(kDemod0)->valueType, 3u);
    EXPECT_EQ(grid.valueType, 3u);
    ASSERT_EQ(grid.count, rows * cols);
    EXPECT_EQ(grid.header->gridrows, rows);
    EXPECT_EQ(grid.header->gridcols, cols);
    EXPECT_NEAR(grid.header->gridcoldelta, kDuration / cols, 1e-9);
    EXPECT_NEAR(grid.header->gridcoloffset, kDelay, 1e-9);
    EXPECT_EQ(grid.header->flags & 1u, 0u) << "finished after row " << row;
    EXPECT_TRUE(nearTick(grid.header->createdtimestamp, frameStart(edge(0), kDelay)));
    EXPECT_TRUE(nearTick(grid.header->changedtimestamp, frameStart(edge(row), kDelay)));
    // The row holds the frame: x below the level before the edge, above it at the end.
    const VQDemodSample* samples = demodSamples(&grid);
    EXPECT_LT(samples[row * cols].x, kEdgeLevel);
    EXPECT_GT(samples[row * cols + cols - 1].x, kEdgeLevel);
    const ModuleResults::Entry* lowpass = read->find(kLowpass);
    ASSERT_NE(lowpass, nullptr);
    EXPECT_EQ(lowpass->valueType, 32u);
    // An edge trigger puts no values into the low-pass node: its grid has
    // as many records, each a NaN.
    const auto lowpassGrids = read->chunksOf(kLowpass);
    ASSERT_EQ(lowpassGrids.size(), 1u);
    ASSERT_EQ(lowpassGrids[0]->count, rows * cols);
    EXPECT_EQ(lowpassGrids[0]->valueType, 32u);
    const auto* records = static_cast<const std::uint8_t*>(lowpassGrids[0]->value);
    for (std::uint32_t k = 0; k < rows * cols; ++k) {
      double value = 0;
      std::memcpy(&value, records + 16 * static_cast<std::size_t>(k) + 8, sizeof value);  // after the timestamp
      EXPECT_TRUE(std::isnan(value)) << "record " << k << " holds " << value;
    }
    EXPECT_FALSE(finished());
    EXPECT_EQ(getInt("0/count"), 1);
  }
  advanceTo(edge(rows) + ticks(0.1));
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  ModuleResults* read = nullptr;
  const auto chunks = chunksAfter(edge(rows), kDemod0, read);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->header->flags & 1u, 1u);
  EXPECT_TRUE(nearTick(chunks[0]->header->changedtimestamp, frameStart(edge(rows), kDelay)))
      << "the grid finished at " << chunks[0]->header->changedtimestamp;
  EXPECT_DOUBLE_EQ(progress(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoRows, RecordGrid, ::testing::Values(1u, 2u));

// Each execute after a finish starts a run of its own, triggers too: a
// trigger whose frame was not yet cut when the module finished makes no
// frame in the next run. The frame lies kLateDelay after its trigger, so
// with device time standing shortly after the trigger it waits; the device
// runs on while the module is finished; then every chunk of the next run
// belongs to a trigger of that run, and its frames are numbered from 0. A
// row per way a record waits: an edge trigger's frame, an edge trigger's
// grid row, and a row of a grid without trigger (0/type 0), whose records
// the module makes itself.
struct PendingCase {
  const char* name;
  std::int64_t type;      // 0/type: 1 edge, 0 continuous
  std::int64_t gridMode;  // 0/grid/mode
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

class RecordRunAfterAFinish : public RecordPage, public ::testing::WithParamInterface<PendingCase> {
 protected:
  static constexpr double kLateDelay = 0.5;
  // Device time the device runs while the module is finished.
  static constexpr double kPause = 2.0;

  bool triggered() const { return GetParam().type != 0; }

  // The trigger a chunk's frame or first grid row belongs to.
  std::uint64_t triggerOf(const VQModuleEvent& chunk) const {
    const std::uint64_t start = chunk.header->createdtimestamp;
    return start > ticks(kLateDelay) ? start - ticks(kLateDelay) : 0;
  }

  // The frame of the first scripted edge or, without trigger, a row
  // recorded; device time standing while it waits to be cut.
  void awaitPendingRecord() {
    if (triggered()) {
      scriptEdges(1);
      execute();
      advanceTo(edge(0) + ticks(0.1));
      EXPECT_TRUE(testing::eventually([&] { return getInt("triggered") == 1; })) << "no trigger";
    } else {
      execute();
      EXPECT_TRUE(advanceUntil([&] { return getInt("triggered") == 1; })) << "no row recorded";
    }
  }

  // Runs the second run until a read hands over a chunk whose trigger came
  // at or after `from`.
  void awaitFrameFrom(std::uint64_t from) {
    if (triggered()) {
      scriptEdges(1);
      execute();
      const std::uint64_t start = frameStart(edge(0), kLateDelay);
      ModuleResults* read = nullptr;
      (void)chunksAfter(start + ticks(kDuration), kDemod0, read, start - spacing_);
      return;
    }
    execute();
    EXPECT_TRUE(advanceUntil([&] {
      reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
      for (const VQModuleEvent* chunk : reads_.back()->chunksOf(kDemod0)) {
        if (chunk != nullptr && triggerOf(*chunk) >= from) return true;
      }
      return false;
    })) << "the second run recorded no row";
  }

  void finishAndRead() {
    ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
    ASSERT_TRUE(testing::eventually([&] { return finished(); }));
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    ASSERT_EQ(reads_.back()->result(), 0u) << lastError();
  }
};

TEST_P(RecordRunAfterAFinish, CutsNoFrameOfATriggerOfTheRunBefore) {
  const PendingCase& c = GetParam();
  if (triggered()) {
    setText("0/triggernode", "/dev1234/demods/0/sample.x");
    setDouble("0/level", kEdgeLevel);
    setDouble("0/holdoff/time", 0.05);
  }
  setInt("0/type", c.type);
  setDouble("0/delay", kLateDelay);
  setDouble("0/duration", kDuration);
  setInt("0/grid/mode", c.gridMode);
  setInt("0/grid/cols", 8);
  setInt("0/grid/rows", 1);
  setInt("endless", 1);
  subscribe(kDemod0);

  awaitPendingRecord();
  if (HasFatalFailure()) return;
  finishAndRead();
  if (HasFatalFailure()) return;
  if (triggered()) {
    EXPECT_TRUE(reads_.back()->chunksOf(kDemod0).empty()) << "the first run's frame was cut before its finish";
  }
  const std::uint64_t firstRunEnd = now();
  reads_.clear();

  advanceTo(now() + ticks(kPause));
  const std::uint64_t execution = now();
  // The edge of the second run comes after its execute. Without trigger the
  // module times its rows from the first samples it takes in after the
  // execute, which may have streamed a moment before it: their rows' records
  // come after the first run's end.
  const std::uint64_t from = triggered() ? execution : firstRunEnd + 1;
  awaitFrameFrom(from);
  if (HasFatalFailure()) return;
  finishAndRead();
  if (HasFatalFailure()) return;

  // A chunk may come in several reads (a grid in progress): each of a path
  // once, by its trigger or first sample.
  std::set<std::pair<std::string, std::uint64_t>> early;
  std::size_t chunks = 0;
  bool first = true;
  for (const auto& read : reads_) {
    for (const char* path : {kDemod0, kLowpass}) {
      for (const VQModuleEvent* chunk : read->chunksOf(path)) {
        ASSERT_NE(chunk, nullptr) << read->chunkError();
        ++chunks;
        if (triggerOf(*chunk) < from) early.emplace(path, triggerOf(*chunk));
        if (chunk->valueType == 3 && chunk->count > 0 && demodSamples(chunk)[0].timeStamp < from) {
          early.emplace(path, demodSamples(chunk)[0].timeStamp);
        }
        if (first && path == std::string(kDemod0)) {
          EXPECT_EQ(chunk->header->triggernumber, 0u) << "the first frame of the run";
          first = false;
        }
      }
    }
  }
  EXPECT_GT(chunks, 0u) << "the second run handed over nothing";
  EXPECT_TRUE(early.empty()) << "chunks (path, trigger or first sample) from before " << from
                             << " (the first run ended at " << firstRunEnd << ", the second began at " << execution
                             << "): " << ::testing::PrintToString(early);
}

const PendingCase kPendingCases[] = {
    {"edgeFrame", 1, 0},
    {"edgeGridRow", 1, 1},
    {"continuousGridRow", 0, 1},
};

INSTANTIATE_TEST_SUITE_P(WaysARecordWaits, RecordRunAfterAFinish, ::testing::ValuesIn(kPendingCases),
                         [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::docs
