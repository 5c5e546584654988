// Module calls that meet a failure waiting for them, used through the
// exports against the simulated data server: a change callback that failed,
// a module thread that a failure of this process ended (memory that ran out
// on it, a child thread whose start was refused). The failure is reported
// once, by the next module call of the connection, whichever module it goes
// to, before that call does anything (a setter sets its value first); a
// value set meanwhile is kept and read back (a read never answers a value
// that a queued write may still change); and after the execute that
// restarts the module it works with every value set before. A program of
// its own: its allocator and thread starter are.
#include <gtest/gtest.h>

#include <algorithm>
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
  kLostSession,   // the link to the server dropped in the middle of a reply to a command of the module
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

// The requests a module's command may send first: each is cut once, in the
// middle of its reply (the link to the server then drops).
constexpr std::uint16_t kCutRequests[] = {2, 4, 7, 8, 9, 35, 37};

class ThreadEnds : public QueuedFailures {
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
  // `beforeEnd` runs on the module made, before its thread ends (not for a
  // refused child start, which ends it in the create).
  void endThread(const EndCase& c, std::uint64_t& module,
                 const std::function<void(std::uint64_t)>& beforeEnd = nullptr) {
    int& refusedBefore = refusedBefore_;
    refusedBefore = 0;
    switch (c.end) {
      case End::kLostSession:
        module = create(c.type);
        for (const Write& w : c.setup) ASSERT_EQ(set(handle_, module, w), 0u) << w.path << ": " << lastError();
        if (beforeEnd) beforeEnd(module);
        for (std::uint16_t request : kCutRequests) server_->faults().closeMidFrame(request);
        ASSERT_EQ(vqAPIModSetString(handle_, module, "/command", "read"), 0u) << lastError();
        ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
        break;
      case End::kStepFailed: {
        module = create(c.type);
        if (beforeEnd) beforeEnd(module);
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
        if (beforeEnd) beforeEnd(module);
        // The sweeper's measuring thread starts with its first command.
        ASSERT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(c.thread); })) << "no module thread";
        testing::failAllocationsOfThreadsNamed(c.thread, testing::kEveryAllocation);
        break;
      case End::kRefusedChild:
        refusals_.emplace(c.saveRunner);
        // The create itself may meet the refusal (the save thread is started
        // again by the start of the module's thread when that comes later):
        // it then makes nothing, reports that itself, and is asked again. The
        // thread of the module it did not make may have met the refusal
        // first: that end goes with the module, before the create returns.
        for (int attempt = 0; attempt < 5 && module == 0; ++attempt) {
          refusedBefore = refusals_->refusedOnOtherThreads();
          (void)vqAPIModCreate(handle_, &module, c.type);
        }
        break;
    }
    ASSERT_NE(module, 0u);
    if (refusals_) {
      // Refused for the module that was made, not only for a create that
      // made nothing.
      ASSERT_TRUE(testing::eventually([&] { return refusals_->refusedOnOtherThreads() > refusedBefore; }))
          << "no start refused";
    }
    ASSERT_TRUE(testing::eventually([&] { return !testing::threadNamedRuns(c.thread); })) << "the thread runs on";
    testing::stopFailingAllocations();
    if (refusals_) {
      refusals_->allow();
      // Each start refused on a thread of the module made ended that thread:
      // a failure of its own, reported once. A start refused to a create was
      // reported by it, and so was what the threads of a module it did not
      // make met.
      endReports_ = std::max(1, refusals_->refusedOnOtherThreads() - refusedBefore);
      countRefusalsLate_ = true;
    }
    server_->faults().clear();
  }
  // Takes the reports of the end not taken yet (`taken` of them were), each
  // by a call of its own.
  void takeFurtherReports(std::uint64_t module, const char* report, int& taken) {
    for (; taken < endReports(); ++taken) {
      std::int64_t finished = 0;
      EXPECT_NE(vqAPIModFinished(handle_, module, &finished), 0u) << "a refused start was not reported";
      EXPECT_NE(lastError().find(report), std::string::npos) << lastError();
    }
  }

  std::optional<testing::RefusedThreadStarts> refusals_;
  // The end, when the call that caused it reported it already.
  int reportedByEnd_ = 0;
  // How many failures the end queued.
  int endReports_ = 1;
  // How many failures the end queued, as counted now: the refusals met on
  // the module's threads are counted again when the reports are taken (the
  // starter counts a refusal only as it throws it).
  int endReports() const {
    return countRefusalsLate_ ? std::max(endReports_, refusals_->refusedOnOtherThreads() - refusedBefore_)
                              : endReports_;
  }
  // Refusals met on module threads before the create that made the module.
  int refusedBefore_ = 0;
  bool countRefusalsLate_ = false;
};

