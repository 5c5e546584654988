// The recorder module: its parameter rules, trigger path resolution and
// evaluator choice, the recording step driven directly (hand-made
// demodulator events, explicit clock readings; the simulated server answers
// the timebase and device queries), and the module as callers use it, on its
// own thread.
#include "modules/recorder/RecorderModule.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "sim/SimServer.hpp"
#include "support/EventBuilder.hpp"
#include "support/Eventually.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {
namespace {

using testing::thrownMessage;

constexpr const char* kDemod0 = "/dev1234/demods/0/sample";
constexpr const char* kDemod1 = "/dev1234/demods/1/sample";
constexpr std::uint64_t kSpacing = 6000;            // 10 kHz at the simulated 60 MHz clock
constexpr std::uint64_t kDelayTicks = 60000;        // the default delay, -1 ms
constexpr std::uint64_t kDurationTicks = 600000;    // the default duration, 10 ms
constexpr std::uint64_t kToleranceTicks = 3000000;  // half the 0.1 s reserve
constexpr std::int64_t kSecond = 1000000000;
constexpr const char* kBufferMessage =
    "Updated the SW trigger buffer size automatically to 2.2s in order to match the requested recording time.";
constexpr const char* kDurationWarning = "Duration must not be smaller or equal zero. Will change it to 1 us.";

using DemodNode = vqData<CoreDemodSample>;

// The recorder with its step parts in reach, driven on the test's thread.
class StepRecorder : public RecorderModule {
 public:
  using RecorderModule::bufferSize;
  using RecorderModule::completedCount;
  using RecorderModule::frameCount;
  using RecorderModule::frameCycle;
  using RecorderModule::historyChunkCount;
  using RecorderModule::historyNodes;
  using RecorderModule::lastTimestamp;
  using RecorderModule::nextCycleTime;
  using RecorderModule::pendingTriggers;
  using RecorderModule::RecorderModule;
  using RecorderModule::recordingStep;
  using RecorderModule::saveAndHandOver;
  using RecorderModule::serveClearHistory;
  using RecorderModule::triggers;
  using RecorderModule::triggerSettings;
  using RecorderModule::workingNodes;
  double progressNow() { return doProgress(); }
  void read(CoreNodeTree& nodes) { readSpecifics(nodes); }

  // What an execute does on the module thread.
  void begin() {
    resetState();
    finished_.store(false);
  }
  bool isFinished() const { return finished_.load(); }
  // The module side of a read whose caller handed in an empty tree.
  CoreNodeTree handOver() {
    CoreNodeTree out;
    {
      std::lock_guard<std::mutex> lock(transferMutex_);
      transferTarget_ = &out;
      transferRequested_ = true;
    }
    saveAndHandOver();
    std::lock_guard<std::mutex> lock(transferMutex_);
    EXPECT_TRUE(transferDone_);
    EXPECT_EQ(transferTarget_, nullptr);
    transferDone_ = false;
    return out;
  }
};

class RecorderSteps : public ::testing::Test {
 protected:
  RecorderSteps() {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    recorder = std::make_shared<StepRecorder>(carrier, *session, 1u, "", "", 0.0);
    recorder->useClock([this] { return clockNs; });
  }
  ~RecorderSteps() override {
    recorder.reset();
    session.reset();
    server.stop();
  }

  std::shared_ptr<ModuleParam> param(const std::string& name) { return recorder->params().at("/" + name); }
  void set(const std::string& name, double value) { param(name)->set(value); }
  void setInt(const std::string& name, std::int64_t value) { param(name)->set(value); }
  void setText(const std::string& name, const std::string& text) {
    std::dynamic_pointer_cast<ModuleParamString>(param(name))->set(text);
  }
  double getDouble(const std::string& name) { return std::dynamic_pointer_cast<ModuleParamDouble>(param(name))->get(); }
  std::int64_t getInt(const std::string& name) { return std::dynamic_pointer_cast<ModuleParamInt>(param(name))->get(); }

