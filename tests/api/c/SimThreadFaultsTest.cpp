// A data acquisition module, used through the exports against the simulated
// data server, whose threads meet the faults of a machine at its limits:
// memory that runs out on the spectrum worker, the save thread or the module
// thread, and a thread start the system refuses while the module restarts.
// The faults come from this program's own allocator (FailingAllocations) and
// thread starter (RefusedThreadStarts), on one thread by its name. After each
// the module tells the truth (a save is a success only with its file), keeps
// nobody waiting, and the next execute brings it back whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "support/RefusedThreadStarts.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDaq = "dataAcquisitionModule";
constexpr const char* kSpectrum = "/dev1234/demods/0/sample.xiy.fft.abs";
constexpr const char* kSample = "/dev1234/demods/0/sample.x";
// Thread names are the first 15 characters of the runnable's name.
constexpr const char* kModuleThread = "dataAcquisition";
constexpr const char* kWorkerThread = "FFTCalc";
constexpr const char* kSaveThread = "SaveBackgroundD";
constexpr const char* kSaveRunner = "SaveBackgroundDataAcquisitionModule";
constexpr std::uint16_t kGetRequest = 4;
constexpr std::uint16_t kRefusalCode = 0x801F;

bool holdsAFile(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

class ThreadFaults : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
    ASSERT_EQ(vqAPIModCreate(handle_, &daq_, kDaq), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, daq_, "/save/directory", dir_.path().c_str()), 0u) << lastError();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }

  // A continuous, endless acquisition of `path` (a grid every 50 ms) into
  // one grid that a read hands over and the module keeps (something to save).
  void acquireEndlessly(const char* path) {
    ASSERT_EQ(vqAPIModSubscribe(handle_, daq_, path), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, daq_, "/type", 0), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetDoubleData(handle_, daq_, "/duration", 0.05), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, daq_, "/grid/cols", 64), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, daq_, "/endless", 1), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, daq_, "/grid/overwrite", 1), 0u) << lastError();
  }

  // Executes the module: a failure that ended one of its threads is
  // reported once, by this call or the one before it, and the next execute
  // is taken.
  void executeAfterAFailure(std::optional<VQResult_enum> expected = std::nullopt) {
    VQResult_enum result = vqAPIModExecute(handle_, daq_);
    if (result != VQ_RESULT_SUCCESS) {
      if (expected) {
        EXPECT_EQ(result, *expected) << lastError();
      }
      result = vqAPIModExecute(handle_, daq_);
    }
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
  }

  // Reads until a read brings records of a node whose path holds `part`.
  bool resultsArrive(const char* part) {
    return testing::eventually([&] { return testing::readBringsChunksOf(handle_, daq_, part); });
  }

  std::int64_t saveState() {
    std::int64_t state = 99;
    EXPECT_EQ(vqAPIModGetInteger(handle_, daq_, "/save/save", &state), 0u) << lastError();
    return state;
  }

  std::string saveError() {
    char text[1024] = {0};
    std::int32_t length = 0;
    EXPECT_EQ(vqAPIModGetString(handle_, daq_, "/save/error", text, &length, sizeof text), 0u) << lastError();
    return text;
  }

  // Saves until a file is written into `dir`: a save that found no results
  // yet (the module's first grid has only begun) returns save/save to 0 with
  // a note and is asked for again. False when a save failed or none wrote.
  bool saveWritesAFile(const fs::path& dir) {
    if (vqAPIModSetString(handle_, daq_, "/save/directory", dir.c_str()) != 0) {
      ADD_FAILURE() << lastError();
      return false;
    }
    return testing::eventually([&] {
             const std::int64_t state = saveAndWait();
             if (state != 0) return true;  // failed: ends the wait, and the check below
             return fs::exists(dir) && holdsAFile(dir);
           }) &&
           saveState() == 0 && fs::exists(dir) && holdsAFile(dir);
  }

  // Asks for a save and waits until save/save leaves 1; its final value.
  std::int64_t saveAndWait() {
    EXPECT_EQ(vqAPIModSetIntegerData(handle_, daq_, "/save/save", 1), 0u) << lastError();
    std::int64_t state = 1;
    EXPECT_TRUE(testing::eventually([&] { return (state = saveState()) != 1; })) << "save/save stayed 1";
    return state;
  }

  testing::TempDir dir_;
  std::uint64_t daq_ = 0;
};

// Memory runs out on the spectrum worker: for some allocations, or for every
// one until the worker's thread ends. Spectra that cannot be made are
// skipped; a worker that ends all the same ends the module's loop, its
// failure is reported once, and the next execute starts the whole module
// again. Either way spectra arrive again after the next execute.
struct WorkerFault {
  const char* name;
  std::uint64_t failures;
};
void PrintTo(const WorkerFault& f, std::ostream* os) { *os << f.name; }