class EndedThread : public ThreadEnds, public ::testing::WithParamInterface<EndPoint> {};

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
  // The first call after the end reports it: a write, which has set its
  // value all the same.
  count(set(handle_, module, p.write), "the write", c.report, reports);
  EXPECT_EQ(reports, 1) << "the write after the end did not report it";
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
  // The execute that starts the module again: nothing from before is left
  // to report.
  takeFurtherReports(module, c.report, reports);
  const VQResult_enum executed = vqAPIModExecute(handle_, module);
  EXPECT_EQ(reports, endReports()) << "the end is reported once";
  // A step that fails after a start may end the restarted thread while the
  // execute waits for it; that is a new end.
  if (c.end != End::kStepFailed) {
    EXPECT_EQ(executed, VQ_RESULT_SUCCESS) << lastError();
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

// --- whatever waits, the next module call reports it first and does nothing ---

// Modules whose session is lost in the middle of a command's reply (their
// own command handling catches the failure): the loss waits for the next
// module call, and the module keeps it.
const EndCase kLostSessionCases[] = {
    {"DeviceSettingsLostSession",
     "deviceSettings",
     "deviceSettings",
     "",
     End::kLostSession,
     "lost its connection to the data server",
     {{"/throwonerror", Type::kInteger, 2}},
     {kDevice, {"/throwonerror", Type::kInteger, 2}}},
};

// The module calls after the end.
enum class Call { kSet, kGet, kExecute, kTrigger, kSave, kRead, kNextNode, kProgress, kClear };

const char* nameOf(Call call) {
  switch (call) {
    case Call::kSet: return "Set";
    case Call::kGet: return "Get";
    case Call::kExecute: return "Execute";
    case Call::kTrigger: return "Trigger";
    case Call::kSave: return "Save";
    case Call::kRead: return "Read";
    case Call::kNextNode: return "NextNode";
    case Call::kProgress: return "Progress";
    case Call::kClear: return "Clear";
  }
  return "";
}

// Where the call goes: to the module whose thread ended, or to another
// module of the connection.
enum class CallOn { kSame, kOther };

struct FirstPoint {
  const EndCase* c;
  CallOn on;
  Call call;
};
void PrintTo(const FirstPoint& p, std::ostream* os) {
  *os << p.c->name << nameOf(p.call) << (p.on == CallOn::kSame ? "OnTheSameModule" : "OnAnotherModule");
}

class ReportFirst : public ThreadEnds, public ::testing::WithParamInterface<FirstPoint> {
 protected:
  // The other module: an idle recorder (another kind's threads are not the
  // ones the case ends), or an idle device settings module beside a recorder.
  static const char* otherType(const EndCase& c) {
    return std::strcmp(c.type, "record") == 0 ? "deviceSettings" : "record";
  }
  // The entry a NextNode selected; untouched when the call wrote nothing.
  struct SelectedEntry {
    char path[256] = "untouched";
    std::uint32_t type = 99;
    std::uint64_t chunks = 99;
  };
  // A parameter of the module the call goes to, and what the call writes.
  static Write parameterOf(const EndCase& c, CallOn on) {
    if (on == CallOn::kSame) return c.writes.front();
    return std::strcmp(otherType(c), "record") == 0 ? Write{"/historylength", Type::kInteger, 77}
                                                    : Write{"/throwonerror", Type::kInteger, 2};
  }
  // The call on module m; `answer` and `entry` receive what a get, a
  // progress or a NextNode hands over.
  VQResult_enum makeCall(Call call, std::uint64_t m, const Write& w, std::optional<std::string>& answer,
                         SelectedEntry& entry) {
    VQResult_enum result = VQ_RESULT_SUCCESS;
    switch (call) {
      case Call::kSet: return set(handle_, m, w);
      case Call::kGet: answer = valueOf(handle_, m, w, result); return result;
      case Call::kExecute: return vqAPIModExecute(handle_, m);
      case Call::kTrigger: return vqAPIModTrigger(handle_, m);
      case Call::kSave: return vqAPIModSave(handle_, m, "reported");
      case Call::kRead: return vqAPIModRead(handle_, m, "");
      case Call::kNextNode:
        return vqAPIModNextNode(handle_, m, entry.path, sizeof entry.path, &entry.type, &entry.chunks);
      case Call::kProgress: {
        double progress = -1.0;
        result = vqAPIModProgress(handle_, m, &progress);
        if (progress != -1.0) answer = std::to_string(progress);
        return result;
      }
      case Call::kClear: return vqAPIModClear(handle_, m);
    }
    return result;
  }
  bool registered(std::uint64_t m) { return handle_->session->modules().contains(m); }
};

// The failure of a module's thread (whatever ended it) is reported by the
// next module call, on that module or on another one, before the call does
// anything: no output written, no command carried out (a set has set its
// value). The same call made again does its work, once, and reports nothing
// from before; only a lost session stays the module's own answer.
TEST_P(ReportFirst, TheNextCallReportsTheFailureFirstAndTheRetryDoesTheWork) {
  const FirstPoint& p = GetParam();
  const EndCase& c = *p.c;
  std::uint64_t other = 0;
  if (p.on == CallOn::kOther) {
    other = create(otherType(c));
    if (std::strcmp(otherType(c), "deviceSettings") == 0) {
      ASSERT_EQ(vqAPIModSetString(handle_, other, "/device", "dev1234"), 0u) << lastError();
    }
  }
  const Write w = parameterOf(c, p.on);
  // A read of the parameter, for the walk of NextNode: made before the end.
  const auto readParameter = [&](std::uint64_t m) {
    if (p.call == Call::kNextNode) {
      ASSERT_EQ(vqAPIModRead(handle_, m, w.path), 0u) << lastError();
    }
  };
  if (p.on == CallOn::kOther) readParameter(other);
  std::uint64_t module = 0;
  endThread(c, module, p.on == CallOn::kSame ? std::function<void(std::uint64_t)>(readParameter) : nullptr);
  if (HasFatalFailure()) return;
  // The execute that made the step fail may have met its end while it
  // waited, and reported it in place of its own refusal: nothing waits then.
  if (reportedByEnd_ != 0) GTEST_SKIP() << "the end was reported by the execute that caused it";
  const std::uint64_t m = p.on == CallOn::kSame ? module : other;
  const bool kept = c.end == End::kLostSession && p.on == CallOn::kSame;
  // The multi-device sync's step fails again after every start (it has no
  // group): the thread an execute starts ends again, and that is a new end.
  const bool failsAgain = c.end == End::kStepFailed && p.on == CallOn::kSame;

  std::optional<std::string> answer;
  SelectedEntry entry;
  const VQResult_enum reported = makeCall(p.call, m, w, answer, entry);
  EXPECT_NE(reported, VQ_RESULT_SUCCESS) << "the call did not report the end";
  EXPECT_NE(lastError().find(c.report), std::string::npos) << lastError();
  int taken = 1;
  takeFurtherReports(module, c.report, taken);
  // Nothing was done.
  switch (p.call) {
    case Call::kSet:
      if (!kept) {
        // The setter's value is set; a get answers it or waits for the next
        // thread.
        VQResult_enum result = VQ_RESULT_SUCCESS;
        const std::optional<std::string> value = valueOf(handle_, m, w, result);
        if (value) {
          EXPECT_EQ(*value, expectedValue(w)) << "the set that reported did not set its value";
        } else {
          EXPECT_NE(lastError().find(kWritesWait), std::string::npos) << lastError();
        }
      }
      break;
    case Call::kGet:
    case Call::kProgress: EXPECT_FALSE(answer.has_value()) << "an answer was handed over"; break;
    case Call::kNextNode:
      EXPECT_STREQ(entry.path, "untouched");
      EXPECT_EQ(entry.chunks, 99u);
      EXPECT_EQ(entry.type, 99u);
      break;
    case Call::kExecute:
      if (p.on == CallOn::kSame) {
        EXPECT_FALSE(testing::threadNamedRuns(c.thread)) << "the execute that reported started the module";
      }
      break;
    case Call::kClear: EXPECT_TRUE(registered(m)) << "the clear that reported removed the module"; break;
    case Call::kRead: {
      // No read was made: the walk has nothing.
      SelectedEntry none;
      EXPECT_EQ(vqAPIModNextNode(handle_, m, none.path, sizeof none.path, &none.type, &none.chunks),
                VQ_RESULT_NOT_FOUND)
          << none.path << ": " << lastError();
      break;
    }
    case Call::kTrigger:
    case Call::kSave: break;
  }

  // The same call made again.
  answer.reset();
  SelectedEntry again;
  const VQResult_enum retried = makeCall(p.call, m, w, answer, again);
  const std::string text = lastError();
  const bool refusesAsKept = kept && p.call != Call::kGet && p.call != Call::kNextNode && p.call != Call::kClear;
  if (refusesAsKept) {
    EXPECT_NE(retried, VQ_RESULT_SUCCESS) << "the module forgot the loss of its session";
    EXPECT_NE(text.find(c.report), std::string::npos) << text;
    return;
  }
  if (failsAgain && p.call == Call::kExecute) return;
  EXPECT_EQ(text.find(c.report), std::string::npos) << "reported again: " << text;
  switch (p.call) {
    case Call::kSave:
      // A save asked of a module whose thread has ended is refused in its
      // own words; every outcome is the call's own.
      break;
    case Call::kTrigger:
      if (p.on == CallOn::kOther) {
        EXPECT_EQ(retried, VQ_RESULT_SUCCESS) << text;
      }
      break;
    case Call::kGet:
      EXPECT_EQ(retried, VQ_RESULT_SUCCESS) << text;
      ASSERT_TRUE(answer.has_value());
      break;
    case Call::kNextNode:
      EXPECT_EQ(retried, VQ_RESULT_SUCCESS) << text;
      EXPECT_NE(std::string(again.path).find(w.path + 1), std::string::npos)
          << "the walk passed an entry the caller never took: " << again.path;
      break;
    case Call::kExecute:
      EXPECT_EQ(retried, VQ_RESULT_SUCCESS) << text;
      if (p.on == CallOn::kSame) {
        EXPECT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(c.thread); }))
            << "the execute made again did not start the module";
      }
      break;
    case Call::kClear:
      EXPECT_EQ(retried, VQ_RESULT_SUCCESS) << text;
      EXPECT_FALSE(registered(m));
      break;
    case Call::kSet:
    case Call::kRead:
    case Call::kProgress: EXPECT_EQ(retried, VQ_RESULT_SUCCESS) << text; break;
  }
}

