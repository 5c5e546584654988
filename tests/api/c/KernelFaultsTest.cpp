// A C API session over an orchestrator whose kernels answer what the test
// scripts: malformed answers, refusals and listings. Whatever a kernel sends,
// the call that reads it fails with its own error, the process lives and the
// handle keeps working.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <capnp/any.h>

#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/LogCapture.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "support/kernel/ScriptedKernel.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

using sim::OrchestratorAnswer;
using testing::ScriptedKernel;

// Pointer indexes of the session structures.
constexpr std::uint32_t kMetadataPointer = 0;
constexpr std::uint32_t kValuePointer = 1;
constexpr std::uint32_t kPathsPointer = 0;
const char* const kMalformedText = "non-conformant response from server";

class NoMethods final : public vantrel_capnp::StreamingHandle::Server {};

class KernelFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orchestrator.setSelf(OrchestratorAnswer::kernel(selfKernel.port(), 0x01));
    orchestrator.setDevice("DEV1234", OrchestratorAnswer::kernel(kernelA.port(), 0x0A));
    orchestrator.setDevice("DEV5678", OrchestratorAnswer::kernel(kernelB.port(), 0x0B));
    ASSERT_EQ(vqAPIInit(&handle), 0u);
  }
  void TearDown() override { EXPECT_EQ(vqAPIDestroy(handle), 0u); }

  void connect() {
    ASSERT_EQ(vqAPIConnectEx(handle, "127.0.0.1", orchestrator.port(), VQ_API_LEVEL_6, nullptr), 0u) << lastError();
  }

  std::string lastError() {
    char buffer[4096];
    EXPECT_EQ(vqAPIGetLastError(handle, buffer, sizeof buffer), 0u);
    return buffer;
  }

  // A good read through the same handle after a failure.
  void expectHandleStillReads() {
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, "/dev1234/good/x", &value), 0u) << lastError();
    EXPECT_EQ(value, ScriptedKernel::defaultValue);
  }

  testing::LogCapture log;
  ScriptedKernel selfKernel;
  ScriptedKernel kernelA;
  ScriptedKernel kernelB;
  sim::SimOrchestrator orchestrator;
  VQConnectionProxy* handle = nullptr;
};

// Answers every path holding "bad" with a value whose pointer `index` is a
// list; the others as the kernel's default does.
ScriptedKernel::GetValuesScript spoilingGetValues(std::uint32_t index) {
  return [index](const std::vector<std::string>& paths, vantrel_capnp::Session::GetValuesResults::Builder out) {
    auto results = out.initResults(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto value = results[i].initValue();
      value.initMetadata().setPath(paths[i]);
      value.initValue().setFloat64(ScriptedKernel::defaultValue);
      if (paths[i].find("bad") != std::string::npos) testing::encodeAsList(capnp::toAny(value), index);
    }
  };
}

struct SpoiledPointer {
  const char* name;
  std::uint32_t index;
};
const SpoiledPointer kSpoiledPointers[] = {{"value as a list", kValuePointer},
                                           {"metadata as a list", kMetadataPointer}};

TEST_F(KernelFaultsTest, MalformedGetValuesAnswerFailsTheReadOnly) {
  connect();
  for (const auto& spoiled : kSpoiledPointers) {
    SCOPED_TRACE(spoiled.name);
    kernelA.onGetValues(spoilingGetValues(spoiled.index));
    double value = 0;
    EXPECT_EQ(vqAPIGetValueD(handle, "/dev1234/bad/x", &value), VQ_RESULT_ERROR);
    EXPECT_NE(lastError().find(kMalformedText), std::string::npos) << lastError();
    expectHandleStillReads();
  }
}

