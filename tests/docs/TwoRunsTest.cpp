// What docs/README.md "Reading module results" says of a module run again:
// the results of a run are the results of that run. Every module kind that
// hands its results over runs twice through the exports against the
// simulated data server, with device time moving on while it is finished
// between the runs, and with one of its two inputs unsubscribed before the
// second run. The read and the save after the second run hold nothing of
// the first run, of the pause or of the input no longer subscribed. A row
// per module kind; a kind is added with its runner and a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "docs/ModulePage.hpp"
#include "docs/PageRun.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel::docs::two_runs {
namespace {

namespace fs = std::filesystem;
using testing::ModuleResults;

constexpr char kDemod0[] = "/dev1234/demods/0/sample";
constexpr char kDemod1[] = "/dev1234/demods/1/sample";
constexpr char kDemod0X[] = "/dev1234/demods/0/sample.x";
constexpr char kDemod1X[] = "/dev1234/demods/1/sample.x";
constexpr char kWaves0[] = "/dev1234/awgs/0/waveform/waves/0";
constexpr char kWaves1[] = "/dev1234/awgs/0/waveform/waves/1";
// Device time the device runs while the module is finished between the runs.
constexpr double kPause = 2.0;
// The rate of both demodulators (samples a second).
constexpr double kDemodRate = 1000.0;

// The oldest and newest device time a chunk holds: its samples' for
// demodulator samples, else its header's timestamps; nothing for a chunk no
// record was made of (vectors).
struct Span {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool known = false;
};

// The chunks of the path in a read, records made of them or not.
std::size_t chunkCount(const ModuleResults& read, const std::string& path) {
  const ModuleResults::Entry* entry = read.find(path);
  return entry == nullptr ? 0 : entry->chunks.size();
}

Span spanOf(const VQModuleEvent* chunk) {
  Span span;
  if (chunk == nullptr) return span;
  if (chunk->valueType == 3) {
    if (chunk->count == 0) return span;
    const auto* samples = static_cast<const VQDemodSample*>(chunk->value);
    return {samples[0].timeStamp, samples[chunk->count - 1].timeStamp, true};
  }
  return {chunk->header->createdtimestamp, chunk->header->changedtimestamp, true};
}

// The file stem a save gives a result path ("/dev1234/demods/1/sample" is
// saved as "dev1234_demods_1_sample_00000.csv").
std::string savedStem(const std::string& path) {
  std::string stem = path.substr(path.find_first_not_of('/'));
  std::replace(stem.begin(), stem.end(), '/', '_');
  std::replace(stem.begin(), stem.end(), '.', '_');
  return stem;
}

// The "timestamp" column of a saved CSV file (";" between fields, a first
// line of column names); none when it has no such column.
std::vector<std::uint64_t> savedTimestamps(const std::string& csv) {
  std::vector<std::uint64_t> stamps;
  std::istringstream lines(csv);
  std::string line;
  if (!std::getline(lines, line)) return stamps;
  const auto fieldsOf = [](const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
    return fields;
  };
  const std::vector<std::string> names = fieldsOf(line);
  const auto column = std::find(names.begin(), names.end(), "timestamp");
  if (column == names.end()) return stamps;
  const auto at = static_cast<std::size_t>(column - names.begin());
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = fieldsOf(line);
    if (at < fields.size()) stamps.push_back(std::strtoull(fields[at].c_str(), nullptr, 10));
  }
  return stamps;
}

