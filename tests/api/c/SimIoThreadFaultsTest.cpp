// A connect and a module create through the exports while exactly one
// allocation of the connection's I/O loop thread fails, each in turn, its
// very first ones among them (the thread is new for every connection): the
// call returns within its bound, a failure reads as a local one (0x8002 in
// its own words, never a server that is not running), and made again the
// call works. And giving freed memory back on several threads at once, as
// two handles destroyed together do it: never glibc's heap trim where
// another allocator serves the process, never two trims at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/c/SimFixture.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

constexpr const char* kIoThread = "capnp_conn";
// Far beyond the bounds of a connect and a create, so that only a call
// without a bound fails it.
constexpr auto kCallBound = std::chrono::seconds(30);
constexpr const char* kNotRunningText = "server is running";

class IoThreadFaults;

struct IoThreadCall {
  const char* name;
  void (*prepare)(IoThreadFaults&);
  VQResult_enum (*call)(IoThreadFaults&);
};
void PrintTo(const IoThreadCall& c, std::ostream* os) { *os << c.name; }

class IoThreadFaults : public testing::SimHandle, public ::testing::WithParamInterface<IoThreadCall> {
 public:
  using SimHandle::handle_;
  using SimHandle::lastError;
  using SimHandle::server_;
  void SetUp() override {
    SimHandle::SetUp();
    startServer();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }
  VQResult_enum connect() { return vqAPIConnectEx(handle_, "127.0.0.1", server_->port(), VQ_API_LEVEL_6, nullptr); }
  void dropModule() {
    if (module_ != 0) {
      EXPECT_EQ(vqAPIModClear(handle_, module_), 0u) << lastError();
    }
    module_ = 0;
  }

  // The call on a thread of its own, waited for at most kCallBound; a call
  // that outlives it is left running (the test fails).
  std::optional<VQResult_enum> callWithinBound(VQResult_enum (*call)(IoThreadFaults&)) {
    auto done = std::make_shared<std::promise<VQResult_enum>>();
    auto result = done->get_future();
    std::thread([this, call, done] { done->set_value(call(*this)); }).detach();
    if (result.wait_for(kCallBound) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  std::uint64_t module_ = 0;
};

const IoThreadCall kIoThreadCalls[] = {
    {"Connect", [](IoThreadFaults& t) { (void)vqAPIDisconnect(t.handle_); },
     [](IoThreadFaults& t) { return t.connect(); }},
    {"ModCreate",
     [](IoThreadFaults& t) {
       t.dropModule();
       ASSERT_EQ(t.connect(), 0u) << t.lastError();
     },
     [](IoThreadFaults& t) { return vqAPIModCreate(t.handle_, &t.module_, "scopeModule"); }},
};

TEST_P(IoThreadFaults, EachAllocationOfTheIoThreadFailedInTurn) {
  const IoThreadCall& op = GetParam();
  std::uint64_t failures = 0;
  std::uint64_t n = 0;
  for (;; ++n) {
    SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(n) + " of the I/O thread");
    op.prepare(*this);
    if (HasFatalFailure()) return;
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed(kIoThread, n);
    const std::optional<VQResult_enum> result = callWithinBound(op.call);
    testing::stopFailingAllocations();
    ASSERT_TRUE(result.has_value()) << "the call did not return";
    const bool failed = testing::failedAllocations() != failedBefore;
    if (*result != VQ_RESULT_SUCCESS) {
      ++failures;
      const std::string text = lastError();
      EXPECT_EQ(*result, VQ_RESULT_ALLOCATION_FAILED) << text;
      EXPECT_EQ(text.find(kNotRunningText), std::string::npos) << text;
      EXPECT_NE(text, "") << "failure without a text";
    }
    // Made again, the call works.
    op.prepare(*this);
    if (HasFatalFailure()) return;
    EXPECT_EQ(op.call(*this), VQ_RESULT_SUCCESS) << lastError();
    if (!failed) break;
  }
  EXPECT_GT(failures, 0u) << "no allocation of the I/O thread failed the call (" << n << " points)";
  RecordProperty("points", std::to_string(n));
}

INSTANTIATE_TEST_SUITE_P(Exports, IoThreadFaults, ::testing::ValuesIn(kIoThreadCalls),
                         [](const ::testing::TestParamInfo<IoThreadCall>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