  // A demodulator event of n samples, kSpacing apart from firstTick on.
  static test::EventBuffer demodEvent(const std::string& path, std::uint64_t firstTick, std::size_t n) {
    test::EventBuilder builder(3, path);
    for (std::size_t i = 0; i < n; ++i) {
      CoreDemodSample s;
      s.timestamp = firstTick + i * kSpacing;
      s.x = static_cast<double>(i);
      s.y = 0.0;
      builder.add(s);
    }
    return builder.build();
  }
  // One recording step with an event, before the next cycle is due; returns
  // the last sample's tick.
  std::uint64_t feed(const std::string& path, std::uint64_t firstTick, std::size_t n) {
    const test::EventBuffer event = demodEvent(path, firstTick, n);
    recorder->recordingStep(&event.get(), clockNs);
    return firstTick + (n - 1) * kSpacing;
  }
  void cycle() {
    clockNs += 2 * kSecond;
    recorder->frameCycle(clockNs);
  }
  DemodNode& history(const std::string& path) {
    return dynamic_cast<DemodNode&>(*recorder->historyNodes().find(path)->second);
  }
  void queue(std::uint64_t timestamp, std::uint32_t value = 0) {
    recorder->pendingTriggers().push_back(TriggerRecord{timestamp, value});
  }
  // Two seconds of data on kDemod0 and one frame cut from it (count 10);
  // returns the last sample's tick.
  std::uint64_t recordOneFrame() {
    setInt("0/count", 10);
    startOnDevice();
    const std::uint64_t end = feed(kDemod0, 1000000, 2000);
    cycle();
    queue(end - 2 * kDurationTicks);
    cycle();
    return end;
  }
  void startOnDevice() {
    setText("device", "dev1234");
    recorder->begin();
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<StepRecorder> recorder;
  std::int64_t clockNs = 0;
};

// --- parameters ------------------------------------------------------------------

TEST_F(RecorderSteps, ConstructionDefaults) {
  const std::vector<std::pair<std::string, double>> doubles = {{"buffersize", 1.0},    {"0/duration", 0.01},
                                                               {"0/delay", -0.001},    {"0/holdoff/time", 0.2},
                                                               {"0/pulse/max", 0.001}, {"0/level", 0.0}};
  for (const auto& [name, value] : doubles) EXPECT_EQ(getDouble(name), value) << name;
  const std::vector<std::pair<std::string, std::int64_t>> integers = {
      {"flags", 1},       {"historylength", 100000}, {"0/grid/cols", 512},  {"0/grid/operation", 1},
      {"0/grid/rows", 1}, {"0/source", 2},           {"0/hwtrigsource", 4}, {"0/type", 1},
      {"0/count", 1},     {"0/eventcount/mode", 1},  {"triggered", 0},      {"endless", 0}};
  for (const auto& [name, value] : integers) EXPECT_EQ(getInt(name), value) << name;
  EXPECT_TRUE(param("triggered")->isReadOnly());
  for (const char* name : {"0/path", "0/source", "0/hwtrigsource"}) EXPECT_TRUE(param(name)->isDeprecated()) << name;
  for (const char* name : {"save/filename", "save/save", "save/saveonread", "save/directory", "save/fileformat"}) {
    EXPECT_NO_THROW(param(name)) << name;
  }
}

TEST_F(RecorderSteps, DurationDrivesTheBufferSize) {
  testing::LogCapture capture;
  set("0/duration", 2.0);
  EXPECT_NEAR(getDouble("buffersize"), 2.2, 1e-12);  // 0.1 + 2 x 1.05
  EXPECT_NEAR(recorder->bufferSize(), 2.2, 1e-12);
  EXPECT_EQ(capture.count(kBufferMessage), 1u);
  set("0/duration", 0.01);
  EXPECT_EQ(getDouble("buffersize"), 1.0);
  EXPECT_EQ(recorder->triggerSettings().duration, 0.01);

  set("0/duration", 0.0);
  EXPECT_EQ(getDouble("0/duration"), 1e-6);
  EXPECT_EQ(recorder->triggerSettings().duration, 1e-6);
  EXPECT_EQ(capture.count(kDurationWarning), 1u);
}

TEST_F(RecorderSteps, SmallBufferShrinksTheWindowWithoutWarning) {
  testing::LogCapture capture;
  set("buffersize", 0.05);
  EXPECT_EQ(getDouble("buffersize"), 0.1);
  EXPECT_EQ(getDouble("0/delay"), 0.0);
  EXPECT_EQ(getDouble("0/duration"), 0.0);
  EXPECT_EQ(recorder->triggerSettings().duration, 0.0);
  EXPECT_EQ(capture.count(kDurationWarning), 0u);
}

TEST_F(RecorderSteps, PreTriggerDelayNeverReachesBeyondTheBuffer) {
  set("0/delay", -1.0);
  EXPECT_EQ(getDouble("0/delay"), -1.0);  // the delay itself applies no clamp
  set("buffersize", 0.5);
  EXPECT_NEAR(getDouble("0/delay"), -0.4, 1e-12);
  EXPECT_NEAR(recorder->triggerSettings().delay, -0.4, 1e-12);
}

TEST_F(RecorderSteps, BufferChangeMovesTheNextCycle) {
  const std::int64_t start = recorder->nextCycleTime() - kSecond;  // the 1 s buffer
  set("buffersize", 2.5);
  EXPECT_EQ(recorder->nextCycleTime(), start + 2500000000);
}

// Periods and windows of any finite length are taken, also beyond a day;
// an infinite one clamps to the largest finite value with the warning, NaN
// keeps the held value. The next cycle stays a defined time on a steady
// clock that has run for years: beyond the clock's range it saturates (never
// due) instead of wrapping into the past.
TEST_F(RecorderSteps, PeriodsOfAnyLengthAreTakenAndNeverOverflowTheCycleTime) {
  constexpr double kTwoDays = 2 * 86400.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double largest = std::numeric_limits<double>::max();
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    double value;
    double buffer;    // expected buffer size afterwards
    double duration;  // expected duration afterwards
    bool clamped;     // with the clamp warning
  };
  const std::vector<Case> cases = {{"buffersize", kTwoDays, kTwoDays, 0.01, false},
                                   {"0/duration", kTwoDays, kTwoDays * 1.05 + 0.1, kTwoDays, false},
                                   {"buffersize", 1e10, 1e10, 0.01, false},
                                   {"buffersize", 1e300, 1e300, 0.01, false},
                                   {"buffersize", inf, largest, 0.01, true},
                                   {"buffersize", nan, 1.0, 0.01, true},
                                   {"0/duration", 1.8e19, 1.8e19 * 1.05 + 0.1, 1.8e19, false},
                                   {"0/duration", inf, largest, largest, true},
                                   {"0/duration", nan, 1.0, 0.01, true},
                                   {"buffersize", -inf, 0.1, 0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    recorder.reset();
    recorder = std::make_shared<StepRecorder>(carrier, *session, 1u, "", "", 0.0);
    clockNs = std::int64_t{200} * 365 * 86400 * kSecond;  // near the end of the steady clock's range
    recorder->useClock([this] { return clockNs; });
    testing::LogCapture capture;
    set(c.name, c.value);
    EXPECT_EQ(getDouble("buffersize"), c.buffer);
    EXPECT_EQ(recorder->bufferSize(), c.buffer);
    EXPECT_EQ(getDouble("0/duration"), c.duration);
    EXPECT_EQ(recorder->triggerSettings().duration, c.duration);
    EXPECT_LE(getDouble("0/delay") + getDouble("0/duration"), c.buffer - 0.1 + 1e-9);
    const double periodNs = std::trunc(c.buffer * 1e6) * 1000;
    const std::int64_t due =
        periodNs < static_cast<double>(kNever - clockNs) ? clockNs + static_cast<std::int64_t>(periodNs) : kNever;
    EXPECT_EQ(recorder->nextCycleTime(), due);
    // Only the parameter set is clamped, never the one that follows it.
    for (const std::string name : {"buffersize", "0/duration"}) {
      EXPECT_EQ(capture.count("Module parameter /" + name + " clamped from") > 0, c.clamped && name == c.name)
          << name << "\n"
          << capture.all();
    }
    // A frame cycle stays defined too.
    clockNs += 2 * kSecond;
    recorder->frameCycle(clockNs);
    EXPECT_GT(recorder->nextCycleTime(), clockNs);
  }
}

// Windows far longer than any clock's range in ticks: the ticks are bounded
// where they are added to timestamps, so a frame reaching far back is still
// due and cut, and a continuous grid of endless frames is timed without
// flooding the queue.
TEST_F(RecorderSteps, WindowsBeyondTheRangeOfTicksNeitherBlockNorFlood) {
  set("buffersize", 1e15);
  set("0/delay", -1e14);  // 6e21 ticks back at 60 MHz: beyond 64 bits
  setInt("0/count", 10);
  startOnDevice();
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  cycle();
  queue(end);
  cycle();
  EXPECT_TRUE(recorder->pendingTriggers().empty());
  EXPECT_EQ(recorder->frameCount(), 1u);

  setInt("0/type", 0);
  setInt("0/grid/mode", 1);
  set("0/delay", 0.0);
  set("0/duration", 1e14);
  recorder->begin();
  std::uint64_t last = end;
  for (int step = 0; step < 3; ++step) last = feed(kDemod0, last + kSpacing, 100);
  EXPECT_TRUE(recorder->pendingTriggers().empty());
}

TEST_F(RecorderSteps, GridSizesBelowOneBecomeOne) {
  for (const char* name : {"0/grid/rows", "0/grid/cols", "0/grid/repetitions"}) {
    for (const std::int64_t value : {0, -3}) {
      setInt(name, 7);
      setInt(name, value);
      EXPECT_EQ(getInt(name), 1) << name << " " << value;
    }
  }
  EXPECT_EQ(recorder->triggerSettings().gridRows, 1u);
  EXPECT_EQ(recorder->triggerSettings().gridCols, 1u);
  EXPECT_EQ(recorder->triggerSettings().gridRepetitions, 1u);
}

// Grid sizes within both ranges are taken whatever their product (8192 x
// 4096 points used to be cut to 2048 rows); a grid whose memory cannot be
// had is refused when set, with the grid held before kept.
TEST_F(RecorderSteps, LargeGridsAreTakenAndOnesWithoutMemoryRefused) {
  setInt("0/grid/cols", 8192);
  setInt("0/grid/rows", 4096);
  EXPECT_EQ(getInt("0/grid/rows"), 4096);
  EXPECT_EQ(recorder->triggerSettings().gridCols, 8192u);
  EXPECT_EQ(recorder->triggerSettings().gridRows, 4096u);

  recorder->limitGridMemory(std::uint64_t{2} << 20);  // as if no more than 2 MiB could be had
  EXPECT_EQ(thrownMessage([&] { setInt("0/grid/cols", 16384); }),
            "Not enough memory for a grid of 4096 x 16384 points per signal; the previous grid is kept. Choose "
            "fewer rows or columns.");
  EXPECT_EQ(getInt("0/grid/cols"), 8192);
  EXPECT_EQ(recorder->triggerSettings().gridCols, 8192u);
  EXPECT_EQ(thrownMessage([&] { setInt("0/grid/rows", 5000); }),
            "Not enough memory for a grid of 5000 x 8192 points per signal; the previous grid is kept. Choose "
            "fewer rows or columns.");
  EXPECT_EQ(getInt("0/grid/rows"), 4096);
  EXPECT_EQ(recorder->triggerSettings().gridRows, 4096u);
  // A grid within the memory is taken.
  setInt("0/grid/rows", 2);
  setInt("0/grid/cols", 1024);
  EXPECT_EQ(recorder->triggerSettings().gridRows, 2u);
  EXPECT_EQ(recorder->triggerSettings().gridCols, 1024u);
}

// Rows and columns go into 32-bit fields: any size up to that width is
// taken when its memory can be had (the DAQ's narrower ceilings do not
// apply); beyond it the size clamps to the width with the warning, and the
// memory check decides.
TEST_F(RecorderSteps, GridSizesAreBoundedByTheirFieldWidthAndTheMemoryCheck) {
  setInt("0/grid/cols", 1);
  setInt("0/grid/rows", 20000);
  EXPECT_EQ(getInt("0/grid/rows"), 20000);
  EXPECT_EQ(recorder->triggerSettings().gridRows, 20000u);
  setInt("0/grid/rows", 1);
  setInt("0/grid/cols", 8388609);
  EXPECT_EQ(getInt("0/grid/cols"), 8388609);
  EXPECT_EQ(recorder->triggerSettings().gridCols, 8388609u);

  testing::LogCapture capture;
  recorder->limitGridMemory(std::uint64_t{1} << 30);  // as if no more than 1 GiB could be had
  EXPECT_EQ(thrownMessage([&] { setInt("0/grid/cols", 5000000000); }),
            "Not enough memory for a grid of 1 x 4294967295 points per signal; the previous grid is kept. Choose "
            "fewer rows or columns.");
  EXPECT_EQ(capture.count("Module parameter /0/grid/cols clamped from"), 1u) << capture.all();
  EXPECT_EQ(recorder->triggerSettings().gridCols, 8388609u);
}

TEST_F(RecorderSteps, UnsignedTriggerSettingsSaturateToThe32BitRange) {
  for (const char* name : {"0/count", "0/holdoff/count", "0/bits", "0/eventcount/mode"}) {
    setInt(name, 5000000000);
    EXPECT_EQ(getInt(name), 4294967295) << name;
  }
  EXPECT_EQ(recorder->triggerSettings().count, 4294967295u);
  EXPECT_EQ(recorder->triggerSettings().holdoffCount, 4294967295u);
}

TEST_F(RecorderSteps, NegativeHoldoffTimeIsClampedToZero) {
  // A negative holdoff would never expire: the trigger would stop for good.
  set("0/holdoff/time", -1.0);
  EXPECT_EQ(getDouble("0/holdoff/time"), 0.0);
  EXPECT_EQ(recorder->triggerSettings().holdoffTime, 0.0);
}

TEST_F(RecorderSteps, ForceTriggerReadsBackZeroAndQueuesOneRecord) {
  startOnDevice();
  const std::uint64_t last = feed(kDemod0, 1000000, 10);
  setInt("forcetrigger", 1);
  EXPECT_EQ(getInt("forcetrigger"), 0);
  EXPECT_TRUE(recorder->pendingTriggers().empty());
  recorder->recordingStep(nullptr, clockNs);
  ASSERT_EQ(recorder->pendingTriggers().size(), 1u);
  EXPECT_EQ(recorder->pendingTriggers().front().timestamp, last);
  EXPECT_EQ(getInt("triggered"), 1);
}

TEST_F(RecorderSteps, TriggerNodeResolution) {
  // The failure reaches whoever set the relative node.
  EXPECT_EQ(thrownMessage([&] { setText("0/triggernode", "demods/0/sample.x"); }),
            "The parameter 'trigger/0/triggernode' must be an absolute path.");
  setText("0/triggernode", "/DEV1234/demods/1/sample.y");
  EXPECT_EQ(recorder->triggerSettings().triggerPath, "/dev1234/demods/1/sample");
  EXPECT_EQ(recorder->triggerSettings().source, 1u);

  setText("0/triggernode", "");
  EXPECT_EQ(thrownMessage([&] { setText("0/path", "demods/0/sample"); }),
            "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the "
            "recorder module to work.");
  setText("device", "DEV1234");
  EXPECT_EQ(recorder->triggerSettings().triggerPath, "/dev1234/demods/0/sample");
  setText("0/path", "/dev1234/demods/1/sample");
  EXPECT_EQ(recorder->triggerSettings().triggerPath, "/dev1234/demods/1/sample");
}

TEST_F(RecorderSteps, DeprecatedSourceTakesEffectOnlyThroughTheTriggerNodeCallback) {
  setInt("0/hwtrigsource", 8);
  EXPECT_EQ(recorder->triggerSettings().hwTriggerMask, 4u);
  setInt("0/source", 3);
  EXPECT_EQ(recorder->triggerSettings().source, 3u);
  EXPECT_EQ(recorder->triggerSettings().hwTriggerMask, 8u);
}

TEST_F(RecorderSteps, SameTriggerNodeTextNeitherRestartsNorClears) {
  setText("0/triggernode", "/dev1234/demods/0/sample.x");
  startOnDevice();
  feed(kDemod0, 1000000, 10);
  recorder->serveClearHistory();
  queue(1000000);
  EXPECT_EQ(recorder->triggers().size(), 1u);
  setText("0/triggernode", "/dev1234/demods/0/sample.x");
  EXPECT_EQ(recorder->triggers().size(), 1u);
  EXPECT_EQ(getInt("clearhistory"), 0);
  setText("0/triggernode", "/dev1234/demods/0/sample.r");
  EXPECT_TRUE(recorder->triggers().empty());  // restarted
  EXPECT_TRUE(recorder->pendingTriggers().empty());
}

TEST(RecorderProgress, RowsAndCompletedRecords) {
  struct Case {
    std::uint32_t rows;
    std::uint64_t row, completed, count;
    bool endless;
    double expected;
  };
  for (const Case& c : std::vector<Case>{{2, 1, 1, 4, false, 0.375},
                                         {2, 1, 1, 4, true, 0.5},
                                         {1, 5, 2, 4, false, 0.5},
                                         {1, 0, 9, 4, false, 1.0},
                                         {1, 0, 0, 0, false, 1.0},
                                         {3, 1, 0, 0, false, 1.0}}) {
    EXPECT_DOUBLE_EQ(recorderProgress(c.rows, c.row, c.completed, c.count, c.endless), c.expected)
        << c.rows << " " << c.row << " " << c.completed << " " << c.count;
  }
}

TEST(RecorderTriggerFactory, EvaluatorPerValueTypeAndTriggerType) {
  TriggerSettings settings;
  struct Case {
    std::uint32_t valueType;
    std::uint64_t type;
    bool made;
  };
  for (const Case& c :
       std::vector<Case>{{1, 1, true},   {32, 5, true}, {2, 1, true},   {33, 5, true},  {1, 2, false},  {3, 1, true},
                         {3, 2, true},   {3, 5, false}, {68, 7, true},  {5, 2, false},  {5, 4, true},   {35, 1, true},
                         {4, 3, false},  {8, 1, true},  {6, 2, true},   {6, 1, false},  {46, 6, true},  {46, 8, true},
                         {46, 1, false}, {7, 1, false}, {16, 1, false}, {38, 1, false}, {48, 1, false}, {50, 1, false},
                         {67, 1, false}, {3, 0, false}}) {
    EXPECT_EQ(makeRecorderTrigger(c.valueType, c.type, settings, 1.0 / 60e6) != nullptr, c.made)
        << c.valueType << " " << c.type;
  }
  for (const std::uint32_t valueType : {0u, 34u, 47u, 64u, 65u, 66u, 69u, 72u, 1000u}) {
    EXPECT_EQ(thrownMessage([&] { makeRecorderTrigger(valueType, 1, settings, 1.0); }), "Unknown event type.")
        << valueType;
  }
}

// --- recording loop ------------------------------------------------------------

TEST_F(RecorderSteps, IntakeMakesTwoChunkWorkingNodesAndSkipsRawStreams) {
  setInt("0/type", 0);
  startOnDevice();
  const std::uint64_t last = feed(kDemod0, 1000000, 5);
  feed("/dev1234/raw/demods/0/sample", 1000000, 5);
  ASSERT_EQ(recorder->workingNodes().size(), 1u);
  const VqNode& working = *recorder->workingNodes().find(kDemod0)->second;
  EXPECT_EQ(working.chunkCount(), 2u);
  EXPECT_EQ(dynamic_cast<const DemodNode&>(working).chunks().back()->samples.size(), 5u);
  EXPECT_EQ(history(kDemod0).chunkCount(), 0u);
  EXPECT_TRUE(history(kDemod0).isMarked());
  EXPECT_EQ(recorder->lastTimestamp(), last);
  EXPECT_TRUE(recorder->triggers().empty());  // type 0 makes no evaluator
}

// {timestamp, value}: the element of doubles with timestamps (value type 32).
struct TimedDouble {
  std::uint64_t timestamp;
  double value;
};

TEST_F(RecorderSteps, WhichNodesMoveTheRecordersTime) {
  recorder->begin();  // no device yet: the TQ2 family's rule
  const std::uint64_t last = feed(kDemod0, 1000000, 5);
  test::EventBuilder timed(32, "/dev1234/oscs/0/freq");
  timed.add(TimedDouble{last + 1000000, 1.0});
  const test::EventBuffer timedEvent = timed.build();
  recorder->recordingStep(&timedEvent.get(), clockNs);
  EXPECT_EQ(recorder->lastTimestamp(), last);  // setting nodes do not count

  // Another family: every timestamped node counts; the trigger's empty
  // low-pass node, made alongside, does not set the time back.
  setText("device", "dev1234");
  setText("0/triggernode", std::string(kDemod0) + ".x");
  recorder->begin();
  const test::EventBuffer later = [&] {
    test::EventBuilder builder(32, "/dev1234/oscs/0/freq");
    builder.add(TimedDouble{last + 2000000, 2.0});
    return builder.build();
  }();
  recorder->recordingStep(&later.get(), clockNs);
  EXPECT_EQ(recorder->lastTimestamp(), last + 2000000);
  EXPECT_NE(recorder->workingNodes().find("/dev1234/trigger/0/lowpass"), recorder->workingNodes().end());
  const std::uint64_t demodLast = feed(kDemod0, last + 3000000, 5);
  EXPECT_EQ(recorder->lastTimestamp(), demodLast);
}

TEST_F(RecorderSteps, TriggerSamplesOnTheTriggerNodeAreRefused) {
  setText("0/triggernode", "/dev1234/demods/0/sample.x");
  startOnDevice();
  // The trigger node's value type has no evaluator: the step fails.
  test::EventBuilder builder(47, kDemod0);
  builder.addBytes(std::string(40, '\0').data(), 40).count(1);
  const test::EventBuffer event = builder.build();
  EXPECT_EQ(thrownMessage([&] { recorder->recordingStep(&event.get(), clockNs); }), "Unknown event type.");
  EXPECT_TRUE(recorder->triggers().empty());
  // A digital trigger on doubles records without triggering.
  const std::string doublesPath = "/dev1234/demods/1/rate";
  setText("0/triggernode", "");
  setText("0/path", doublesPath);
  setInt("0/type", 2);
  test::EventBuilder doubles(1, doublesPath);
  doubles.add(1.0).add(2.0);
  const test::EventBuffer doubleEvent = doubles.build();
  EXPECT_NO_THROW(recorder->recordingStep(&doubleEvent.get(), clockNs));
  EXPECT_EQ(recorder->triggers().size(), 1u);
  EXPECT_TRUE(recorder->pendingTriggers().empty());
  EXPECT_NE(recorder->workingNodes().find(doublesPath), recorder->workingNodes().end());
}

TEST_F(RecorderSteps, EdgeTriggerFindsACrossing) {
  setText("0/triggernode", std::string(kDemod0) + ".x");
  set("0/level", 50.5);
  set("0/holdoff/time", 0.0);
  startOnDevice();
  feed(kDemod0, 1000000, 200);  // x rises 0 ... 199
  ASSERT_EQ(recorder->triggers().size(), 1u);
  ASSERT_EQ(recorder->pendingTriggers().size(), 1u);
  const std::uint64_t t = recorder->pendingTriggers().front().timestamp;
  EXPECT_GT(t, 1000000 + 49 * kSpacing);
  EXPECT_LT(t, 1000000 + 52 * kSpacing);
}

TEST_F(RecorderSteps, LevelSearchWritesLevelAndHysteresisBack) {
  setText("0/triggernode", std::string(kDemod0) + ".x");
  setInt("0/findlevel", 1);
  startOnDevice();
  const std::uint64_t last = feed(kDemod0, 1000000, 2000);  // x 0 ... 1999 over 0.2 s
  feed(kDemod0, last + kSpacing, 10);  // the search result is taken up at the evaluator's next event
  const TriggerSettings& settings = recorder->triggerSettings();
  EXPECT_FALSE(settings.findLevel);
  EXPECT_EQ(getInt("0/findlevel"), 0);
  // The middle of what the search saw (x from 0 up), a tenth of the range as hysteresis.
  EXPECT_GT(settings.level, 500.0);
  EXPECT_LE(settings.level, 1004.5);
  EXPECT_NEAR(settings.hysteresis, 0.2 * settings.level, 1e-9);
  EXPECT_EQ(getDouble("0/level"), settings.level);
  EXPECT_GT(settings.hysteresis, 0.0);
  EXPECT_EQ(getDouble("0/hysteresis"), settings.hysteresis);
  EXPECT_EQ(settings.risingArmLevel, -settings.hysteresis);
}

TEST_F(RecorderSteps, CountOneCutsOneFinishedFrameAndFinishes) {
  startOnDevice();
  const std::uint64_t endA = feed(kDemod0, 1000000, 1000);  // 1e6 ... 6.994e6
  setInt("forcetrigger", 1);
  recorder->recordingStep(nullptr, clockNs);
  queue(endA + 10 * kSpacing);  // a second record that must stay queued
  cycle();                      // the first record's frame reaches beyond the data so far
  EXPECT_EQ(recorder->frameCount(), 0u);
  EXPECT_EQ(recorder->pendingTriggers().size(), 2u);
  feed(kDemod0, endA + kSpacing, 1000);
  cycle();
  EXPECT_TRUE(recorder->isFinished());
  EXPECT_EQ(recorder->frameCount(), 1u);
  EXPECT_EQ(recorder->completedCount(), 1u);
  EXPECT_EQ(recorder->pendingTriggers().size(), 1u);
  DemodNode& node = history(kDemod0);
  ASSERT_EQ(node.chunkCount(), 1u);
  const auto& samples = node.chunks().back()->samples;
  // The frame from endA - 1 ms to endA + 9 ms, one sample wider on each side.
  const std::uint64_t start = endA - kDelayTicks;
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.front().timestamp, start - kSpacing);
  EXPECT_EQ(samples.back().timestamp, start + kDurationTicks);
  EXPECT_EQ(samples.size(), (kDurationTicks / kSpacing) + 2);
  const ChunkHeader& header = *node.lastChunkHeader();
  EXPECT_EQ(header.triggernumber, 0u);
  EXPECT_EQ(header.flags & 1u, 1u);
  EXPECT_EQ(header.createdtimestamp, start);
  EXPECT_EQ(header.gridrepetitions, 1u);
  EXPECT_EQ(recorder->progressNow(), 1.0);  // published with the finish, never after it
}

TEST_F(RecorderSteps, DueRecordsWaitUntilTheirFrameStartsInTheProcessedData) {
  startOnDevice();
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  setInt("0/count", 10);
  cycle();  // processed up to `end`
  // Due: timestamp - delay - tolerance <= processed.
  queue(end + kDelayTicks + kToleranceTicks);
  queue(end + kDelayTicks + kToleranceTicks + 1);
  cycle();
  EXPECT_EQ(recorder->frameCount(), 1u);
  EXPECT_EQ(recorder->pendingTriggers().size(), 1u);
}

TEST_F(RecorderSteps, ForcedTriggerBeforeAnyDataDoesNotBlockTheQueue) {
  setInt("0/count", 5);
  startOnDevice();
  setInt("forcetrigger", 1);
  recorder->recordingStep(nullptr, clockNs);  // no data yet: recorded at tick 1
  ASSERT_EQ(recorder->pendingTriggers().front().timestamp, 1u);
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  queue(end - 2 * kDurationTicks);
  cycle();
  cycle();
  // The early record's frame lies before the data; the later one is cut.
  EXPECT_EQ(recorder->frameCount(), 2u);
  EXPECT_TRUE(recorder->pendingTriggers().empty());
  EXPECT_EQ(history(kDemod0).chunks().back()->samples.size(), kDurationTicks / kSpacing + 2);
}

TEST_F(RecorderSteps, RetriggerExtendsAnOverlappingFrame) {
  set("0/retrigger", 1.0);
  setInt("0/count", 10);
  startOnDevice();
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  cycle();
  queue(end - 2 * kDurationTicks);
  queue(end - 2 * kDurationTicks + kDurationTicks / 2);  // overlaps the first
  queue(end - kDurationTicks / 4 + kDurationTicks);      // far from both: a frame of its own
  cycle();
  EXPECT_EQ(recorder->frameCount(), 3u);
  DemodNode& node = history(kDemod0);
  ASSERT_EQ(node.chunkCount(), 2u);
  const auto& extended = node.chunks().front()->samples;
  EXPECT_EQ(extended.back().timestamp - extended.front().timestamp, kDurationTicks / 2 + kDurationTicks + kSpacing);
}

TEST_F(RecorderSteps, HistoryLengthBoundsTheRecordsCutPerCycle) {
  setInt("historylength", 3);
  setInt("0/count", 100);
  startOnDevice();
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  cycle();
  for (std::uint64_t i = 0; i < 5; ++i) queue(end - 5 * kDurationTicks + i * kDurationTicks);
  cycle();
  EXPECT_EQ(recorder->frameCount(), 3u);
  EXPECT_TRUE(recorder->pendingTriggers().empty());
  // The two oldest were dropped.
  EXPECT_EQ(history(kDemod0).chunks().front()->header->createdtimestamp, end - 3 * kDurationTicks - kDelayTicks);
}

TEST_F(RecorderSteps, GridOfTwoRowsCompletesWithTheRecordAfterItsLastRow) {
  setInt("0/grid/mode", 1);
  setInt("0/grid/cols", 8);
  setInt("0/grid/rows", 2);
  startOnDevice();
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  cycle();
  queue(end - 3 * kDurationTicks);
  queue(end - 2 * kDurationTicks);
  cycle();
  DemodNode& node = history(kDemod0);
  ASSERT_EQ(node.chunkCount(), 1u);
  EXPECT_EQ(node.chunks().back()->samples.size(), 16u);
  const ChunkHeader& header = *node.lastChunkHeader();
  EXPECT_EQ(header.flags & 1u, 0u);
  EXPECT_EQ(header.gridrows, 2u);
  EXPECT_EQ(header.gridcols, 8u);
  EXPECT_EQ(header.gridrowdelta, 1.0);
  EXPECT_EQ(header.activerow, 1u);
  EXPECT_NEAR(header.gridcoldelta, 75000 / 60e6, 1e-15);  // 10 ms / 8 columns
  EXPECT_NEAR(header.gridcoloffset, -0.001, 1e-12);
  EXPECT_FALSE(recorder->isFinished());
  // The last grid row gets its first sample from the grid start on.
  // The last row's first cell holds what lies around the grid start (x counts samples).
  const double startSample = static_cast<double>((end - 2 * kDurationTicks - kDelayTicks - 1000000) / kSpacing);
  EXPECT_NEAR(node.chunks().back()->samples[8].x, startSample, 37500.0 / kSpacing);

  queue(end - kDurationTicks);  // row 0 again: the grid is full
  cycle();
  EXPECT_EQ(node.chunkCount(), 1u);
  EXPECT_EQ(node.lastChunkHeader()->flags & 1u, 1u);
  EXPECT_TRUE(recorder->isFinished());
  EXPECT_EQ(recorder->completedCount(), 1u);
}

TEST_F(RecorderSteps, AwgControlTakesTheRowFromTheTriggerWord) {
  setInt("awgcontrol", 1);
  setInt("0/grid/mode", 1);
  setInt("0/grid/cols", 4);
  setInt("0/grid/rows", 2);
  setInt("0/count", 10);
  startOnDevice();
  const std::uint64_t end = feed(kDemod0, 1000000, 2000);
  cycle();
  queue(end - 3 * kDurationTicks, 262144);  // bit 18: row 1
  cycle();
  DemodNode& node = history(kDemod0);
  ASSERT_EQ(node.chunkCount(), 1u);
  const auto& cells = node.chunks().back()->samples;
  EXPECT_EQ(node.lastChunkHeader()->activerow, 1u);
  EXPECT_NE(cells[4].timestamp, 0u);
  EXPECT_EQ(cells[0].timestamp, 0u);
  queue(end - 2 * kDurationTicks, 3u << RecorderModule::kAwgRowShift);  // row 3 wraps to 1
  cycle();
  EXPECT_EQ(node.lastChunkHeader()->activerow, 1u);
}

TEST_F(RecorderSteps, ContinuousRecordingMovesEachPeriodIntoTheHistory) {
  setInt("0/type", 0);
  startOnDevice();
  feed(kDemod0, 1000000, 10);
  feed(kDemod1, 1000000, 10);
  cycle();
  feed(kDemod0, 1060000, 20);
  feed(kDemod1, 1060000, 20);
  cycle();
  DemodNode& first = history(kDemod0);
  DemodNode& second = history(kDemod1);
  ASSERT_EQ(first.chunkCount(), 2u);
  ASSERT_EQ(second.chunkCount(), 2u);
  EXPECT_EQ(first.chunks()[0]->samples.size(), 10u);
  EXPECT_EQ(first.chunks()[1]->samples.size(), 20u);
  EXPECT_EQ(first.lastChunkHeader().get(), second.lastChunkHeader().get());
  EXPECT_EQ(first.lastChunkHeader()->flags & 1u, 1u);
  EXPECT_EQ(recorder->workingNodes().find(kDemod0)->second->chunkCount(), 2u);
  EXPECT_EQ(recorder->frameCount(), 0u);
}

TEST_F(RecorderSteps, ContinuousGridStartsFromFreshDataAfterARestart) {
  setInt("0/type", 0);
  setInt("0/grid/mode", 1);
  startOnDevice();
  feed(kDemod0, 1000000, 10);
  // Restart, then a step without data, then data from much later: a frame
  // grid timed from the old timestamp would flood the queue.
  recorder->begin();
  recorder->recordingStep(nullptr, clockNs);
  const std::uint64_t later = 1000000 + 60000000ull * 400;
  const std::uint64_t fresh = feed(kDemod0, later, 10);
  EXPECT_TRUE(recorder->pendingTriggers().empty());
  const std::uint64_t frame = 512 * 1171;  // 10 ms / 512 columns of 1171 ticks
  feed(kDemod0, fresh + kSpacing, frame / kSpacing + 1);
  ASSERT_EQ(recorder->pendingTriggers().size(), 1u);
  EXPECT_EQ(recorder->pendingTriggers().front().timestamp, fresh + frame);
}

TEST_F(RecorderSteps, NoDeviceAndNoDurationCutNothingAndRaiseNothing) {
  // No device: no timebase to convert with; records wait.
  recorder->begin();
  feed(kDemod0, 1000000, 100);
  queue(1000000);
  EXPECT_NO_THROW(cycle());
  EXPECT_NO_THROW(cycle());
  EXPECT_EQ(recorder->frameCount(), 0u);
  EXPECT_EQ(recorder->pendingTriggers().size(), 1u);
  // A window shrunk to nothing: grid columns of no length.
  setText("device", "dev1234");
  set("buffersize", 0.05);
  setInt("0/grid/mode", 1);
  setInt("0/type", 0);
  feed(kDemod0, 2000000, 100);
  queue(2000000);
  EXPECT_NO_THROW(cycle());
  EXPECT_NO_THROW(cycle());
  EXPECT_EQ(recorder->frameCount(), 0u);
}

TEST_F(RecorderSteps, HandOverGivesTheHistoryAndKeepsAGridInProgress) {
  const std::uint64_t end = recordOneFrame();
  CoreNodeTree read = recorder->handOver();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.find(kDemod0)->second->chunkCount(), 1u);
  EXPECT_EQ(history(kDemod0).chunkCount(), 0u);
  EXPECT_EQ(recorder->historyChunkCount(), 0u);

