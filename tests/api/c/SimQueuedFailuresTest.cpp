// Module calls that meet a failure waiting for them, used through the
// exports against the simulated data server: a change callback that failed,
// a module thread that a failure of this process ended (memory that ran out
// on it, a child thread whose start was refused). The failure is reported
// once, by the module it belongs to; a value set meanwhile is kept and read
// back (a read never answers a value that a queued write may still change);
// and after the execute that restarts the module it works with every value
// set before. A program of its own: its allocator and thread starter are.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/c/ModuleManager.hpp"
#include "api/c/ModuleReads.hpp"
#include "api/c/RegisteredTestModule.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "support/RefusedThreadStarts.hpp"

namespace vantrel {
namespace {

constexpr const char* kSample = "/dev1234/demods/0/sample";
// What a get or read says while writes wait for a thread that has ended.
constexpr const char* kWritesWait = "before it applied the parameter writes queued for it";

// --- parameter writes of every type ------------------------------------------

enum class Type { kInteger, kDouble, kString, kBytes, kVector };

const char* nameOf(Type type) {
  switch (type) {
    case Type::kInteger: return "Integer";
    case Type::kDouble: return "Double";
    case Type::kString: return "String";
    case Type::kBytes: return "ByteArray";
    case Type::kVector: return "Vector";
  }
  return "";
}

// One parameter write: the number of integer and double writes, the text of
// string and byte-array writes, the elements of a vector write.
struct Write {
  const char* path;
  Type type;
  double number = 0.0;
  const char* text = "";
  std::vector<double> elements = {};
};

VQResult_enum set(VQConnectionProxy* handle, std::uint64_t module, const Write& w) {
  switch (w.type) {
    case Type::kInteger: return vqAPIModSetIntegerData(handle, module, w.path, static_cast<std::int64_t>(w.number));
    case Type::kDouble: return vqAPIModSetDoubleData(handle, module, w.path, w.number);
    case Type::kString: return vqAPIModSetString(handle, module, w.path, w.text);
    case Type::kBytes:
      return vqAPIModSetByteArray(handle, module, w.path, reinterpret_cast<const std::uint8_t*>(w.text),
                                  static_cast<std::uint32_t>(std::strlen(w.text)));
    case Type::kVector:
      return vqAPIModSetVector(handle, module, w.path, w.elements.data(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE,
                               static_cast<std::uint32_t>(w.elements.size()));
  }
  return static_cast<VQResult_enum>(VQ_RESULT_ERROR);
}

// The value the module answers for the write's path, as a text (what the
// assertion shows); nullopt when the get failed (`result` tells how).
std::optional<std::string> valueOf(VQConnectionProxy* handle, std::uint64_t module, const Write& w,
                                   VQResult_enum& result) {
  switch (w.type) {
    case Type::kInteger: {
      std::int64_t value = 0;
      result = vqAPIModGetInteger(handle, module, w.path, &value);
      if (result == 0) return std::to_string(value);
      break;
    }
    case Type::kDouble: {
      double value = 0.0;
      result = vqAPIModGetDouble(handle, module, w.path, &value);
      if (result == 0) return std::to_string(value);
      break;
    }
    case Type::kString:
    case Type::kBytes: {
      char text[1024] = {};
      std::int32_t length = 0;
      result = vqAPIModGetString(handle, module, w.path, text, &length, sizeof text);
      if (result == 0) return std::string(text);
      break;
    }
    case Type::kVector: {
      double elements[64] = {};
      std::uint32_t bytes = sizeof elements;
      std::int32_t elementType = -1;
      std::uint32_t count = 0;
      result = vqAPIModGetVector(handle, module, w.path, elements, &bytes, &elementType, &count);
      if (result != 0) break;
      std::string text;
      for (std::uint32_t i = 0; i < count && i < 64; ++i) text += std::to_string(elements[i]) + ";";
      return text;
    }
  }
  return std::nullopt;
}

// The value the write sets, in the form valueOf gives it.
std::string expectedValue(const Write& w) {
  switch (w.type) {
    case Type::kInteger: return std::to_string(static_cast<std::int64_t>(w.number));
    case Type::kDouble: return std::to_string(w.number);
    case Type::kString:
    case Type::kBytes: return w.text;
    case Type::kVector: {
      std::string text;
      for (double e : w.elements) text += std::to_string(e) + ";";
      return text;
    }
  }
  return "";
}

class QueuedFailures : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }

  std::uint64_t create(const char* type) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, type), 0u) << type << ": " << lastError();
    return module;
  }

  // The module answers the value the write set.
  void expectReadsBack(std::uint64_t module, const Write& w, const char* when) {
    VQResult_enum result = VQ_RESULT_SUCCESS;
    const std::optional<std::string> value = valueOf(handle_, module, w, result);
    ASSERT_TRUE(value.has_value()) << w.path << " " << when << ": " << lastError();
    EXPECT_EQ(*value, expectedValue(w)) << w.path << " " << when;
  }

  // Counts a call's answer: a report whose text holds `report` (once it is
  // counted, it must not come again), else success or, where `alsoAllowed`
  // is given, a failure whose text holds that.
  void count(VQResult_enum result, const char* call, const std::string& report, int& reports,
             const char* alsoAllowed = nullptr) {
    if (result == VQ_RESULT_SUCCESS) return;
    const std::string text = lastError();
    if (text.find(report) != std::string::npos) {
      ++reports;
      return;
    }
    if (alsoAllowed != nullptr && text.find(alsoAllowed) != std::string::npos) return;
    ADD_FAILURE() << call << " failed with " << std::hex << result << ": " << text;
  }
};

// --- a change callback failed: the next write of every type is kept ----------

struct CallbackCase {
  const char* name;
  const char* type;
  std::vector<Write> prepare;  // writes that succeed, before the failing one
  Write failing;
  const char* report;  // a part of the failure's text
  std::vector<Write> next;
  // A write that mends the failing one before an execute (a null path: the
  // module is not executed here, it needs what this server lacks).
  Write mend;
};

// One case with one of its next writes.
struct CallbackPoint {
  const CallbackCase* c;
  Write next;
};
void PrintTo(const CallbackPoint& p, std::ostream* os) { *os << p.c->name << nameOf(p.next.type); }

