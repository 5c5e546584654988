// Sessions over the simulated orchestrator whose I/O loop threads (each
// handle's one thread that carries its Cap'n Proto connections and those of
// its modules) meet memory that runs out: one allocation of them fails at
// each point in turn, while the caller subscribes, reads a text, lists nodes
// and syncs, point after point, and a recorder of a second handle records.
// The process lives; every call succeeds or fails as a local failure
// (0x8002), never as a lost server or a lost connection; a session that the
// failure closed is opened again by the next connect (which, as any connect,
// ends the handle's modules); and once memory is there again the recorder
// made before the failures records again by itself (a stream of it that a
// failure ended is reported and subscribed again by the module, without an
// execute) and writes a save, as does a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimBrokerFixture.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

// The loop threads of the connections (thread names are cut to 15 characters).
constexpr const char* kIoThread = "capnp_conn";
constexpr int kPoints = 48;
constexpr const char* kAuxNode = "/dev1234/auxins/0/values/0";
constexpr const char* kTextNode = "/dev1234/features/devtype";

enum class Operation { kSubscribe, kStringGet, kListing, kSync };
constexpr Operation kOperations[] = {Operation::kSubscribe, Operation::kStringGet, Operation::kListing,
                                     Operation::kSync};
const char* nameOf(Operation op) {
  switch (op) {
    case Operation::kSubscribe: return "subscribe";
    case Operation::kStringGet: return "string get";
    case Operation::kListing: return "listing";
    case Operation::kSync: return "sync";
  }
  return "";
}

class BrokerIoFaults : public testing::SimBrokerHandle {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    ASSERT_EQ(connect(), 0u) << lastError();
    ASSERT_EQ(vqAPIInit(&recorderHandle), 0u);
    ASSERT_EQ(vqAPIConnectEx(recorderHandle, "127.0.0.1", orchestrator->port(), VQ_API_LEVEL_6, nullptr), 0u)
        << errorOf(recorderHandle);
    startFeeding(1000.0);
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    if (recorderHandle != nullptr) {
      EXPECT_EQ(vqAPIDestroy(recorderHandle), 0u);
    }
    SimBrokerHandle::TearDown();
  }

  static std::string errorOf(VQConnectionProxy* proxy) {
    char buffer[1024] = {0};
    EXPECT_EQ(vqAPIGetLastError(proxy, buffer, sizeof buffer), 0u);
    return buffer;
  }

  VQResult_enum run(Operation op) {
    switch (op) {
      case Operation::kSubscribe: return vqAPISubscribe(handle, kAuxNode);
      case Operation::kStringGet: {
        char text[256] = {0};
        std::uint32_t length = 0;
        return vqAPIGetValueString(handle, kTextNode, text, &length, sizeof text);
      }
      case Operation::kListing: {
        char nodes[8192] = {0};
        return vqAPIListNodes(handle, "/dev1234/demods/0", nodes, sizeof nodes, 0);
      }
      case Operation::kSync: return vqAPISync(handle);
    }
    return VQ_RESULT_ERROR;
  }

  // A recorder of the auxiliary input of the handle, executed.
  static std::uint64_t startRecorder(VQConnectionProxy* proxy, const std::filesystem::path& dir) {
    std::uint64_t recorder = 0;
    EXPECT_EQ(vqAPIModCreate(proxy, &recorder, "record"), 0u) << errorOf(proxy);
    EXPECT_EQ(vqAPIModSubscribe(proxy, recorder, kAuxNode), 0u) << errorOf(proxy);
    EXPECT_EQ(vqAPIModSetString(proxy, recorder, "/device", "dev1234"), 0u) << errorOf(proxy);
    EXPECT_EQ(vqAPIModSetIntegerData(proxy, recorder, "/endless", 1), 0u) << errorOf(proxy);
    EXPECT_EQ(vqAPIModSetIntegerData(proxy, recorder, "/0/type", 0), 0u) << errorOf(proxy);
    EXPECT_EQ(vqAPIModSetString(proxy, recorder, "/save/directory", dir.c_str()), 0u) << errorOf(proxy);
    EXPECT_EQ(vqAPIModExecute(proxy, recorder), 0u) << errorOf(proxy);
    return recorder;
  }

  static bool holdsAFile(const std::filesystem::path& dir) {
    if (!std::filesystem::exists(dir)) return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) return true;
    }
    return false;
  }

  // The recorder records: a read hands over the auxiliary input. Every
  // failure a read returns meanwhile is added to `reports`.
  static bool records(VQConnectionProxy* proxy, std::uint64_t recorder, std::vector<std::string>& reports) {
    return testing::eventually([&] {
      if (vqAPIModRead(proxy, recorder, "") != 0) {
        reports.push_back(errorOf(proxy));
        return false;
      }
      return testing::readBringsChunksOf(proxy, recorder, "auxins/0");
    });
  }

  // A save writes a file (asked again while it finds no results yet).
  static bool saves(VQConnectionProxy* proxy, std::uint64_t recorder, const std::filesystem::path& dir) {
    bool failed = false;
    const bool saved = testing::eventually([&] {
      if (vqAPIModSetIntegerData(proxy, recorder, "/save/save", 1) != 0) return failed = true;
      std::int64_t state = 1;
      if (!testing::eventually(
              [&] { return vqAPIModGetInteger(proxy, recorder, "/save/save", &state) == 0 && state != 1; })) {
        return failed = true;
      }
      return state != 0 ? (failed = true) : holdsAFile(dir);
    });
    return saved && !failed;
  }

  // The recorder records again by itself, without an execute, and a save
  // writes a file. What it reported meanwhile is a local failure in its own
  // words, never a lost connection. An execute is needed only where the
  // module thread itself ended on such a failure (a step's call other than
  // its poll met it, or it closed the module's whole session, which the
  // next execute opens again): the module must have said so first, naming
  // itself, as a local failure.
  static void expectRecordsAndASave(VQConnectionProxy* proxy, std::uint64_t recorder,
                                    const std::filesystem::path& dir) {
    std::vector<std::string> reports;
    bool recorded = records(proxy, recorder, reports);
    for (const std::string& report : reports) {
      EXPECT_EQ(report.find("Connection lost"), std::string::npos) << report;
      EXPECT_EQ(report.find("disconnected"), std::string::npos) << report;
    }
    if (!recorded) {
      const bool endReported = std::any_of(reports.begin(), reports.end(), [](const std::string& report) {
        return report.rfind(
                   "The connection of the trigger module to the data server was closed after a failure "
                   "in this process; the next execute opens it again.",
                   0) == 0 ||
               report.rfind("The thread of the trigger module has ended after a failure in this process", 0) == 0;
      });
      ASSERT_TRUE(endReported) << "the recorder records nothing, and said nothing of why: "
                               << (reports.empty() ? std::string("no failure") : reports.back());
      // A report still queued (each is given once) fails the first execute.
      if (vqAPIModExecute(proxy, recorder) != 0) {
        const std::string queued = errorOf(proxy);
        EXPECT_EQ(queued.find("Connection lost"), std::string::npos) << queued;
        EXPECT_EQ(queued.find("disconnected"), std::string::npos) << queued;
        ASSERT_EQ(vqAPIModExecute(proxy, recorder), 0u) << errorOf(proxy);
      }
      reports.clear();
      ASSERT_TRUE(records(proxy, recorder, reports)) << "the recorder records nothing after the execute: "
                                                     << (reports.empty() ? std::string("no failure") : reports.back());
    }
    EXPECT_TRUE(saves(proxy, recorder, dir)) << "no save was written: " << errorOf(proxy);
  }

  VQConnectionProxy* recorderHandle = nullptr;
};

