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
// (FAULT "count": no fault, the allocations of the role during the
// operation are printed, "allocations M", the row's number of points.)
// Exit status: 0 the point holds; 10 past the operation's last point (no
// fault was met); 1 it does not hold (one line "FAIL <kind>: <detail>" on
// the standard output, kind one of code, words, unusable, hang); a crash
// or another status is read by the script as such.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ConnectionProxy.hpp"
#include "sim/SimServer.hpp"
#include "sim/discovery/DiscoveryResponder.hpp"
#if VQ_SWEEP_ORCHESTRATOR
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#endif
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "support/RefusedThreadStarts.hpp"
#include "utils/LocalAddresses.hpp"
#include "vqAPI.h"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryContext.hpp"
#include "vqLabVIEW.h"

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
// Words of an error in the compiled program, which a compile that ran out of
// memory must never read as.
const char* const kProgramErrorWords[] = {"Compiler Error", "Lexer error",      "syntax error",
                                          "Syntax error",   "memory exhausted", "out of dynamic memory"};
// The AWG device of the AWG module's compile and upload, and the program.
constexpr const char* kAwgDevice = "dev2000";
constexpr const char* kAwgDeviceType = "VRXGEN";
constexpr const char* kProgram =
    "wave w = gauss(256, 128, 32);\n"
    "var n = 0;\n"
    "repeat (4) {\n"
    "  playWave(1, w);\n"
    "  waitWave();\n"
    "  n = n + 1;\n"
    "}\n"
    "setTrigger(1);\n"
    "setTrigger(0);\n";
// A program with an error of its own.
constexpr const char* kWrongProgram = "var a = ;\n";
// The device the simulated discovery responder answers for.
constexpr const char* kDiscovered = "DEV10";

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

// The LabVIEW host's memory manager, as the host lays out its handles (an
// int32 count, the elements at byte 8 for 8- and 16-byte ones, else at byte
// 4). Its memory is the caller's, so it fails with the caller's fault; the
// handles it made are freed when the point ends (their cluster offsets are
// the converters' own).
constexpr std::size_t kLvMostHandles = 4096;
void** gLvHandles[kLvMostHandles] = {};
std::size_t gLvHandleCount = 0;

std::size_t lvElementSize(std::int32_t type) {
  switch (type) {
    case LV_NUMERIC_INT16:
    case LV_NUMERIC_UINT16: return 2;
    case LV_NUMERIC_INT32:
    case LV_NUMERIC_UINT32:
    case LV_NUMERIC_FLOAT: return 4;
    case LV_NUMERIC_INT64:
    case LV_NUMERIC_UINT64:
    case LV_NUMERIC_DOUBLE: return 8;
    case LV_NUMERIC_COMPLEX_DOUBLE: return 16;
    default: return 1;
  }
}

extern "C" std::int32_t NumericArrayResize(std::int32_t typeCode, std::int32_t numDims, void* handleSlot,
                                           std::size_t count);

// An empty string handle of the host (freed by lvFreeHandles), made outside
// the fault; null when the host had no memory.
LvHandle lvNewText() {
  const testing::UncountedAllocations uncounted;
  LvHandle handle = nullptr;
  if (NumericArrayResize(LV_NUMERIC_UINT8, 1, &handle, 0) != 0) return nullptr;
  std::memset(*handle, 0, 4);
  return handle;
}

void lvFreeHandles() {
  for (std::size_t i = 0; i < gLvHandleCount; ++i) {
    std::free(*gLvHandles[i]);
    std::free(gLvHandles[i]);
  }
  gLvHandleCount = 0;
}

// A caller's cluster, larger than any converter's.
struct LvCluster {
  alignas(8) unsigned char bytes[1024] = {};
};

struct Failure {
  std::string kind;
  std::string detail;
};