class FailedCallback : public QueuedFailures, public ::testing::WithParamInterface<CallbackPoint> {};

// The write after the failing one reports its failure (or the get between
// them does, or the failing write itself when the module thread applied it
// before the set returned), and its value is set all the same: read back at once, after a
// later call, and after an execute.
TEST_P(FailedCallback, TheNextWriteReportsTheFailureOnceAndIsKept) {
  const CallbackCase& c = *GetParam().c;
  const Write* next = &GetParam().next;
  const std::uint64_t module = create(c.type);
  ASSERT_NE(module, 0u);
  for (const Write& w : c.prepare) ASSERT_EQ(set(handle_, module, w), 0u) << w.path << ": " << lastError();
  int reports = 0;
  // Queued for the module thread; a thread quick enough to apply it before
  // the set returns has the set report its failure.
  count(set(handle_, module, c.failing), "the failing write", c.report, reports);
  // A get waits for the failing write to be applied; its failure is left
  // for the calls that collect outcomes.
  VQResult_enum result = VQ_RESULT_SUCCESS;
  (void)valueOf(handle_, module, c.failing, result);
  count(result, "the get after the failing write", c.report, reports);
  count(set(handle_, module, *next), "the next write", c.report, reports);
  expectReadsBack(module, *next, "after the write that reported the failure");
  double progress = 0.0;
  count(vqAPIModProgress(handle_, module, &progress), "progress", c.report, reports);
  expectReadsBack(module, *next, "after a later call");
  EXPECT_EQ(reports, 1) << c.name << ": the failure is reported once";
  if (c.mend.path != nullptr) {
    EXPECT_EQ(set(handle_, module, c.mend), 0u) << lastError();
    EXPECT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
    expectReadsBack(module, *next, "after an execute");
  }
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

const Write kDevice{"/device", Type::kString, 0, "dev1234"};
const Write kMistypedDevice{"/device", Type::kString, 0, "foo"};
const Write kNoMend{nullptr, Type::kInteger};

const CallbackCase kCallbackCases[] = {
    {"Daq",
     "dataAcquisitionModule",
     {},
     kMistypedDevice,
     "Device serial 'foo' is ill formed",
     {{"/endless", Type::kInteger, 1},
      {"/duration", Type::kDouble, 0.25},
      {"/save/filename", Type::kString, 0, "kept"},
      {"/save/filename", Type::kBytes, 0, "bytes"}},
     kDevice},
    {"Recorder",
     "record",
     {},
     kMistypedDevice,
     "Path '/foo/features/devtype'",
     {{"/endless", Type::kInteger, 1},
      {"/0/level", Type::kDouble, 0.25},
      {"/save/filename", Type::kString, 0, "kept"},
      {"/save/filename", Type::kBytes, 0, "bytes"}},
     kDevice},
    {"DeviceSettings",
     "deviceSettings",
     {},
     kMistypedDevice,
     "'foo' is ill formed",
     {{"/throwonerror", Type::kInteger, 2},
      {"/filename", Type::kString, 0, "kept"},
      {"/filename", Type::kBytes, 0, "bytes"}},
     kNoMend},
    {"Awg",
     "awgModule",
     {kDevice},
     {"/index", Type::kInteger, 99},
     "/dev1234/awgs/99/enable",
     {{"/compiler/upload", Type::kInteger, 0},
      {"/compiler/waveforms", Type::kString, 0, "kept"},
      {"/compiler/waveforms", Type::kBytes, 0, "bytes"}},
     kNoMend},
    {"Precompensation",
     "precompensationAdvisor",
     {},
     kMistypedDevice,
     "/foo/system/clocks/sampleclock/freq",
     {{"/highpass/0/enable", Type::kInteger, 1},
      {"/wave/input/gain", Type::kDouble, 0.5},
      {"/wave/input/inputvector", Type::kVector, 0, "", {1.0, 2.0, 3.0}}},
     kNoMend},
};

// Every module kind whose change callbacks can fail, with a write of each
// parameter type it has.
std::vector<CallbackPoint> callbackPoints() {
  std::vector<CallbackPoint> points;
  for (const CallbackCase& c : kCallbackCases) {
    for (const Write& w : c.next) points.push_back({&c, w});
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(QueuedFailures, FailedCallback, ::testing::ValuesIn(callbackPoints()), [](const auto& info) {
  return std::string(info.param.c->name) + nameOf(info.param.next.type);
});

// --- a thread that has ended: a write is kept, no read answers the old value --

// What ended the module thread before the write.
enum class End {
  kStepFailed,    // a step failed (a multi-device sync executed without a group)
  kMemory,        // memory ran out on the module thread (this process's allocator)
  kRefusedChild,  // the system refused the start of the module's save thread
};

// The call after the write.
enum class NextCall { kSet, kGet, kExecute, kSubscribe, kProgress, kRead };

const char* nameOf(NextCall call) {
  switch (call) {
    case NextCall::kSet: return "Set";
    case NextCall::kGet: return "Get";
    case NextCall::kExecute: return "Execute";
    case NextCall::kSubscribe: return "Subscribe";
    case NextCall::kProgress: return "Progress";
    case NextCall::kRead: return "Read";
  }
  return "";
}

struct EndCase {
  const char* name;
  const char* type;
  const char* thread;  // the module thread's name (its first 15 characters)
  const char* saveRunner;
  End end;
  const char* report;  // a part of the text that reports the end
  std::vector<Write> writes;
  // For a thread that memory ends: what the module is given before the
  // execute that sets it working (the subscription may be null).
  std::vector<Write> setup = {};
  const char* subscription = nullptr;
};

struct EndPoint {
  const EndCase* c;
  Write write;
  NextCall call;
};
void PrintTo(const EndPoint& p, std::ostream* os) { *os << p.c->name << nameOf(p.write.type) << nameOf(p.call); }

class EndedThread : public QueuedFailures, public ::testing::WithParamInterface<EndPoint> {
 protected:
  // The module set working as the case says.
  void setWorking(const EndCase& c, std::uint64_t module) {
    for (const Write& w : c.setup) ASSERT_EQ(set(handle_, module, w), 0u) << w.path << ": " << lastError();
    if (c.subscription != nullptr) {
      ASSERT_EQ(vqAPIModSubscribe(handle_, module, c.subscription), 0u) << lastError();
    }
    ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  }

  // Ends the module thread as the case says, and waits until it has ended.
  void endThread(const EndCase& c, std::uint64_t& module) {
    int refusedBefore = 0;
    switch (c.end) {
      case End::kStepFailed: {
        module = create(c.type);
        ASSERT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(c.thread); })) << "no module thread";
        // The step fails right after it took the execute over: by the time
        // the execute reports what is queued, the failure may be there.
        const VQResult_enum result = vqAPIModExecute(handle_, module);
        if (result != VQ_RESULT_SUCCESS) count(result, "the execute that sets it working", c.report, reportedByEnd_);
        break;
      }
      case End::kMemory:
        module = create(c.type);
        setWorking(c, module);
        if (HasFatalFailure()) return;
        // The sweeper's measuring thread starts with its first command.
        ASSERT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(c.thread); })) << "no module thread";
        testing::failAllocationsOfThreadsNamed(c.thread, testing::kEveryAllocation);
        break;
      case End::kRefusedChild:
        refusals_.emplace(c.saveRunner);
        // The create itself may meet the refusal (the save thread is started
        // again by the start of the module's thread when that comes later):
        // it then makes nothing, and is asked again.
        for (int attempt = 0; attempt < 5 && module == 0; ++attempt) {
          refusedBefore = refusals_->refused();
          (void)vqAPIModCreate(handle_, &module, c.type);
        }
        break;
    }
    ASSERT_NE(module, 0u);
    if (refusals_) {
      // Refused for the module that was made, not only for a create that
      // made nothing.
      ASSERT_TRUE(testing::eventually([&] { return refusals_->refused() > refusedBefore; })) << "no start refused";
    }
    ASSERT_TRUE(testing::eventually([&] { return !testing::threadNamedRuns(c.thread); })) << "the thread runs on";
    testing::stopFailingAllocations();
    if (refusals_) refusals_->allow();
  }

  std::optional<testing::RefusedThreadStarts> refusals_;
  // The end, when the call that caused it reported it already.
  int reportedByEnd_ = 0;
};