TEST_F(BrokerIoFaults, RunsOfSingleFailuresLeaveTheProcessAndTheRecorderWorking) {
  testing::TempDir before;
  testing::TempDir after;
  const std::uint64_t early = startRecorder(recorderHandle, before.path());
  int localFailures = 0;
  for (int point = 0; point < kPoints; ++point) {
    for (Operation op : kOperations) {
      SCOPED_TRACE(std::string(nameOf(op)) + ", allocation " + std::to_string(point) + " of the I/O thread failed");
      testing::failOneAllocationOfThreadsNamed(kIoThread, static_cast<std::uint64_t>(point));
      const VQResult_enum result = run(op);
      testing::stopFailingAllocations();
      if (result == VQ_RESULT_SUCCESS) continue;
      const std::string text = lastError();
      // A local failure, in its own words: never a lost server or a broken connection.
      EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << text;
      EXPECT_EQ(text.find("Connection lost"), std::string::npos) << text;
      EXPECT_EQ(text.find("disconnected"), std::string::npos) << text;
      ++localFailures;
      // A session the failure closed is opened again by a connect; a call
      // the failure only failed leaves it open (and the connect is harmless).
      if (run(op) != VQ_RESULT_SUCCESS) {
        ASSERT_EQ(connect(), 0u) << lastError();
        EXPECT_EQ(run(op), 0u) << "after the connect: " << lastError();
      }
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(testing::failedAllocations(), 0u) << "no allocation of the I/O thread failed";

  // The module made before the failures records again by itself.
  expectRecordsAndASave(recorderHandle, early, before.path());
  const std::uint64_t late = startRecorder(handle, after.path());
  expectRecordsAndASave(handle, late, after.path());
  RecordProperty("localFailures", localFailures);
}

// A plain set with one allocation of the I/O thread failing (the C
// library's among them: Cap'n Proto's message segments), point after point:
// the set works or fails as a local failure in its own words, and the next
// plain set works at once, without a connect; a link the failure closed is
// opened again by it, never reported as a lost server.
class BrokerIoSetFaults : public testing::SimBrokerHandle {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    ASSERT_EQ(connect(), 0u) << lastError();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimBrokerHandle::TearDown();
  }
};

TEST_F(BrokerIoSetFaults, TheNextSetAfterALocalFailureWorks) {
  constexpr const char* kRate = "/dev1234/demods/0/rate";
  std::uint64_t localFailures = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the I/O thread failed");
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed(kIoThread, point);
    const VQResult_enum result = vqAPISetValueD(handle, kRate, 1000.0 + static_cast<double>(point));
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (result != VQ_RESULT_SUCCESS) {
      ++localFailures;
      const std::string text = lastError();
      EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << text;
      EXPECT_EQ(text.find("Connection lost"), std::string::npos) << text;
      EXPECT_EQ(text.find("disconnected"), std::string::npos) << text;
    }
    const VQResult_enum next = vqAPISetValueD(handle, kRate, 2000.0);
    ASSERT_EQ(next, 0u) << "the set after it: " << lastError();
    if (!failed) break;
  }
  EXPECT_GT(localFailures, 0u);
}

}  // namespace
}  // namespace vantrel