TEST_F(KernelFaultsTest, MalformedValueAsPollDataFailsOneCallOnly) {
  connect();
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  // A value whose metadata (its path) cannot be read is refused when it
  // arrives; one whose value cannot be read is queued and refused by the
  // poll that reaches it.
  const bool refusedOnArrival[] = {false, true};
  for (std::size_t i = 0; i < std::size(kSpoiledPointers); ++i) {
    SCOPED_TRACE(kSpoiledPointers[i].name);
    kernelA.onGetValues(spoilingGetValues(kSpoiledPointers[i].index));
    if (refusedOnArrival[i]) {
      EXPECT_EQ(vqAPIGetValueAsPollData(handle, "/dev1234/bad/x"), VQ_RESULT_ERROR);
      EXPECT_NE(lastError().find(kMalformedText), std::string::npos) << lastError();
      ASSERT_EQ(vqAPIPollDataEx(handle, event, 0), 0u) << lastError();
      EXPECT_EQ(event->count, 0u);
    } else {
      ASSERT_EQ(vqAPIGetValueAsPollData(handle, "/dev1234/bad/x"), 0u) << lastError();
      EXPECT_EQ(vqAPIPollDataEx(handle, event, 0), VQ_RESULT_ERROR);
      EXPECT_NE(lastError().find(kMalformedText), std::string::npos) << lastError();
    }
    ASSERT_EQ(vqAPIGetValueAsPollData(handle, "/dev1234/good/x"), 0u) << lastError();
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    EXPECT_STREQ(event->path, "/DEV1234/GOOD/X");
    EXPECT_EQ(event->count, 1u);
  }
  vqAPIDeallocateEventEx(event);
}

