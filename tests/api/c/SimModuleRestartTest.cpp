// A measurement module whose step failed once, used on through the exports
// against the simulated data server: the failure is reported once, the next
// execute starts the module again, and the restarted module is whole. It
// runs to its end (or keeps producing, for the endless kinds), hands its
// results to a read, writes a file when asked to save, accepts later
// executes, and is cleared without a save request left unwritten.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "logging/LogCapture.hpp"
#include "sim/ScopeGenerator.hpp"
#include "support/Eventually.hpp"
#include "support/ScopeShots.hpp"

namespace vantrel {
namespace {

// Request types of the data server protocol that a step waits for.
constexpr std::uint16_t kGetRequest = 4;
constexpr std::uint16_t kListNodesRequest = 2;
constexpr std::uint16_t kRefusalCode = 0x801F;
constexpr const char* kRefusalText = "Refused by the test server.";
constexpr const char* kNotWritten = "was not written: the module stopped before it was saved.";
constexpr const char* kScopeWave = "/dev1234/scopes/0/wave";
// A byte vector setting of the device model; the quantum analyzer takes in
// vector records of any node.
constexpr const char* kVectorNode = "/dev1234/raw/impedance/calib/internal/binarydata";
constexpr const char* kDemodOrder = "/dev1234/demods/0/order";
// Above the zoom FFT's last mode: taken as a parameter, refused by the transform.
constexpr std::int64_t kIllegalZoomMode = 9;
// The stimulus is paced: data of a few pushes per second is plenty for every
// module, and the checks between pushes stay cheap.
constexpr auto kFeedPeriod = std::chrono::milliseconds(50);
// A save that found nothing to write yet is asked for again after this
// pause (an endless module's first results take a buffer period).
constexpr auto kSaveRetryPause = std::chrono::milliseconds(200);

// "/dev" and digits: a device node, as measurement records are named (module
// parameters are read back too, as "/device", "/save/...").
bool isDevicePath(const char* path) { return std::strncmp(path, "/dev", 4) == 0 && path[4] >= '0' && path[4] <= '9'; }

struct Setting {
  const char* path;
  double value;
  bool integer;
};

// How the test makes one step of the module fail.
enum class StepFault {
  // The server refuses the next plain get, armed before the execute: the
  // step's get of the device's time base (nothing the execute itself runs
  // gets a node for these modules as they are configured).
  kRefusedGet,
  // The zoom FFT's step asks the server for nothing: an illegal mode, taken
  // as a parameter, fails the step's first transform instead.
  kIllegalZoomMode,
  // The sweeper's step asks the server for nothing while it sweeps; a filter
  // order changed at the device makes the step plan the sweep anew, and the
  // server refuses the listing that planning begins with.
  kRefusedSweepReplan,
};

// What the server sends besides the subscribed streams.
enum class Feed { kNone, kScopeShots, kVectorRecords };

struct RestartCase {
  const char* name;
  const char* type;
  std::vector<const char*> subscriptions;
  std::vector<Setting> settings;
  StepFault fault;
  Feed feed;
  // Settings that undo the fault, applied before the second execute.
  std::vector<Setting> repairs;
  // The module ends by itself (otherwise it produces until finished).
  bool finishes;
  // Its result chunks become records of vqAPIModGetChunk (vector chunks do not).
  bool chunkRecords;
};

// An endless sweep (the step that fails must come while it sweeps) of a few
// points; the repair makes the restarted sweep end.
const std::vector<Setting>& endlessSweep() {
  static const std::vector<Setting> settings = {
      {"/start", 1000.0, false}, {"/stop", 10000.0, false}, {"/samplecount", 5, true}, {"/endless", 1, true}};
  return settings;
}
const std::vector<Setting>& sweepEnds() {
  static const std::vector<Setting> settings = {{"/endless", 0, true}};
  return settings;
}

// Cases are named by their kind in test names and failure messages.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ModuleRestart : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }

