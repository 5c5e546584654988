// Calls through an orchestrator keep their bounds while a kernel behind it
// answers nothing (its process stopped): an asynchronous set, a tagged get
// and a tagged subscribe or unsubscribe return once sent (the kernel's answer
// to a tagged subscription reaches the poll with its tag once the kernel
// answers, the value of a tagged get as the path's data), and a poll
// keeps its own time-out, delivering the other kernels' values, however long
// another kernel's abandoned call runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/c/SimBrokerFixture.hpp"
#include "api/c/StalledModuleCalls.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

using testing::kEventBound;

struct AsyncSet {
  const char* name;
  std::function<VQResult_enum(VQConnectionProxy*, const char* path)> call;
};

void PrintTo(const AsyncSet& s, std::ostream* os) { *os << s.name; }

const AsyncSet kAsyncSets[] = {
    {"Double", [](VQConnectionProxy* h, const char* p) { return vqAPIAsyncSetDoubleData(h, p, 2.5); }},
    {"Integer", [](VQConnectionProxy* h, const char* p) { return vqAPIAsyncSetIntegerData(h, p, 7); }},
    {"String", [](VQConnectionProxy* h, const char* p) { return vqAPIAsyncSetString(h, p, "text"); }},
    {"ByteArray",
     [](VQConnectionProxy* h, const char* p) {
       const std::uint8_t bytes[] = {1, 2, 3};
       return vqAPIAsyncSetByteArray(h, p, bytes, sizeof bytes);
     }},
};

class StalledKernelAsyncSet : public testing::SimBrokerHandle, public ::testing::WithParamInterface<AsyncSet> {};

// The set returns, successfully, while the kernel still holds the request
// that the set sent; the kernel applies the value once it answers again.
TEST_P(StalledKernelAsyncSet, ReturnsOnceSent) {
  ASSERT_EQ(connect(), 0u) << lastError();
  constexpr const char* kPath = "/dev5678/demods/0/rate";
  double before = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, kPath, &before), 0u) << lastError();
  kernelB->stallReplies();
  VQConnectionProxy* h = handle;
  auto result = std::async(std::launch::async, [&] { return GetParam().call(h, kPath); });
  const bool returned = result.wait_for(kEventBound) == std::future_status::ready;
  if (!returned) kernelB->resumeReplies();
  ASSERT_TRUE(returned);
  EXPECT_EQ(result.get(), 0u) << lastError();
  // What the set sent reaches the kernel, which holds it unanswered.
  EXPECT_TRUE(testing::eventually([&] { return kernelB->heldReplyCount() >= 1; }));
  kernelB->resumeReplies();
}

INSTANTIATE_TEST_SUITE_P(Sets, StalledKernelAsyncSet, ::testing::ValuesIn(kAsyncSets),
                         [](const ::testing::TestParamInfo<AsyncSet>& info) { return std::string(info.param.name); });

// The tagged calls, each with its tag, and whether the kernel accepts it.
enum class Tagged { subscribe, unsubscribe, get };
struct TaggedCall {
  const char* name;
  Tagged call;
  const char* node;  // below the device
  std::uint32_t tag;
  bool accepted;
};
const TaggedCall kTaggedCalls[] = {
    {"Subscribe", Tagged::subscribe, "/demods/0/rate", 21, true},
    {"Unsubscribe", Tagged::unsubscribe, "/pids/0/stream/value", 22, true},
    {"SecondSubscribe", Tagged::subscribe, "/oscs/0/freq", 23, true},
    {"RefusedSubscribe", Tagged::subscribe, "/nosuch/node", 24, false},
    {"Get", Tagged::get, "/demods/0/rate", 25, true},
    {"RefusedGet", Tagged::get, "/nosuch/node", 26, false},
};

// The peer behind the orchestrator. A Cap'n Proto kernel's protocol has no
// answer to a tagged get (its value comes as the path's data, see below).
enum class Peer { capnp, binmsg };
bool answered(const TaggedCall& call, Peer peer) { return peer == Peer::binmsg || call.call != Tagged::get; }
std::size_t answeredCount(Peer peer) {
  return static_cast<std::size_t>(std::count_if(std::begin(kTaggedCalls), std::end(kTaggedCalls),
                                                [&](const auto& c) { return answered(c, peer); }));
}

