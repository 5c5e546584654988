// Module calls that meet a failure waiting for them, used through the
// exports against the simulated data server: a change callback that failed,
// a module thread that a failure of this process ended (memory that ran out
// on it, a child thread whose start was refused). The failure is reported
// once, by the module it belongs to; a value set meanwhile is kept and read
// back (a read never answers a value that a queued write may still change);
// and after the execute that restarts the module it works with every value
// set before. A program of its own: its allocator and thread starter are.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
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
// them does), and its value is set all the same: read back at once, after a
// later call, and after an execute.
TEST_P(FailedCallback, TheNextWriteReportsTheFailureOnceAndIsKept) {
  const CallbackCase& c = *GetParam().c;
  const Write* next = &GetParam().next;
  const std::uint64_t module = create(c.type);
  ASSERT_NE(module, 0u);
  for (const Write& w : c.prepare) ASSERT_EQ(set(handle_, module, w), 0u) << w.path << ": " << lastError();
  ASSERT_EQ(set(handle_, module, c.failing), 0u) << lastError();
  int reports = 0;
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

INSTANTIATE_TEST_SUITE_P(QueuedFailures, FailedCallback, ::testing::ValuesIn(callbackPoints()),
                         [](const auto& info) { return std::string(info.param.c->name) + nameOf(info.param.next.type); });

}  // namespace
}  // namespace vantrel