  std::uint64_t create(const char* type) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, type), 0u) << lastError();
    return module;
  }

  void apply(std::uint64_t module, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
      const VQResult_enum result =
          s.integer ? vqAPIModSetIntegerData(handle_, module, s.path, static_cast<std::int64_t>(s.value))
                    : vqAPIModSetDoubleData(handle_, module, s.path, s.value);
      ASSERT_EQ(result, 0u) << s.path << ": " << lastError();
    }
  }

  // Server side only, so that no request of the test meets a refusal armed
  // for the module's step.
  void feed(Feed kind) {
    if (kind == Feed::kNone) return;
    const auto now = std::chrono::steady_clock::now();
    if (lastFeed_ && now - *lastFeed_ < kFeedPeriod) return;
    lastFeed_ = now;
    ++fed_;
    if (kind == Feed::kScopeShots) {
      sim::ScopeShotParams shot = test::twoChannelShot();
      shot.sequence = fed_;
      shot.seed = fed_;
      ASSERT_TRUE(server_->pushScopeShot(kScopeWave, sim::generateScopeShot(shot)));
    } else {
      // A new value is a new record: its time stamp is that of the change.
      ASSERT_TRUE(server_->setText(kVectorNode, "record " + std::to_string(fed_)));
      ASSERT_TRUE(server_->pushNodeValue(kVectorNode));
    }
  }

  // The sweeper plans its sweep anew when the device's filter order changes;
  // the planning begins with a listing, which the server refuses.
  void refuseSweepReplan() {
    server_->faults().errorInsteadOfReply(kListNodesRequest, kRefusalCode, kRefusalText);
    const std::optional<std::int64_t> order = server_->integerValue(kDemodOrder);
    ASSERT_TRUE(order.has_value());
    ASSERT_TRUE(server_->setInteger(kDemodOrder, *order % 8 + 1));
    ASSERT_TRUE(server_->pushNodeValue(kDemodOrder));
  }

  // Polls the module until a call fails: the step's failure, reported by the
  // next module call. Returns that call's code (0: none came in the bound).
  VQResult_enum awaitReportedFailure(std::uint64_t module, Feed kind, std::string& text) {
    VQResult_enum result = VQ_RESULT_SUCCESS;
    testing::eventually([&] {
      feed(kind);
      double progress = 0.0;
      result = vqAPIModProgress(handle_, module, &progress);
      return result != VQ_RESULT_SUCCESS;
    });
    if (result != VQ_RESULT_SUCCESS) text = lastError();
    return result;
  }

  bool finished(std::uint64_t module) {
    std::int64_t value = 0;
    return vqAPIModFinished(handle_, module, &value) == 0 && value == 1;
  }

  static bool holdsAFile(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) return true;
    }
    return false;
  }

  // Sets save/save := 1 and waits until it is back at 0. A batch that found
  // no results yet (an endless module before its first record) also returns
  // to 0 without a file; the save is then asked for again. True once a file
  // was written.
  bool saveWritesAFile(std::uint64_t module, Feed kind, const std::filesystem::path& dir) {
    bool requested = false;
    auto nextRequest = std::chrono::steady_clock::now();
    return testing::eventually([&] {
      feed(kind);
      if (!requested) {
        if (std::chrono::steady_clock::now() < nextRequest) return false;
        requested = vqAPIModSetIntegerData(handle_, module, "/save/save", 1) == 0;
        return false;
      }
      std::int64_t state = 1;
      if (vqAPIModGetInteger(handle_, module, "/save/save", &state) != 0 || state != 0) return false;
      if (holdsAFile(dir)) return true;
      requested = false;
      nextRequest = std::chrono::steady_clock::now() + kSaveRetryPause;
      return false;
    });
  }

  struct Delivered {
    std::uint64_t chunks = 0;   // of device nodes, as vqAPIModNextNode lists them
    std::uint64_t records = 0;  // records of those chunks that hold values
    bool chunkCallsFailed = false;
  };

  // One read and the walk through its result.
  Delivered readResults(std::uint64_t module) {
    Delivered delivered;
    if (vqAPIModRead(handle_, module, "") != 0) return delivered;
    char path[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    while (vqAPIModNextNode(handle_, module, path, sizeof path, &valueType, &chunks) == 0) {
      if (!isDevicePath(path)) continue;
      delivered.chunks += chunks;
      for (std::uint64_t i = 0; i < chunks; ++i) {
        VQModuleEvent* event = nullptr;
        if (vqAPIModGetChunk(handle_, module, i, &event) != 0) {
          delivered.chunkCallsFailed = true;
          continue;
        }
        if (event == nullptr) continue;
        if (event->count > 0) ++delivered.records;
        EXPECT_EQ(vqAPIModEventDeallocate(handle_, module, event), 0u) << lastError();
      }
    }
    return delivered;
  }

  std::optional<std::chrono::steady_clock::time_point> lastFeed_;
  std::uint32_t fed_ = 0;
};