TEST_F(KernelFaultsTest, MalformedStreamedValueNeverEndsTheProcess) {
  connect();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/stream/x"), 0u) << lastError();
  ASSERT_EQ(kernelA.subscriberCount(), 1u);
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  using Spoil = std::function<void(capnp::AnyStruct::Builder)>;
  struct Case {
    const char* name;
    Spoil spoil;
  };
  const Case cases[] = {
      {"value as a list", [](capnp::AnyStruct::Builder v) { testing::encodeAsList(v, kValuePointer); }},
      {"value as a capability",
       [](capnp::AnyStruct::Builder v) {
         v.getPointerSection()[kValuePointer].setAs<capnp::Capability>(
             vantrel_capnp::StreamingHandle::Client(kj::heap<NoMethods>()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t accepted = kernelA.stream([&](vantrel_capnp::StreamingHandle::SendValuesParams::Builder params) {
      auto value = params.initValues(1)[0];
      value.initMetadata().setPath("/dev1234/stream/x");
      c.spoil(capnp::toAny(value));
    });
    // Refused on arrival (the kernel sees its call fail), or queued and then
    // refused by the poll that reaches it.
    if (accepted == 1) {
      EXPECT_EQ(vqAPIPollDataEx(handle, event, 1000), VQ_RESULT_ERROR);
      EXPECT_NE(lastError().find(kMalformedText), std::string::npos) << lastError();
    } else {
      EXPECT_EQ(accepted, 0u);
    }
    ASSERT_EQ(kernelA.stream([](vantrel_capnp::StreamingHandle::SendValuesParams::Builder params) {
      auto value = params.initValues(1)[0];
      value.initMetadata().setPath("/dev1234/stream/x");
      value.initValue().setFloat64(7.0);
    }),
              1u);
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    EXPECT_STREQ(event->path, "/DEV1234/STREAM/X");
    EXPECT_EQ(event->count, 1u);
  }
  vqAPIDeallocateEventEx(event);
  expectHandleStillReads();
}

// A listing that breaks the encoding rules, and one longer than accepted:
// the error of the decoding, not a failure of the link.
TEST_F(KernelFaultsTest, NonConformantListingIsNotABrokenLink) {
  connect();
  struct Case {
    const char* name;
    ScriptedKernel::ListNodesScript script;
    VQResult_enum expected;
    const char* text;
  };
  const Case cases[] = {
      {"paths as a list of words",
       [](const std::string&, std::uint32_t, vantrel_capnp::Session::ListNodesResults::Builder out) {
         testing::encodeAsList(capnp::toAny(out), kPathsPointer);
       },
       VQ_RESULT_ERROR, kMalformedText},
      {"more paths than accepted",
       [](const std::string&, std::uint32_t, vantrel_capnp::Session::ListNodesResults::Builder out) {
         out.initPaths(capnp_session::kMaxAnswerElements + 1);
       },
       VQ_RESULT_SERVER_COMMAND_FAILED, "Received non-conformant response from server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernelA.onListNodes(c.script);
    EXPECT_EQ(vqAPISetValueD(handle, "/dev1234/x", 1.0), c.expected);
    EXPECT_NE(lastError().find(c.text), std::string::npos) << lastError();
    EXPECT_EQ(vqAPIGetValueAsPollData(handle, "/dev1234/x"), c.expected);
    EXPECT_NE(lastError().find(c.text), std::string::npos) << lastError();
  }
  kernelA.onListNodes([](const std::string& path, std::uint32_t,
                         vantrel_capnp::Session::ListNodesResults::Builder out) { out.initPaths(1).set(0, path); });
  EXPECT_EQ(vqAPISetValueD(handle, "/dev1234/x", 1.0), 0u) << lastError();
}

TEST_F(KernelFaultsTest, WaitingSetReportsItsOwnOutcomeNotAnEarlierOne) {
  kernelA.onSetValue([](const std::string& path, vantrel_capnp::Session::SetValueResults::Builder out) {
    auto result = out.initResult();
    if (path.find("refused") == std::string::npos) return;
    auto error = result.initError();
    error.setCode(VQ_RESULT_READ_ONLY);
    error.setMessage("read-only");
  });
  connect();
  ASSERT_EQ(vqAPIAsyncSetDoubleData(handle, "/dev1234/refused", 1.0), 0u) << lastError();
  EXPECT_EQ(vqAPISetValueD(handle, "/dev1234/other", 2.0), 0u) << lastError();
  EXPECT_EQ(kernelA.setPaths(), (std::vector<std::string>{"/dev1234/refused", "/dev1234/other"}));
  EXPECT_EQ(log.count("Setting of path '/dev1234/refused' failed"), 1u) << log.all();
  // Its own refusal is still the waiting set's result.
  EXPECT_EQ(vqAPISetValueD(handle, "/dev1234/refused", 3.0), VQ_RESULT_READ_ONLY);
}

TEST_F(KernelFaultsTest, EveryKernelListsTheWholeRequest) {
  kernelA.onListNodes([](const std::string&, std::uint32_t, vantrel_capnp::Session::ListNodesResults::Builder out) {
    auto paths = out.initPaths(2);
    paths.set(0, "/dev1234/a/x");
    paths.set(1, "/dev1234/a/y");
  });
  kernelB.onListNodes([](const std::string&, std::uint32_t, vantrel_capnp::Session::ListNodesResults::Builder out) {
    out.initPaths(1).set(0, "/dev5678/b/z");
  });
  connect();
  char nodes[1024] = {};
  ASSERT_EQ(vqAPIListNodes(handle, "/dev1234/a,/dev5678/b", nodes, sizeof nodes, 0), 0u) << lastError();
  EXPECT_STREQ(nodes, "/dev1234/a/x\n/dev1234/a/y\n/dev5678/b/z");
  EXPECT_EQ(kernelA.listedPaths(), (std::vector<std::string>{"/dev1234/a,/dev5678/b"}));
  EXPECT_EQ(kernelB.listedPaths(), (std::vector<std::string>{"/dev1234/a,/dev5678/b"}));
}

std::string lastErrorOf(VQConnectionProxy* handle) {
  char buffer[4096] = {};
  vqAPIGetLastError(handle, buffer, sizeof buffer);
  return buffer;
}

// Raised in a child process only: from then on no event descriptor can be
// made, as when the process has run out of descriptors.
std::atomic<bool> gNoEventDescriptors{false};

}  // namespace
}  // namespace vantrel

// Takes the place of the C library's function for the whole test program.
// Lowering the descriptor limit itself would also starve the sanitizers,
// which need descriptors of their own to check the library's objects.
extern "C" __attribute__((visibility("default"))) int eventfd(unsigned int initial, int flags) {
  if (vantrel::gNoEventDescriptors.load()) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_eventfd2, initial, flags));
}

namespace vantrel {
namespace {

// The child process keeps a failure of the library from ending this one.
TEST_F(KernelFaultsTest, LoopThatCannotStartIsAConnectFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::uint16_t port = orchestrator.port();
  EXPECT_EXIT(
      {
        gNoEventDescriptors = true;
        const auto result = vqAPIConnectEx(handle, "127.0.0.1", port, VQ_API_LEVEL_6, nullptr);
        const std::string text = lastErrorOf(handle);
        std::fprintf(stderr, "result %x: %s\n", static_cast<unsigned>(result), text.c_str());
        const bool named = text.find("Too many open files") != std::string::npos;
        std::_Exit(result == VQ_RESULT_ERROR && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "result 8000: .*Too many open files");
  // This process is untouched: the same handle connects.
  connect();
  expectHandleStillReads();
}

}  // namespace
}  // namespace vantrel