std::vector<FirstPoint> firstPoints() {
  std::vector<FirstPoint> points;
  const auto add = [&](const EndCase& c) {
    for (CallOn on : {CallOn::kSame, CallOn::kOther}) {
      for (Call call : {Call::kSet, Call::kGet, Call::kExecute, Call::kTrigger, Call::kSave, Call::kRead,
                        Call::kNextNode, Call::kProgress, Call::kClear}) {
        // A refused child start ends the thread in the create: no read can
        // come before it on that module.
        if (c.end == End::kRefusedChild && on == CallOn::kSame && call == Call::kNextNode) continue;
        points.push_back({&c, on, call});
      }
    }
  };
  for (const EndCase& c : kEndCases) add(c);
  for (const EndCase& c : kLostSessionCases) add(c);
  return points;
}

INSTANTIATE_TEST_SUITE_P(QueuedFailures, ReportFirst, ::testing::ValuesIn(firstPoints()), [](const auto& info) {
  return std::string(info.param.c->name) + nameOf(info.param.call) +
         (info.param.on == CallOn::kSame ? "OnTheSameModule" : "OnAnotherModule");
});

// --- a failure queued while the modules serve: reported first, nothing done --

// Two test modules registered under handles of their own (none the registry
// draws): a failure is queued into the carrier of the first while both
// threads run, as a child thread's end would queue one. The carrier is the
// session's: a call on either module reports it.
constexpr std::uint64_t kServing = 0x7e57'0000'0000'0001;
constexpr std::uint64_t kOther = 0x7e57'0000'0000'0002;
constexpr const char* kQueuedText = "An earlier failure of a thread of this module.";