VQResult_enum callTagged(VQConnectionProxy* handle, const std::string& path, const TaggedCall& call) {
  switch (call.call) {
    case Tagged::subscribe: return vqAPIAsyncSubscribe(handle, path.c_str(), call.tag);
    case Tagged::unsubscribe: return vqAPIAsyncUnSubscribe(handle, path.c_str(), call.tag);
    case Tagged::get: return vqAPIAsyncGetValueAsPollData(handle, path.c_str(), call.tag);
  }
  return VQ_RESULT_ERROR;
}

// The result of each tagged call in turn on the device, each timed against
// "returns once sent": a generous bound that a call waiting for the stalled
// kernel (20 s) cannot meet.
void callTaggedTimed(VQConnectionProxy* handle, const std::string& device, const std::function<std::string()>& error) {
  for (const TaggedCall& call : kTaggedCalls) {
    SCOPED_TRACE(call.name);
    const auto start = std::chrono::steady_clock::now();
    const VQResult_enum result = callTagged(handle, "/" + device + call.node, call);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result, 0u) << error();
  }
}

// The answers a value-type-50 event carries: their results by tag.
void takeAnswers(const ::VQEvent& event, std::map<std::uint32_t, std::uint16_t>& answers) {
  for (std::uint32_t i = 0; i < event.count; ++i) {
    const auto* reply = static_cast<const unsigned char*>(event.value) + 24u * i;
    std::uint16_t result = 0;
    std::uint32_t tag = 0;
    std::memcpy(&result, reply + 18, sizeof result);
    std::memcpy(&tag, reply + 20, sizeof tag);
    answers[tag] = result;
  }
}

// Polls until every tagged call the peer answers has its answer: the
// results by tag.
std::map<std::uint32_t, std::uint16_t> pollTaggedAnswers(VQConnectionProxy* handle, ::VQEvent* event, Peer peer) {
  std::map<std::uint32_t, std::uint16_t> answers;
  EXPECT_TRUE(testing::eventually([&] {
    if (vqAPIPollDataEx(handle, event, 50) == 0 && event->valueType == 50) {
      takeAnswers(*event, answers);
    }
    return answers.size() >= answeredCount(peer);
  })) << answers.size()
      << " answers";
  return answers;
}

void expectTheKernelsAnswers(const std::map<std::uint32_t, std::uint16_t>& answers, Peer peer) {
  for (const TaggedCall& call : kTaggedCalls) {
    SCOPED_TRACE(call.name);
    auto answer = answers.find(call.tag);
    if (!answered(call, peer)) {
      EXPECT_EQ(answer, answers.end()) << "an answer to a Cap'n Proto kernel's tagged get";
      continue;
    }
    ASSERT_NE(answer, answers.end());
    if (call.accepted) {
      EXPECT_EQ(answer->second, 0u);
    } else {
      EXPECT_NE(answer->second, 0u);
    }
  }
}

// A stalled Cap'n Proto kernel: each tagged call returns while the kernel
// holds what it sent; once the kernel answers, the poll delivers each
// answer of a subscription with its tag (the refusal too; the gets have
// none), and the subscriptions it accepted stream for the session (its loss
// is then reported).
using StalledKernelTaggedCalls = testing::SimBrokerHandle;

TEST_F(StalledKernelTaggedCalls, ReturnOnceSentAndTheKernelsAnswersReachThePoll) {
  ASSERT_EQ(connect(), 0u) << lastError();
  double before = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &before), 0u) << lastError();
  kernelB->stallReplies();
  callTaggedTimed(handle, "dev5678", [this] { return lastError(); });
  EXPECT_TRUE(testing::eventually([&] { return kernelB->heldReplyCount() >= 1; }));
  kernelB->resumeReplies();
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  expectTheKernelsAnswers(pollTaggedAnswers(handle, event, Peer::capnp), Peer::capnp);
  EXPECT_EQ(kernelB->subscriberCount("/dev5678/demods/0/rate"), 1u);
  EXPECT_EQ(kernelB->subscriberCount("/dev5678/oscs/0/freq"), 1u);
  const std::string lost =
      "Connection lost. The data server at " + address(*kernelB) + " serving dev5678 disconnected.";
  kill(kernelB);
  std::string failure;
  EXPECT_TRUE(testing::eventually([&] {
    if (vqAPIPollDataEx(handle, event, 50) == 0) return false;
    failure = lastError();
    return true;
  }));
  EXPECT_EQ(failure, lost);
  vqAPIDeallocateEventEx(event);
}