  setInt("0/grid/mode", 1);
  setInt("0/grid/cols", 4);
  setInt("0/grid/rows", 2);
  queue(end - kDurationTicks);
  cycle();
  read = recorder->handOver();
  EXPECT_EQ(read.find(kDemod0)->second->chunkCount(), 1u);
  EXPECT_EQ(read.find(kDemod0)->second->lastChunkHeader()->flags & 1u, 0u);
  EXPECT_EQ(history(kDemod0).chunkCount(), 1u);  // the grid goes on
}

// A wait whose time is up at once.
class ExpiredWait : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds,
               const std::function<bool()>& done) override {
    return done();
  }
};

TEST_F(RecorderSteps, AReadGivenUpLeavesTheHistoryWithTheModule) {
  ExpiredWait expired;
  recorder->useReadWait(expired);
  recordOneFrame();
  CoreNodeTree mine;
  mine.emplace("/mine", std::make_shared<DemodNode>(true));
  EXPECT_EQ(thrownMessage([&] { recorder->read(mine); }), "Timeout during read.");
  EXPECT_NE(mine.find("/mine"), mine.end());  // the caller's tree is back
  recorder->saveAndHandOver();                // nobody asks any more
  EXPECT_EQ(history(kDemod0).chunkCount(), 1u);
  const CoreNodeTree later = recorder->handOver();
  EXPECT_EQ(later.find(kDemod0)->second->chunkCount(), 1u);
  EXPECT_EQ(later.find("/mine"), later.end());
}