// Discovery's local addresses: loopback alone.
class LoopbackAddresses final : public LocalAddressSource {
 public:
  std::optional<std::vector<InterfaceAddress>> interfaces() const override {
    const testing::UncountedAllocations uncounted;
    return std::vector<InterfaceAddress>{{"lo", true, AddressFamily::ipv4, "127.0.0.1", {}}};
  }
  std::string nameOf(const InterfaceAddress& address) const override {
    const testing::UncountedAllocations uncounted;
    return address.numeric;
  }
  std::string hostName() const override {
    const testing::UncountedAllocations uncounted;
    return "sweephost";
  }
};

// A scan's clock in virtual time: its wait lets the responder answer the
// requests sent so far (bounded), so that no scan depends on real time.
class ResponderWait final : public DiscoveryClock {
 public:
  std::uint64_t nowMs() override { return now_; }
  void sleepMs(std::int64_t milliseconds) override {
    if (expected_ != 0 && responder != nullptr) {
      const testing::UncountedAllocations uncounted;
      // Fewer come when the fault kept one from being sent.
      (void)responder->waitForRequests(expected_, std::chrono::seconds(5));
    }
    expected_ = 0;
    now_ += static_cast<std::uint64_t>(milliseconds);
  }
  // Before a call that may scan: one request per port.
  void expectScan() {
    const testing::UncountedAllocations uncounted;
    expected_ = responder->requests().size() + responder->ports().size();
  }
  vqsim::DiscoveryResponder* responder = nullptr;

 private:
  std::uint64_t now_ = 1000;
  std::size_t expected_ = 0;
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
    // The AWG module's compile and upload need an AWG device beside it.
    if (scenario_ == "awg-compile") config.devices = {{"dev1234", "VRXDT", {}}, {kAwgDevice, kAwgDeviceType, {}}};
    server_ = std::make_unique<sim::SimServer>(std::move(config));
    server_->start();
    dir_ = fs::temp_directory_path() / ("vq-sweep-" + std::to_string(::getpid()));
    // A folder that cannot be made (a full disk) is the machine's failure,
    // reported as such, not a crash of the point.
    std::error_code folderError;
    fs::create_directories(dir_, folderError);
    if (folderError) return fail("unusable", "the point's folder " + dir_.string() + ": " + folderError.message());
    if (vqAPIInit(&handle_) != 0) return fail("unusable", "init");
    const bool connectScenario = scenario_ == "connect";
    if (!connectScenario && connect() != 0) return fail("unusable", "connect before the operation: " + lastError());
    const Kind* kind = kindOfScenario();
    if (kind != nullptr) subscriptions_ = subscriptionsOf(*kind);
    lvAddress_ = lvDiscoveryAddress();
    if (!prepare()) return report();
    // The operation, with the fault armed.
    const std::uint64_t failedBefore = testing::failedAllocations();
    std::unique_ptr<testing::RefusedThreadStarts> refusals;
    if (fault_ == "start") {
      refusals = std::make_unique<testing::RefusedThreadStarts>(testing::OnlyStart{static_cast<int>(n_)});
    } else if (fault_ == "alloc" || fault_ == "count") {
      arm();
    }
    operate(kind);
    if (fault_ == "count") {
      // How many allocations of the role the operation makes (its points).
      const std::uint64_t made =
          role_ == "caller" ? testing::allocationsOfThisThread() : testing::allocationsOfNamedThreads();
      testing::stopFailingAllocations();
      std::cout << "allocations " << made << std::endl;
      cleanUp();
      return 0;
    }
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

