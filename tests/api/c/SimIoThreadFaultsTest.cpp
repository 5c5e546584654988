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
#include "support/CountedHeapTrims.hpp"
#include "support/FailingAllocations.hpp"
#include "utils/FreedMemory.hpp"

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

// Two handles with a module each, destroyed at once, four times over.
TEST(HeapTrims, DestroyingHandlesAtOnceTrimsOnlyGlibcsHeapOneAtATime) {
  sim::SimServer server;
  server.start();
  const std::uint64_t before = testing::heapTrims();
  for (int round = 0; round < 4; ++round) {
    VQConnectionProxy* handles[2] = {nullptr, nullptr};
    for (auto*& h : handles) {
      ASSERT_EQ(vqAPIInit(&h), 0u);
      ASSERT_EQ(vqAPIConnect(h, "127.0.0.1", server.port()), 0u);
      std::uint64_t module = 0;
      ASSERT_EQ(vqAPIModCreate(h, &module, "sweep"), 0u);
    }
    // Where glibc's heap is trimmed, the other destroy's trim is held while
    // this one runs, so that the two meet for certain.
    const bool meet = utils::glibcAllocatorServesProcess();
    if (meet) testing::holdHeapTrims();
    std::thread other([&] { EXPECT_EQ(vqAPIDestroy(handles[1]), 0u); });
    const bool held = meet && testing::eventually([] { return testing::heapTrimsRunning() == 1; });
    EXPECT_EQ(vqAPIDestroy(handles[0]), 0u);
    if (meet) testing::releaseHeapTrims();
    other.join();
    EXPECT_EQ(held, meet) << "the other destroy trimmed nothing";
  }
  server.stop();
  const std::uint64_t trims = testing::heapTrims() - before;
  if (utils::glibcAllocatorServesProcess()) {
    EXPECT_GT(trims, 0u);
    EXPECT_LE(testing::mostHeapTrimsAtOnce(), 1u);
  } else {
    EXPECT_EQ(trims, 0u) << "glibc's heap was trimmed while another allocator serves the process";
  }
}

}  // namespace
}  // namespace vantrel
