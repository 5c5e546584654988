// What docs/README.md "Reading module results" says a read with an empty
// path gives after the first, module by module, checked through the exports
// against the simulated data server: a module that hands its results over
// starts the walk afresh at every read, running or finished, and gives the
// results of a finished run once (record: its paths with no chunk
// thereafter); a finished zoom FFT gives its last spectrum at every read in
// place of the one the walk held, and the walk keeps the entries of earlier
// reads, as it does for the modules without results of a run of their own
// (and a zoom FFT not executed yet); a deviceSettings module before its first
// command starts the walk afresh. A zoom FFT that vqAPIModFinish ended gives
// at every later read what it held when it ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "docs/ModulePage.hpp"
#include "sim/ScopeGenerator.hpp"
#include "support/ScopeShots.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

constexpr char kReadSample[] = "/dev1234/demods/0/sample";
constexpr char kReadSampleX[] = "/dev1234/demods/0/sample.x";
constexpr char kReadWave[] = "/dev1234/scopes/0/wave";
constexpr char kReadVector[] = "/dev1234/awgs/0/waveform/waves/0";
constexpr char kReadSetting[] = "/dev1234/oscs/0/freq";

// What a read after the first gives under the module's result path.
enum class Later {
  kNoEntry,   // no entry: the results went with the first read
  kNoChunks,  // the entry, without chunks
  kAgain,     // the chunks of the first read again, in their place
};

class LaterReads : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(true);
  }

 public:
  // Each runs a module until it has finished with results under its path;
  // with untilFinished_ false only until it has been executed.
  void sweep() {
    create("sweep");
    setText("device", "dev1234");
    setDouble("start", 1e3);
    setDouble("stop", 1e5);
    setInt("samplecount", 3);
    subscribe(kReadSample);
    executeAdvancing(0.01);
  }
  void dataAcquisition() {
    create("dataAcquisitionModule");
    setText("device", "dev1234");
    scriptEdges(1);
    setText("triggernode", kReadSampleX);
    setInt("type", 1);
    setDouble("level", kEdgeLevel);
    setDouble("delay", kDelay);
    setDouble("duration", kDuration);
    setInt("grid/mode", 2);
    setInt("count", 1);
    subscribe(kReadSampleX);
    executeUntilAfterTheEdge();
  }
  void record() {
    create("record");
    setText("device", "dev1234");
    scriptEdges(1);
    setText("0/triggernode", kReadSampleX);
    setInt("0/type", 1);
    setDouble("0/level", kEdgeLevel);
    setDouble("0/delay", kDelay);
    setDouble("0/duration", kDuration);
    setInt("0/count", 1);
    subscribe(kReadSample);
    executeUntilAfterTheEdge();
  }
  void scope() {
    create("scopeModule");
    setText("mode", "passthrough");
    subscribe(kReadWave);
    execute();
    if (!untilFinished_) return;
    ASSERT_TRUE(server_->pushScopeShot(kReadWave, sim::generateScopeShot(test::twoChannelShot())));
    ASSERT_TRUE(testing::eventually([&] { return getInt("records") >= 1; }));
    ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  }
  void quantumAnalyzer() {
    create("quantumAnalyzerModule");
    subscribe(kReadVector);
    execute();
    if (!untilFinished_) return;
    const double record[] = {1.0, 0.0};
    ASSERT_EQ(vqAPISetVector(handle_, kReadVector, record, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1), 0u)
        << lastError();
    // A read while it runs leaves the module a copy of the open chunk.
    ASSERT_TRUE(testing::eventually([&] { return testing::readBringsChunksOf(handle_, module_, kReadVector); }));
    setDouble("shifti", 0.5);  // a parameter for the next read
    ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  }
  void deviceSettings() {
    create("deviceSettings");
    setText("device", "dev1234");
    setText("command", "read");
    execute();
    if (!untilFinished_) return;
    EXPECT_TRUE(testing::eventually([&] { return getInt("finished") == 1; })) << "the read did not finish";
  }
  void zoomFft() {
    create("zoomFFT");
    setText("device", "dev1234");
    setInt("bit", 6);
    setInt("loopcount", 1);
    subscribe(kReadSample);
    executeAdvancing(0.001);
  }

 protected:
  // Executes; then (with untilFinished_) moves device time on by `step`
  // until the module has finished.
  void executeAdvancing(double step) {
    execute();
    if (!untilFinished_) return;
    EXPECT_TRUE(advanceUntil([&] { return finished(); }, step)) << "the module did not finish";
  }
  // Executes; then (with untilFinished_) lets the device run past the first
  // scripted edge and waits until the module has finished.
  void executeUntilAfterTheEdge() {
    execute();
    if (!untilFinished_) return;
    advanceTo(edge(0) + ticks(0.1));
    EXPECT_TRUE(testing::eventually([&] { return finished(); })) << "the module did not finish";
  }

  const ModuleResults& readAgain() {
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    EXPECT_EQ(reads_.back()->result(), 0u) << lastError();
    return *reads_.back();
  }

  bool untilFinished_ = true;

  // The created and changed timestamps of the chunks of an entry.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> stampsOf(const ModuleResults::Entry& entry) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps;
    for (const VQModuleEvent* chunk : entry.chunks) {
      if (chunk != nullptr) stamps.emplace_back(chunk->header->createdtimestamp, chunk->header->changedtimestamp);
    }
    return stamps;
  }
};