class EveryModuleKind : public ModuleRestart, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(EveryModuleKind, RestartsWholeAfterAStepFailure) {
  const RestartCase& c = GetParam();
  testing::LogCapture log("vqRestart");
  logging::setSeverityThreshold(logging::warning);
  testing::TempDir dir;
  const std::uint64_t module = create(c.type);
  // Another module of the connection, idle (it sends no request).
  const std::uint64_t other = create("deviceSettings");
  for (const char* path : c.subscriptions) {
    ASSERT_EQ(vqAPIModSubscribe(handle_, module, path), 0u) << path << ": " << lastError();
  }
  ASSERT_EQ(vqAPIModSetString(handle_, module, "/save/directory", dir.path().c_str()), 0u) << lastError();
  apply(module, c.settings);

  // One step fails.
  if (c.fault == StepFault::kRefusedGet) {
    server_->faults().errorInsteadOfReply(kGetRequest, kRefusalCode, kRefusalText);
  } else if (c.fault == StepFault::kIllegalZoomMode) {
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, module, "/mode", kIllegalZoomMode), 0u) << lastError();
  }
  // A step that ends the thread while the execute waits for it is reported
  // by that execute in place of its refused command; else the next module
  // call reports it, with its code and text, whichever module it goes to
  // (here another one), and only that call.
  std::string text;
  VQResult_enum reported = vqAPIModExecute(handle_, module);
  if (reported != VQ_RESULT_SUCCESS) text = lastError();
  if (c.fault == StepFault::kRefusedSweepReplan) {
    ASSERT_EQ(reported, VQ_RESULT_SUCCESS) << text;
    refuseSweepReplan();
  }
  if (reported == VQ_RESULT_SUCCESS) reported = awaitReportedFailure(other, c.feed, text);
  ASSERT_NE(reported, VQ_RESULT_SUCCESS) << "the step's failure was never reported";
  if (c.fault == StepFault::kIllegalZoomMode) {
    EXPECT_EQ(reported, 0x8000u);
    EXPECT_EQ(text, "Illegal mode setting for zoom FFT.");
  } else {
    EXPECT_EQ(reported, kRefusalCode);
    EXPECT_NE(text.find(kRefusalText), std::string::npos) << text;
  }
  double progress = 0.0;
  EXPECT_EQ(vqAPIModProgress(handle_, module, &progress), 0u) << lastError();
  EXPECT_EQ(vqAPIModProgress(handle_, other, &progress), 0u) << lastError();

  // The next execute starts the module again.
  apply(module, c.repairs);
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  if (c.finishes) {
    EXPECT_TRUE(testing::eventually([&] {
      feed(c.feed);
      return finished(module);
    })) << "the restarted module did not finish";
  }

  // It saves: save/save back to 0, a file in the folder, no error.
  EXPECT_TRUE(saveWritesAFile(module, c.feed, dir.path())) << "no file was written";
  std::int64_t saveState = 1;
  ASSERT_EQ(vqAPIModGetInteger(handle_, module, "/save/save", &saveState), 0u) << lastError();
  EXPECT_EQ(saveState, 0);
  char error[1024] = {0};
  std::int32_t length = 0;
  ASSERT_EQ(vqAPIModGetString(handle_, module, "/save/error", error, &length, sizeof error), 0u) << lastError();
  EXPECT_STREQ(error, "");

  // Its results reach a read.
  Delivered delivered;
  EXPECT_TRUE(testing::eventually([&] {
    feed(c.feed);
    const Delivered more = readResults(module);
    delivered.chunks += more.chunks;
    delivered.records += more.records;
    delivered.chunkCallsFailed = delivered.chunkCallsFailed || more.chunkCallsFailed;
    return delivered.chunks > 0 && (!c.chunkRecords || delivered.records > 0);
  })) << "no results: "
      << delivered.chunks << " chunks, " << delivered.records << " records";
  EXPECT_FALSE(delivered.chunkCallsFailed) << lastError();

  // Later executes are taken as ever, and nothing else was reported.
  EXPECT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  EXPECT_EQ(vqAPIModProgress(handle_, module, &progress), 0u) << lastError();

  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  EXPECT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
  EXPECT_EQ(log.count(kNotWritten), 0u) << log.all();
}