  // The fault of allocation on the role's threads ("count": counted only).
  void arm() {
    const bool counts = fault_ == "count";
    const auto armNamed = [&](const char* thread) {
      if (counts) {
        testing::countAllocationsOfThreadsNamed(thread);
      } else {
        testing::failOneAllocationOfThreadsNamed(thread, n_);
      }
    };
    if (role_ == "caller") {
      if (counts) {
        testing::countAllocationsOfThisThread();
      } else {
        testing::failOneAllocationOfThisThread(n_);
      }
    } else if (role_ == "io") {
      armNamed("capnp_conn");
    } else if (role_ == "save") {
      armNamed("SaveBackground");
    } else if (role_ == "module") {
      const Kind* kind = kindOfScenario();
      armNamed(scenario_ == "awg-compile" ? "awgModule" : kind != nullptr ? kind->thread : "none");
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
    const testing::UncountedAllocations uncounted;
    return checkedText(what, result, lastError());
  }
  // A failure whose text the call gave itself (not the handle's last error);
  // `expected` is its outcome without a fault.
  VQResult_enum checkedText(const char* what, VQResult_enum result, const std::string& text,
                            VQResult_enum expected = VQ_RESULT_SUCCESS) {
    if (result == VQ_RESULT_SUCCESS || failure_) return result;
    const testing::UncountedAllocations uncounted;
    if (expected != VQ_RESULT_SUCCESS) {
      checkedAs(what, result, expected);
      if (failure_) failure_->detail += " " + text;
    }
    for (const char* words : kForeignWords) {
      if (text.find(words) != std::string::npos) {
        failure_ = Failure{"words", std::string(what) + " -> 0x" + hex(result) + " " + text};
        return result;
      }
    }
    if (expected != VQ_RESULT_SUCCESS) return result;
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
    for (const char* path : subscriptions_) checked("subscribe", vqAPIModSubscribe(handle_, module, path));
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
    for (const char* path : subscriptions_) {
      checked("unsubscribe", vqAPIModUnSubscribe(handle_, module, path));
    }
    if (kind.reads) {
      checked("clear", vqAPIModClear(handle_, module));
    } else {
      (void)vqAPIModClear(handle_, module);
    }
    module_ = 0;
  }

  // What an operation needs before its fault is armed.
  bool prepare() {
    if (scenario_ == "connect2" && vqAPIInit(&second_) != 0) return fail("unusable", "init of the second handle") == 0;
    if (discovers()) {
      responder_ = std::make_unique<vqsim::DiscoveryResponder>();
      responder_->setServers(R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
                             R"({"serial":"DEV10","type":"VRXDT","interfaces":["USB"],"connected":"USB",)"
                             R"("connectedServerUid":"a","owner":"alice"}]}])");
      clock_.responder = responder_.get();
      DiscoveryEnvironment environment;
      environment.addressSource = &loopbackOnly_;
      environment.clock = &clock_;
      // Never the multicast group: the scans stay on loopback.
      environment.multicastTarget = "127.0.0.1";
      handle_->discoveryFrontEnd =
          std::make_unique<CoreDefaultDeviceConnectivity>(responder_->ports(), std::move(environment));
      // What the LabVIEW call gives for each address without a fault.
      for (std::size_t i = 0; i < kLvAddresses.size(); ++i) {
        char errorText[1024] = {};
        unsigned char cluster[104] = {};
        clock_.expectScan();
        lvExpected_[i] = DiscoveryforLV(handle_, kLvAddresses[i], errorText, cluster);
      }
    }
    if (scenario_ == "lv-poll" && vqAPISubscribe(handle_, kSample) != 0) {
      return fail("unusable", "subscribe before the operation: " + lastError()) == 0;
    }
    return true;
  }

  // A call whose outcome without a fault is `expected` (an error code for
  // the inputs it is given): with the fault it is that or a local failure.
  void checkedAs(const char* what, VQResult_enum result, VQResult_enum expected) {
    if (result == expected || failure_) return;
    const testing::UncountedAllocations uncounted;
    if (fault_ == "none" || result != VQ_RESULT_ALLOCATION_FAILED) {
      failure_ = Failure{"code", std::string(what) + " -> 0x" + hex(result) + " (0x" + hex(expected) +
                                     " without the fault) " + (handle_ != nullptr ? lastError() : "")};
    }
  }

  // The compile call, of a program that is fine and of one that is not,
  // and with the inputs it refuses.
  void compile() {
    VQCompileResult* result = vqAPIAllocateCompileResult();
    if (result == nullptr) return;  // memory ran out: the documented null
    const auto compiled = [&](const char* what, VQResult_enum code, VQResult_enum expected) {
      std::string text;
      {
        const testing::UncountedAllocations uncounted;
        if (result->extraInfo != nullptr) text.assign(result->extraInfo);
      }
      if (code == VQ_RESULT_ALLOCATION_FAILED || code == expected) {
        if (code == VQ_RESULT_ALLOCATION_FAILED && expected != VQ_RESULT_SUCCESS) return;
        if (code == VQ_RESULT_ALLOCATION_FAILED && fault_ == "none") checkedAs(what, code, expected);
        return;
      }
      const testing::UncountedAllocations uncounted;
      failure_ = Failure{code == VQ_RESULT_ERROR ? "words" : "code", std::string(what) + " -> 0x" + hex(code) + " (0x" +
                                                                         hex(expected) + " without the fault) " +
                                                                         text.substr(0, 200)};
    };
    compiled("compile", vqAPICompileZarmo(kProgram, kAwgDeviceType, "", 0, nullptr, result), VQ_RESULT_SUCCESS);
    compiled("compile with keywords",
             vqAPICompileZarmo(kProgram, kAwgDeviceType, nullptr, 0, R"({"sequencer":"auto"})", result),
             VQ_RESULT_SUCCESS);
    compiled("compile of a wrong program", vqAPICompileZarmo(kWrongProgram, kAwgDeviceType, "", 0, "{}", result),
             VQ_RESULT_ERROR);
    compiled("compile of no source", vqAPICompileZarmo(nullptr, kAwgDeviceType, "", 0, nullptr, result),
             VQ_RESULT_INVALID_ARGUMENT);
    compiled("compile of an empty source", vqAPICompileZarmo("", kAwgDeviceType, "", 0, nullptr, result),
             VQ_RESULT_ERROR);
    vqAPIDeallocateCompileResult(result);
  }

  std::string moduleString(std::uint64_t module, const char* path) {
    char text[2048] = {};
    std::int32_t length = 0;
    if (vqAPIModGetString(handle_, module, path, text, &length, sizeof text) != 0) return {};
    return text;
  }
  std::int64_t moduleInteger(std::uint64_t module, const char* path) {
    std::int64_t value = -2;
    (void)vqAPIModGetInteger(handle_, module, path, &value);
    return value;
  }

  // The AWG module's compile and upload of a source string on its own
  // thread, until its status is published. Its failure must read as this
  // process's own, never as an error of the program.
  bool awgCompileOnce(std::uint64_t module) {
    if (checked("set string", vqAPIModSetString(handle_, module, "/compiler/sourcestring", kProgram)) != 0)
      return false;
    // The wait's reads are not the operation (their number depends on how
    // fast the module is): uncounted.
    // A write the module thread could not apply (its memory ran out) is
    // reported by a later call as a local failure, and the compile it asked
    // for never runs: that report ends the wait.
    bool reported = false;
    const auto read = [&](std::int32_t code) {
      if (code == VQ_RESULT_ALLOCATION_FAILED) reported = true;
      return code == 0;
    };
    const bool ended = testing::eventually([&] {
      const testing::UncountedAllocations uncounted;
      char text[2048] = {};
      std::int32_t length = 0;
      std::int64_t status = -1;
      std::int64_t upload = -1;
      const bool done =
          read(vqAPIModGetString(handle_, module, "/compiler/sourcestring", text, &length, sizeof text)) &&
          text[0] == '\0' && read(vqAPIModGetInteger(handle_, module, "/compiler/status", &status)) && status != -1 &&
          read(vqAPIModGetInteger(handle_, module, "/elf/upload", &upload)) && upload == 0;
      return done || reported;
    });
    if (!ended && !failure_) {
      failure_ = Failure{"hang", "the compile never ended: " + moduleString(module, "/compiler/statusstring")};
    }
    return ended;
  }
  void awgCompile() {
    std::uint64_t module = 0;
    if (checked("create", vqAPIModCreate(handle_, &module, "awgModule")) != 0) return;
    module_ = module;
    if (checked("set string", vqAPIModSetString(handle_, module, "/device", kAwgDevice)) != 0) return;
    if (checked("execute", vqAPIModExecute(handle_, module)) != 0) return;
    if (!awgCompileOnce(module)) return;
    const testing::UncountedAllocations uncounted;
    const std::string status = moduleString(module, "/compiler/statusstring");
    if (moduleInteger(module, "/compiler/status") == 1 || moduleInteger(module, "/elf/status") == 1) {
      for (const char* words : kProgramErrorWords) {
        if (status.find(words) != std::string::npos) failure_ = Failure{"words", "AWG module status: " + status};
      }
      for (const char* words : kForeignWords) {
        if (status.find(words) != std::string::npos) failure_ = Failure{"words", "AWG module status: " + status};
      }
    }
  }

  // The discovery calls, and the LabVIEW one, with the addresses a caller
  // may give (none, an empty one, one that is found, one that is not).
  void discovery() {
    char ids[256] = {};
    clock_.expectScan();
    checked("find all", vqAPIDiscoveryFindAll(handle_, ids, sizeof ids));
    const char* id = nullptr;
    clock_.expectScan();
    if (checked("find", vqAPIDiscoveryFind(handle_, kDiscovered, &id)) == 0 && id != nullptr) {
      const char* json = nullptr;
      checked("get", vqAPIDiscoveryGet(handle_, id, &json));
      std::int64_t port = 0;
      checked("get integer", vqAPIDiscoveryGetValueI(handle_, id, "serverport", &port));
      const char* type = nullptr;
      checked("get string", vqAPIDiscoveryGetValueS(handle_, id, "devicetype", &type));
    }
    for (std::size_t i = 0; i < kLvAddresses.size(); ++i) lvDiscovery(i);
  }

  // The scenarios of discovery: the C calls ("discovery"), or the LabVIEW
  // call alone with one address ("lv-discovery/" and its name).
  // (Known before the fault is armed: nothing of the point program's own
  // allocates while it is.)
  bool discovers() const { return scenario_ == "discovery" || lvAddress_ < kLvAddresses.size(); }
  std::size_t lvDiscoveryAddress() const {
    for (std::size_t i = 0; i < kLvAddresses.size(); ++i) {
      if (scenario_ == std::string("lv-discovery/") + kLvAddressNames[i]) return i;
    }
    return kLvAddresses.size();
  }
  // The LabVIEW call: its own text for a failed lookup, the cluster
  // untouched.
  void lvDiscovery(std::size_t i) {
    char errorText[1024] = {};
    unsigned char cluster[104] = {};
    clock_.expectScan();
    const VQResult_enum result = DiscoveryforLV(handle_, kLvAddresses[i], errorText, cluster);
    const testing::UncountedAllocations uncounted;
    checkedText("DiscoveryforLV", result, errorText, lvExpected_[i]);
  }

  // The LabVIEW exports of a session, with the inputs a caller may pass.
  void lvSession() {
    VQConnectionProxy* conn = nullptr;
    VQEvent* event = nullptr;
    if (checked("vqLvInit", vqLvInit(&conn, &event)) == 0) {
      checked("vqLvDestroy", vqLvDestroy(&event));
      if (conn != nullptr) (void)vqAPIDestroy(conn);
    }
    char text[256] = {};
    std::int32_t base = 0;
    for (const std::uint32_t code : {0x0000U, 0x8000U, 0x8002U, 0x7777U}) {
      checked("vqAPILVGetError", vqAPILVGetError(static_cast<VQResult_enum>(code), text, &base));
    }
    for (auto* call : {&vqAPILVGetRevision, &vqAPILVGetCommitHash}) {
      if (LvHandle handle = lvNewText(); handle != nullptr) checked("revision text", call(handle));
    }
    // A node's single sample, with the paths a caller may give.
    for (const char* path : {kSample, "", static_cast<const char*>(nullptr), "/dev1234/demods/9/sample", kRate}) {
      unsigned char cluster[72] = {};
      VQResult_enum expected;
      {
        const testing::UncountedAllocations uncounted;
        expected = vqDemodSingleSampleToLV(handle_, path, cluster);
      }
      checkedAs("vqDemodSingleSampleToLV", vqDemodSingleSampleToLV(handle_, path, cluster), expected);
    }
  }

  // A poll through the LabVIEW export and every converter on its event.
  void lvPoll() {
    VQConnectionProxy* conn = handle_;
    VQEvent* event = vqAPIAllocateEventEx();
    if (event == nullptr) return;
    char path[256] = {};
    std::uint32_t valueType = 0;
    std::int32_t count = 0, dataOffset = 0, intValue = 0;
    double doubleValue = 0.0;
    std::uint64_t firstTimestamp = 0;
    checked("vqAPILVPollData", vqAPILVPollData(conn, event, 500, path, &valueType, &count, &dataOffset, &intValue,
                                               &doubleValue, &firstTimestamp));
    using Converter = VQResult_enum (*)(const VQEvent*, void*);
    const Converter converters[] = {
        &vqDemodSampleToLV, &vqDemodSampleToLVEx, &vqDoubleDataTSToLV, &vqIntDataTSToLV,  &vqComplexDataTSToLV,
        &vqAuxInSampleToLV, &vqDIOSampleToLV,     &vqCNTSampleToLV,    &vqTRIGSampleToLV, &vqImpSampleToLVEx,
        &vqByteArrayToLV,   &vqPWAWaveToLVSingle, &vqScopeWaveToLV,    &vqCoreVector};
    for (const Converter converter : converters) {
      for (const VQEvent* input : {static_cast<const VQEvent*>(event), static_cast<const VQEvent*>(nullptr)}) {
        // The converter's answer without the fault, learnt first (no
        // allocation of it counts), then its answer with the fault armed.
        LvCluster unarmed;
        VQResult_enum expected;
        {
          const testing::UncountedAllocations uncounted;
          expected = converter(input, unarmed.bytes);
        }
        LvCluster armed;
        checkedAs("converter", converter(input, armed.bytes), expected);
      }
    }
    unsigned char tree[16] = {};
    char name[32] = {};
    VQResult_enum expected;
    {
      const testing::UncountedAllocations uncounted;
      expected = vqTreeChangeToLV(event, tree, name);
    }
    checkedAs("vqTreeChangeToLV", vqTreeChangeToLV(event, tree, name), expected);
    vqAPIDeallocateEventEx(event);
  }

  void operate(const Kind* kind) {
    if (scenario_ == "compile") {
      compile();
    } else if (scenario_ == "awg-compile") {
      awgCompile();
    } else if (scenario_ == "connect2") {
      checked("connect of a second handle", vqAPIConnectEx(second_, "127.0.0.1", port(), VQ_API_LEVEL_6, nullptr));
    } else if (scenario_ == "discovery") {
      discovery();
    } else if (discovers()) {
      lvDiscovery(lvAddress_);
    } else if (scenario_ == "lv-session") {
      lvSession();
    } else if (scenario_ == "lv-poll") {
      lvPoll();
    } else if (scenario_ == "connect") {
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

  // A module call that reports a failure a module thread queued (each is
  // reported once, by whichever module call comes next) has done nothing
  // else. The clear of the point's module is made again until it removes it.
  static constexpr int kReportsTaken = 16;
  void clearModuleTakingReports() {
    for (int i = 0; module_ != 0 && i < kReportsTaken; ++i) {
      if (vqAPIModClear(handle_, module_) == 0 || lastError() == "No module found for the handle specified.") break;
    }
    module_ = 0;
  }
  // What is still queued from before is taken by calls on the new module,
  // before it is set up.
  void takeQueuedReports(std::uint64_t module) {
    for (int i = 0; i < kReportsTaken; ++i) {
      double progress = 0.0;
      if (vqAPIModProgress(handle_, module, &progress) == 0) break;
    }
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
    if (kind == nullptr) {
      checkOperationAgain();
      return;
    }
    clearModuleTakingReports();
    std::uint64_t module = 0;
    if (vqAPIModCreate(handle_, &module, kind->type) != 0) {
      failure_ = Failure{"unusable", "a new module: " + lastError()};
      return;
    }
    module_ = module;
    takeQueuedReports(module);
    std::error_code folderError;
    fs::remove_all(dir_, folderError);
    fs::create_directories(dir_, folderError);
    if (folderError) {
      failure_ = Failure{"unusable", "the point's folder " + dir_.string() + ": " + folderError.message()};
      return;
    }
    bool ok = !kind->device || vqAPIModSetString(handle_, module, "/device", "dev1234") == 0;
    if (kind->produces) ok = ok && vqAPIModSetString(handle_, module, "/save/directory", dir_.c_str()) == 0;
    for (const char* path : subscriptionsOf(*kind)) ok = ok && vqAPIModSubscribe(handle_, module, path) == 0;
    for (const Setting& s : kind->settings) {
      ok = ok && (s.integer ? vqAPIModSetIntegerData(handle_, module, s.path, static_cast<std::int64_t>(s.value))
                            : vqAPIModSetDoubleData(handle_, module, s.path, s.value)) == 0;
    }
    // The simulated device lacks the clock node the precompensation advisor
    // reads at its execute. The multi-device sync's step fails at once
    // without a group (its group paths keep "$group$"), and an execute may
    // report that failure itself (a call reports what was queued while it
    // worked): its create and set-up are what is checked.
    if (std::strcmp(kind->name, "precomp") != 0 && std::strcmp(kind->name, "mds") != 0) {
      ok = ok && vqAPIModExecute(handle_, module) == 0;
    }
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
    bool saveAsked = false;
    if (!testing::eventually([&] {
          std::int64_t state = 1;
          if (vqAPIModGetInteger(handle_, module, "/save/save", &state) == 0 && state != 1) {
            if (holdsAFile()) return true;
            // A finished module's read hands its results over (the
            // sweeper's does): when the read above came after the end of
            // the sweep and took them all, the save that followed found
            // nothing, and an execute makes new results to save.
            std::int64_t finished = 0;
            if (saveAsked && vqAPIModFinished(handle_, module, &finished) == 0 && finished != 0) {
              (void)vqAPIModExecute(handle_, module);
            }
            saveAsked = vqAPIModSetIntegerData(handle_, module, "/save/save", 1) == 0;
          }
          return false;
        })) {
      char text[1024] = {};
      std::int32_t length = 0;
      (void)vqAPIModGetString(handle_, module, "/save/error", text, &length, sizeof text);
      failure_ = Failure{"unusable", std::string("no save was written: ") + text};
    }
  }

  // The operations that are not a module's life, made again without the
  // fault, work.
  void checkOperationAgain() {
    if (scenario_ == "connect2") {
      double value = 0.0;
      if (vqAPIGetValueD(second_, kRate, &value) != 0 &&
          (vqAPIConnectEx(second_, "127.0.0.1", port(), VQ_API_LEVEL_6, nullptr) != 0 ||
           vqAPIGetValueD(second_, kRate, &value) != 0)) {
        char text[1024] = {};
        (void)vqAPIGetLastError(second_, text, sizeof text);
        failure_ = Failure{"unusable", std::string("the second handle: ") + text};
      }
    } else if (scenario_ == "compile") {
      VQCompileResult* result = vqAPIAllocateCompileResult();
      const VQResult_enum code = vqAPICompileZarmo(kProgram, kAwgDeviceType, "", 0, nullptr, result);
      if (code != 0) failure_ = Failure{"unusable", "the next compile: 0x" + hex(code)};
      vqAPIDeallocateCompileResult(result);
    } else if (scenario_ == "awg-compile") {
      clearModuleTakingReports();
      std::uint64_t module = 0;
      if (vqAPIModCreate(handle_, &module, "awgModule") != 0) {
        failure_ = Failure{"unusable", "a new AWG module: " + lastError()};
        return;
      }
      module_ = module;
      takeQueuedReports(module);
      if (vqAPIModSetString(handle_, module, "/device", kAwgDevice) != 0 || vqAPIModExecute(handle_, module) != 0) {
        failure_ = Failure{"unusable", "the AWG module's set-up or execute: " + lastError()};
        return;
      }
      if (!awgCompileOnce(module)) return;
      if (moduleInteger(module, "/compiler/status") == 1 || moduleInteger(module, "/elf/status") != 0) {
        failure_ =
            Failure{"unusable", "the next compile and upload: " + moduleString(module, "/compiler/statusstring")};
      }
    } else if (discovers() && scenario_ != "discovery") {
      lvDiscovery(lvAddress_);
      if (failure_) failure_->kind = "unusable";
    } else if (scenario_ == "discovery") {
      const char* id = nullptr;
      clock_.expectScan();
      if (vqAPIDiscoveryFind(handle_, kDiscovered, &id) != 0)
        failure_ = Failure{"unusable", "the next find: " + lastError()};
    }
  }

  void cleanUp() {
    if (second_ != nullptr) (void)vqAPIDestroy(second_);
    second_ = nullptr;
    lvFreeHandles();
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
    // One line: a status of several lines keeps them apart by " | ".
    std::string detail = failure_->detail;
    for (std::size_t at = detail.find('\n'); at != std::string::npos; at = detail.find('\n', at)) {
      detail.replace(at, 1, " | ");
    }
    std::cout << "FAIL " << failure_->kind << ": " << detail << std::endl;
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
  std::vector<const char*> subscriptions_;
  // The second handle of "connect2".
  VQConnectionProxy* second_ = nullptr;
  // Discovery on loopback: the simulated responder, the one local address
  // and a clock whose waits end when the responder has had the requests.
  std::unique_ptr<vqsim::DiscoveryResponder> responder_;
  LoopbackAddresses loopbackOnly_;
  ResponderWait clock_;
  // The addresses the LabVIEW discovery call is given, and its answers
  // without a fault.
  static constexpr std::array<const char*, 4> kLvAddresses = {nullptr, "", kDiscovered, "dev99999"};
  static constexpr std::array<const char*, 4> kLvAddressNames = {"null", "empty", "found", "unknown"};
  std::array<VQResult_enum, 4> lvExpected_{};
  // The address of an "lv-discovery/" scenario (past the end: another one).
  std::size_t lvAddress_ = kLvAddresses.size();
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
  // The calls that need no server or make no module's life.
  std::cout << "compile caller alloc\n";
  for (const char* role : {"caller", "module"}) std::cout << "awg-compile " << role << " alloc\n";
  std::cout << "awg-compile any start\n";
  for (const char* role : {"caller", "io"}) std::cout << "connect2 " << role << " alloc\n";
  std::cout << "connect2 any start\n";
  for (const char* scenario : {"discovery", "lv-discovery/null", "lv-discovery/empty", "lv-discovery/found",
                               "lv-discovery/unknown", "lv-session", "lv-poll"}) {
    std::cout << scenario << " caller alloc\n";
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

extern "C" std::int32_t NumericArrayResize(std::int32_t typeCode, std::int32_t numDims, void* handleSlot,
                                           std::size_t count) {
  if (numDims != 1 || handleSlot == nullptr) return 1;
  auto* slot = static_cast<void***>(handleSlot);
  const std::size_t bytes = (lvElementSize(typeCode) >= 8 ? 8 : 4) + lvElementSize(typeCode) * count;
  if (*slot == nullptr) {
    if (gLvHandleCount == kLvMostHandles) return 2;
    void* block = std::calloc(1, bytes);
    auto** handle = static_cast<void**>(std::malloc(sizeof(void*)));
    if (block == nullptr || handle == nullptr) {
      std::free(block);
      std::free(handle);
      return 2;
    }
    *handle = block;
    gLvHandles[gLvHandleCount++] = handle;
    *slot = handle;
    return 0;
  }
  void* block = std::realloc(**slot, bytes);
  if (block == nullptr) return 2;
  **slot = block;
  return 0;
}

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