class TwoRuns : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(true);
  }
  void TearDown() override {
    runReads_.clear();  // the records go back before the module does
    ModulePage::TearDown();
  }

 public:
  // Each makes the module with two inputs subscribed (set-up) or runs it
  // once until it has results of every input still subscribed (a run: the
  // reads it makes on the way are the run's too); the fixture then ends the
  // run with a finish unless it ended by itself.
  void recordSetUp() {
    create("record");
    setText("device", "dev1234");
    demodRates();
    setInt("0/type", 0);
    setInt("endless", 1);
    setDouble("buffersize", 0.2);
    subscribe(kDemod0);
    subscribe(kDemod1);
  }
  void recordRun() {
    execute();
    // Continuous recording: a few filled chunks of each input.
    std::vector<std::string> inputs = subscribed();
    ASSERT_TRUE(advanceUntil([&] {
      runReads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
      return std::all_of(inputs.begin(), inputs.end(), [&](const std::string& path) {
        std::size_t filled = 0;
        for (const auto& read : runReads_) {
          for (const VQModuleEvent* chunk : read->chunksOf(path)) filled += spanOf(chunk).known ? 1 : 0;
        }
        return filled >= 3;
      });
    })) << "the recorder recorded nothing";
  }
  void dataAcquisitionSetUp() {
    create("dataAcquisitionModule");
    setText("device", "dev1234");
    setText("triggernode", kDemod0X);
    setInt("type", 1);
    setDouble("level", kEdgeLevel);
    setDouble("delay", kDelay);
    setDouble("duration", kDuration);
    setInt("grid/mode", 2);
    setInt("count", 1);
    subscribe(kDemod0X);
    subscribe(kDemod1X);
  }
  void triggeredRun() {
    scriptEdges(1);
    execute();
    advanceTo(edge(0) + ticks(0.1));
    EXPECT_TRUE(testing::eventually([&] { return finished(); })) << "the module did not finish";
  }
  void sweepSetUp() {
    create("sweep");
    setText("device", "dev1234");
    setDouble("start", 1e3);
    setDouble("stop", 1e5);
    setInt("samplecount", 3);
    subscribe(kDemod0);
    subscribe(kDemod1);
  }
  void sweepRun() {
    execute();
    EXPECT_TRUE(advanceUntil([&] { return finished(); }, 0.01)) << "the sweep did not finish";
  }
  void quantumAnalyzerSetUp() {
    create("quantumAnalyzerModule");
    subscribe(kWaves0);
    subscribe(kWaves1);
  }
  void quantumAnalyzerRun() {
    execute();
    // A record to each input, the one no longer subscribed included.
    const double value = static_cast<double>(++records_);
    for (const char* path : {kWaves0, kWaves1}) {
      const double record[] = {value, 0.0, value + 1.0, 0.5};
      ASSERT_EQ(vqAPISetVector(handle_, path, record, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2), 0u) << lastError();
    }
    // A read while it runs leaves the module a copy of the open chunk.
    for (const std::string& path : subscribed()) {
      ASSERT_TRUE(testing::eventually([&] {
        runReads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
        return runReads_.back()->find(path) != nullptr && !runReads_.back()->find(path)->chunks.empty();
      })) << "no record of "
          << path;
    }
  }

 protected:
  void demodRates() {
    for (const char* rate : {"/dev1234/demods/0/rate", "/dev1234/demods/1/rate"}) {
      ASSERT_EQ(vqAPISetValueD(handle_, rate, kDemodRate), 0u) << lastError();
    }
    readDemodSpacing();
  }

  std::vector<std::string> subscribed() const {
    std::vector<std::string> paths{kept_};
    if (!dropped_.empty()) paths.push_back(dropped_);
    return paths;
  }

  // Ends the run (a finish unless it ended by itself) and reads what is
  // left; the run's reads are in runReads_ then, and the saves they made
  // (save/saveonread) are written.
  void endRun() {
    if (!finished()) {
      ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
    }
    if (getInt("save/saveonread") == 1) {
      // And a save of what the module holds before the last read.
      setInt("save/save", 1);
      ASSERT_TRUE(testing::eventually([&] { return getInt("save/save") == 0; })) << "the save did not end";
    }
    runReads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    ASSERT_EQ(runReads_.back()->result(), 0u) << lastError();
    ASSERT_TRUE(testing::eventually([&] { return getInt("save/save") == 0; })) << "the saves did not end";
    EXPECT_EQ(getText("save/error"), "");
  }

  // Every file the saves below the save directory wrote.
  std::vector<fs::path> savedFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

  // Polls the handle's own subscription of `streamed` until the server has
  // streamed its samples up to `tick` (less one sample spacing).
  bool streamedTo(const char* streamed, std::uint64_t tick) {
    if (streamed == nullptr) return true;
    if (!watching_) {
      EXPECT_EQ(vqAPISubscribe(handle_, streamed), 0u) << lastError();
      watching_.reset(vqAPIAllocateEventEx());
      if (!watching_) return false;
    }
    return testing::eventually([&] {
      while (newestStreamed_ + spacing_ < tick) {
        if (vqAPIPollDataEx(handle_, watching_.get(), 10) != 0 || watching_->count == 0) return false;
        if (watching_->valueType != 3) continue;
        const auto* samples = static_cast<const VQDemodSample*>(watching_->value);
        newestStreamed_ = std::max(newestStreamed_, samples[watching_->count - 1].timeStamp);
      }
      return true;
    });
  }

  struct EventDeleter {
    void operator()(::VQEvent* event) const { vqAPIDeallocateEventEx(event); }
  };
  std::unique_ptr<::VQEvent, EventDeleter> watching_;
  std::uint64_t newestStreamed_ = 0;
  testing::TempDir folder_;
  std::string kept_;
  std::string dropped_;
  std::vector<std::unique_ptr<ModuleResults>> runReads_;
  int records_ = 0;
};

struct Case {
  const char* module;
  void (TwoRuns::*setUp)();
  void (TwoRuns::*run)();
  const char* kept;     // the input of both runs
  const char* dropped;  // the input unsubscribed before the second run
  // A demodulator stream the module takes in continuously (null for none):
  // the test waits until the server has streamed it up to the end of the
  // first run and of the pause.
  const char* streamed;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.module; }