const RestartCase kEveryKind[] = {
    {"DaqGrid",
     "dataAcquisitionModule",
     {"/dev1234/demods/0/sample.x"},
     {{"/type", 0, true}, {"/duration", 0.05, false}, {"/count", 1, true}},
     StepFault::kRefusedGet,
     Feed::kNone,
     {},
     true,
     true},
    {"DaqSpectrum",
     "dataAcquisitionModule",
     {"/dev1234/demods/0/sample.xiy.fft.abs.avg"},
     {{"/type", 0, true}, {"/duration", 0.05, false}, {"/count", 1, true}},
     StepFault::kRefusedGet,
     Feed::kNone,
     {},
     true,
     true},
    {"Recorder",
     "record",
     {"/dev1234/demods/0/sample.x"},
     {{"/0/type", 0, true}, {"/endless", 1, true}},
     StepFault::kRefusedGet,
     Feed::kNone,
     {},
     false,
     true},
    {"Scope",
     "scopeModule",
     {kScopeWave},
     {{"/mode", 0, true}},
     StepFault::kRefusedGet,
     Feed::kScopeShots,
     {},
     false,
     true},
    {"QuantumAnalyzer",
     "quantumAnalyzerModule",
     {kVectorNode},
     {},
     StepFault::kRefusedGet,
     Feed::kVectorRecords,
     {},
     false,
     false},
    {"ZoomFft",
     "zoomFFT",
     {"/dev1234/demods/0/sample"},
     {{"/bit", 8, true}, {"/loopcount", 1, true}, {"/endless", 0, true}},
     StepFault::kIllegalZoomMode,
     Feed::kNone,
     {{"/mode", 0, true}},
     true,
     true},
    {"Sweeper",
     "sweep",
     {"/dev1234/demods/0/sample"},
     endlessSweep(),
     StepFault::kRefusedSweepReplan,
     Feed::kNone,
     sweepEnds(),
     true,
     true},
};

INSTANTIATE_TEST_SUITE_P(ModuleRestart, EveryModuleKind, ::testing::ValuesIn(kEveryKind),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// A sweeper whose step failed takes every later execute, however often it
// failed: the implementation behind the sweeper facade starts again with it.
TEST_F(ModuleRestart, ASweeperTakesEveryExecuteAfterItsStepFailed) {
  const std::uint64_t sweeper = create("sweep");
  ASSERT_EQ(vqAPIModSubscribe(handle_, sweeper, "/dev1234/demods/0/sample"), 0u) << lastError();
  apply(sweeper, endlessSweep());
  for (int failure = 0; failure < 2; ++failure) {
    SCOPED_TRACE("failure " + std::to_string(failure));
    ASSERT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
    refuseSweepReplan();
    std::string text;
    ASSERT_EQ(awaitReportedFailure(sweeper, Feed::kNone, text), kRefusalCode);
    EXPECT_NE(text.find(kRefusalText), std::string::npos) << text;
  }
  apply(sweeper, sweepEnds());
  for (int sweep = 0; sweep < 2; ++sweep) {
    SCOPED_TRACE("sweep " + std::to_string(sweep));
    ASSERT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
    EXPECT_TRUE(testing::eventually([&] { return finished(sweeper); }));
  }
  EXPECT_EQ(vqAPIModClear(handle_, sweeper), 0u) << lastError();
}

}  // namespace
}  // namespace vantrel