class SpectrumWorkerFaults : public ThreadFaults, public ::testing::WithParamInterface<WorkerFault> {};

TEST_P(SpectrumWorkerFaults, SpectraArriveAgainAfterTheNextExecute) {
  const WorkerFault& fault = GetParam();
  acquireEndlessly(kSpectrum);
  ASSERT_EQ(vqAPIModExecute(handle_, daq_), 0u) << lastError();
  ASSERT_TRUE(resultsArrive("fft")) << "no spectra before the fault";

  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThreadsNamed(kWorkerThread, fault.failures);
  // Until the worker has used up its failures, or its thread has ended.
  ASSERT_TRUE(testing::eventually([&] {
    return (fault.failures != testing::kEveryAllocation &&
            testing::failedAllocations() - failedBefore >= fault.failures) ||
           !testing::threadNamedRuns(kWorkerThread);
  }));
  testing::stopFailingAllocations();

  executeAfterAFailure(VQ_RESULT_ALLOCATION_FAILED);
  EXPECT_TRUE(testing::eventually([] { return testing::threadNamedRuns(kWorkerThread); })) << "no spectrum worker";
  EXPECT_TRUE(resultsArrive("fft")) << "no spectra after the next execute";
  double progress = 0.0;
  EXPECT_EQ(vqAPIModProgress(handle_, daq_, &progress), 0u) << lastError();
}

const WorkerFault kWorkerFaults[] = {
    {"SomeAllocations", 40},
    {"EveryAllocationUntilTheWorkerEnds", testing::kEveryAllocation},
};
INSTANTIATE_TEST_SUITE_P(ThreadFaults, SpectrumWorkerFaults, ::testing::ValuesIn(kWorkerFaults),
                         [](const ::testing::TestParamInfo<WorkerFault>& info) { return info.param.name; });

// Memory runs out on the save thread while it writes a save, for a few
// allocations or for every one (those that describe and record the failure
// included): the save is never reported as written without its file, its
// failure reads save/save -1 with a text, and saves are written again, also
// after the next execute.
class SaveThreadFaults : public ThreadFaults, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SaveThreadFaults, ASaveMemoryRanOutForIsNeverReportedAsWritten) {
  const std::uint64_t failures = GetParam();
  acquireEndlessly(kSample);
  ASSERT_EQ(vqAPIModExecute(handle_, daq_), 0u) << lastError();
  // The module keeps its grid: once one save has written it, the next has
  // something to write too.
  ASSERT_TRUE(saveWritesAFile(dir_.path() / "before")) << saveError();

  const fs::path during = dir_.path() / "during";
  ASSERT_EQ(vqAPIModSetString(handle_, daq_, "/save/directory", during.c_str()), 0u) << lastError();
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThreadsNamed(kSaveThread, failures);
  const std::int64_t state = saveAndWait();
  testing::stopFailingAllocations();
  ASSERT_GT(testing::failedAllocations(), failedBefore) << "the save thread allocated nothing";
  if (state == 0) {
    EXPECT_TRUE(fs::exists(dir_.path() / "during") && holdsAFile(dir_.path() / "during"))
        << "save/save 0 without a file";
    EXPECT_EQ(saveError(), "");
  } else {
    EXPECT_EQ(state, -1);
    EXPECT_NE(saveError(), "");
  }

  executeAfterAFailure(VQ_RESULT_ALLOCATION_FAILED);
  EXPECT_TRUE(saveWritesAFile(dir_.path() / "after")) << saveError();
  EXPECT_EQ(saveError(), "");
}

INSTANTIATE_TEST_SUITE_P(ThreadFaults, SaveThreadFaults, ::testing::Values(1, 3, 4, 6, 12, testing::kEveryAllocation),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return info.param == testing::kEveryAllocation ? std::string("EveryAllocation")
                                                                          : std::to_string(info.param) + "Allocations";
                         });

// The module's restart after a failed step meets a thread start the system
// refuses (for the module thread, its spectrum worker or its save thread):
// the execute fails with the system's error, and once threads start again
// the next execute brings the module back: spectra, a save with its file.
class RefusedRestart : public ThreadFaults, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedRestart, TheModuleWorksOnceThreadsStartAgain) {
  acquireEndlessly(kSpectrum);
  // A step fails: the server refuses the module's next get (of the time base).
  server_->faults().errorInsteadOfReply(kGetRequest, kRefusalCode, "Refused by the test server.");
  // The execute reports the step's failure itself when the step failed
  // before it returned (it has done its work then too); otherwise a later
  // call does.
  const VQResult_enum executed = vqAPIModExecute(handle_, daq_);
  ASSERT_TRUE(executed == VQ_RESULT_SUCCESS || executed == kRefusalCode) << lastError();
  if (executed == VQ_RESULT_SUCCESS) {
    ASSERT_TRUE(testing::eventually([&] {
      double progress = 0.0;
      return vqAPIModProgress(handle_, daq_, &progress) == kRefusalCode;
    })) << "the step's failure was never reported";
  }