// The write after the thread's end is kept, whatever comes next: a get or a
// read answers its value or fails (the writes wait for the next thread),
// never the value from before; the end is reported once; and after the
// execute that starts the module again the value is read back.
TEST_P(EndedThread, AWriteAfterTheEndIsKeptAndNoReadAnswersTheOldValue) {
  const EndPoint& p = GetParam();
  const EndCase& c = *p.c;
  std::uint64_t module = 0;
  endThread(c, module);
  if (HasFatalFailure()) return;
  int reports = reportedByEnd_;
  count(set(handle_, module, p.write), "the write", c.report, reports);
  VQResult_enum result = VQ_RESULT_SUCCESS;
  switch (p.call) {
    case NextCall::kSet: count(set(handle_, module, p.write), "a second write", c.report, reports); break;
    case NextCall::kGet: {
      const std::optional<std::string> value = valueOf(handle_, module, p.write, result);
      if (value) {
        EXPECT_EQ(*value, expectedValue(p.write)) << "a get answered a value that the queued write changes";
      } else {
        count(result, "the get", c.report, reports, kWritesWait);
      }
      break;
    }
    case NextCall::kExecute: count(vqAPIModExecute(handle_, module), "the execute", c.report, reports); break;
    case NextCall::kSubscribe:
      count(vqAPIModSubscribe(handle_, module, p.write.path), "the subscribe", c.report, reports, kWritesWait);
      break;
    case NextCall::kProgress: {
      double progress = 0.0;
      count(vqAPIModProgress(handle_, module, &progress), "the progress", c.report, reports);
      break;
    }
    case NextCall::kRead:
      // A read of the parameter hands over its current value: with writes
      // queued for a thread that is not there, there is none to hand over.
      result = vqAPIModRead(handle_, module, p.write.path);
      EXPECT_NE(result, VQ_RESULT_SUCCESS) << "a read answered while the write waited for the thread";
      count(result, "the read", c.report, reports, kWritesWait);
      break;
  }
  // The execute that starts the module again; the end is reported by it if
  // by no call before (and it has started the module all the same).
  count(vqAPIModExecute(handle_, module), "the execute", c.report, reports);
  if (c.end == End::kStepFailed) {
    // Its step fails again after every start: an execute may report the end
    // of the thread it started, once more.
    EXPECT_GE(reports, 1) << "the end was never reported";
  } else {
    EXPECT_EQ(reports, 1) << "the end is reported once";
  }
  expectReadsBack(module, p.write, "after the execute that started the module again");
}