TEST_F(RecorderSteps, ClearHistoryEmptiesTheHistoryAndResetsTheParameter) {
  recordOneFrame();
  ASSERT_EQ(history(kDemod0).chunkCount(), 1u);
  setInt("clearhistory", 1);
  recorder->serveClearHistory();
  EXPECT_EQ(history(kDemod0).chunkCount(), 0u);
  EXPECT_EQ(recorder->historyChunkCount(), 0u);
  EXPECT_EQ(getInt("clearhistory"), 0);
}

// --- the module on its thread ----------------------------------------------------

class RecorderWithServer : public ::testing::Test {
 protected:
  RecorderWithServer() {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    module = RecorderModule::create(carrier, *session, 1u, "", "", 0.0);
    // Every recording step is a frame cycle.
    module->useClock([this] { return clockNs.fetch_add(kSecond * 10); });
    module->setCycleObserver([this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++cycles;
      changed.notify_all();
    });
    module->start();
  }
  ~RecorderWithServer() override {
    module->stop();
    module.reset();
    session.reset();
    server.stop();
  }
  bool waitForCycles(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return cycles >= n; });
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<RecorderModule> module;
  std::atomic<std::int64_t> clockNs{0};
  std::mutex mutex;
  std::condition_variable changed;
  int cycles = 0;
};