std::string nameOf(const ::testing::TestParamInfo<Case>& info) { return info.param.module; }

const Case kCases[] = {
    {"record", &TwoRuns::recordSetUp, &TwoRuns::recordRun, kDemod0, kDemod1, kDemod0},
    {"dataAcquisitionModule", &TwoRuns::dataAcquisitionSetUp, &TwoRuns::triggeredRun, kDemod0X, kDemod1X, nullptr},
    {"sweep", &TwoRuns::sweepSetUp, &TwoRuns::sweepRun, kDemod0, kDemod1, nullptr},
    {"quantumAnalyzerModule", &TwoRuns::quantumAnalyzerSetUp, &TwoRuns::quantumAnalyzerRun, kWaves0, kWaves1, nullptr},
};

class ARunAfterAPause : public TwoRuns, public ::testing::WithParamInterface<Case> {};

TEST_P(ARunAfterAPause, HoldsNothingOfTheRunBeforeThePauseOrAnInputUnsubscribed) {
  const Case& c = GetParam();
  kept_ = c.kept;
  dropped_ = c.dropped;
  (this->*c.setUp)();
  if (HasFatalFailure()) return;
  setText("save/directory", folder_.path().string());
  setInt("save/fileformat", 1);  // CSV

  // The first run, with both inputs; the device runs on a little after the
  // module's last recording period, whose samples the module then holds.
  ASSERT_TRUE(streamedTo(c.streamed, now()));
  (this->*c.run)();
  if (HasFatalFailure()) return;
  if (c.streamed != nullptr) {
    advanceTo(now() + ticks(0.05));
    ASSERT_TRUE(streamedTo(c.streamed, now())) << "the server streamed nothing";
  }
  endRun();
  if (HasFatalFailure()) return;
  std::uint64_t firstRunLast = 0;
  for (const char* path : {c.kept, c.dropped}) {
    std::size_t chunks = 0;
    for (const auto& read : runReads_) {
      chunks += chunkCount(*read, path);
      for (const VQModuleEvent* chunk : read->chunksOf(path)) {
        const Span span = spanOf(chunk);
        if (span.known) firstRunLast = std::max(firstRunLast, span.last);
      }
    }
    EXPECT_GT(chunks, 0u) << "the first run gave nothing of " << path;
  }
  runReads_.clear();

  // Finished, while the device runs on; then one input fewer.
  advanceTo(now() + ticks(kPause));
  const std::uint64_t pauseEnd = now();
  ASSERT_TRUE(streamedTo(c.streamed, pauseEnd)) << "the server streamed nothing of the pause";
  ASSERT_EQ(vqAPIModUnSubscribe(handle_, module_, c.dropped), 0u) << lastError();
  dropped_.clear();
  // Every read of the second run saves what it hands over.
  setInt("save/saveonread", 1);

  (this->*c.run)();
  if (HasFatalFailure()) return;
  endRun();
  if (HasFatalFailure()) return;

  std::size_t keptChunks = 0;
  for (std::size_t k = 0; k < runReads_.size(); ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " of the second run");
    const ModuleResults& read = *runReads_[k];
    EXPECT_EQ(chunkCount(read, c.dropped), 0u) << "chunks of the input no longer subscribed";
    keptChunks += chunkCount(read, c.kept);
    for (const VQModuleEvent* chunk : read.chunksOf(c.kept)) {
      const Span span = spanOf(chunk);
      if (!span.known) continue;
      EXPECT_GE(span.first, pauseEnd) << "a chunk from " << span.first << " holds the pause or the first run (up to "
                                      << firstRunLast << "), which ended at " << pauseEnd;
    }
  }
  EXPECT_GT(keptChunks, 0u) << "the second run gave nothing";
  // The read after the end has no entry of the input at all.
  EXPECT_EQ(runReads_.back()->find(c.dropped), nullptr);

  const std::vector<fs::path> files = savedFiles();
  const std::string keptStem = savedStem(c.kept);
  const std::string droppedStem = savedStem(c.dropped);
  bool keptSaved = false;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    EXPECT_NE(name.rfind(droppedStem, 0), 0u) << "a save of the second run wrote " << file;
    if (name.rfind(keptStem, 0) != 0 || name.find("_header_") != std::string::npos) continue;
    keptSaved = true;
    for (const std::uint64_t t : savedTimestamps(contentOf(file))) {
      EXPECT_GE(t, pauseEnd) << file << " holds a sample of the pause or the first run";
    }
  }
  EXPECT_TRUE(keptSaved) << "no save of the second run has a file of " << c.kept << " among "
                         << ::testing::PrintToString(files);
}

INSTANTIATE_TEST_SUITE_P(Modules, ARunAfterAPause, ::testing::ValuesIn(kCases), nameOf);

}  // namespace
}  // namespace vantrel::docs::two_runs