const EndCase kEndCases[] = {
    {"SyncStepFailed",
     "multiDeviceSyncModule",
     "multiDeviceSync",
     "",
     End::kStepFailed,
     "is an illegal node path",
     // Its other parameters leave the group unset: the restart fails again.
     {{"/group", Type::kInteger, 3}}},
    {"DaqOutOfMemory",
     "dataAcquisitionModule",
     "dataAcquisition",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/grid/cols", Type::kInteger, 32},
      {"/duration", Type::kDouble, 0.25},
      {"/save/filename", Type::kString, 0, "kept"},
      {"/save/filename", Type::kBytes, 0, "bytes"}},
     // A continuous, endless acquisition of a demodulator's x.
     {{"/endless", Type::kInteger, 1}},
     "/dev1234/demods/0/sample.x"},
    // Every other kind the factory makes, its thread ended by memory that
    // ran out while it worked, with writes of the types it has (the save
    // engine has no parameter a caller writes).
    {"SweeperOutOfMemory",
     "sweep",
     "sweep",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/settling/inaccuracy", Type::kDouble, 0.001}, {"/save/filename", Type::kString, 0, "kept"}},
     {kDevice,
      {"/start", Type::kDouble, 1000.0},
      {"/stop", Type::kDouble, 10000.0},
      {"/samplecount", Type::kInteger, 5},
      {"/endless", Type::kInteger, 1}},
     kSample},
    {"ZoomFftOutOfMemory",
     "zoomFFT",
     "zoomFFT",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/overlap", Type::kDouble, 0.5}, {"/save/filename", Type::kBytes, 0, "bytes"}}},
    {"RecorderOutOfMemory",
     "record",
     "trigger",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/historylength", Type::kInteger, 50}, {"/0/level", Type::kDouble, 0.25}},
     {{"/0/type", Type::kInteger, 0}, {"/endless", Type::kInteger, 1}},
     "/dev1234/demods/0/sample.x"},
    {"PllAdvisorOutOfMemory",
     "pllAdvisor",
     "pllAdvisor",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/order", Type::kInteger, 3}, {"/targetbw", Type::kDouble, 1000.0}}},
    {"PidAdvisorOutOfMemory",
     "pidAdvisor",
     "pidAdvisor",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/advancedmode", Type::kInteger, 1}, {"/pid/p", Type::kDouble, 0.5}}},
    {"DeviceSettingsOutOfMemory",
     "deviceSettings",
     "deviceSettings",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/throwonerror", Type::kInteger, 2}, {"/filename", Type::kString, 0, "kept"}},
     {kDevice}},
    {"PrecompensationOutOfMemory",
     "precompensationAdvisor",
     "precompensation",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/wave/input/gain", Type::kDouble, 0.5}, {"/wave/input/inputvector", Type::kVector, 0, "", {1.0, 2.0, 3.0}}}},
    {"AwgOutOfMemory",
     "awgModule",
     "awgModule",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/compiler/upload", Type::kInteger, 0}, {"/compiler/waveforms", Type::kString, 0, "kept"}}},
    {"ImpedanceOutOfMemory",
     "impedanceModule",
     "impedanceModul",
     "",
     End::kMemory,
     "bad_alloc",
     {{"/freq/samplecount", Type::kInteger, 20}, {"/comment", Type::kBytes, 0, "bytes"}}},
    // The scope's and the quantum analyzer's threads, with nothing to
    // stream from this server, may take no memory at all: their save
    // thread's start is refused instead.
    {"ScopeRefusedSaveThread",
     "scopeModule",
     "scopeModule",
     "SaveBackgroundScopeModule",
     End::kRefusedChild,
     "could not start its thread",
     {{"/historylength", Type::kInteger, 20}, {"/averager/weight", Type::kDouble, 5.0}}},
    {"QuantumAnalyzerRefusedSaveThread",
     "quantumAnalyzerModule",
     "quantumAnalyzer",
     "SaveBackgroundQuantumAnalyzerModule",
     End::kRefusedChild,
     "could not start its thread",
     {{"/scalingi", Type::kDouble, 2.0}, {"/save/filename", Type::kString, 0, "kept"}}},
    {"DaqRefusedSaveThread",
     "dataAcquisitionModule",
     "dataAcquisition",
     "SaveBackgroundDataAcquisitionModule",
     End::kRefusedChild,
     "could not start its thread",
     {{"/grid/cols", Type::kInteger, 32},
      {"/duration", Type::kDouble, 0.25},
      {"/save/filename", Type::kString, 0, "kept"},
      {"/save/filename", Type::kBytes, 0, "bytes"}}},
};

const EndCase& endCaseNamed(std::string_view name) {
  for (const EndCase& c : kEndCases) {
    if (name == c.name) return c;
  }
  throw std::invalid_argument("no end case " + std::string(name));
}

std::vector<EndPoint> endPoints() {
  std::vector<EndPoint> points;
  for (const EndCase& c : kEndCases) {
    for (const Write& w : c.writes) {
      for (NextCall call : {NextCall::kSet, NextCall::kGet, NextCall::kExecute, NextCall::kSubscribe,
                            NextCall::kProgress, NextCall::kRead}) {
        points.push_back({&c, w, call});
      }
    }
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(QueuedFailures, EndedThread, ::testing::ValuesIn(endPoints()), [](const auto& info) {
  return std::string(info.param.c->name) + nameOf(info.param.write.type) + nameOf(info.param.call);
});

// --- a failure queued while the module serves: every call still does its work --

// A test module registered under a handle of its own (none the registry
// draws), its carrier at hand: a failure is queued into it while the module
// thread runs, as a child thread's end would queue one.
constexpr std::uint64_t kServing = 0x7e57'0000'0000'0001;
constexpr const char* kQueuedText = "An earlier failure of a thread of this module.";

class QueuedWhileServing : public QueuedFailures {
 protected:
  void SetUp() override {
    QueuedFailures::SetUp();
    if (HasFatalFailure()) return;
    module_ = testing::registerTestModule(
        *handle_, server_->port(), kServing,
        [this](testing::TestModule& module, threading::ExceptionCarrier& carrier, ClientSession&) {
          carrier_ = &carrier;
          module.onFinishHook = [this] { ++finishes_; };
          module.saveHook = [this](const std::string& name) {
            std::lock_guard<std::mutex> lock(savedMutex_);
            saved_.push_back(name);
          };
        });
  }
  void TearDown() override {
    EXPECT_EQ(vqAPIModClear(handle_, kServing), 0u) << lastError();
    module_.reset();
    QueuedFailures::TearDown();
  }

  void queueFailure() {
    carrier_->handle(std::make_exception_ptr(VQException(kQueuedText, result_code::kAllocationFailed)));
  }
  // The call reported the queued failure, in its code and words.
  void expectReported(VQResult_enum result, const char* call) {
    EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << call << ": " << lastError();
    EXPECT_NE(lastError().find(kQueuedText), std::string::npos) << call << ": " << lastError();
  }
  std::vector<std::string> saved() {
    std::lock_guard<std::mutex> lock(savedMutex_);
    return saved_;
  }
  // A key of the module's signal table (as of its last step) starts with the path.
  bool signalKnown(const std::string& path) {
    for (const auto& [key, mode] : module_->signalModes()) {
      if (key.rfind(path, 0) == 0) return true;
    }
    return false;
  }

  std::shared_ptr<testing::TestModule> module_;
  threading::ExceptionCarrier* carrier_ = nullptr;
  std::atomic<int> finishes_{0};
  std::mutex savedMutex_;
  std::vector<std::string> saved_;
};

// One call: what it needs before the failure is queued, the call (which
// checks the outputs it hands over), and what else shows that it did its
// work (null: the outputs show it).
class ServingCalls;
struct ServingCall {
  const char* name;
  std::function<void(ServingCalls&)> prepare;
  std::function<VQResult_enum(ServingCalls&)> call;
  std::function<void(ServingCalls&)> expectDone;
};
void PrintTo(const ServingCall& c, std::ostream* os) { *os << c.name; }

// The module answered a parameter read of "/start", and its walk is at the entry.
void readStartAndSelectIt(VQConnectionProxy* handle) {
  ASSERT_EQ(vqAPIModRead(handle, kServing, "/start"), 0u);
  char path[256] = {};
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  ASSERT_EQ(vqAPIModNextNode(handle, kServing, path, sizeof path, &type, &chunks), 0u);
}

class ServingCalls : public QueuedWhileServing, public ::testing::WithParamInterface<ServingCall> {
 public:
  // What the table's steps use.
  VQConnectionProxy* handle() { return handle_; }
  testing::TestModule& module() { return *module_; }
  int finishes() const { return finishes_.load(); }
  VQModuleEvent* event = nullptr;  // a record a step was handed
  using QueuedWhileServing::lastError;
  using QueuedWhileServing::saved;
  using QueuedWhileServing::signalKnown;
};

// With a failure queued for the module, each call reports it, once, and has
// done its own work all the same: its outputs hold the module's answer, its
// command reached the module.
TEST_P(ServingCalls, ReportTheQueuedFailureAndDoTheirWork) {
  const ServingCall& c = GetParam();
  if (c.prepare) c.prepare(*this);
  if (HasFatalFailure()) return;
  queueFailure();
  expectReported(c.call(*this), c.name);
  if (c.expectDone) c.expectDone(*this);
  if (HasFatalFailure()) return;
  double progress = -1.0;
  EXPECT_EQ(vqAPIModProgress(handle_, kServing, &progress), 0u) << "reported twice: " << lastError();
}

void setKeptFileName(ServingCalls& f) {
  ASSERT_EQ(vqAPIModSetString(f.handle(), kServing, "/save/filename", "kept"), 0u) << f.lastError();
}

const ServingCall kServingCalls[] = {
    {"Execute", nullptr,
     [](ServingCalls& f) {
       f.module().markFinished();
       return vqAPIModExecute(f.handle(), kServing);
     },
     [](ServingCalls& f) {
       // The module thread took the execute over: its measurement was reset
       // and it is no longer finished.
       EXPECT_EQ(f.module().resetCount(), 1);
       std::int64_t finished = -1;
       EXPECT_EQ(vqAPIModFinished(f.handle(), kServing, &finished), 0u) << f.lastError();
       EXPECT_EQ(finished, 0);
     }},
    {"Trigger", nullptr, [](ServingCalls& f) { return vqAPIModTrigger(f.handle(), kServing); },
     [](ServingCalls& f) { EXPECT_EQ(f.module().triggerCount(), 1); }},
    {"Finish", [](ServingCalls& f) { f.module().markUnfinished(); },
     [](ServingCalls& f) { return vqAPIModFinish(f.handle(), kServing); },
     [](ServingCalls& f) { EXPECT_EQ(f.finishes(), 1); }},
    {"Finished", [](ServingCalls& f) { f.module().markFinished(); },
     [](ServingCalls& f) {
       std::int64_t finished = -1;
       const VQResult_enum result = vqAPIModFinished(f.handle(), kServing, &finished);
       EXPECT_EQ(finished, 1) << "the module's answer was not handed over";
       return result;
     },
     nullptr},
    {"Progress", [](ServingCalls& f) { f.module().markFinished(); },
     [](ServingCalls& f) {
       double progress = -1.0;
       const VQResult_enum result = vqAPIModProgress(f.handle(), kServing, &progress);
       EXPECT_EQ(progress, 1.0) << "the module's answer was not handed over";
       return result;
     },
     nullptr},
    {"Subscribe", nullptr, [](ServingCalls& f) { return vqAPIModSubscribe(f.handle(), kServing, kSample); },
     [](ServingCalls& f) {
       EXPECT_TRUE(testing::eventually([&] { return f.signalKnown(kSample); })) << "not subscribed";
     }},
    {"Unsubscribe",
     [](ServingCalls& f) {
       ASSERT_EQ(vqAPIModSubscribe(f.handle(), kServing, kSample), 0u) << f.lastError();
       ASSERT_TRUE(testing::eventually([&] { return f.signalKnown(kSample); }));
     },
     [](ServingCalls& f) { return vqAPIModUnSubscribe(f.handle(), kServing, kSample); },
     [](ServingCalls& f) {
       EXPECT_TRUE(testing::eventually([&] { return !f.module().unsubscribeCalls().empty(); })) << "not unsubscribed";
     }},
    {"Save", nullptr, [](ServingCalls& f) { return vqAPIModSave(f.handle(), kServing, "kept"); },
     [](ServingCalls& f) { EXPECT_EQ(f.saved(), std::vector<std::string>{"kept"}); }},
    {"Read", nullptr, [](ServingCalls& f) { return vqAPIModRead(f.handle(), kServing, "/start"); },
     [](ServingCalls& f) {
       // The walk is at the entry the read brought.
       char path[256] = {};
       std::uint32_t type = 0;
       std::uint64_t chunks = 0;
       EXPECT_EQ(vqAPIModNextNode(f.handle(), kServing, path, sizeof path, &type, &chunks), 0u) << f.lastError();
       EXPECT_NE(std::strstr(path, "start"), nullptr) << path;
     }},
    {"NextNode", [](ServingCalls& f) { ASSERT_EQ(vqAPIModRead(f.handle(), kServing, "/start"), 0u) << f.lastError(); },
     [](ServingCalls& f) {
       char path[256] = {};
       std::uint32_t type = 0;
       std::uint64_t chunks = 0;
       const VQResult_enum result = vqAPIModNextNode(f.handle(), kServing, path, sizeof path, &type, &chunks);
       EXPECT_NE(std::strstr(path, "start"), nullptr) << "the entry was not handed over: " << path;
       EXPECT_GT(chunks, 0u);
       return result;
     },
     nullptr},
    {"GetChunk", [](ServingCalls& f) { readStartAndSelectIt(f.handle()); },
     [](ServingCalls& f) { return vqAPIModGetChunk(f.handle(), kServing, 0, &f.event); },
     [](ServingCalls& f) {
       ASSERT_NE(f.event, nullptr) << "no record handed over";
       EXPECT_GT(f.event->count, 0u);
       EXPECT_EQ(vqAPIModEventDeallocate(f.handle(), kServing, f.event), 0u) << f.lastError();
     }},
    {"GetInteger",
     [](ServingCalls& f) { ASSERT_EQ(vqAPIModSetIntegerData(f.handle(), kServing, "/count", 7), 0u) << f.lastError(); },
     [](ServingCalls& f) {
       std::int64_t value = -1;
       const VQResult_enum result = vqAPIModGetInteger(f.handle(), kServing, "/count", &value);
       EXPECT_EQ(value, 7) << "the module's value was not handed over";
       return result;
     },
     nullptr},
    {"GetDouble",
     [](ServingCalls& f) {
       ASSERT_EQ(vqAPIModSetDoubleData(f.handle(), kServing, "/start", 2.5), 0u) << f.lastError();
     },
     [](ServingCalls& f) {
       double value = -1.0;
       const VQResult_enum result = vqAPIModGetDouble(f.handle(), kServing, "/start", &value);
       EXPECT_EQ(value, 2.5) << "the module's value was not handed over";
       return result;
     },
     nullptr},
    {"GetString", setKeptFileName,
     [](ServingCalls& f) {
       char text[64] = {};
       std::int32_t length = -1;
       const VQResult_enum result =
           vqAPIModGetString(f.handle(), kServing, "/save/filename", text, &length, sizeof text);
       EXPECT_STREQ(text, "kept") << "the module's text was not handed over";
       EXPECT_EQ(length, 5);
       return result;
     },
     nullptr},
    {"GetStringUnicode", setKeptFileName,
     [](ServingCalls& f) {
       wchar_t text[64] = {};
       std::int32_t length = -1;
       const VQResult_enum result = vqAPIModGetStringUnicode(f.handle(), kServing, "/save/filename", text, &length, 64);
       EXPECT_EQ(std::wstring(text), L"kept") << "the module's text was not handed over";
       EXPECT_EQ(length, 5);
       return result;
     },
     nullptr},
    {"GetVector",
     [](ServingCalls& f) {
       const double elements[] = {1.0, 2.0, 3.0};
       ASSERT_EQ(vqAPIModSetVector(f.handle(), kServing, "/vector", elements, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, 3), 0u)
           << f.lastError();
     },
     [](ServingCalls& f) {
       double elements[8] = {};
       std::uint32_t bytes = sizeof elements;
       std::int32_t type = -1;
       std::uint32_t count = 0;
       const VQResult_enum result = vqAPIModGetVector(f.handle(), kServing, "/vector", elements, &bytes, &type, &count);
       EXPECT_EQ(count, 3u) << "the module's vector was not handed over";
       EXPECT_EQ(elements[2], 3.0);
       EXPECT_EQ(type, VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
       return result;
     },
     nullptr},
    {"ListNodes", nullptr,
     [](ServingCalls& f) {
       char text[4096] = {};
       const VQResult_enum result = vqAPIModListNodes(f.handle(), kServing, "*", text, sizeof text, 0);
       EXPECT_NE(std::strstr(text, "start"), nullptr) << "no listing handed over: " << text;
       return result;
     },
     nullptr},
    {"ListNodesJson", nullptr,
     [](ServingCalls& f) {
       char text[65536] = {};
       const VQResult_enum result = vqAPIModListNodesJSON(f.handle(), kServing, "*", text, sizeof text, 0);
       EXPECT_NE(std::strstr(text, "start"), nullptr) << "no listing handed over: " << text;
       return result;
     },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(QueuedFailures, ServingCalls, ::testing::ValuesIn(kServingCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// A call whose own work fails as well reports the queued failure (the caller
// has not heard of it) and hands nothing over; its own failure is told by the
// same call made again.
TEST_F(QueuedWhileServing, AnOwnFailureGivesWayToTheQueuedOneAndComesAgain) {
  testing::LogCapture log("vqQueued");
  queueFailure();
  std::int64_t value = -1;
  expectReported(vqAPIModGetInteger(handle_, kServing, "/nosuchparameter", &value), "the get");
  EXPECT_EQ(value, -1) << "a value was handed over by a get that failed";
  // Not lost meanwhile: the log has it.
  EXPECT_EQ(log.count(moduleCallFailedToo(kServing, "")), 1u) << log.all();
  EXPECT_GE(log.count("nosuchparameter"), 1u) << log.all();
  const VQResult_enum again = vqAPIModGetInteger(handle_, kServing, "/nosuchparameter", &value);
  EXPECT_NE(again, VQ_RESULT_SUCCESS);
  EXPECT_EQ(lastError().find(kQueuedText), std::string::npos) << lastError();
  EXPECT_NE(lastError().find("nosuchparameter"), std::string::npos) << lastError();
  EXPECT_EQ(value, -1);
}

// --- a restart clears what it replaces ------------------------------------------

// A sweeper whose thread ran out of memory while it streamed: the end is
// reported once; the execute that restarts it subscribes its nodes again,
// and no report from before the restart comes again (a caller polling the
// progress must not stop on it).
TEST_F(QueuedFailures, ASweeperRestartedAfterItsThreadRanOutOfMemoryReportsNothingFromBefore) {
  const std::uint64_t sweeper = create("sweep");
  ASSERT_EQ(vqAPIModSetString(handle_, sweeper, "/device", "dev1234"), 0u) << lastError();
  ASSERT_EQ(vqAPIModSubscribe(handle_, sweeper, kSample), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweeper, "/start", 1000.0), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweeper, "/stop", 10000.0), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper, "/samplecount", 5), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper, "/endless", 1), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
  // Rounds, since where the thread is when memory runs out (polling its
  // stream, or elsewhere in its step) is up to the machine.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(testing::eventually([&] { return testing::readBringsChunksOf(handle_, sweeper, "sample"); }))
        << "no sweep results: " << lastError();
    testing::failAllocationsOfThreadsNamed("sweep", testing::kEveryAllocation);
    const bool ended = testing::eventually([&] { return !testing::threadNamedRuns("sweep"); });
    testing::stopFailingAllocations();
    ASSERT_TRUE(ended) << "the sweep thread went on";
    // The end, reported once: by this execute, which then fails, or by none.
    int reports = 0;
    VQResult_enum result = vqAPIModExecute(handle_, sweeper);
    if (result != VQ_RESULT_SUCCESS) {
      ++reports;
      EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << lastError();
      result = vqAPIModExecute(handle_, sweeper);
    }
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
    // The restarted thread's steps have run once results come again; every
    // call meanwhile succeeds (nothing from before the restart comes again).
    VQResult_enum failed = VQ_RESULT_SUCCESS;
    ASSERT_TRUE(testing::eventually([&] {
      if (failed == VQ_RESULT_SUCCESS) failed = vqAPIModRead(handle_, sweeper, "");
      return failed != VQ_RESULT_SUCCESS || testing::readBringsChunksOf(handle_, sweeper, "sample");
    })) << "no sweep results after the restart";
    ASSERT_EQ(failed, VQ_RESULT_SUCCESS) << "a read after the restart: " << lastError();
    double progress = 0.0;
    for (int poll = 0; poll < 20; ++poll) {
      ASSERT_EQ(vqAPIModProgress(handle_, sweeper, &progress), 0u) << "poll " << poll << ": " << lastError();
    }
  }
  EXPECT_EQ(vqAPIModClear(handle_, sweeper), 0u) << lastError();
}

// A sweeper whose own thread the system runs late: only once the caller's
// writes have made and started its implementation, and that one's thread
// has ended for lack of memory (every allocation of a thread of that name
// still failing). The late thread leaves the ended implementation to the
// caller: the end is reported once, and the next execute starts the module
// again with the write made meanwhile.
TEST_F(QueuedFailures, ASweeperThreadThatRunsLateLeavesTheEndedImplementationToTheNextExecute) {
  const EndCase& c = endCaseNamed("SweeperOutOfMemory");
  testing::RefusedThreadStarts late(c.type);
  late.allow();
  late.holdNext(c.type);
  const std::uint64_t sweeper = create(c.type);
  ASSERT_TRUE(late.threadIsHeld()) << "the sweeper's own thread was not started by the create";
  for (const Write& w : c.setup) ASSERT_EQ(set(handle_, sweeper, w), 0u) << w.path << ": " << lastError();
  ASSERT_EQ(vqAPIModSubscribe(handle_, sweeper, c.subscription), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, sweeper), 0u) << lastError();
  // The implementation's thread (the held one still has the test's name).
  ASSERT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(c.thread); })) << "no module thread";
  testing::failAllocationsOfThreadsNamed(c.thread, testing::kEveryAllocation);
  ASSERT_TRUE(testing::eventually([&] { return !testing::threadNamedRuns(c.thread); })) << "the thread runs on";
  late.release();
  const bool lateEnded = testing::eventually([&] { return late.running(c.type) == 0; });
  testing::stopFailingAllocations();
  ASSERT_TRUE(lateEnded) << "the late thread runs on";
  const Write& write = c.writes.front();
  int reports = 0;
  count(set(handle_, sweeper, write), "the write", c.report, reports);
  VQResult_enum result = vqAPIModExecute(handle_, sweeper);
  if (result != VQ_RESULT_SUCCESS) {
    count(result, "the execute", c.report, reports);
    result = vqAPIModExecute(handle_, sweeper);
  }
  EXPECT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
  EXPECT_EQ(reports, 1) << "the end is reported once";
  expectReadsBack(sweeper, write, "after the execute that started the module again");
}

// --- every allocation of a module thread fails ---------------------------------

// A kind that streams, and what makes it stream.
struct StreamingKind {
  const char* type;
  const char* name;    // as it names itself
  const char* thread;  // its measuring thread (the first 15 characters of its name)
  const char* subscription;
  std::vector<Write> settings;
};
void PrintTo(const StreamingKind& kind, std::ostream* os) { *os << kind.type; }

class ThreadOutOfMemory : public QueuedFailures, public ::testing::WithParamInterface<StreamingKind> {};

// No allocation of the module thread succeeds from some point of its step
// on: the words of its end cannot be made then, and yet the end is reported
// as a failure of this process naming the module (not as a bare
// "std::bad_alloc"), by the execute after it, which has started the module
// again all the same: results come without another execute.
TEST_P(ThreadOutOfMemory, ItsEndIsReportedInTheModulesName) {
  const StreamingKind& kind = GetParam();
  const std::uint64_t module = create(kind.type);
  for (const Write& w : kind.settings) ASSERT_EQ(set(handle_, module, w), 0u) << w.path << ": " << lastError();
  ASSERT_EQ(vqAPIModSubscribe(handle_, module, kind.subscription), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  const std::string own = std::string(kind.name) + " module";
  // Rounds, since where the thread is when memory runs out is up to the machine.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(testing::eventually([&] { return testing::readBringsChunksOf(handle_, module, "sample"); }))
        << "no results: " << lastError();
    testing::failAllocationsOfThreadsNamed(kind.thread, testing::kEveryAllocation);
    const bool ended = testing::eventually([&] { return !testing::threadNamedRuns(kind.thread); });
    testing::stopFailingAllocations();
    ASSERT_TRUE(ended) << "the module thread went on";
    const VQResult_enum result = vqAPIModExecute(handle_, module);
    const std::string text = lastError();
    EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << text;
    EXPECT_NE(text.find(own), std::string::npos) << text;
    ASSERT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(kind.thread); }))
        << "the execute that reported the end did not start the module again";
  }
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

const StreamingKind kStreamingKinds[] = {
    {"dataAcquisitionModule",
     "dataAcquisitionModule",
     "dataAcquisition",
     "/dev1234/demods/0/sample.x",
     {{"/type", Type::kInteger, 0}, {"/duration", Type::kDouble, 0.05}, {"/endless", Type::kInteger, 1}}},
    {"record",
     "trigger",
     "trigger",
     "/dev1234/demods/0/sample.x",
     {{"/0/type", Type::kInteger, 0}, {"/endless", Type::kInteger, 1}}},
    {"sweep",
     "sweep",
     "sweep",
     kSample,
     {kDevice,
      {"/start", Type::kDouble, 1000.0},
      {"/stop", Type::kDouble, 10000.0},
      {"/samplecount", Type::kInteger, 5},
      {"/endless", Type::kInteger, 1}}},
};

INSTANTIATE_TEST_SUITE_P(QueuedFailures, ThreadOutOfMemory, ::testing::ValuesIn(kStreamingKinds),
                         [](const auto& info) { return std::string(info.param.type); });

// --- each module reports its own state ----------------------------------------

// A DAQ, a recorder and a sweeper on one handle stream; the data server goes
// away and all three threads end on it. Every call on each module then
// reports that module's loss, in its own name, never another module's.
TEST_F(QueuedFailures, AfterAServerLossEachModuleReportsItsOwnLoss) {
  struct Streaming {
    const char* type;
    const char* name;    // as it names itself
    const char* thread;  // its measuring thread
    std::uint64_t handle = 0;
  };
  std::vector<Streaming> modules = {{"dataAcquisitionModule", "dataAcquisitionModule", "dataAcquisition"},
                                    {"record", "trigger", "trigger"},
                                    {"sweep", "sweep", "sweep"}};
  for (Streaming& m : modules) {
    m.handle = create(m.type);
    const bool sweeps = std::strcmp(m.type, "sweep") == 0;
    if (sweeps) {
      ASSERT_EQ(vqAPIModSetString(handle_, m.handle, "/device", "dev1234"), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, m.handle, "/start", 1000.0), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, m.handle, "/stop", 10000.0), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/samplecount", 5), 0u) << lastError();
    }
    ASSERT_EQ(vqAPIModSubscribe(handle_, m.handle, sweeps ? kSample : "/dev1234/demods/0/sample.x"), 0u) << lastError();
    if (std::strcmp(m.type, "dataAcquisitionModule") == 0) {
      // Continuous: a grid of 50 ms after another.
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/type", 0), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, m.handle, "/duration", 0.05), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/count", 1000000), 0u) << lastError();
    } else {
      if (!sweeps) {
        ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/0/type", 0), 0u) << lastError();
      }
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/endless", 1), 0u) << lastError();
    }
    ASSERT_EQ(vqAPIModExecute(handle_, m.handle), 0u) << m.type << ": " << lastError();
  }
  for (Streaming& m : modules) {
    ASSERT_TRUE(testing::eventually([&] { return testing::readBringsChunksOf(handle_, m.handle, "sample"); }))
        << m.type << " brought nothing: " << lastError();
  }
  // The sweeper's facade keeps a thread of the same name.
  const std::size_t sweepThreads = testing::threadsNamed("sweep");
  server_->stop();
  ASSERT_TRUE(testing::eventually([&] {
    for (const Streaming& m : modules) {
      if (std::strcmp(m.type, "sweep") == 0 ? testing::threadsNamed(m.thread) >= sweepThreads
                                            : testing::threadNamedRuns(m.thread)) {
        return false;
      }
    }
    return true;
  })) << "the module threads did not all end";

  for (Streaming& m : modules) {
    const std::string own = std::string("The ") + m.name + " module";
    // Each call fails on the loss, its text naming this module.
    const auto expectOwnLoss = [&](const char* call, VQResult_enum result) {
      const std::string text = lastError();
      EXPECT_NE(result, VQ_RESULT_SUCCESS) << m.type << " " << call << " took no note of the loss";
      EXPECT_EQ(text.rfind(own, 0), 0u) << m.type << " " << call << " reported: " << text;
    };
    std::int64_t finished = 0;
    double progress = 0.0;
    expectOwnLoss("execute", vqAPIModExecute(handle_, m.handle));
    expectOwnLoss("progress", vqAPIModProgress(handle_, m.handle, &progress));
    expectOwnLoss("finished", vqAPIModFinished(handle_, m.handle, &finished));
    expectOwnLoss("execute", vqAPIModExecute(handle_, m.handle));
  }
}

