// One point of the fault sweep (scripts/fault-sweep), in a process of its
// own, so that what a process or a thread makes on first use is inside the
// sweep: a scenario of the table below, driven through the exports against
// the simulated data server (the "orch-" ones against a simulated
// orchestrator and its kernels), with one fault armed for its operation, either
// the allocation numbered N of the threads of one role failing once, or the
// thread start numbered N refused. The verdict: every call returns within
// its bound; a failure reads as a local one (a failed allocation as 0x8002,
// in whatever words it comes), never as a lost connection or a server that
// is not running;
// and afterwards the session and the module are usable (the next execute
// gives data where the kind produces it, and a save is written).
//
// Usage: vq-fault-sweep-point --list
//        vq-fault-sweep-point SCENARIO ROLE FAULT N
// Exit status: 0 the point holds; 10 past the operation's last point (no
// fault was met); 1 it does not hold (one line "FAIL <kind>: <detail>" on
// the standard output, kind one of code, words, unusable, hang); a crash
// or another status is read by the script as such.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimServer.hpp"
#if VQ_SWEEP_ORCHESTRATOR
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#endif
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "support/RefusedThreadStarts.hpp"
#include "vqAPI.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

constexpr const char* kRate = "/dev1234/demods/0/rate";
constexpr const char* kSample = "/dev1234/demods/0/sample";
// The sampled nodes the simulated device kernel streams.
constexpr const char* kOrchAuxIn = "/dev1234/auxins/0/values/0";
constexpr const char* kOrchPid = "/dev1234/pids/0/stream/value";
// Bound of one point's operation and of its check afterwards: far beyond
// every call's own bound, so that only a call without one meets it.
constexpr auto kPointBound = std::chrono::seconds(90);
// How long a save of the life is waited for before the finish: a module's
// set limit.
constexpr auto kSaveEndBound = std::chrono::milliseconds(5000);
// Words that a local failure must never read as.
const char* const kForeignWords[] = {"server is running", "lost its connection", "Connection lost", "disconnected"};

struct Setting {
  const char* path;
  double value;
  bool integer;
};

// A module kind and how it is driven: its subscriptions and settings, the
// thread name of the module (15 characters at most), and whether it
// produces results of the subscribed node by itself (without a feed).
struct Kind {
  const char* name;
  const char* type;
  const char* thread;
  std::vector<const char*> subscriptions;
  std::vector<Setting> settings;
  bool produces;
  // The kind has a "/device" parameter and a save ("/save/..."), and
  // answers its progress, a read, a finish and a clear (the multi-device
  // sync does none of them: its parameter tree holds a placeholder path that
  // each refuses).
  bool device = true;
  bool saves = true;
  bool reads = true;
};

const std::vector<Kind>& kinds() {
  static const auto& table = *new const std::vector<Kind>{
      {"daq",
       "dataAcquisitionModule",
       "dataAcquisition",
       {"/dev1234/demods/0/sample.x"},
       {{"/type", 0, true},
        {"/duration", 0.05, false},
        {"/grid/cols", 64, true},
        {"/endless", 1, true},
        {"/grid/overwrite", 1, true}},
       true},
      {"recorder",
       "record",
       "trigger",
       {"/dev1234/demods/0/sample.x"},
       {{"/0/type", 0, true}, {"/endless", 1, true}},
       true},
      {"zoomfft",
       "zoomFFT",
       "zoomFFT",
       {kSample},
       {{"/bit", 8, true}, {"/loopcount", 1, true}, {"/endless", 0, true}},
       true},
      {"sweeper",
       "sweep",
       "sweep",
       {kSample},
       {{"/start", 1000.0, false}, {"/stop", 10000.0, false}, {"/samplecount", 5, true}},
       true},
      {"scope", "scopeModule", "scopeModule", {"/dev1234/scopes/0/wave"}, {{"/mode", 0, true}}, false, false},
      {"qa", "quantumAnalyzerModule", "quantumAnalyze", {}, {}, false, false},
      {"pll", "pllAdvisor", "pllAdvisor", {}, {}, false, false, false},
      {"pid", "pidAdvisor", "pidAdvisor", {}, {}, false, true, false},
      {"settings", "deviceSettings", "deviceSettings", {}, {}, false, true, false},
      {"precomp", "precompensationAdvisor", "precompensation", {}, {}, false, true, false, false},
      {"saveengine", "saveEngine", "saveEngine", {}, {}, false, false, false},
      {"awg", "awgModule", "awgModule", {}, {}, false, true, false},
      {"impedance", "impedanceModule", "impedanceModule", {}, {}, false, true, false},
      {"mds", "multiDeviceSyncModule", "multiDeviceSync", {}, {}, false, false, false, false},
  };
  return table;
}