// The tagged get of a Cap'n Proto kernel returns once sent, also while the
// kernel is stalled; once the kernel answers, its value reaches the poll as
// the path's data. A kernel's protocol has no answer to a tagged get, so no
// value-type-50 entry carries its tag: the answer of a tagged subscribe sent
// after it arrives, and the get's tag never does. A path the kernel cannot
// read gives nothing.
TEST_F(StalledKernelTaggedCalls, AGetReturnsOnceSentAndItsValueReachesThePollWithoutAnAnswer) {
  ASSERT_EQ(connect(), 0u) << lastError();
  constexpr const char* kPath = "/dev5678/demods/0/rate";
  constexpr std::uint32_t kGetTag = 31;
  constexpr std::uint32_t kSubscribeTag = 32;
  constexpr std::uint32_t kMissingTag = 33;
  double before = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, kPath, &before), 0u) << lastError();
  kernelB->stallReplies();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vqAPIAsyncGetValueAsPollData(handle, kPath, kGetTag), 0u) << lastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(testing::eventually([&] { return kernelB->heldReplyCount() >= 1; }));
  kernelB->resumeReplies();
  // A path the kernel cannot read: sent too, and nothing comes of it.
  EXPECT_EQ(vqAPIAsyncGetValueAsPollData(handle, "/dev5678/nosuch/node", kMissingTag), 0u) << lastError();
  ASSERT_EQ(vqAPIAsyncSubscribe(handle, "/dev5678/oscs/0/freq", kSubscribeTag), 0u) << lastError();
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  std::uint32_t values = 0;
  std::map<std::uint32_t, std::uint16_t> answers;
  EXPECT_TRUE(testing::eventually([&] {
    if (vqAPIPollDataEx(handle, event, 50) != 0) {
      ADD_FAILURE() << lastError();
      return true;
    }
    if (event->valueType == 50) {
      takeAnswers(*event, answers);
    } else if (event->count != 0) {
      EXPECT_EQ(strcasecmp(event->path, kPath), 0) << event->path;
      values += event->count;
    }
    return values != 0 && answers.count(kSubscribeTag) != 0;
  })) << values
      << " values, " << answers.size() << " answers";
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(answers.count(kSubscribeTag), 1u);
  EXPECT_EQ(answers.count(kGetTag), 0u) << "an answer to the get";
  EXPECT_EQ(answers.count(kMissingTag), 0u) << "an answer to the get of a missing path";
  vqAPIDeallocateEventEx(event);
}

// A binmsg server behind the orchestrator stalls; a sync gives up on it at
// the adapter's limit while the kernel's worker still runs it. A poll of
// 100 ms afterwards ends by its own time-out, not behind that sync, and
// delivers the values of a Cap'n Proto kernel meanwhile; an asynchronous
// set to the stalled kernel returns at once.
class StalledBinmsgKernel : public testing::SimBrokerHandle {
 protected:
  // A binmsg data server serving dev4321 behind the orchestrator, and the
  // handle connected to the orchestrator.
  void startBinmsgKernel() {
    sim::SimConfig config;
    config.devices.push_back(sim::DeviceSetup::parse("dev4321:VRXDT"));
    binmsg_ = std::make_unique<sim::SimServer>(config);
    binmsg_->start();
    orchestrator->setDevice("DEV4321", sim::OrchestratorAnswer::kernel(binmsg_->port(), 0x0C, 0));
    ASSERT_EQ(connect(), 0u) << lastError();
  }

  std::unique_ptr<sim::SimServer> binmsg_;
};