  {
    testing::RefusedThreadStarts refusal(GetParam());
    EXPECT_NE(vqAPIModExecute(handle_, daq_), 0u);
    // A refused child fails the module thread's set-up: reported once.
    double progress = 0.0;
    (void)vqAPIModProgress(handle_, daq_, &progress);
    EXPECT_GE(refusal.refused(), 1);
  }

  executeAfterAFailure();
  EXPECT_TRUE(resultsArrive("fft")) << "no spectra once threads start again";
  EXPECT_TRUE(saveWritesAFile(dir_.path() / "after")) << saveError();
}

INSTANTIATE_TEST_SUITE_P(ThreadFaults, RefusedRestart, ::testing::Values(kDaq, kWorkerThread, kSaveRunner),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == kDaq            ? std::string("ModuleThread")
                                  : std::string(info.param) == kWorkerThread ? std::string("SpectrumWorker")
                                                                             : std::string("SaveThread");
                         });

// The module thread ends on a failure: a step the server refuses, or memory
// that runs out on the module thread until its thread has ended. Nothing
// waits for the ended thread: a read returns at once, a save fails at once
// with a text that says why (save/save -1, save/error), and the next execute
// is taken, after which the module is whole again (results, a save with its
// file), also when memory ran out in the middle of a reply from the server
// (the session closed then is opened again by that execute).
enum class ModuleThreadEnd { kRefusedStep, kMemoryRunsOut };
void PrintTo(ModuleThreadEnd end, std::ostream* os) {
  *os << (end == ModuleThreadEnd::kRefusedStep ? "RefusedStep" : "MemoryRunsOut");
}
class ModuleThreadEnds : public ThreadFaults, public ::testing::WithParamInterface<ModuleThreadEnd> {};

TEST_P(ModuleThreadEnds, NothingWaitsForTheEndedThread) {
  const bool refusedStep = GetParam() == ModuleThreadEnd::kRefusedStep;
  acquireEndlessly(kSample);
  if (refusedStep) server_->faults().errorInsteadOfReply(kGetRequest, kRefusalCode, "Refused by the test server.");
  // A refused step that fails before the execute returns is reported by it.
  const VQResult_enum executed = vqAPIModExecute(handle_, daq_);
  const bool reportedByExecute = refusedStep && executed == kRefusalCode;
  ASSERT_TRUE(executed == VQ_RESULT_SUCCESS || reportedByExecute) << lastError();
  if (!refusedStep) {
    ASSERT_TRUE(resultsArrive("sample"));
    testing::failAllocationsOfThreadsNamed(kModuleThread, testing::kEveryAllocation);
  }
  ASSERT_TRUE(testing::eventually([] { return !testing::threadNamedRuns(kModuleThread); }))
      << "the module thread went on";
  testing::stopFailingAllocations();
  double progress = 0.0;
  const VQResult_enum reported = vqAPIModProgress(handle_, daq_, &progress);
  if (refusedStep) {
    const std::uint32_t expected = reportedByExecute ? std::uint32_t{VQ_RESULT_SUCCESS} : std::uint32_t{kRefusalCode};
    EXPECT_EQ(static_cast<std::uint32_t>(reported), expected) << lastError();
  } else if (reported != VQ_RESULT_SUCCESS) {
    EXPECT_EQ(reported, VQ_RESULT_ALLOCATION_FAILED) << lastError();
  }

  EXPECT_EQ(vqAPIModRead(handle_, daq_, ""), 0u) << lastError();
  EXPECT_NE(vqAPIModSave(handle_, daq_, "nothread"), 0u);
  const std::string refusal = lastError();
  EXPECT_NE(refusal.find("The thread of the dataAcquisitionModule module has ended"), std::string::npos) << refusal;
  EXPECT_EQ(saveState(), -1);
  EXPECT_NE(saveError().find("has ended"), std::string::npos) << saveError();
  EXPECT_FALSE(holdsAFile(dir_.path()));

  ASSERT_EQ(vqAPIModExecute(handle_, daq_), 0u) << lastError();
  EXPECT_TRUE(resultsArrive("sample"));
  EXPECT_TRUE(saveWritesAFile(dir_.path() / "after")) << saveError();
}

INSTANTIATE_TEST_SUITE_P(ThreadFaults, ModuleThreadEnds,
                         ::testing::Values(ModuleThreadEnd::kRefusedStep, ModuleThreadEnd::kMemoryRunsOut),
                         [](const ::testing::TestParamInfo<ModuleThreadEnd>& info) {
                           return info.param == ModuleThreadEnd::kRefusedStep ? std::string("RefusedStep")
                                                                              : std::string("MemoryRunsOut");
                         });

}  // namespace
}  // namespace vantrel
