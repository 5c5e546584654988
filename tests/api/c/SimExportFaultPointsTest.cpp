// Exports of a handle, each with one allocation of the calling thread
// failing, for every allocation the call makes in turn: a connect, a read of
// the connection's API level, a node read and a disconnect. Whatever
// allocation fails, no exception leaves the export (it would cross into the
// caller's C code): the call returns its code, with a text for a failure,
// and made again it works.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <string>

#include "api/c/SimFixture.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

constexpr const char* kRate = "/dev1234/demods/0/rate";
// How long a request that was sent may take to show in the server's log.
constexpr std::chrono::milliseconds kWriteBound{5000};

class ExportFaults;

struct ExportCall {
  const char* name;
  void (*prepare)(ExportFaults&);
  VQResult_enum (*call)(ExportFaults&);
  // Whether a failure leaves its text as the handle's last error.
  bool failureHasText = true;
};
void PrintTo(const ExportCall& c, std::ostream* os) { *os << c.name; }

class ExportFaults : public testing::SimHandle, public ::testing::WithParamInterface<ExportCall> {
 public:
  using SimHandle::handle_;
  using SimHandle::server_;
  void SetUp() override {
    SimHandle::SetUp();
    startServer();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }
  void connect() {
    if (vqAPIConnect(handle_, "127.0.0.1", server_->port()) != 0) ADD_FAILURE() << lastError();
  }
};

const ExportCall kExportCalls[] = {
    {"Connect", [](ExportFaults& t) { (void)vqAPIDisconnect(t.handle_); },
     [](ExportFaults& t) { return vqAPIConnect(t.handle_, "127.0.0.1", t.server_->port()); }},
    {"ApiLevel", [](ExportFaults& t) { t.connect(); },
     [](ExportFaults& t) {
       std::int32_t level = 0;
       return vqAPIGetConnectionAPILevel(t.handle_, &level);
     }},
    {"GetValue", [](ExportFaults& t) { t.connect(); },
     [](ExportFaults& t) {
       double value = 0.0;
       return vqAPIGetValueD(t.handle_, kRate, &value);
     }},
    {"Disconnect", [](ExportFaults& t) { t.connect(); }, [](ExportFaults& t) { return vqAPIDisconnect(t.handle_); }},
};

TEST_P(ExportFaults, EachAllocationOfTheCallFailedInTurn) {
  const ExportCall& op = GetParam();
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(n));
    op.prepare(*this);
    if (HasFatalFailure()) return;
    const std::uint64_t failedBefore = testing::failedAllocations();
    VQResult_enum result = VQ_RESULT_SUCCESS;
    std::exception_ptr escaped;
    testing::failOneAllocationOfThisThread(n);
    try {
      result = op.call(*this);
    } catch (...) {
      escaped = std::current_exception();
    }
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    ASSERT_FALSE(escaped) << "an exception left the export";
    if (result != VQ_RESULT_SUCCESS && op.failureHasText) {
      EXPECT_NE(lastError(), "") << "failure without a text";
    }
    // Made again, the call works.
    op.prepare(*this);
    EXPECT_EQ(op.call(*this), VQ_RESULT_SUCCESS) << lastError();
    if (!failed) break;
  }
}