TEST_F(RecorderWithServer, ForcedTriggerGivesOneChunkAndTheModuleFinishes) {
  module->subscribe(kDemod0);
  module->setString("trigger/device", "dev1234");
  EXPECT_TRUE(module->finished());
  module->execute();
  ASSERT_TRUE(waitForCycles(2));
  module->trigger();
  CoreNodeTree read;
  // The frame ends once the server's stream has covered it: however many
  // steps that takes on a loaded machine.
  ASSERT_TRUE(testing::eventually([&] { return module->finished(); }));
  EXPECT_EQ(module->progress(), 1.0);
  module->readNodes(read);
  ASSERT_NE(read.find(kDemod0), read.end());
  const VqNode& node = *read.find(kDemod0)->second;
  ASSERT_EQ(node.chunkCount(), 1u);
  EXPECT_EQ(node.lastChunkHeader()->triggernumber, 0u);
  EXPECT_EQ(node.lastChunkHeader()->flags & 1u, 1u);
  std::uint64_t seen = 0;
  EXPECT_TRUE(module->hasUpdates(seen));
  EXPECT_NE(seen, 0u);
  // The history went to the reader.
  CoreNodeTree again;
  module->readNodes(again);
  EXPECT_EQ(again.find(kDemod0)->second->chunkCount(), 0u);
}