struct Case {
  const char* module;
  void (LaterReads::*run)();
  const char* path;
  const char* parameter;  // one of the module's parameters
  Later later;            // after the read that took the results of the finished module
  bool runs;              // keeps running after its execute until the test lets it finish
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.module; }
std::string nameOf(const ::testing::TestParamInfo<Case>& info) { return info.param.module; }

const Case kCases[] = {
    {"sweep", &LaterReads::sweep, kReadSample, "/device", Later::kNoEntry, true},
    {"dataAcquisitionModule", &LaterReads::dataAcquisition, kReadSampleX, "/device", Later::kNoEntry, true},
    {"scopeModule", &LaterReads::scope, kReadWave, "/mode", Later::kNoEntry, true},
    {"quantumAnalyzerModule", &LaterReads::quantumAnalyzer, kReadVector, "/shifti", Later::kNoEntry, true},
    {"deviceSettings", &LaterReads::deviceSettings, kReadSetting, "/device", Later::kNoEntry, false},
    {"record", &LaterReads::record, kReadSample, "/device", Later::kNoChunks, true},
    {"zoomFFT", &LaterReads::zoomFft, kReadSample, "/device", Later::kAgain, true},
};

std::vector<Case> runningCases() {
  std::vector<Case> cases;
  for (const Case& c : kCases) {
    if (c.runs) cases.push_back(c);
  }
  return cases;
}

class LaterReadsOfAFinishedModule : public LaterReads, public ::testing::WithParamInterface<Case> {};