class QueuedWhileServing : public QueuedFailures {
 protected:
  struct Registered {
    std::shared_ptr<testing::TestModule> module;
    std::atomic<int> finishes{0};
    std::mutex savedMutex;
    std::vector<std::string> saved;
  };

  void SetUp() override {
    QueuedFailures::SetUp();
    if (HasFatalFailure()) return;
    for (std::uint64_t handle : {kServing, kOther}) {
      Registered& r = registered(handle);
      r.module = testing::registerTestModule(
          *handle_, server_->port(), handle,
          [this, handle, &r](testing::TestModule& module, threading::ExceptionCarrier& carrier, ClientSession&) {
            if (handle == kServing) carrier_ = &carrier;
            module.onFinishHook = [&r] { ++r.finishes; };
            module.saveHook = [&r](const std::string& name) {
              std::lock_guard<std::mutex> lock(r.savedMutex);
              r.saved.push_back(name);
            };
          });
    }
  }
  void TearDown() override {
    for (std::uint64_t handle : {kServing, kOther}) {
      if (handle_->session->modules().contains(handle)) {
        EXPECT_EQ(vqAPIModClear(handle_, handle), 0u) << lastError();
      }
      registered(handle).module.reset();
    }
    QueuedFailures::TearDown();
  }

  Registered& registered(std::uint64_t handle) { return handle == kServing ? serving_ : other_; }
  void queueFailure() {
    carrier_->handle(std::make_exception_ptr(VQException(kQueuedText, result_code::kAllocationFailed)));
  }
  // The call reported the queued failure, in its code and words.
  void expectReported(VQResult_enum result, const char* call) {
    EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << call << ": " << lastError();
    EXPECT_NE(lastError().find(kQueuedText), std::string::npos) << call << ": " << lastError();
  }

  Registered serving_;
  Registered other_;
  threading::ExceptionCarrier* carrier_ = nullptr;
};

// Which module the call after the failure goes to: the one whose thread
// queued it, or another module of the same connection.
enum class Target { kSame, kOther };

// One call: what it needs before the failure is queued, the call on module
// `m` (which checks the outputs it hands over: none when it reports a
// failure, the module's answer when it works), and what shows how often it
// did its work (null: its outputs show it).
class ServingCalls;
struct ServingCall {
  const char* name;
  std::function<void(ServingCalls&, std::uint64_t m)> prepare;
  std::function<VQResult_enum(ServingCalls&, std::uint64_t m, bool reports)> call;
  std::function<void(ServingCalls&, std::uint64_t m, int times)> expectDone;
};
struct ServingPoint {
  ServingCall call;
  Target target;
};
void PrintTo(const ServingPoint& p, std::ostream* os) {
  *os << p.call.name << (p.target == Target::kSame ? "OnTheSameModule" : "OnAnotherModule");
}

class ServingCalls : public QueuedWhileServing, public ::testing::WithParamInterface<ServingPoint> {
 public:
  // What the table's steps use.
  VQConnectionProxy* handle() { return handle_; }
  testing::TestModule& module(std::uint64_t m) { return *registered(m).module; }
  int finishes(std::uint64_t m) { return registered(m).finishes.load(); }
  std::vector<std::string> saved(std::uint64_t m) {
    Registered& r = registered(m);
    std::lock_guard<std::mutex> lock(r.savedMutex);
    return r.saved;
  }
  // A key of the module's signal table (as of its last step) starts with the path.
  bool signalKnown(std::uint64_t m, const std::string& path) {
    for (const auto& [key, mode] : module(m).signalModes()) {
      if (key.rfind(path, 0) == 0) return true;
    }
    return false;
  }
  bool registeredModule(std::uint64_t m) { return handle_->session->modules().contains(m); }
  VQModuleEvent* event = nullptr;  // a record a step was handed
  using QueuedWhileServing::lastError;
};