TEST_F(RecorderWithServer, ParametersThroughTheModuleCalls) {
  module->setDouble("trigger/0/duration", 2.0);
  EXPECT_NEAR(module->getDouble("trigger/buffersize"), 2.2, 1e-12);
  module->setString("trigger/0/type", "continuous");
  EXPECT_EQ(module->getInt("trigger/0/type"), 0);
  module->setString("trigger/0/grid/direction", "bidirectional");
  EXPECT_EQ(module->getInt("trigger/0/grid/direction"), 2);
  module->setInt("trigger/0/grid/rows", -3);
  EXPECT_EQ(module->getInt("trigger/0/grid/rows"), 1);
  // A set's failure reaches the caller with its next call.
  EXPECT_EQ(thrownMessage([&] {
              module->setString("trigger/0/triggernode", "demods/0/sample.x");
              module->execute();
            }),
            "The parameter 'trigger/0/triggernode' must be an absolute path.");
}

TEST(RecorderFactory, BothNamesMakeTheRecorder) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  for (const char* name : {"trigger", "record"}) {
    std::shared_ptr<CoreModule> module = makeModule(moduleTypeFromName(name), carrier, *session, "", "");
    ASSERT_NE(std::dynamic_pointer_cast<RecorderModule>(module), nullptr) << name;
    EXPECT_EQ(module->moduleName(), "trigger");
    EXPECT_EQ(module->getInt("trigger/flags"), 1);
    EXPECT_EQ(module->getDouble("trigger/buffersize"), 1.0);
    module->stop();
  }
}

}  // namespace
}  // namespace vantrel