TEST_P(LaterReadsOfAFinishedModule, GiveWhatThePageSays) {
  const Case& c = GetParam();
  (this->*c.run)();
  if (HasFatalFailure()) return;
  const ModuleResults& first = readAgain();
  const ModuleResults::Entry* results = first.find(c.path);
  ASSERT_NE(results, nullptr) << "no results in the first read";
  ASSERT_FALSE(results->chunks.empty());
  ASSERT_NE(first.find(c.parameter), nullptr) << "the first read has every parameter";
  const auto stamps = stampsOf(*results);
  const std::size_t entries = first.entries().size();

  for (int again = 0; again < 3; ++again) {
    SCOPED_TRACE(again);
    const ModuleResults& later = readAgain();
    const ModuleResults::Entry* entry = later.find(c.path);
    switch (c.later) {
      case Later::kNoEntry: EXPECT_EQ(entry, nullptr); break;
      case Later::kNoChunks:
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->chunks.empty()) << entry->chunks.size() << " chunks";
        break;
      case Later::kAgain:
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(stampsOf(*entry), stamps) << "not the chunks of the first read, in their place";
        break;
    }
    if (c.later == Later::kAgain) {
      // The walk keeps the entries of the earlier reads as they were.
      EXPECT_EQ(later.entries().size(), entries);
      for (const auto& kept : later.entries()) {
        const ModuleResults::Entry* before = first.find(kept.path);
        ASSERT_NE(before, nullptr) << kept.path;
        EXPECT_EQ(kept.chunks.size(), before->chunks.size()) << kept.path;
      }
    } else {
      // Started afresh: no parameter changed, so none is in it.
      EXPECT_EQ(later.find(c.parameter), nullptr) << "the walk kept the parameters of the first read";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, LaterReadsOfAFinishedModule, ::testing::ValuesIn(kCases), nameOf);

// While the module runs, too, a read starts the walk afresh: the parameters
// of the first read are not in the next (none changed).
class ARunningModule : public LaterReads, public ::testing::WithParamInterface<Case> {};

TEST_P(ARunningModule, StartsTheWalkAfreshAtEveryRead) {
  const Case& c = GetParam();
  untilFinished_ = false;
  (this->*c.run)();
  if (HasFatalFailure()) return;
  EXPECT_NE(readAgain().find(c.parameter), nullptr) << "the first read has every parameter";
  EXPECT_EQ(readAgain().find(c.parameter), nullptr) << "the walk kept the parameters of the first read";
  EXPECT_FALSE(finished());
}

INSTANTIATE_TEST_SUITE_P(Modules, ARunningModule, ::testing::ValuesIn(runningCases()), nameOf);

// The modules without results of a run of their own keep the walk: a later
// read has every entry of the first, one chunk a parameter.
TEST_F(LaterReads, TheOtherModulesKeepTheWalk) {
  // A zoom FFT not executed yet keeps it too.
  for (const char* name : {"awgModule", "impedanceModule", "multiDeviceSyncModule", "pidAdvisor", "pllAdvisor",
                           "precompensationAdvisor", "saveEngine", "zoomFFT"}) {
    SCOPED_TRACE(name);
    create(name);
    const ModuleResults& first = readAgain();
    ASSERT_FALSE(first.entries().empty());
    for (int again = 0; again < 2; ++again) {
      const ModuleResults& later = readAgain();
      std::vector<std::string> paths;
      for (const auto& entry : later.entries()) {
        paths.push_back(entry.path);
        const ModuleResults::Entry* before = first.find(entry.path);
        ASSERT_NE(before, nullptr) << entry.path;
        EXPECT_EQ(entry.chunks.size(), before->chunks.size()) << entry.path;
      }
      EXPECT_EQ(paths.size(), first.entries().size());
    }
    reads_.clear();
    ASSERT_EQ(vqAPIModClear(handle_, module_), 0u) << lastError();
    module_ = 0;
  }
}

// A deviceSettings module before its first command starts the walk afresh:
// a later read has none of the parameters of the first (none changed).
TEST_F(LaterReads, ADeviceSettingsModuleBeforeItsFirstCommandStartsTheWalkAfresh) {
  create("deviceSettings");
  ASSERT_NE(readAgain().find("/device"), nullptr) << "the first read has every parameter";
  for (int again = 0; again < 2; ++again) EXPECT_TRUE(readAgain().entries().empty()) << again;
}

// A zoom FFT (endless 1, bit 6) that vqAPIModFinish ends gives at every later
// read what it held when it ended: the full-length spectrum no read had
// taken; nothing after a read that took a full-length spectrum (the walk has
// no entry of its result path); the newest preview after a read that took a
// preview.
enum class TakenBefore { kNothing, kFullSpectrum, kPreview };

struct Ending {
  const char* name;
  TakenBefore taken;  // by the last read before the finish
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class AZoomFftEndedByFinish : public LaterReads, public ::testing::WithParamInterface<Ending> {
 protected:
  static bool fullLength(const VQModuleEvent* chunk) {
    return (static_cast<const std::uint8_t*>(chunk->value)[16] & 8u) != 0;
  }
};

TEST_P(AZoomFftEndedByFinish, GivesWhatItHeldWhenItEnded) {
  const Ending& e = GetParam();
  readDemodSpacing();
  const double step = 2.0 * static_cast<double>(spacing_) / server_->config().clockbase;  // two samples
  create("zoomFFT");
  setText("device", "dev1234");
  setInt("bit", 6);
  setInt("endless", 1);
  subscribe(kReadSample);
  execute();
  // Device time moves two samples at a time, and the module keeps pace (a
  // read or a write served between two of its polls), so that nothing more
  // comes of the few samples it has not yet taken when the wait ends.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
  if (e.taken == TakenBefore::kNothing) {
    ASSERT_TRUE(pacedUntil([&] { return progress() == 1.0; }, step, "loopcount"));
  } else {
    ASSERT_TRUE(advanceUntil(
        [&] {
          const auto chunks = readAgain().chunksOf(kReadSample);
          if (chunks.empty() || (e.taken == TakenBefore::kFullSpectrum && !fullLength(chunks.back()))) return false;
          taken = stampsOf(*reads_.back()->find(kReadSample));
          return true;
        },
        step));
  }
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  ASSERT_TRUE(finished());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> first;
  for (int again = 0; again < 3; ++again) {
    SCOPED_TRACE(again);
    const ModuleResults& later = readAgain();
    const ModuleResults::Entry* entry = later.find(kReadSample);
    if (e.taken == TakenBefore::kFullSpectrum) {
      EXPECT_EQ(entry, nullptr) << entry->chunks.size() << " chunks after a read that took them";
      continue;
    }
    ASSERT_NE(entry, nullptr);
    const auto chunks = later.chunksOf(kReadSample);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(fullLength(chunks[0]), e.taken == TakenBefore::kNothing);
    if (again == 0) first = stampsOf(*entry);
    EXPECT_EQ(stampsOf(*entry), first) << "not the same spectrum at every read";
    if (e.taken == TakenBefore::kPreview) {
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_GE(first[0].second, taken[0].second) << "older than the preview the read took";
    }
  }
}

const Ending kEndings[] = {
    {"NoReadBefore", TakenBefore::kNothing},
    {"AfterAReadThatTookAFullSpectrum", TakenBefore::kFullSpectrum},
    {"AfterAReadThatTookAPreview", TakenBefore::kPreview},
};

INSTANTIATE_TEST_SUITE_P(Endings, AZoomFftEndedByFinish, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::docs