// The roles whose threads a fault of allocation is armed on.
const char* const kRoles[] = {"caller", "module", "save", "io"};

struct Failure {
  std::string kind;
  std::string detail;
};

class Point {
 public:
  Point(std::string scenario, std::string role, std::string fault, std::uint64_t n)
      : scenario_(std::move(scenario)), role_(std::move(role)), fault_(std::move(fault)), n_(n) {}
  ~Point() { stopOrchestrator(); }

  int run() {
    // "orch-" scenarios run over a simulated orchestrator with the session's
    // kernel and one device kernel (dev1234), whose sampled nodes stream.
    orchestrated_ = scenario_.rfind("orch-", 0) == 0;
    if (orchestrated_) scenario_ = scenario_.substr(5);
    if (orchestrated_ && !startOrchestrator()) return fail("unusable", "no orchestrator in this build");
    sim::SimConfig config;
    config.deviceModel.enabled = true;
    server_ = std::make_unique<sim::SimServer>(std::move(config));
    server_->start();
    dir_ = fs::temp_directory_path() / ("vq-sweep-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    if (vqAPIInit(&handle_) != 0) return fail("unusable", "init");
    const bool connectScenario = scenario_ == "connect";
    if (!connectScenario && connect() != 0) return fail("unusable", "connect before the operation: " + lastError());
    const Kind* kind = kindOfScenario();
    // The operation, with the fault armed.
    const std::uint64_t failedBefore = testing::failedAllocations();
    std::unique_ptr<testing::RefusedThreadStarts> refusals;
    if (fault_ == "start") {
      refusals = std::make_unique<testing::RefusedThreadStarts>(testing::OnlyStart{static_cast<int>(n_)});
    } else if (fault_ == "alloc") {
      arm();
    }
    operate(kind);
    testing::stopFailingAllocations();
    // "none": no fault, the checks alone (the sweep's baseline).
    const bool met = fault_ == "none" ||
                     (fault_ == "start" ? refusals->refused() > 0 : testing::failedAllocations() != failedBefore);
    if (refusals) refusals->allow();
    refusals.reset();
    if (failure_) {
      cleanUp();
      return report();
    }
    if (!met) {
      cleanUp();
      return 10;
    }
    checkUsable(kind);
    cleanUp();
    return report();
  }

 private:
  const Kind* kindOfScenario() const {
    const auto slash = scenario_.find('/');
    if (slash == std::string::npos) return nullptr;
    const std::string name = scenario_.substr(slash + 1);
    for (const Kind& k : kinds()) {
      if (name == k.name) return &k;
    }
    return nullptr;
  }

  void arm() {
    if (role_ == "caller") {
      testing::failOneAllocationOfThisThread(n_);
    } else if (role_ == "io") {
      testing::failOneAllocationOfThreadsNamed("capnp_conn", n_);
    } else if (role_ == "save") {
      testing::failOneAllocationOfThreadsNamed("SaveBackground", n_);
    } else if (role_ == "module") {
      const Kind* kind = kindOfScenario();
      testing::failOneAllocationOfThreadsNamed(kind != nullptr ? kind->thread : "none", n_);
    }
  }

  VQResult_enum connect() { return vqAPIConnectEx(handle_, "127.0.0.1", port(), VQ_API_LEVEL_6, nullptr); }

#if VQ_SWEEP_ORCHESTRATOR
  std::uint16_t port() const { return orchestrated_ ? orchestrator_->port() : server_->port(); }
  bool startOrchestrator() {
    selfKernel_ = std::make_unique<sim::SimKernel>(std::vector<std::string>{});
    kernel_ = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev1234"});
    orchestrator_ = std::make_unique<sim::SimOrchestrator>();
    kernel_->setNode(kRate, 1000.0);
    orchestrator_->setSelf(sim::OrchestratorAnswer::kernel(selfKernel_->port(), 0x01));
    orchestrator_->setDevice("DEV1234", sim::OrchestratorAnswer::kernel(kernel_->port(), 0x0A));
    feeder_ = std::thread([this] {
      const auto spacing = static_cast<std::uint64_t>(sim::SimKernel::kClockHz / 1000.0);
      for (std::uint64_t turn = 0; !stopFeeding_.load(); ++turn) {
        for (const char* node : {kOrchAuxIn, kOrchPid}) {
          kernel_->setNode(node, static_cast<double>(turn % 100) / 100.0);
          kernel_->stream(node, 10, sim::SimKernel::kValuesPerCall, spacing);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    return true;
  }
  void stopOrchestrator() {
    stopFeeding_.store(true);
    if (feeder_.joinable()) feeder_.join();
  }
#else
  std::uint16_t port() const { return server_->port(); }
  bool startOrchestrator() { return false; }
  void stopOrchestrator() {}
#endif

  std::string lastError() {
    char text[1024] = {};
    if (vqAPIGetLastError(handle_, text, sizeof text) != 0) return "(no text)";
    return text;
  }

  // A call of the operation: its failure must read as a local one.
  VQResult_enum checked(const char* what, VQResult_enum result) {
    if (result == VQ_RESULT_SUCCESS || failure_) return result;
    const std::string text = lastError();
    for (const char* words : kForeignWords) {
      if (text.find(words) != std::string::npos) {
        failure_ = Failure{"words", std::string(what) + " -> 0x" + hex(result) + " " + text};
        return result;
      }
    }
    // A failed allocation is 0x8002, whatever it hit; what follows from a
    // failure (a save refused because the failure ended the module's
    // thread) keeps its own code and words. Without a fault nothing fails.
    const bool allocationWords = text.find("bad_alloc") != std::string::npos;
    if ((fault_ == "none" || allocationWords) && result != VQ_RESULT_ALLOCATION_FAILED) {
      failure_ = Failure{"code", std::string(what) + " -> 0x" + hex(result) + " " + text};
    }
    return result;
  }

  static std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
  }

  void apply(std::uint64_t module, const Kind& kind) {
    for (const Setting& s : kind.settings) {
      if (s.integer) {
        checked(s.path, vqAPIModSetIntegerData(handle_, module, s.path, static_cast<std::int64_t>(s.value)));
      } else {
        checked(s.path, vqAPIModSetDoubleData(handle_, module, s.path, s.value));
      }
    }
  }

  bool finished(std::uint64_t module) {
    std::int64_t done = 0;
    return vqAPIModFinished(handle_, module, &done) == 0 && done == 1;
  }

  bool readBrings(std::uint64_t module, const char* part) {
    if (vqAPIModRead(handle_, module, "") != 0) return false;
    char path[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    bool found = false;
    while (vqAPIModNextNode(handle_, module, path, sizeof path, &valueType, &chunks) == 0) {
      found = found || (chunks > 0 && std::strstr(path, part) != nullptr);
    }
    return found;
  }

  // Over an orchestrator the DAQ keeps the PID output on its grid and the
  // recorder the auxiliary input (the nodes the device kernel streams).
  std::vector<const char*> subscriptionsOf(const Kind& kind) const {
    if (!orchestrated_ || kind.subscriptions.empty()) return kind.subscriptions;
    return {std::strcmp(kind.name, "daq") == 0 ? kOrchPid : kOrchAuxIn};
  }

  // A module's whole life, each call checked.
  void life(const Kind& kind) {
    std::uint64_t module = 0;
    if (checked("create", vqAPIModCreate(handle_, &module, kind.type)) != 0) return;
    module_ = module;
    if (kind.device) checked("set string", vqAPIModSetString(handle_, module, "/device", "dev1234"));
    if (kind.produces) checked("set string", vqAPIModSetString(handle_, module, "/save/directory", dir_.c_str()));
    for (const char* path : subscriptionsOf(kind)) checked("subscribe", vqAPIModSubscribe(handle_, module, path));
    apply(module, kind);
    // The simulated device lacks the clock node the precompensation advisor
    // reads at its execute and read.
    const bool executes = std::strcmp(kind.name, "precomp") != 0;
    if (executes) checked("execute", vqAPIModExecute(handle_, module));
    double progress = 0.0;
    // Long enough for a module's first results and its children to start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kind.produces ? 600 : 200);
    while (std::chrono::steady_clock::now() < until && !failure_) {
      if (kind.reads) checked("progress", vqAPIModProgress(handle_, module, &progress));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (kind.reads) checked("read", vqAPIModRead(handle_, module, ""));
    if (kind.saves) {
      checked("save", vqAPIModSetIntegerData(handle_, module, "/save/save", 1));
      // The save ends (written or failed) before the finish, or the module
      // cannot end it within the set limit.
      (void)testing::eventually(
          [&] {
            std::int64_t state = 1;
            return vqAPIModGetInteger(handle_, module, "/save/save", &state) != 0 || state != 1;
          },
          kSaveEndBound);
    }
    if (kind.reads) checked("finish", vqAPIModFinish(handle_, module));
    for (const char* path : subscriptionsOf(kind)) {
      checked("unsubscribe", vqAPIModUnSubscribe(handle_, module, path));
    }
    if (kind.reads) {
      checked("clear", vqAPIModClear(handle_, module));
    } else {
      (void)vqAPIModClear(handle_, module);
    }
    module_ = 0;
  }

  void operate(const Kind* kind) {
    if (scenario_ == "connect") {
      checked("connect", connect());
    } else if (scenario_ == "disconnect") {
      checked("disconnect", vqAPIDisconnect(handle_));
    } else if (scenario_ == "set") {
      checked("set", vqAPISetValueD(handle_, kRate, 1000.0));
    } else if (scenario_ == "get") {
      double value = 0.0;
      checked("get", vqAPIGetValueD(handle_, kRate, &value));
    } else if (scenario_ == "poll") {
      checked("subscribe", vqAPISubscribe(handle_, orchestrated_ ? kOrchAuxIn : kSample));
      VQEvent* event = vqAPIAllocateEventEx();
      if (event != nullptr) {
        checked("poll", vqAPIPollDataEx(handle_, event, 200));
        vqAPIDeallocateEventEx(event);
      }
      checked("unsubscribe", vqAPIUnSubscribe(handle_, orchestrated_ ? kOrchAuxIn : kSample));
    } else if (kind != nullptr) {
      life(*kind);
    }
  }

  bool holdsAFile() {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, error)) {
      if (entry.is_regular_file()) return true;
    }
    return false;
  }

  // The session, and a module of the kind, are usable after the fault.
  void checkUsable(const Kind* kind) {
    if (scenario_ == "connect" || scenario_ == "disconnect") (void)connect();
    double value = 0.0;
    if (vqAPIGetValueD(handle_, kRate, &value) != 0) {
      // A session that the failure closed opens again at the next connect.
      if (connect() != 0 || vqAPIGetValueD(handle_, kRate, &value) != 0) {
        failure_ = Failure{"unusable", "the session: " + lastError()};
        return;
      }
    }
    if (kind == nullptr) return;
    if (module_ != 0) (void)vqAPIModClear(handle_, module_);
    module_ = 0;
    std::uint64_t module = 0;
    if (vqAPIModCreate(handle_, &module, kind->type) != 0) {
      failure_ = Failure{"unusable", "a new module: " + lastError()};
      return;
    }
    module_ = module;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    bool ok = !kind->device || vqAPIModSetString(handle_, module, "/device", "dev1234") == 0;
    if (kind->produces) ok = ok && vqAPIModSetString(handle_, module, "/save/directory", dir_.c_str()) == 0;
    for (const char* path : subscriptionsOf(*kind)) ok = ok && vqAPIModSubscribe(handle_, module, path) == 0;
    for (const Setting& s : kind->settings) {
      ok = ok && (s.integer ? vqAPIModSetIntegerData(handle_, module, s.path, static_cast<std::int64_t>(s.value))
                            : vqAPIModSetDoubleData(handle_, module, s.path, s.value)) == 0;
    }
    // The simulated device lacks the clock node the precompensation advisor
    // reads at its execute.
    if (std::strcmp(kind->name, "precomp") != 0) ok = ok && vqAPIModExecute(handle_, module) == 0;
    if (!ok) {
      failure_ = Failure{"unusable", "the module's set-up or execute: " + lastError()};
      return;
    }
    if (!kind->produces) return;
    const char* part = orchestrated_ ? "dev1234" : "sample";
    if (!testing::eventually([&] { return readBrings(module, part); })) {
      failure_ = Failure{"unusable", "the next execute gave no data: " + lastError()};
      return;
    }
    if (!testing::eventually([&] {
          std::int64_t state = 1;
          if (vqAPIModGetInteger(handle_, module, "/save/save", &state) == 0 && state != 1) {
            if (holdsAFile()) return true;
            (void)vqAPIModSetIntegerData(handle_, module, "/save/save", 1);
          }
          return false;
        })) {
      char text[1024] = {};
      std::int32_t length = 0;
      (void)vqAPIModGetString(handle_, module, "/save/error", text, &length, sizeof text);
      failure_ = Failure{"unusable", std::string("no save was written: ") + text};
    }
  }

  void cleanUp() {
    if (module_ != 0) (void)vqAPIModClear(handle_, module_);
    if (handle_ != nullptr) (void)vqAPIDestroy(handle_);
    handle_ = nullptr;
    if (server_) server_->stop();
    stopOrchestrator();
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  int fail(const char* kind, const std::string& detail) {
    failure_ = Failure{kind, detail};
    return report();
  }

  int report() {
    if (!failure_) return 0;
    std::cout << "FAIL " << failure_->kind << ": " << failure_->detail << std::endl;
    return 1;
  }

  std::string scenario_, role_, fault_;
  std::uint64_t n_;
  std::unique_ptr<sim::SimServer> server_;
  VQConnectionProxy* handle_ = nullptr;
  std::uint64_t module_ = 0;
  fs::path dir_;
  std::optional<Failure> failure_;
  bool orchestrated_ = false;
#if VQ_SWEEP_ORCHESTRATOR
  std::unique_ptr<sim::SimKernel> selfKernel_;
  std::unique_ptr<sim::SimKernel> kernel_;
  std::unique_ptr<sim::SimOrchestrator> orchestrator_;
  std::thread feeder_;
  std::atomic<bool> stopFeeding_{false};
#endif
};

void list() {
  const char* const plain[] = {"connect", "disconnect", "set", "get", "poll"};
  for (const char* scenario : plain) {
    for (const char* role : {"caller", "io"}) std::cout << scenario << " " << role << " alloc\n";
    std::cout << scenario << " any start\n";
  }
  for (const Kind& kind : kinds()) {
    for (const char* role : kRoles) std::cout << "life/" << kind.name << " " << role << " alloc\n";
    std::cout << "life/" << kind.name << " any start\n";
  }
#if VQ_SWEEP_ORCHESTRATOR
  // Over an orchestrator: the session's calls and the kinds that stream.
  for (const char* scenario : {"connect", "set", "get", "poll", "life/recorder", "life/daq"}) {
    for (const char* role : kRoles) {
      if (std::strncmp(scenario, "life/", 5) == 0 || std::strcmp(role, "caller") == 0 || std::strcmp(role, "io") == 0) {
        std::cout << "orch-" << scenario << " " << role << " alloc\n";
      }
    }
    std::cout << "orch-" << scenario << " any start\n";
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    list();
    return 0;
  }
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " --list | SCENARIO ROLE FAULT N\n";
    return 2;
  }
  // A point that outlives its bound is a hang, reported as such.
  std::thread([] {
    std::this_thread::sleep_for(kPointBound);
    static const char kText[] = "FAIL hang: the point did not end within its bound\n";
    (void)!::write(1, kText, sizeof kText - 1);
    ::_exit(1);
  }).detach();
  Point point(argv[1], argv[2], argv[3], std::stoull(argv[4]));
  return point.run();
}