// With a failure queued, the next call on either module reports it before
// it does anything: no command reached the module, no output was written.
// The same call made again does its work, once, and reports nothing.
TEST_P(ServingCalls, ReportTheQueuedFailureFirstAndTheRetryDoesTheWorkOnce) {
  const ServingCall& c = GetParam().call;
  const std::uint64_t m = GetParam().target == Target::kSame ? kServing : kOther;
  if (c.prepare) c.prepare(*this, m);
  if (HasFatalFailure()) return;
  queueFailure();
  expectReported(c.call(*this, m, true), c.name);
  if (c.expectDone) c.expectDone(*this, m, 0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(c.call(*this, m, false), 0u) << c.name << " made again: " << lastError();
  if (c.expectDone) c.expectDone(*this, m, 1);
}

void setKeptFileName(ServingCalls& f, std::uint64_t m) {
  ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/save/filename", "kept"), 0u) << f.lastError();
}

// The module answered a parameter read of "/start".
void readStart(ServingCalls& f, std::uint64_t m) {
  ASSERT_EQ(vqAPIModRead(f.handle(), m, "/start"), 0u) << f.lastError();
}

// A read of "/start" whose entry the walk has selected.
void readStartAndSelectIt(ServingCalls& f, std::uint64_t m) {
  readStart(f, m);
  char path[256] = {};
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  ASSERT_EQ(vqAPIModNextNode(f.handle(), m, path, sizeof path, &type, &chunks), 0u) << f.lastError();
}

const ServingCall kServingCalls[] = {
    {"Execute", [](ServingCalls& f, std::uint64_t m) { f.module(m).markFinished(); },
     [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModExecute(f.handle(), m); },
     [](ServingCalls& f, std::uint64_t m, int times) {
       // Taken over by the module thread: the measurement reset, the
       // module no longer finished.
       EXPECT_EQ(f.module(m).resetCount(), times);
       std::int64_t finished = -1;
       EXPECT_EQ(vqAPIModFinished(f.handle(), m, &finished), 0u) << f.lastError();
       EXPECT_EQ(finished, times == 0 ? 1 : 0);
     }},
    {"Trigger", nullptr, [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModTrigger(f.handle(), m); },
     [](ServingCalls& f, std::uint64_t m, int times) { EXPECT_EQ(f.module(m).triggerCount(), times); }},
    {"Finish", [](ServingCalls& f, std::uint64_t m) { f.module(m).markUnfinished(); },
     [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModFinish(f.handle(), m); },
     [](ServingCalls& f, std::uint64_t m, int times) { EXPECT_EQ(f.finishes(m), times); }},
    {"Finished", [](ServingCalls& f, std::uint64_t m) { f.module(m).markFinished(); },
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       std::int64_t finished = -1;
       const VQResult_enum result = vqAPIModFinished(f.handle(), m, &finished);
       EXPECT_EQ(finished, reports ? -1 : 1);
       return result;
     },
     nullptr},
    {"Progress", [](ServingCalls& f, std::uint64_t m) { f.module(m).markFinished(); },
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       double progress = -1.0;
       const VQResult_enum result = vqAPIModProgress(f.handle(), m, &progress);
       EXPECT_EQ(progress, reports ? -1.0 : 1.0);
       return result;
     },
     nullptr},
    {"Subscribe", nullptr,
     [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModSubscribe(f.handle(), m, kSample); },
     [](ServingCalls& f, std::uint64_t m, int times) {
       if (times == 0) {
         // Nothing was posted (a subscribe returns once the module thread
         // has taken it).
         EXPECT_FALSE(f.signalKnown(m, kSample)) << "subscribed by the call that reported";
       } else {
         EXPECT_TRUE(testing::eventually([&] { return f.signalKnown(m, kSample); })) << "not subscribed";
       }
     }},
    {"Unsubscribe",
     [](ServingCalls& f, std::uint64_t m) {
       ASSERT_EQ(vqAPIModSubscribe(f.handle(), m, kSample), 0u) << f.lastError();
       ASSERT_TRUE(testing::eventually([&] { return f.signalKnown(m, kSample); }));
     },
     [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModUnSubscribe(f.handle(), m, kSample); },
     [](ServingCalls& f, std::uint64_t m, int times) {
       if (times == 0) {
         EXPECT_TRUE(f.module(m).unsubscribeCalls().empty()) << "unsubscribed by the call that reported";
       } else {
         EXPECT_TRUE(testing::eventually([&] { return !f.module(m).unsubscribeCalls().empty(); }))
             << "not unsubscribed";
       }
     }},
    {"Save", nullptr, [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModSave(f.handle(), m, "kept"); },
     [](ServingCalls& f, std::uint64_t m, int times) {
       EXPECT_EQ(f.saved(m), std::vector<std::string>(static_cast<std::size_t>(times), "kept"));
     }},
    {"Read", nullptr, [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModRead(f.handle(), m, "/start"); },
     [](ServingCalls& f, std::uint64_t m, int times) {
       char path[256] = {};
       std::uint32_t type = 0;
       std::uint64_t chunks = 0;
       const VQResult_enum next = vqAPIModNextNode(f.handle(), m, path, sizeof path, &type, &chunks);
       if (times == 0) {
         // No read was made: the walk has nothing.
         EXPECT_EQ(next, VQ_RESULT_NOT_FOUND) << path;
       } else {
         EXPECT_EQ(next, 0u) << f.lastError();
         EXPECT_NE(std::strstr(path, "start"), nullptr) << path;
       }
     }},
    {"NextNode", readStart,
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       char path[256] = "untouched";
       std::uint32_t type = 99;
       std::uint64_t chunks = 99;
       const VQResult_enum result = vqAPIModNextNode(f.handle(), m, path, sizeof path, &type, &chunks);
       if (reports) {
         EXPECT_STREQ(path, "untouched");
         EXPECT_EQ(chunks, 99u);
         EXPECT_EQ(type, 99u);
       } else {
         EXPECT_NE(std::strstr(path, "start"), nullptr) << "the walk passed an entry the caller never took: " << path;
         EXPECT_GT(chunks, 0u);
       }
       return result;
     },
     [](ServingCalls& f, std::uint64_t m, int times) {
       if (times == 0) return;
       // The one entry was taken once: the walk is at its end.
       char path[256] = {};
       std::uint32_t type = 0;
       std::uint64_t chunks = 0;
       EXPECT_EQ(vqAPIModNextNode(f.handle(), m, path, sizeof path, &type, &chunks), VQ_RESULT_NOT_FOUND) << path;
     }},
    {"GetChunk", readStartAndSelectIt,
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       const VQResult_enum result = vqAPIModGetChunk(f.handle(), m, 0, &f.event);
       if (reports) {
         EXPECT_EQ(f.event, nullptr) << "a record was handed over by a call that reported";
       } else {
         EXPECT_NE(f.event, nullptr) << "no record handed over";
         if (f.event != nullptr) {
           EXPECT_GT(f.event->count, 0u);
           EXPECT_EQ(vqAPIModEventDeallocate(f.handle(), m, f.event), 0u) << f.lastError();
         }
       }
       return result;
     },
     nullptr},
    {"GetInteger",
     [](ServingCalls& f, std::uint64_t m) {
       ASSERT_EQ(vqAPIModSetIntegerData(f.handle(), m, "/count", 7), 0u) << f.lastError();
     },
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       std::int64_t value = -1;
       const VQResult_enum result = vqAPIModGetInteger(f.handle(), m, "/count", &value);
       EXPECT_EQ(value, reports ? -1 : 7);
       return result;
     },
     nullptr},
    {"GetDouble",
     [](ServingCalls& f, std::uint64_t m) {
       ASSERT_EQ(vqAPIModSetDoubleData(f.handle(), m, "/start", 2.5), 0u) << f.lastError();
     },
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       double value = -1.0;
       const VQResult_enum result = vqAPIModGetDouble(f.handle(), m, "/start", &value);
       EXPECT_EQ(value, reports ? -1.0 : 2.5);
       return result;
     },
     nullptr},
    {"GetString", setKeptFileName,
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       char text[64] = "untouched";
       std::int32_t length = -1;
       const VQResult_enum result = vqAPIModGetString(f.handle(), m, "/save/filename", text, &length, sizeof text);
       EXPECT_STREQ(text, reports ? "untouched" : "kept");
       EXPECT_EQ(length, reports ? -1 : 5);
       return result;
     },
     nullptr},
    {"GetStringUnicode", setKeptFileName,
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       wchar_t text[64] = L"untouched";
       std::int32_t length = -1;
       const VQResult_enum result = vqAPIModGetStringUnicode(f.handle(), m, "/save/filename", text, &length, 64);
       EXPECT_EQ(std::wstring(text), reports ? L"untouched" : L"kept");
       EXPECT_EQ(length, reports ? -1 : 5);
       return result;
     },
     nullptr},
    {"GetVector",
     [](ServingCalls& f, std::uint64_t m) {
       const double elements[] = {1.0, 2.0, 3.0};
       ASSERT_EQ(vqAPIModSetVector(f.handle(), m, "/vector", elements, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, 3), 0u)
           << f.lastError();
     },
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       double elements[8] = {};
       std::uint32_t bytes = sizeof elements;
       std::int32_t type = -1;
       std::uint32_t count = 99;
       const VQResult_enum result = vqAPIModGetVector(f.handle(), m, "/vector", elements, &bytes, &type, &count);
       EXPECT_EQ(count, reports ? 99u : 3u);
       EXPECT_EQ(elements[2], reports ? 0.0 : 3.0);
       EXPECT_EQ(type, reports ? -1 : std::int32_t{VQ_VECTOR_ELEMENT_TYPE_DOUBLE});
       return result;
     },
     nullptr},
    {"ListNodes", nullptr,
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       char text[4096] = {};
       const VQResult_enum result = vqAPIModListNodes(f.handle(), m, "*", text, sizeof text, 0);
       EXPECT_EQ(std::strstr(text, "start") != nullptr, !reports) << text;
       return result;
     },
     nullptr},
    {"ListNodesJson", nullptr,
     [](ServingCalls& f, std::uint64_t m, bool reports) {
       std::vector<char> text(65536, '\0');
       const VQResult_enum result = vqAPIModListNodesJSON(f.handle(), m, "*", text.data(), 65536, 0);
       EXPECT_EQ(std::strstr(text.data(), "start") != nullptr, !reports) << text.data();
       return result;
     },
     nullptr},
    {"Clear", nullptr, [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModClear(f.handle(), m); },
     [](ServingCalls& f, std::uint64_t m, int times) {
       // Removed by the retry only: the handle then names no module.
       EXPECT_EQ(f.registeredModule(m), times == 0);
       double progress = 0.0;
       EXPECT_EQ(vqAPIModProgress(f.handle(), m, &progress), times == 0 ? 0u : 0x8000u) << f.lastError();
     }},
    // The setters set their value and then report.
    {"SetInteger", nullptr,
     [](ServingCalls& f, std::uint64_t m, bool) { return vqAPIModSetIntegerData(f.handle(), m, "/count", 9); },
     [](ServingCalls& f, std::uint64_t m, int) {
       std::int64_t value = -1;
       EXPECT_EQ(vqAPIModGetInteger(f.handle(), m, "/count", &value), 0u) << f.lastError();
       EXPECT_EQ(value, 9) << "the set that reported did not set its value";
     }},
};