TEST_F(StalledBinmsgKernel, APollAfterASyncThatTimedOutKeepsItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(startBinmsgKernel());
  sim::SimServer& binmsg = *binmsg_;
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev4321/demods/0/rate", &value), 0u) << lastError();
  const std::string streamed = std::string("/dev5678") + kPidValue;
  ASSERT_EQ(vqAPISubscribe(handle, streamed.c_str()), 0u) << lastError();

  binmsg.stallReplies();
  EXPECT_EQ(vqAPISync(handle), VQ_RESULT_ERROR);
  EXPECT_EQ(lastError(), "Execution of sync timed out");
  startFeeding(1000);

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  bool delivered = false;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const VQResult_enum code = vqAPIPollDataEx(handle, event, 100);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0u) << lastError();
    // A generous margin over the poll's 100 ms, far below the adapter's 20 s.
    EXPECT_LT(took, std::chrono::seconds(5));
    if (code == 0 && event->count > 0 && std::string(event->path) == "/DEV5678/PIDS/0/STREAM/VALUE") delivered = true;
  }
  EXPECT_TRUE(delivered) << "the other kernel's values waited";
  // Asynchronous sets to the stalled kernel return at once too: queued
  // behind the sync that its worker still runs, not waited for.
  for (const AsyncSet& set : kAsyncSets) {
    SCOPED_TRACE(set.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(set.call(handle, "/dev4321/demods/0/rate"), 0u) << lastError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // So do the tagged calls, the get among them; their answers come through
  // the poll once the server answers again.
  callTaggedTimed(handle, "dev4321", [this] { return lastError(); });
  stopFeeding();
  ASSERT_EQ(vqAPIUnSubscribe(handle, streamed.c_str()), 0u) << lastError();
  binmsg.resumeReplies();
  expectTheKernelsAnswers(pollTaggedAnswers(handle, event, Peer::binmsg), Peer::binmsg);
  vqAPIDeallocateEventEx(event);
  EXPECT_EQ(vqAPIDestroy(handle), 0u);
  handle = nullptr;
  binmsg.stop();
}

// The tagged calls queued behind the abandoned sync of a stalled binmsg
// server that then goes with its sessions: none of them reaches the server,
// and each gets its answer through the poll all the same, with the code of
// the failure that kept it from the server (0x800C when its kernel went
// first, as a Cap'n Proto kernel's do).
TEST_F(StalledBinmsgKernel, TaggedCallsQueuedBehindAnAbandonedSyncAreAnsweredWhenTheServerGoes) {
  ASSERT_NO_FATAL_FAILURE(startBinmsgKernel());
  sim::SimServer& binmsg = *binmsg_;
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev4321/demods/0/rate", &value), 0u) << lastError();
  binmsg.stallReplies();
  EXPECT_EQ(vqAPISync(handle), VQ_RESULT_ERROR);
  EXPECT_EQ(lastError(), "Execution of sync timed out");
  callTaggedTimed(handle, "dev4321", [this] { return lastError(); });
  binmsg.stop();
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  const std::map<std::uint32_t, std::uint16_t> answers = pollTaggedAnswers(handle, event, Peer::binmsg);
  for (const TaggedCall& call : kTaggedCalls) {
    SCOPED_TRACE(call.name);
    auto answer = answers.find(call.tag);
    ASSERT_NE(answer, answers.end());
    EXPECT_EQ(answer->second, 0x800Cu) << "an answer of a server that got nothing";
  }
  vqAPIDeallocateEventEx(event);
}

// A stalled binmsg server behind the orchestrator that streams for the
// session goes while it owes the answer to a tagged request it was sent;
// a get meets the loss first, so the poll hands out what the kernel
// received before, then its one report, then the answer it could not
// give: 0x800C with the tag.
TEST_F(StalledBinmsgKernel, ATaggedRequestItOwedIsAnsweredAfterItsLoss) {
  ASSERT_NO_FATAL_FAILURE(startBinmsgKernel());
  sim::SimServer& binmsg = *binmsg_;
  ASSERT_EQ(vqAPISubscribe(handle, "/dev4321/demods/0/rate"), 0u) << lastError();
  binmsg.stallReplies();
  constexpr std::uint32_t kTag = 41;
  ASSERT_EQ(vqAPIAsyncSubscribe(handle, "/dev4321/oscs/0/freq", kTag), 0u) << lastError();
  ASSERT_TRUE(testing::eventually([&] { return binmsg.heldReplyCount() >= 1; }));
  const std::string lost = "Connection lost. The data server at 127.0.0.1:" + std::to_string(binmsg.port()) +
                           " serving dev4321 disconnected.";
  binmsg.stop();  // its held answer goes with it
  double value = 0;
  EXPECT_NE(vqAPIGetValueD(handle, "/dev4321/demods/0/rate", &value), 0u);
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  std::vector<std::string> seen;  // the reports and the answers, in order
  std::map<std::uint32_t, std::uint16_t> answers;
  EXPECT_TRUE(testing::eventually([&] {
    if (vqAPIPollDataEx(handle, event, 10) != 0) {
      seen.push_back(lastError());
    } else if (event->valueType == 50) {
      takeAnswers(*event, answers);
      seen.push_back("answer");
    }
    return !answers.empty();
  }));
  for (int i = 0; i < 5; ++i) {  // nothing more comes
    if (vqAPIPollDataEx(handle, event, 10) != 0) {
      seen.push_back(lastError());
    } else if (event->valueType == 50) {
      takeAnswers(*event, answers);
      seen.push_back("answer");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{lost, "answer"}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.begin()->first, kTag);
  EXPECT_EQ(answers.begin()->second, 0x800Cu);
  vqAPIDeallocateEventEx(event);
}

// The module calls through an orchestrator whose kernel of the module's
// device stalls: a Cap'n Proto kernel, or a binmsg data server behind the
// orchestrator.
enum class StalledKernel { kCapnp, kBinmsg };

struct BrokerModuleCase {
  const char* module;
  StalledKernel kernel;
  testing::ModuleState state;
};

const BrokerModuleCase kBrokerModuleCases[] = {
    {"scopeModule", StalledKernel::kCapnp, testing::ModuleState::kIdle},
    {"scopeModule", StalledKernel::kCapnp, testing::ModuleState::kInCommand},
    {"dataAcquisitionModule", StalledKernel::kCapnp, testing::ModuleState::kInCommand},
    {"zoomFFT", StalledKernel::kCapnp, testing::ModuleState::kIdle},
    {"zoomFFT", StalledKernel::kCapnp, testing::ModuleState::kInCommand},
    {"scopeModule", StalledKernel::kBinmsg, testing::ModuleState::kIdle},
    {"scopeModule", StalledKernel::kBinmsg, testing::ModuleState::kInCommand},
    {"zoomFFT", StalledKernel::kBinmsg, testing::ModuleState::kInCommand},
};

std::string brokerCaseName(const ::testing::TestParamInfo<BrokerModuleCase>& info) {
  return std::string(info.param.module) +
         (info.param.kernel == StalledKernel::kCapnp ? "CapnpKernel" : "BinmsgKernel") +
         (info.param.state == testing::ModuleState::kIdle ? "Idle" : "InACommand");
}

class StalledKernelModuleCalls : public testing::SimBrokerHandle,
                                 public ::testing::WithParamInterface<BrokerModuleCase> {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    if (GetParam().kernel == StalledKernel::kBinmsg) {
      binmsg_ = std::make_unique<sim::SimServer>();  // serves dev1234
      binmsg_->start();
      orchestrator->setDevice("DEV1234", sim::OrchestratorAnswer::kernel(binmsg_->port(), 0x0C, 0));
    }
  }
  void TearDown() override {
    resume();
    SimBrokerHandle::TearDown();
    if (binmsg_) binmsg_->stop();
  }
  void stall() {
    if (binmsg_) {
      binmsg_->stallReplies();
    } else {
      kernelA->stallReplies();
    }
  }
  void resume() {
    if (binmsg_) {
      binmsg_->resumeReplies();
    } else if (kernelA) {
      kernelA->resumeReplies();
    }
  }
  std::size_t held() { return binmsg_ ? binmsg_->heldReplyCount() : kernelA->heldReplyCount(); }

  std::unique_ptr<sim::SimServer> binmsg_;
  testing::FastForwardWait wait_;
};

TEST_P(StalledKernelModuleCalls, EveryCallKeepsItsBound) {
  const BrokerModuleCase& c = GetParam();
  ASSERT_EQ(connect(), 0u) << lastError();
  std::uint64_t module = 0;
  ASSERT_EQ(vqAPIModCreate(handle, &module, c.module), 0u) << lastError();
  ASSERT_NO_FATAL_FAILURE(testing::useVirtualWaits(*handle, module, wait_));
  stall();
  if (c.state == testing::ModuleState::kInCommand) {
    EXPECT_EQ(vqAPIModSubscribe(handle, module, "/dev1234/demods/0/sample"), VQ_RESULT_ERROR);
    ASSERT_TRUE(testing::eventually([&] { return held() >= 1; }));
  }
  (void)wait_.takeSpent();
  testing::checkEveryModuleCall(
      handle, module, wait_, [this] { return lastError(); }, [this] { resume(); });
}

INSTANTIATE_TEST_SUITE_P(Modules, StalledKernelModuleCalls, ::testing::ValuesIn(kBrokerModuleCases), brokerCaseName);

}  // namespace
}  // namespace vantrel