// A module whose thread memory ended, then cleared without a call in
// between (its end may still be under way), and a new module made, set up
// and executed on the same handle: the new module's calls tell its own state
// only, and the old module's end is reported by the clear or by nobody.
TEST_F(QueuedFailures, AnEndedModulesReportNeverFailsAnotherModulesSetUp) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t ended = create("dataAcquisitionModule");
    ASSERT_EQ(vqAPIModSubscribe(handle_, ended, (std::string(kSample) + ".x").c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, ended, "/endless", 1), 0u) << lastError();
    const std::uint64_t other = create("record");
    ASSERT_EQ(vqAPIModExecute(handle_, ended), 0u) << lastError();
    testing::failAllocationsOfThreadsNamed("dataAcquisition", testing::kEveryAllocation);
    const bool stopped = testing::eventually([] { return !testing::threadNamedRuns("dataAcquisition"); });
    testing::stopFailingAllocations();
    ASSERT_TRUE(stopped) << "the thread went on";
    // The module made before the end, and one made after the clear.
    const std::uint64_t made = round % 2 == 0 ? other : (vqAPIModClear(handle_, ended), create("record"));
    ASSERT_EQ(vqAPIModSetString(handle_, made, "/device", "dev1234"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSubscribe(handle_, made, (std::string(kSample) + ".x").c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, made, "/endless", 1), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, made), 0u) << lastError();
    double progress = 0.0;
    ASSERT_EQ(vqAPIModProgress(handle_, made, &progress), 0u) << lastError();
    if (round % 2 == 0) {
      // The ended module reports its own end, once, at its next call.
      EXPECT_EQ(vqAPIModExecute(handle_, ended), VQ_RESULT_ALLOCATION_FAILED) << lastError();
      EXPECT_EQ(vqAPIModClear(handle_, ended), 0u) << lastError();
    }
    EXPECT_EQ(vqAPIModClear(handle_, made), 0u) << lastError();
    if (made != other) {
      EXPECT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
    }
  }
}

}  // namespace
}  // namespace vantrel