// A plain set with each allocation of the calling thread failing in turn,
// with a module made before. A failure before the request reached the
// server (its write never shows in the server's log, while nothing else is
// sent on the session) left the stream in step: only the call fails, the
// session stays open, and so the module made on it stays valid (a session
// reopened by the next call would end it).
TEST(ExportSetFaults, ASetThatFailedBeforeSendingLeavesTheSessionAndItsModules) {
  sim::SimServer server;
  server.start();
  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  ASSERT_EQ(vqAPIConnect(handle, "127.0.0.1", server.port()), 0u);
  std::uint64_t module = 0;
  ASSERT_EQ(vqAPIModCreate(handle, &module, "sweep"), 0u);
  ASSERT_EQ(vqAPIModSetString(handle, module, "/device", "dev1234"), 0u);
  char text[1024] = {};
  std::uint64_t unsent = 0;
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const double value = 1000.0 + static_cast<double>(n);
    const std::size_t writesBefore = server.writeLog().size();
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(n);
    const VQResult_enum set = vqAPISetValueD(handle, kRate, value);
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    // The server logs a write when it applies it, which may come after its
    // reply: the log is waited for (bounded), not read at once.
    const bool reached = server.writeLog().waitForSize(writesBefore + 1, kWriteBound);
    (void)vqAPIGetLastError(handle, text, sizeof text);
    SCOPED_TRACE("the set returned " + std::to_string(set) + " " + text);
    if (set != VQ_RESULT_SUCCESS && !reached) {
      ++unsent;
      std::int64_t endless = -1;
      const VQResult_enum read = vqAPIModGetInteger(handle, module, "/endless", &endless);
      (void)vqAPIGetLastError(handle, text, sizeof text);
      ASSERT_EQ(read, 0u) << "a set that sent nothing lost the session and its module: " << text;
    }
    double rate = 0.0;
    const VQResult_enum get = vqAPIGetValueD(handle, kRate, &rate);
    (void)vqAPIGetLastError(handle, text, sizeof text);
    if (!reached) {
      EXPECT_EQ(get, 0u) << "a set that sent nothing closed the session: " << text;
    } else if (get != 0) {
      // Closed after a reply was half read: the next connect opens it again.
      ASSERT_EQ(vqAPIConnect(handle, "127.0.0.1", server.port()), 0u);
      ASSERT_EQ(vqAPIModCreate(handle, &module, "sweep"), 0u);
      ASSERT_EQ(vqAPIModSetString(handle, module, "/device", "dev1234"), 0u);
    }
    if (!failed) break;
  }
  EXPECT_GT(unsent, 0u) << "no point failed the set before its request was sent";
  EXPECT_EQ(vqAPIDestroy(handle), 0u);
  server.stop();
}

// Which handle connects while one allocation of the calling thread fails (the
// C library's among them: the resolver's, the socket layer's handler memory):
// the handle itself again after a disconnect, or a second handle beside a
// connected one.
enum class ConnectingHandle { kReconnect, kSecondHandle };
const char* nameOf(ConnectingHandle h) { return h == ConnectingHandle::kReconnect ? "Reconnect" : "SecondHandle"; }
void PrintTo(ConnectingHandle h, std::ostream* os) { *os << nameOf(h); }

class ConnectFaults : public testing::SimHandle, public ::testing::WithParamInterface<ConnectingHandle> {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    startServer();
    ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }
};

// A connect that ran out of memory is a local failure in its own words
// (0x8002), never a server that may not be running; the handle connects
// again afterwards, and the first handle's session goes on.
TEST_P(ConnectFaults, EachAllocationFailedInTurnIsALocalFailure) {
  const bool second = GetParam() == ConnectingHandle::kSecondHandle;
  std::uint64_t localFailures = 0;
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    VQConnectionProxy* target = handle_;
    if (second) {
      ASSERT_EQ(vqAPIInit(&target), 0u);
    } else {
      ASSERT_EQ(vqAPIDisconnect(handle_), 0u);
    }
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(n);
    const VQResult_enum result = vqAPIConnect(target, "127.0.0.1", server_->port());
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    char text[1024] = {};
    (void)vqAPIGetLastError(target, text, sizeof text);
    if (result != VQ_RESULT_SUCCESS) {
      ++localFailures;
      EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << text;
      EXPECT_EQ(std::string(text).find("server is running"), std::string::npos) << text;
      EXPECT_EQ(vqAPIConnect(target, "127.0.0.1", server_->port()), 0u);
    }
    double rate = 0.0;
    EXPECT_EQ(vqAPIGetValueD(target, kRate, &rate), 0u);
    if (second) {
      EXPECT_EQ(vqAPIGetValueD(handle_, kRate, &rate), 0u) << lastError();
      EXPECT_EQ(vqAPIDestroy(target), 0u);
    }
    if (HasFatalFailure() || !failed) break;
  }
  EXPECT_GT(localFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Handles, ConnectFaults,
                         ::testing::Values(ConnectingHandle::kReconnect, ConnectingHandle::kSecondHandle),
                         [](const ::testing::TestParamInfo<ConnectingHandle>& info) { return nameOf(info.param); });

INSTANTIATE_TEST_SUITE_P(Exports, ExportFaults, ::testing::ValuesIn(kExportCalls),
                         [](const ::testing::TestParamInfo<ExportCall>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