std::vector<ServingPoint> servingPoints() {
  std::vector<ServingPoint> points;
  for (const ServingCall& c : kServingCalls) {
    for (Target t : {Target::kSame, Target::kOther}) points.push_back({c, t});
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(QueuedFailures, ServingCalls, ::testing::ValuesIn(servingPoints()), [](const auto& info) {
  return std::string(info.param.call.name) +
         (info.param.target == Target::kSame ? "OnTheSameModule" : "OnAnotherModule");
});

// A call whose own work fails as well: the queued failure comes first and
// the call has done nothing; made again, it tells its own failure.
TEST_F(QueuedWhileServing, TheQueuedFailureComesBeforeTheCallsOwnOne) {
  queueFailure();
  std::int64_t value = -1;
  expectReported(vqAPIModGetInteger(handle_, kOther, "/nosuchparameter", &value), "the get");
  EXPECT_EQ(value, -1);
  const VQResult_enum again = vqAPIModGetInteger(handle_, kOther, "/nosuchparameter", &value);
  EXPECT_NE(again, VQ_RESULT_SUCCESS);
  EXPECT_EQ(lastError().find(kQueuedText), std::string::npos) << lastError();
  EXPECT_NE(lastError().find("nosuchparameter"), std::string::npos) << lastError();
  EXPECT_EQ(value, -1);
}

// Failures queued by several modules come one per call, oldest first,
// whichever module the calls go to; a create reports none of them.
TEST_F(QueuedWhileServing, QueuedFailuresComeOnePerCallOldestFirst) {
  queueFailure();
  carrier_->handle(std::make_exception_ptr(VQException("The second failure.", result_code::kAllocationFailed)));
  std::uint64_t made = 0;
  ASSERT_EQ(vqAPIModCreate(handle_, &made, "record"), 0u) << lastError();
  double progress = 0.0;
  expectReported(vqAPIModProgress(handle_, kOther, &progress), "the first call");
  EXPECT_EQ(vqAPIModProgress(handle_, made, &progress), VQ_RESULT_ALLOCATION_FAILED);
  EXPECT_EQ(lastError(), "The second failure.");
  EXPECT_EQ(vqAPIModProgress(handle_, kServing, &progress), 0u) << lastError();
  EXPECT_EQ(vqAPIModClear(handle_, made), 0u) << lastError();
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
// "std::bad_alloc"), by the execute after it, which has done nothing else;
// the execute made again starts the module.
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
    // The execute that reported the end did nothing: no thread was started
    // (a caller who makes it again must not start a run twice).
    EXPECT_FALSE(testing::threadNamedRuns(kind.thread)) << "the execute that reported the end started the module";
    ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
    ASSERT_TRUE(testing::eventually([&] { return testing::threadNamedRuns(kind.thread); }))
        << "the execute made again did not start the module";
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

// --- every module of the connection hears of a failure --------------------------

// A DAQ, a recorder and a sweeper on one handle stream; the data server goes
// away and all three threads end on it. The losses are reported one per
// call, whichever module the call goes to, each naming the module that lost
// its connection; from then on every call of each module names its own loss.
TEST_F(QueuedFailures, AfterAServerLossTheLossesComeOnePerCallAndEachModuleKeepsItsOwn) {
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

  const auto namesALoss = [&](const std::string& text) {
    for (const Streaming& m : modules) {
      if (text.rfind(std::string("The ") + m.name + " module lost its connection", 0) == 0) return true;
    }
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    for (Streaming& m : modules) {
      SCOPED_TRACE(std::string(m.type) + " round " + std::to_string(round));
      const std::string own = std::string("The ") + m.name + " module";
      // The first round may meet the queued report of any module's loss;
      // later calls meet the module's own kept loss.
      const auto expectLoss = [&](const char* call, VQResult_enum result) {
        const std::string text = lastError();
        EXPECT_NE(result, VQ_RESULT_SUCCESS) << m.type << " " << call << " took no note of the loss";
        if (round == 0) {
          EXPECT_TRUE(namesALoss(text)) << call << " reported: " << text;
        } else {
          EXPECT_EQ(text.rfind(own, 0), 0u) << call << " reported: " << text;
        }
      };
      std::int64_t finished = 0;
      double progress = 0.0;
      expectLoss("execute", vqAPIModExecute(handle_, m.handle));
      expectLoss("progress", vqAPIModProgress(handle_, m.handle, &progress));
      expectLoss("finished", vqAPIModFinished(handle_, m.handle, &finished));
      expectLoss("execute", vqAPIModExecute(handle_, m.handle));
    }
  }
}

// A module whose thread memory ended, and another module made (before the
// end, or after the ended module was cleared) and set up on the same handle:
// the end is reported once, by the next module call whichever module it goes
// to. A set that reports it has set its value; a clear that reports it has
// removed nothing, and the clear made again removes the module.
TEST_F(QueuedFailures, AnEndedModulesReportComesOnceOnTheNextModuleCall) {
  for (int round = 0; round < 4; ++round) {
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
    std::uint64_t made = other;
    if (round % 2 == 1) {
      // The clear reports the end and leaves the module.
      EXPECT_EQ(vqAPIModClear(handle_, ended), VQ_RESULT_ALLOCATION_FAILED) << lastError();
      EXPECT_NE(lastError().find("dataAcquisitionModule module"), std::string::npos) << lastError();
      EXPECT_TRUE(handle_->session->modules().contains(ended));
      EXPECT_EQ(vqAPIModClear(handle_, ended), 0u) << lastError();
      EXPECT_FALSE(handle_->session->modules().contains(ended));
      made = create("record");
    } else {
      // The other module's first set reports it, and keeps its value.
      EXPECT_EQ(vqAPIModSetString(handle_, made, "/device", "dev1234"), VQ_RESULT_ALLOCATION_FAILED) << lastError();
      EXPECT_NE(lastError().find("dataAcquisitionModule module"), std::string::npos) << lastError();
      char device[64] = {};
      std::int32_t length = 0;
      ASSERT_EQ(vqAPIModGetString(handle_, made, "/device", device, &length, sizeof device), 0u) << lastError();
      EXPECT_STREQ(device, "dev1234");
    }
    ASSERT_EQ(vqAPIModSetString(handle_, made, "/device", "dev1234"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSubscribe(handle_, made, (std::string(kSample) + ".x").c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, made, "/endless", 1), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, made), 0u) << lastError();
    double progress = 0.0;
    ASSERT_EQ(vqAPIModProgress(handle_, made, &progress), 0u) << lastError();
    if (round % 2 == 0) {
      // Nothing is left to report: the ended module's execute starts it again.
      EXPECT_EQ(vqAPIModExecute(handle_, ended), 0u) << lastError();
      EXPECT_EQ(vqAPIModClear(handle_, ended), 0u) << lastError();
    }
    EXPECT_EQ(vqAPIModClear(handle_, made), 0u) << lastError();
    if (made != other) {
      EXPECT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
    }
  }
}

// A create that meets a refused start makes nothing and reports that; what
// the threads of the module it did not make met goes with that module, so
// the next module call of the connection has nothing to report.
TEST_F(QueuedFailures, ACreateThatFailsLeavesNothingToReport) {
  const std::uint64_t other = create("record");
  ASSERT_NE(other, 0u);
  std::int64_t finished = 0;
  for (const EndCase& c : kEndCases) {
    if (c.end != End::kRefusedChild) continue;
    SCOPED_TRACE(c.name);
    // A create that failed after its module's thread had met the refusal:
    // the create waits after starting that thread until it has.
    bool metByTheThread = false;
    for (int attempt = 0; attempt < 20 && !metByTheThread; ++attempt) {
      testing::RefusedThreadStarts refusals(c.saveRunner);
      refusals.waitAfterStarting(c.type);
      std::uint64_t module = 0;
      if (vqAPIModCreate(handle_, &module, c.type) != VQ_RESULT_SUCCESS) {
        EXPECT_EQ(module, 0u);
        EXPECT_NE(lastError().find(c.saveRunner), std::string::npos) << lastError();
        metByTheThread = refusals.refusedOnOtherThreads() > 0;
        refusals.allow();
        EXPECT_EQ(vqAPIModFinished(handle_, other, &finished), 0u) << "reported after the create: " << lastError();
        continue;
      }
      // Made after all: its thread's end is reported as any other (the table
      // above shows how); taken here, and the module goes.
      ASSERT_TRUE(testing::eventually([&] { return !testing::threadNamedRuns(c.thread); })) << "the thread runs on";
      refusals.allow();
      for (int report = 0; report < 10 && vqAPIModFinished(handle_, other, &finished) != 0; ++report) {}
      EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
    }
    EXPECT_TRUE(metByTheThread) << "no create failed after its module's thread met the refusal";
  }
  EXPECT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
}

}  // namespace
}  // namespace vantrel
