// How the streams of a broker session end, counted through the exports: for
// each kernel kind (Cap'n Proto, a binmsg data server routed behind the
// orchestrator), each way a stream ends (its kernel goes, a failure of the
// client, a refused or ended subscription) and the call that meets the end
// first, the values sent before the end are delivered (or counted in the
// report), each end is reported exactly once, in the broker's words, and a
// kernel that streams nothing has no loss reported by the poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/c/SimBrokerFixture.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "utils/kj/KjIoContextThread.hpp"

namespace vantrel {
namespace {

// A poll while the allocation numbered `point` of the loop thread fails:
// its result, and whether that allocation came within it (once it does
// not, every point of the poll has failed once).
struct ArmedPoll {
  VQResult_enum result;
  bool failed;
};
ArmedPoll pollFailingLoopAllocation(VQConnectionProxy* handle, ::VQEvent* event, std::uint64_t point,
                                    std::uint32_t timeoutMs) {
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failOneAllocationOfThreadsNamed("capnp_conn", point);
  const VQResult_enum result = vqAPIPollDataEx(handle, event, timeoutMs);
  testing::stopFailingAllocations();
  return {result, testing::failedAllocations() != failedBefore};
}

// The entries of a tagged-answer event (value type 50, 24 bytes each, the
// tag at byte 20) that answer `tag`.
int answersTo(const ::VQEvent& event, std::uint32_t tag) {
  if (event.valueType != 50) return 0;
  int answers = 0;
  for (std::uint32_t i = 0; i < event.count; ++i) {
    std::uint32_t answered = 0;
    std::memcpy(&answered, static_cast<const unsigned char*>(event.value) + 24u * i + 20, sizeof answered);
    if (answered == tag) ++answers;
  }
  return answers;
}

// The polls that are to hand over the answer to a tagged request: the
// entries that answer its tag, and the failures, in order.
struct TaggedAnswersTaken {
  explicit TaggedAnswersTaken(std::uint32_t answering) : tag(answering) {}
  std::uint32_t tag;
  int answers = 0;
  std::vector<std::string> failures;
  // One poll's outcome (`error`: the handle's last error text); false when
  // it gave nothing.
  template <class Error>
  bool take(VQResult_enum result, const ::VQEvent& event, Error&& error) {
    if (result != VQ_RESULT_SUCCESS) {
      failures.push_back(error());
      return true;
    }
    if (event.count == 0) return false;
    answers += answersTo(event, tag);
    return true;
  }
};

// One round of a sweep over the allocations of the loop thread in a poll.
struct SweepRound {
  bool missed = false;  // the armed poll did not hand its subject over itself
  bool held = false;    // what the round checks held
  bool within = false;  // the armed allocation came within the poll
};
// Runs round(point, result) for the allocation points 0, 1, ... of the loop
// thread in a poll (the round arms its point with pollFailingLoopAllocation)
// until a round's checks fail or its point lies beyond the poll: every point
// of the poll has then failed once. At least one poll must have missed its
// subject, or no point was within it.
template <class Round>
void sweepPollAllocations(Round&& round) {
  std::uint64_t missed = 0;
  for (std::uint32_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the poll's loop thread failed");
    ASSERT_LT(point, 2000u) << "the poll has no end of points";
    SweepRound result;
    round(point, result);
    if (::testing::Test::HasFatalFailure()) return;
    if (result.missed) ++missed;
    if (!result.held || !result.within) break;
  }
  EXPECT_GT(missed, 0u) << "no poll failed on its loop thread";
}

enum class Kind { capnp, binmsg };
// What ends the subject kernel's stream.
enum class End {
  kernelGone,    // killed (Cap'n Proto) or closed with its sessions (binmsg)
  refused,       // its only subscription was refused
  refusedAsync,  // the same with the tagged call
  ended,         // subscribed, streamed, unsubscribed
  endedAsync,    // the same with the tagged calls
  linkClosed,    // the kernel closes the link in the middle of the first call's request, and goes on serving
};
// The call that meets the end first.
enum class First { poll, get, set, sync, subscribe, taggedSubscribe };

struct Case {
  const char* name;
  Kind kind;
  End end;
  First first;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kSubscribeTag = 7;
constexpr std::uint32_t kUnsubscribeTag = 8;
constexpr std::uint32_t kFirstCallTag = 9;
// A call whose Cap'n Proto link ended while it waited: the link's own
// failure, followed by its description.
constexpr const char* kLinkFailure =
    "VQAPIConnectionException with status code: 32780 - Connection invalid. Extended information: ";
constexpr std::uint16_t kConnectionInvalid = 0x800C;
constexpr std::size_t kSent = 50;
constexpr const char* kNoSuchNode = "/nosuch/node";

// The binmsg data server routed behind the orchestrator: one device.
sim::SimConfig oneDevice() {
  sim::SimConfig config;
  config.devices = {sim::DeviceSetup::parse("dev5678:VRXDT")};
  return config;
}

// One value-type-50 reply read from a poll event (24 bytes: timestamps,
// command at 16, result at 18, tag at 20).
struct TaggedReply {
  std::uint16_t result = 0;
  std::uint32_t tag = 0;
};

class StreamEndsTest : public testing::SimBrokerHandle, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    ASSERT_NE(event, nullptr);
    if (GetParam().kind == Kind::binmsg) {
      binmsg.start();
      orchestrator->setDevice("DEV5678", sim::OrchestratorAnswer::kernel(binmsg.port(), 0x0C, 0));
    }
    serverAddress = "127.0.0.1:" + std::to_string(binmsgKind() ? binmsg.port() : kernelA->port());
    ASSERT_EQ(connect(), 0u) << lastError();
  }
  void TearDown() override {
    vqAPIDeallocateEventEx(event);
    SimBrokerHandle::TearDown();
  }

  bool binmsgKind() const { return GetParam().kind == Kind::binmsg; }
  // The subject: a node of the device whose kernel the case ends.
  std::string node() const { return binmsgKind() ? "/dev5678/demods/0/rate" : "/dev1234/demods/0/rate"; }
  std::string device() const { return binmsgKind() ? "dev5678" : "dev1234"; }
  // Another node of the subject device, not subscribed before.
  std::string other() const { return "/" + device() + "/oscs/0/freq"; }
  std::string server() const { return serverAddress; }
  std::string lost() const {
    return "Connection lost. The data server at " + server() + " serving " + device() + " disconnected.";
  }
  std::string closing() const { return "Closing connection to data server at " + server(); }

  // The subject kernel sends the node's value `times` times.
  void send(std::size_t times) {
    if (binmsgKind()) {
      for (std::size_t i = 0; i < times; ++i) ASSERT_TRUE(binmsg.pushNodeValue(node()));
    } else {
      ASSERT_EQ(kernelA->stream(node(), times, 10), times);
    }
  }
  // A read answered after what the kernel sent before: those values have
  // reached the session (queued, or read by the binmsg connection).
  void settle() {
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, node().c_str(), &value), 0u) << lastError();
  }
  void endKernel() {
    if (binmsgKind()) {
      binmsg.stop();
    } else {
      kill(kernelA);
    }
  }

  // One poll, counted: values of the subject, tagged replies, failures.
  VQResult_enum poll(std::uint32_t timeoutMs = 50) {
    const VQResult_enum result = vqAPIPollDataEx(handle, event, timeoutMs);
    if (result != VQ_RESULT_SUCCESS) {
      failures.push_back(lastError());
      codes.push_back(result);
      deliveredAtFailures.push_back(delivered);
      return result;
    }
    if (event->count == 0) return result;
    if (event->valueType == 50) {
      for (std::uint32_t i = 0; i < event->count; ++i) {
        TaggedReply reply;
        const auto* bytes = static_cast<const unsigned char*>(event->value) + 24u * i;
        std::memcpy(&reply.result, bytes + 18, sizeof reply.result);
        std::memcpy(&reply.tag, bytes + 20, sizeof reply.tag);
        replies.push_back(reply);
      }
    } else if (strcasecmp(event->path, node().c_str()) == 0) {
      delivered += event->count;
    }
    return result;
  }
  std::optional<TaggedReply> replyTagged(std::uint32_t tag) {
    for (const auto& reply : replies) {
      if (reply.tag == tag) return reply;
    }
    return std::nullopt;
  }
  // Polls until the tagged answer has come.
  TaggedReply awaitReply(std::uint32_t tag) {
    EXPECT_TRUE(testing::eventually([&] {
      poll();
      return replyTagged(tag).has_value();
    })) << "no answer tagged "
        << tag;
    return replyTagged(tag).value_or(TaggedReply{0xFFFF, tag});
  }

  // The call that meets the end first (none for a poll). Its result, and
  // the text of its failure.
  std::pair<VQResult_enum, std::string> firstCall(First first) {
    VQResult_enum result = VQ_RESULT_SUCCESS;
    double value = 0;
    switch (first) {
      case First::poll: return {VQ_RESULT_SUCCESS, std::string()};
      case First::get: result = vqAPIGetValueD(handle, node().c_str(), &value); break;
      case First::set: result = vqAPISetValueD(handle, node().c_str(), 1.0); break;
      case First::sync: result = vqAPISync(handle); break;
      case First::subscribe: result = vqAPISubscribe(handle, node().c_str()); break;
      case First::taggedSubscribe: result = vqAPIAsyncSubscribe(handle, other().c_str(), kFirstCallTag); break;
    }
    return {result, result == VQ_RESULT_SUCCESS ? std::string() : lastError()};
  }

  // A Cap'n Proto kernel's link ends between the calls: for the first call
  // to meet it, the get and the sync are made while the kernel holds back
  // their answers, and the kernel goes while they wait; the other calls
  // come once the broker has dropped the kernel.
  bool waitsWhileTheKernelGoes(First first) const {
    return !binmsgKind() && (first == First::get || first == First::sync);
  }
  std::pair<VQResult_enum, std::string> firstCallWhileTheKernelGoes(First first) {
    if (!waitsWhileTheKernelGoes(first)) {
      endKernel();
      if (!binmsgKind()) {
        EXPECT_TRUE(testing::eventually([&] { return log.count(closing()) >= 1; })) << log.all();
      }
      return firstCall(first);
    }
    sim::KernelFaults slow;
    slow.getValuesDelayMs = 20000;
    kernelA->setFaults(slow);
    const std::size_t before = kernelA->record().requests.size();
    std::pair<VQResult_enum, std::string> outcome;
    std::thread caller([&] { outcome = firstCall(first); });
    EXPECT_TRUE(testing::eventually([&] {
      const auto requests = kernelA->record().requests;
      for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i] == "getValues") return true;
      }
      return false;
    }));
    endKernel();
    caller.join();
    return outcome;
  }

  // Polls until the broker has dropped the kernel and nothing is left,
  // then a few more: the reports are all in by then.
  void pollOut() {
    EXPECT_TRUE(testing::eventually([&] {
      const bool gone = log.count(closing()) >= 1;
      return poll(gone ? 0 : 50) == VQ_RESULT_SUCCESS && gone && event->count == 0 && failures.size() <= 1 &&
             (failures.size() == 1 || !streaming);
    })) << log.all();
    for (int i = 0; i < 5; ++i) poll(0);
  }

  ::VQEvent* event = vqAPIAllocateEventEx();
  sim::SimServer binmsg{oneDevice()};
  std::string serverAddress;  // of the subject kernel
  std::uint32_t delivered = 0;
  std::vector<std::string> failures;
  std::vector<VQResult_enum> codes;
  std::vector<std::uint32_t> deliveredAtFailures;  // values delivered before each failed poll
  std::vector<TaggedReply> replies;
  bool streaming = true;  // the session streams from the subject when it ends
};

// The kernel goes while it streams for the session: whichever call meets
// that first, every value sent before comes, then exactly one poll reports
// the loss. A call that met it on a binmsg connection, or that found the
// kernel dropped and could not connect it again, says so in the same words;
// one whose Cap'n Proto link ended while it waited fails as a failed call of
// a link does (0x800C with the link's description).
class KernelGoneTest : public StreamEndsTest {};

TEST_P(KernelGoneTest, ValuesSentBeforeComeThenOneReportInTheBrokersWords) {
  const Case& c = GetParam();
  ASSERT_EQ(vqAPISubscribe(handle, node().c_str()), 0u) << lastError();
  send(kSent);
  settle();
  const auto [result, text] = firstCallWhileTheKernelGoes(c.first);
  if (waitsWhileTheKernelGoes(c.first)) {
    EXPECT_EQ(result, VQ_RESULT_CONNECTION_INVALID);
    EXPECT_EQ(text.rfind(kLinkFailure, 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen(kLinkFailure)) << "the link's description";
  } else if (c.first == First::taggedSubscribe && result == VQ_RESULT_SUCCESS) {
    // Sent before the binmsg connection found its server gone (a socket
    // takes a write after the peer closed): no answer comes.
    EXPECT_TRUE(binmsgKind());
  } else if (c.first != First::poll) {
    EXPECT_EQ(result, VQ_RESULT_ERROR);
    EXPECT_EQ(text, lost());
  }
  std::uint32_t deliveredAtReport = 0;
  ASSERT_TRUE(testing::eventually([&] {
    if (poll() != VQ_RESULT_SUCCESS) deliveredAtReport = delivered;
    return !failures.empty();
  })) << "delivered "
      << delivered << "\n"
      << log.all();
  pollOut();
  EXPECT_EQ(failures, (std::vector<std::string>{lost()}));
  EXPECT_EQ(codes, (std::vector<VQResult_enum>{VQ_RESULT_ERROR}));
  EXPECT_EQ(deliveredAtReport, kSent) << "values sent before the loss";
  EXPECT_EQ(delivered, kSent);
}

const Case kGoneCases[] = {
    {"CapnpPoll", Kind::capnp, End::kernelGone, First::poll},
    {"CapnpGet", Kind::capnp, End::kernelGone, First::get},
    {"CapnpSet", Kind::capnp, End::kernelGone, First::set},
    {"CapnpSync", Kind::capnp, End::kernelGone, First::sync},
    {"CapnpSubscribe", Kind::capnp, End::kernelGone, First::subscribe},
    {"CapnpTaggedSubscribe", Kind::capnp, End::kernelGone, First::taggedSubscribe},
    {"BinmsgPoll", Kind::binmsg, End::kernelGone, First::poll},
    {"BinmsgGet", Kind::binmsg, End::kernelGone, First::get},
    {"BinmsgSet", Kind::binmsg, End::kernelGone, First::set},
    {"BinmsgSync", Kind::binmsg, End::kernelGone, First::sync},
    {"BinmsgSubscribe", Kind::binmsg, End::kernelGone, First::subscribe},
    {"BinmsgTaggedSubscribe", Kind::binmsg, End::kernelGone, First::taggedSubscribe},
};
INSTANTIATE_TEST_SUITE_P(Ends, KernelGoneTest, ::testing::ValuesIn(kGoneCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A Cap'n Proto kernel that streams for the session closes the link in the
// middle of a request, and goes on serving: the call fails as a failed call
// of a link does (0x800C, "Connection invalid", with the link's
// description), a tagged one answers so through the poll; the next get
// connects the kernel again; every value sent before comes, then exactly
// one poll reports the loss in the broker's words.
class LinkClosedTest : public StreamEndsTest {
 protected:
  // The request of the first call that the kernel does not answer.
  static const char* requestOf(First first) {
    switch (first) {
      case First::get:
      case First::sync: return "getValues";
      case First::set: return "setValue";
      case First::subscribe: return "listNodes";
      case First::taggedSubscribe: return "subscribe";
      case First::poll: break;
    }
    return "";
  }
};

TEST_P(LinkClosedTest, TheCallFailsAsALinkDoesAndTheNextGetConnectsAgain) {
  const Case& c = GetParam();
  ASSERT_EQ(vqAPISubscribe(handle, node().c_str()), 0u) << lastError();
  send(kSent);
  settle();
  sim::KernelFaults faults;
  faults.dropLinkAt = requestOf(c.first);
  kernelA->setFaults(faults);
  const auto [result, text] = firstCall(c.first);
  if (c.first == First::taggedSubscribe) {
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << text;  // sent
    EXPECT_EQ(awaitReply(kFirstCallTag).result, kConnectionInvalid);
  } else {
    EXPECT_EQ(result, VQ_RESULT_CONNECTION_INVALID) << text;
    EXPECT_EQ(text.rfind(kLinkFailure, 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen(kLinkFailure)) << "the link's description";
  }
  double value = 0;
  EXPECT_EQ(vqAPIGetValueD(handle, node().c_str(), &value), 0u) << lastError();
  EXPECT_EQ(value, 1674.1);
  pollOut();
  EXPECT_EQ(failures, (std::vector<std::string>{lost()}));
  EXPECT_EQ(codes, (std::vector<VQResult_enum>{VQ_RESULT_ERROR}));
  EXPECT_EQ(deliveredAtFailures, (std::vector<std::uint32_t>{kSent})) << "values sent before the loss";
  EXPECT_EQ(delivered, kSent);
}

const Case kLinkClosedCases[] = {
    {"CapnpGet", Kind::capnp, End::linkClosed, First::get},
    {"CapnpSet", Kind::capnp, End::linkClosed, First::set},
    {"CapnpSync", Kind::capnp, End::linkClosed, First::sync},
    {"CapnpSubscribe", Kind::capnp, End::linkClosed, First::subscribe},
    {"CapnpTaggedSubscribe", Kind::capnp, End::linkClosed, First::taggedSubscribe},
};
INSTANTIATE_TEST_SUITE_P(Ends, LinkClosedTest, ::testing::ValuesIn(kLinkClosedCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A Cap'n Proto kernel that streamed for the session goes and is started
// again (at a new port, at the same port, or as a new kernel), and is
// subscribed again before the next poll: the old kernel's values come, then
// its one report, then the new kernel's values, of the paths it streamed
// before and of others; no event mixes the two.
struct Restart {
  const char* name;
  bool samePort;
  std::uint8_t uid;  // of the kernel started again
};
void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class RestartedKernelTest : public testing::SimBrokerHandle, public ::testing::WithParamInterface<Restart> {
 protected:
  void TearDown() override {
    vqAPIDeallocateEventEx(event);
    SimBrokerHandle::TearDown();
  }
  static constexpr const char* kRate = "/dev1234/demods/0/rate";
  static constexpr const char* kPid = "/dev1234/pids/0/stream/value";
  static constexpr std::size_t kNew = 30;
  ::VQEvent* event = vqAPIAllocateEventEx();
};

TEST_P(RestartedKernelTest, ItsValuesComeAfterTheOldKernelsReport) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kRate), 0u) << lastError();
  ASSERT_EQ(kernelA->stream(kRate, kSent, 10), kSent);
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, kRate, &value), 0u) << lastError();  // answered after the values
  const std::string lost =
      "Connection lost. The data server at " + address(*kernelA) + " serving dev1234 disconnected.";
  const std::string closing = "Closing connection to data server at " + address(*kernelA);
  const std::uint16_t port = kernelA->port();
  kill(kernelA);
  ASSERT_TRUE(testing::eventually([&] { return log.count(closing) == 1; })) << log.all();
  kernelA = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev1234"}, GetParam().samePort ? port : 0);
  orchestrator->setDevice("DEV1234", sim::OrchestratorAnswer::kernel(kernelA->port(), GetParam().uid));
  for (const char* path : {kRate, kPid}) ASSERT_EQ(vqAPISubscribe(handle, path), 0u) << lastError();
  for (const char* path : {kRate, kPid}) ASSERT_EQ(kernelA->stream(path, kNew, 10), kNew);
  ASSERT_EQ(vqAPIGetValueD(handle, kRate, &value), 0u) << lastError();

  std::uint32_t rate = 0;
  std::uint32_t pid = 0;
  std::vector<std::string> failures;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> atFailures;  // rate and pid values before each
  ASSERT_TRUE(testing::eventually([&] {
    if (vqAPIPollDataEx(handle, event, 50) != VQ_RESULT_SUCCESS) {
      failures.push_back(lastError());
      atFailures.emplace_back(rate, pid);
    } else if (event->count > 0) {
      (strcasecmp(event->path, kRate) == 0 ? rate : pid) += event->count;
      // An event of old values ends where they end.
      if (failures.empty()) {
        EXPECT_LE(rate, kSent) << "an event of new values before the old kernel's report";
      }
    }
    return rate == kSent + kNew && pid == kNew;
  })) << "rate "
      << rate << ", pid " << pid;
  for (int i = 0; i < 3; ++i) {
    if (vqAPIPollDataEx(handle, event, 0) != VQ_RESULT_SUCCESS) failures.push_back(lastError());
  }
  EXPECT_EQ(failures, (std::vector<std::string>{lost}));
  EXPECT_EQ(atFailures, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kSent, 0}}))
      << "the old kernel's values, then its report, then the new kernel's";
}

INSTANTIATE_TEST_SUITE_P(Ends, RestartedKernelTest,
                         ::testing::Values(Restart{"NewPort", false, 0x0A}, Restart{"SamePort", true, 0x0A},
                                           Restart{"NewKernel", false, 0x0D}),
                         [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

// The session streams nothing from the kernel when it goes: its only
// subscription was refused (the synchronous call fails; the tagged one
// fails too, or answers with its tag through the poll), or it was ended.
// No poll reports the loss.
class NothingStreamedTest : public StreamEndsTest {};

TEST_P(NothingStreamedTest, NoPollReportsTheLoss) {
  const Case& c = GetParam();
  streaming = false;
  const std::string missing = "/" + device() + kNoSuchNode;
  switch (c.end) {
    case End::refused:
      EXPECT_NE(vqAPISubscribe(handle, missing.c_str()), 0u);
      if (!binmsgKind()) {
        EXPECT_EQ(vqAPISubscribe(handle, missing.c_str()), 0x4003u);
      }
      break;
    case End::refusedAsync: {
      // Sent; the refusal is the answer the poll delivers with the tag.
      ASSERT_EQ(vqAPIAsyncSubscribe(handle, missing.c_str(), kSubscribeTag), 0u) << lastError();
      const std::uint16_t refusal = awaitReply(kSubscribeTag).result;
      EXPECT_NE(refusal, 0u);
      if (!binmsgKind()) {
        EXPECT_EQ(refusal, 0x4003u);
      }
      break;
    }
    case End::ended:
    case End::endedAsync: {
      const bool tagged = c.end == End::endedAsync;
      if (tagged) {
        ASSERT_EQ(vqAPIAsyncSubscribe(handle, node().c_str(), kSubscribeTag), 0u) << lastError();
        EXPECT_EQ(awaitReply(kSubscribeTag).result, 0u);
      } else {
        ASSERT_EQ(vqAPISubscribe(handle, node().c_str()), 0u) << lastError();
      }
      send(3);
      settle();
      ASSERT_TRUE(testing::eventually([&] {
        poll();
        return delivered == 3;
      }));
      if (tagged) {
        ASSERT_EQ(vqAPIAsyncUnSubscribe(handle, node().c_str(), kUnsubscribeTag), 0u) << lastError();
        EXPECT_EQ(awaitReply(kUnsubscribeTag).result, 0u);
      } else {
        ASSERT_EQ(vqAPIUnSubscribe(handle, node().c_str()), 0u) << lastError();
      }
      break;
    }
    case End::kernelGone:
    case End::linkClosed: FAIL();
  }
  firstCallWhileTheKernelGoes(c.first);
  pollOut();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// Every kind, every way of streaming nothing, every first call.
std::vector<Case> nothingCases() {
  static const char* const kinds[] = {"Capnp", "Binmsg"};
  static const char* const ends[] = {"Refused", "RefusedAsync", "Ended", "EndedAsync"};
  static const char* const firsts[] = {"Poll", "Get", "Set", "Sync", "Subscribe", "TaggedSubscribe"};
  static std::vector<std::string> names;  // the cases point into it
  std::vector<Case> cases;
  names.reserve(2 * 4 * 6);
  for (int kind = 0; kind < 2; ++kind) {
    for (int end = 0; end < 4; ++end) {
      for (int first = 0; first < 6; ++first) {
        names.push_back(std::string(kinds[kind]) + ends[end] + firsts[first]);
        cases.push_back(
            Case{names.back().c_str(), static_cast<Kind>(kind), static_cast<End>(end + 1), static_cast<First>(first)});
      }
    }
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Ends, NothingStreamedTest, ::testing::ValuesIn(nothingCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The end of a random-fault run: polls (pollOnce with a time-out; false
// when nothing more came) until every batch is delivered or covered by a
// report (unaccounted(false) == 0, bounded), takes up to `tail` more, and
// fails the test for each batch still unaccounted (unaccounted(true)).
void pollUntilAccounted(const std::function<bool(std::uint32_t)>& pollOnce, const std::function<int(bool)>& unaccounted,
                        int tail) {
  testing::eventually([&] {
    pollOnce(10);
    return unaccounted(false) == 0;
  });
  for (int i = 0; i < tail && pollOnce(0); ++i) {}
  EXPECT_EQ(unaccounted(true), 0);
}

// The client ends a stream after a failure of its own: one allocation of
// the loop thread fails, each in turn, while a batch of the kernel's values
// arrives. Each batch is delivered whole, or a poll reports what was lost;
// never fewer values without a word. A stream that stopped so is reported
// with its path and the values it lost, and its kernel, which then streams
// nothing for the session, has no loss reported when it goes.
class ClientFailureTest : public testing::SimBrokerHandle {
 protected:
  void TearDown() override {
    testing::stopFailingAllocations();
    vqAPIDeallocateEventEx(event);
    SimBrokerHandle::TearDown();
  }
  // Polls out what arrived: the values of the node, and the failures.
  std::uint32_t pollOut(std::vector<std::string>& failures) {
    std::uint32_t delivered = 0;
    for (int i = 0; i < 1000; ++i) {
      if (vqAPIPollDataEx(handle, event, 10) != VQ_RESULT_SUCCESS) {
        failures.push_back(lastError());
        continue;
      }
      if (event->count == 0) break;
      if (strcasecmp(event->path, kNode) == 0) delivered += event->count;
    }
    return delivered;
  }

  static constexpr const char* kNode = "/dev1234/demods/0/rate";
  static constexpr std::uint32_t kBatch = 20;
  ::VQEvent* event = vqAPIAllocateEventEx();
};

TEST_F(ClientFailureTest, AStreamItEndsIsReportedAndItsKernelStreamsNothingMore) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  const std::string closedByOwnFailure = "The connection to the data server at " + address(*kernelA) +
                                         " serving dev1234 was closed after a failure in this process on its thread.";
  const std::regex stoppedText(std::string("Streaming of '") + kNode +
                               "' stopped after a failure of the client: ([0-9]+) streamed values were lost, and "
                               "nothing more of it arrives until it is subscribed again\\.");
  bool stopped = false;
  for (std::uint64_t point = 0; point < 400 && !stopped; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point));
    testing::failOneAllocationOfThreadsNamed("capnp_conn", point);
    // The batch as one call whose return is awaited: the loop thread has
    // delivered it (or failed it) before the allocations are disarmed. A
    // flow-controlled send returns before the client has even read it, so
    // the point would fall on whatever the loop thread does meanwhile.
    const sim::SimKernel::BatchOutcome outcome = kernelA->sendBatch(kNode, kBatch);
    testing::stopFailingAllocations();
    ASSERT_EQ(outcome.accepted + outcome.refusals.size(), 1u);
    double value = 0;
    vqAPIGetValueD(handle, kNode, &value);  // answered after the batch
    std::vector<std::string> failures;
    const std::uint32_t delivered = pollOut(failures);
    if (failures.empty()) {
      EXPECT_EQ(outcome.accepted, 1u) << "a batch refused without a word: " << outcome.refusals.front();
      EXPECT_EQ(delivered, kBatch) << "values lost without a word";
      continue;
    }
    ASSERT_EQ(failures.size(), 1u) << failures.back();
    std::smatch counted;
    if (std::regex_match(failures.front(), counted, stoppedText)) {
      EXPECT_EQ(delivered + std::stoul(counted[1]), kBatch) << failures.front();
      stopped = true;
      continue;
    }
    // A failure that ended the kernel's link: reported as a failure of this
    // process (never as the server's loss), and the stream is made again.
    EXPECT_EQ(failures.front(), closedByOwnFailure);
    ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  }
  ASSERT_TRUE(stopped) << "no allocation of a batch's delivery ended the stream";
  // Nothing more of it comes, and the kernel streams nothing for the session.
  EXPECT_EQ(kernelA->stream(kNode, kBatch, kBatch), 0u);
  const std::string closing = "Closing connection to data server at " + address(*kernelA);
  const std::size_t closedBefore = log.count(closing);  // links that a failure ended
  kill(kernelA);
  ASSERT_TRUE(testing::eventually([&] { return log.count(closing) == closedBefore + 1; })) << log.all();
  std::vector<std::string> failures;
  EXPECT_EQ(pollOut(failures), 0u);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// Allocations of the loop thread fail at random (one in kOneIn, seeded)
// while the kernel streams batches and the caller polls, waits, reads and
// subscribes again after each reported end: every batch the kernel got
// through arrives whole, once and in order, or a report of a loss (a stream
// that stopped, with the values it lost; a link that the failure closed)
// lies between the batches delivered around it. A poll that fails on its own
// (memory) loses nothing: its values come with the next poll.
TEST_F(ClientFailureTest, RandomFaultsOfTheLoopThreadLoseNoBatchWithoutAReport) {
  constexpr std::uint64_t kOneIn = 2000;
  constexpr int kBatches = 400;
  ASSERT_NE(event, nullptr);
  int acceptedBatches = 0;
  // On the library's own code and the runtimes, not inside KJ and Cap'n
  // Proto, which end the process at some of their own allocations.
  const testing::SparedDependencies spared;
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A session of its own for each seed.
    ASSERT_EQ(connect(), 0u) << lastError();
    ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
    // What the caller saw, in order: a batch's values (by the batch, which
    // each value carries), or a failure's text.
    struct Seen {
      int batch = -1;  // -1: a failure
      std::uint32_t count = 0;
      std::string failure;
    };
    std::vector<Seen> seen;
    std::vector<std::uint32_t> delivered(kBatches, 0);
    std::vector<bool> accepted(kBatches, false);
    bool resubscribe = false;
    // The session's own link closed: it is connected again, and subscribed.
    const std::string sessionClosed = "The connection to the data server was closed after a failure in this process";
    bool reconnect = false;
    const auto isLossReport = [&](const std::string& text) {
      return text.find("streamed values were lost") != std::string::npos ||
             text.find("was closed after a failure in this process on its thread") != std::string::npos ||
             text.rfind(sessionClosed, 0) == 0;
    };
    const auto pollOnce = [&](std::uint32_t timeoutMs) {
      if (vqAPIPollDataEx(handle, event, timeoutMs) != VQ_RESULT_SUCCESS) {
        const std::string text = lastError();
        seen.push_back(Seen{-1, 0, text});
        if (isLossReport(text)) resubscribe = true;
        if (text.rfind(sessionClosed, 0) == 0) reconnect = true;
        return !reconnect;
      }
      if (event->count == 0 || strcasecmp(event->path, kNode) != 0) return event->count != 0;
      for (std::uint32_t i = 0; i < event->count; ++i) {
        double value;
        std::memcpy(&value, static_cast<const unsigned char*>(event->value) + 16u * i + 8, sizeof value);
        const int batch = static_cast<int>(value);
        if (batch < 0 || batch >= kBatches) {
          ADD_FAILURE() << "a value of no batch: " << value;
          continue;
        }
        ++delivered[batch];
        if (seen.empty() || seen.back().batch != batch) seen.push_back(Seen{batch, 0, std::string()});
        ++seen.back().count;
      }
      return true;
    };
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failAllocationsOfThreadsNamedAtRandom("capnp_conn", kOneIn, seed);
    for (int batch = 0; batch < kBatches; ++batch) {
      kernelA->setNode(kNode, static_cast<double>(batch));
      accepted[batch] = kernelA->stream(kNode, kBatch, kBatch) == kBatch;
      // Waiting polls and polls of what is there, in turn.
      for (int i = 0; i < 8 && pollOnce(batch % 2 == 0 ? 0 : 10); ++i) {}
      if (batch % 10 == 0) {
        double value = 0;
        if (vqAPIGetValueD(handle, kNode, &value) != VQ_RESULT_SUCCESS) {
          // May fail on its own; a closed session is reported so to the poll too.
          if (lastError().rfind(sessionClosed, 0) == 0) {
            seen.push_back(Seen{-1, 0, lastError()});
            reconnect = resubscribe = true;
          }
        }
      }
      for (int attempt = 0; reconnect && attempt < 20; ++attempt) {
        if (connect() == VQ_RESULT_SUCCESS) reconnect = false;
      }
      for (int attempt = 0; !reconnect && resubscribe && attempt < 20; ++attempt) {
        if (vqAPISubscribe(handle, kNode) == VQ_RESULT_SUCCESS) resubscribe = false;
      }
    }
    testing::stopFailingAllocations();
    EXPECT_GT(testing::failedAllocations(), failedBefore) << "no allocation failed";
    if (reconnect) {
      ASSERT_EQ(connect(), 0u) << lastError();
      resubscribe = true;
    }
    // The batches the kernel got through that are neither all delivered nor
    // covered by a report of a loss (a report lies between the last delivery
    // of an earlier batch and the first of a later one); with `explain`, each
    // is a failure of the test.
    const auto unaccounted = [&](bool explain) {
      int missing = 0;
      for (int batch = 0; batch < kBatches; ++batch) {
        if (!accepted[batch] || delivered[batch] >= kBatch) continue;
        std::size_t from = 0;
        std::size_t to = seen.size();
        for (std::size_t i = 0; i < seen.size(); ++i) {
          if (seen[i].batch >= 0 && seen[i].batch < batch) from = i;
          if (seen[i].batch > batch) {
            to = i;
            break;
          }
        }
        bool reported = false;
        std::string failed;  // the failures around it, none a report
        for (std::size_t i = from; i < to; ++i) {
          if (seen[i].batch >= 0) continue;
          reported = reported || isLossReport(seen[i].failure);
          failed += "\n  " + seen[i].failure;
        }
        if (reported) continue;
        ++missing;
        if (explain) {
          ADD_FAILURE() << "batch " << batch << ": " << delivered[batch] << " of " << kBatch
                        << " values came, and no report of a loss; the failures around it:" << failed;
        }
      }
      return missing;
    };
    // What is still on its way comes, or its loss is reported.
    pollUntilAccounted(pollOnce, unaccounted, 100);
    int lastBatch = -1;
    for (const Seen& item : seen) {
      if (item.batch < 0) {
        EXPECT_EQ(item.failure.find("Connection lost"), std::string::npos) << item.failure;
        continue;
      }
      EXPECT_GE(item.batch, lastBatch) << "a batch came after a later one";
      lastBatch = item.batch;
    }
    for (int batch = 0; batch < kBatches; ++batch) {
      EXPECT_LE(delivered[batch], kBatch) << "batch " << batch << " came more than once";
      if (accepted[batch]) ++acceptedBatches;
    }
    EXPECT_EQ(vqAPIDisconnect(handle), 0u) << lastError();
  }
  EXPECT_GT(acceptedBatches, kBatches) << "the kernel got too few batches through";
}

// A stream stopped by a failure of the client, all of its batch lost, has
// its report due; the poll that is to hand it over fails on the loop
// thread, one allocation point after point (its own work, the way back to
// the caller): the report is not lost with that poll, the next one hands it
// over, once.
TEST_F(ClientFailureTest, APollThatFailsOnTheLoopThreadLeavesTheReportOfAStoppedStreamToTheNext) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  const std::string droppedWhole = std::string("Dropped ") + std::to_string(kBatch) + " of " + std::to_string(kBatch) +
                                   " streamed values of a batch for " + kNode;
  const std::regex reportText(std::string("Streaming of '") + kNode + "' stopped after a failure of the client: " +
                              std::to_string(kBatch) + " streamed values were lost, .*");
  // A batch whose delivery fails at its first value: the stream stops and
  // nothing of it is queued, so its report is the next poll's. The batches
  // that meet their failure elsewhere are polled out (their reports taken)
  // and the node subscribed again.
  std::uint64_t stopAt = 0;
  const auto stopWithTheWholeBatch = [&] {
    for (std::uint64_t tried = 0; tried < 400; ++tried, ++stopAt) {
      const std::size_t before = log.count(droppedWhole);
      testing::failOneAllocationOfThreadsNamed("capnp_conn", stopAt % 400);
      kernelA->sendBatch(kNode, kBatch);  // its call has returned: delivered, or stopped
      testing::stopFailingAllocations();
      if (log.count(droppedWhole) > before) return true;
      double value = 0;
      (void)vqAPIGetValueD(handle, kNode, &value);  // answered after the batch
      std::vector<std::string> failures;
      pollOut(failures);
      if (!failures.empty() && vqAPISubscribe(handle, kNode) != VQ_RESULT_SUCCESS) return false;
    }
    return false;
  };
  sweepPollAllocations([&](std::uint32_t point, SweepRound& round) {
    ASSERT_TRUE(stopWithTheWholeBatch()) << "no allocation of a batch's delivery lost the whole batch";
    const auto [armed, failed] = pollFailingLoopAllocation(handle, event, point, 0);
    std::vector<std::string> failures;
    if (armed != VQ_RESULT_SUCCESS) failures.push_back(lastError());
    if (failures.empty() || !std::regex_match(failures.front(), reportText)) {
      round.missed = true;
      // The next polls hand it over.
      EXPECT_EQ(pollOut(failures), 0u) << "values of a stopped stream";
    }
    const auto reports = std::count_if(failures.begin(), failures.end(),
                                       [&](const std::string& text) { return std::regex_match(text, reportText); });
    EXPECT_EQ(reports, 1) << "the stopped stream's report, once; the failures: " << ::testing::PrintToString(failures);
    round.held = reports == 1;
    round.within = failed;
    if (round.held && round.within) {
      ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
    }
  });
}

// The answer to a tagged subscription waits for the poll; the poll that is
// to hand it over fails on the loop thread, one allocation point after
// point: the answer is not lost with that poll, the next one hands it over,
// once.
TEST_F(ClientFailureTest, APollThatFailsOnTheLoopThreadLeavesATaggedAnswerToTheNext) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  const auto subscribeRequests = [&] {
    const auto requests = kernelA->record().requests;
    return std::count(requests.begin(), requests.end(), std::string("subscribe"));
  };
  sweepPollAllocations([&](std::uint32_t point, SweepRound& round) {
    const std::uint32_t tag = 100 + point;
    // The kernel has answered the request (its last one) before the read:
    // the answer waits for the poll once the read returns.
    const auto before = subscribeRequests();
    ASSERT_EQ(vqAPIAsyncSubscribe(handle, kNode, tag), 0u) << lastError();
    ASSERT_TRUE(testing::eventually([&] { return subscribeRequests() > before; }));
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << lastError();
    TaggedAnswersTaken taken(tag);
    const auto take = [&](VQResult_enum result) { return taken.take(result, *event, [&] { return lastError(); }); };
    const int& answers = taken.answers;
    const std::vector<std::string>& failures = taken.failures;
    const auto [armed, failed] = pollFailingLoopAllocation(handle, event, point, 0);
    ASSERT_TRUE(take(armed)) << "the answer did not wait for the poll";
    if (answers == 0) {
      round.missed = true;
      // The next polls hand it over.
      for (int i = 0; i < 100 && take(vqAPIPollDataEx(handle, event, 0)); ++i) {}
    }
    EXPECT_EQ(answers, 1) << "the tagged answer, once; the failures: " << ::testing::PrintToString(failures);
    round.held = answers == 1;
    round.within = failed;
    if (round.held && round.within) {
      ASSERT_EQ(vqAPIUnSubscribe(handle, kNode), 0u) << lastError();
    }
  });
}

// A streamed batch (the kernel's flow-controlled calls, as a device streams)
// arrives while one allocation of the loop thread fails, point after point:
// the batch arrives whole, or a poll reports its loss (the stream stopped,
// or the link closed by a failure of this process); and when no report came,
// the kernel still holds the subscription, so the next batch arrives too.
// Never a subscription that the kernel dropped without a word.
TEST_F(ClientFailureTest, AStreamedBatchThatMeetsAFailureIsDeliveredOrReportedAndTheStreamStaysInForce) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  std::uint64_t reported = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the loop thread failed");
    ASSERT_LT(point, 2000u) << "the batch has no end of points";
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed("capnp_conn", point);
    const std::size_t accepted = kernelA->stream(kNode, kBatch, kBatch);
    double value = 0;
    (void)vqAPIGetValueD(handle, kNode, &value);  // answered after the batch
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    std::vector<std::string> failures;
    std::uint32_t delivered = pollOut(failures);
    if (failures.empty() && kernelA->subscriberCount(kNode) == 0) {
      // A subscription the kernel dropped is reported once its link has
      // stood through the client's grace.
      testing::eventually([&] {
        delivered += pollOut(failures);
        return !failures.empty();
      });
    }
    if (failures.empty()) {
      if (accepted == kBatch) {
        EXPECT_EQ(delivered, kBatch) << "values lost without a word";
      }
      // Still in force: the kernel has it, and the next batch comes.
      ASSERT_EQ(kernelA->subscriberCount(kNode), 1u) << "the kernel dropped the subscription without a word";
      ASSERT_EQ(kernelA->sendBatch(kNode, kBatch).accepted, 1u);
      EXPECT_EQ(pollOut(failures), kBatch);
      EXPECT_TRUE(failures.empty()) << failures.front();
    } else {
      ++reported;
      ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
    }
    if (!failed) break;
  }
  EXPECT_GT(reported, 0u);
}

// A call whose failure the caller's own thread stores while its memory runs
// out, one allocation failing point after point (the get itself, the kept
// text, its log line): the call fails with its own code and its whole text,
// or as a failure in this process (0x8002) with a text that says so; never
// with the code of memory and no text, or the text of an earlier call, which
// would lose what it reports (as a poll would lose a report it took).
TEST_F(ClientFailureTest, AFailedCallKeepsItsCodeAndTextWhenTheCallersMemoryRunsOut) {
  ASSERT_EQ(connect(), 0u) << lastError();
  const char* const missing = "/dev1234/nosuch/node";
  double value = 0;
  const VQResult_enum missingCode = vqAPIGetValueD(handle, missing, &value);
  const std::string missingText = lastError();
  ASSERT_NE(missingCode, VQ_RESULT_SUCCESS);
  ASSERT_NE(missingCode, VQ_RESULT_ALLOCATION_FAILED);
  std::uint64_t kept = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the caller's thread failed");
    ASSERT_LT(point, 5000u) << "the get has no end of points";
    ASSERT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << lastError();  // clears the last error
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(point);
    const VQResult_enum got = vqAPIGetValueD(handle, missing, &value);
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    const std::string text = lastError();
    if (got == missingCode) {
      EXPECT_EQ(text, missingText);
      ++kept;
    } else {
      EXPECT_EQ(got, VQ_RESULT_ALLOCATION_FAILED) << text;
      EXPECT_FALSE(text.empty()) << "a failure of memory without a word";
    }
    if (HasFailure() || !failed) break;
  }
  EXPECT_GT(kept, 1u);
}

// A loop thread whose start never came (the connect that needed it failed
// first) is released while the caller's memory has run out: its hand-over,
// never made, goes without taking any (a promise broken in a destructor
// would allocate its error, and end the process).
TEST(LoopThreadReleaseTest, AThreadThatNeverStartedIsReleasedWithoutMemory) {
  auto thread = std::make_shared<kj_asio::KjIoContextThread>("vq_release", kj_asio::loggingExceptionHandler(), true);
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  thread.reset();
  testing::stopFailingAllocations();
  EXPECT_EQ(testing::failedAllocations(), failedBefore) << "the release asked for memory";
}

// A loop thread's start during which the caller's memory runs out for good,
// from one allocation on, point after point (the thread's preparation, its
// refusal, the clean-up): the start fails, and nothing on its way out needs
// memory it cannot have (a promise of the thread's end broken on the way out
// would allocate its error, and end the process); or the thread runs, and
// stops.
TEST(LoopThreadReleaseTest, AStartThatRunsOutOfMemoryFailsWithoutEndingTheProcess) {
  std::uint64_t refused = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocations of the caller from " + std::to_string(point) + " on failed");
    ASSERT_LT(point, 2000u) << "the start has no end of points";
    auto thread = std::make_shared<kj_asio::KjIoContextThread>("vq_start", kj_asio::loggingExceptionHandler(), true);
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failAllocationsOfThisThreadFrom(point);
    bool started = true;
    try {
      thread->start();
    } catch (...) {
      started = false;
    }
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (!started) ++refused;
    if (started) thread->stop();
    thread.reset();
    if (!failed) break;
  }
  EXPECT_GT(refused, 0u);
}

// A get while the kernel streams for the session, with one allocation of the
// loop thread failing, point after point (its send, its answer): the get
// works or fails as a local failure, the next get works, and a link the
// failure ended is reported by the poll as closed by this process, never as
// the server's loss; subscribed again, the node streams again.
TEST_F(ClientFailureTest, AGetThatFailsOnTheLoopThreadIsALocalFailureWhileItsKernelStreams) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  const std::string closedByOwnFailure = "The connection to the data server at " + address(*kernelA) +
                                         " serving dev1234 was closed after a failure in this process on its thread.";
  std::uint64_t localFailures = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the loop thread failed");
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed("capnp_conn", point);
    double value = 0;
    const VQResult_enum got = vqAPIGetValueD(handle, kNode, &value);
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (got != VQ_RESULT_SUCCESS) {
      ++localFailures;
      EXPECT_EQ(got, VQ_RESULT_ALLOCATION_FAILED) << lastError();
      EXPECT_EQ(lastError().find("disconnected"), std::string::npos) << lastError();
    }
    ASSERT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << "the get after it: " << lastError();
    std::vector<std::string> failures;
    pollOut(failures);
    for (const std::string& failure : failures) EXPECT_EQ(failure, closedByOwnFailure);
    if (!failures.empty()) {
      ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
    }
    if (!failed) break;
  }
  EXPECT_GT(localFailures, 0u);
  ASSERT_EQ(kernelA->sendBatch(kNode, kBatch).accepted, 1u);
  std::vector<std::string> failures;
  EXPECT_EQ(pollOut(failures), kBatch);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// A subscribe of a node not subscribed yet, with one allocation of the loop
// thread failing, point after point: among them those that close the
// kernel's link while it answers, each round after the first on a link that
// the round before opened again. A subscribe that returns 0 is in force at
// the kernel: the batch the kernel sends then arrives, or a poll reports the
// link's end as a failure of this process; never silence. One that failed
// left nothing behind: once a subscribe stands, the kernel's end is
// reported exactly once.
TEST_F(ClientFailureTest, ASubscribeThatReturnsZeroIsInForceAtTheKernel) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << lastError();
  const std::string closedByOwnFailure = "The connection to the data server at " + address(*kernelA) +
                                         " serving dev1234 was closed after a failure in this process on its thread.";
  std::uint64_t inForce = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the loop thread failed");
    ASSERT_LT(point, 2000u) << "the subscribe has no end of points";
    (void)vqAPIUnSubscribe(handle, kNode);  // on a link that an earlier round closed: opened again
    std::vector<std::string> ignored;
    pollOut(ignored);  // what the round before left
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed("capnp_conn", point);
    const VQResult_enum subscribed = vqAPISubscribe(handle, kNode);
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (subscribed != VQ_RESULT_SUCCESS) {
      const std::string text = lastError();
      EXPECT_EQ(subscribed, VQ_RESULT_ALLOCATION_FAILED) << text;
      EXPECT_EQ(text.find("disconnected"), std::string::npos) << text;
      if (!failed) break;
      continue;
    }
    const sim::SimKernel::BatchOutcome outcome = kernelA->sendBatch(kNode, kBatch);
    std::uint32_t delivered = 0;
    std::vector<std::string> failures;
    ASSERT_TRUE(testing::eventually([&] {
      if (vqAPIPollDataEx(handle, event, 10) != VQ_RESULT_SUCCESS) {
        failures.push_back(lastError());
        return true;
      }
      if (event->count != 0 && strcasecmp(event->path, kNode) == 0) delivered += event->count;
      return delivered >= kBatch;
    })) << "a subscribe returned 0, the kernel took "
        << outcome.accepted << " batches, and the poll stays silent";
    if (failures.empty()) {
      EXPECT_EQ(outcome.accepted, 1u);
      EXPECT_EQ(delivered, kBatch);
      ++inForce;
    } else {
      EXPECT_EQ(failures.front(), closedByOwnFailure);
    }
    if (!failed) break;
  }
  EXPECT_GT(inForce, 0u);
  // The last subscribe stands: the kernel's end is reported, once.
  const std::string lost =
      "Connection lost. The data server at " + address(*kernelA) + " serving dev1234 disconnected.";
  kill(kernelA);
  std::vector<std::string> failures;
  ASSERT_TRUE(testing::eventually([&] {
    pollOut(failures);
    return !failures.empty();
  }));
  pollOut(failures);
  ASSERT_EQ(failures.size(), 1u) << failures.back();
  EXPECT_EQ(failures.front(), lost);
}

// A get that asks the orchestrator for the kernel of its device, with one
// allocation of the loop thread failing, point after point; the kernel it
// names cannot be reached. The get fails as a local failure or as the
// kernel's loss; the get after it fails as one without a failure does (or,
// when the failure closed the session's own link, says so at once, and
// fails so once the session is connected again). A request to the
// orchestrator that runs out of memory part-way never leaves the link's
// questions apart from the orchestrator's, which would end the session's
// link as if the orchestrator had failed.
TEST_F(ClientFailureTest, AnOrchestratorRequestThatRunsOutOfMemoryFailsOneCall) {
  ASSERT_EQ(connect(), 0u) << lastError();
  const std::string sessionClosed = "The connection to the data server was closed after a failure in this process";
  const char* const unreached = "/dev5678/demods/0/rate";
  kill(kernelB);
  double value = 0;
  const VQResult_enum unreachedCode = vqAPIGetValueD(handle, unreached, &value);
  const std::string unreachedText = lastError();
  ASSERT_NE(unreachedCode, VQ_RESULT_SUCCESS);
  std::uint64_t localFailures = 0;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the loop thread failed");
    ASSERT_LT(point, 5000u) << "the get has no end of points";
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed("capnp_conn", point);
    const VQResult_enum got = vqAPIGetValueD(handle, unreached, &value);
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (got == VQ_RESULT_ALLOCATION_FAILED) ++localFailures;
    if (got != VQ_RESULT_ALLOCATION_FAILED) {
      EXPECT_EQ(got, unreachedCode) << lastError();
    }
    VQResult_enum after = vqAPIGetValueD(handle, unreached, &value);
    if (got != VQ_RESULT_ALLOCATION_FAILED && after == VQ_RESULT_ALLOCATION_FAILED &&
        lastError().rfind(sessionClosed, 0) != 0) {
      // The failure closed the session's link in the background (a step of
      // the RPC system that no call waited for): this get met it, the next
      // one says so.
      after = vqAPIGetValueD(handle, unreached, &value);
      EXPECT_EQ(lastError().rfind(sessionClosed, 0), 0u) << "a second get failed: " << lastError();
    }
    if (after != unreachedCode && lastError().rfind(sessionClosed, 0) == 0) {
      ASSERT_EQ(connect(), 0u) << lastError();
      after = vqAPIGetValueD(handle, unreached, &value);
    }
    EXPECT_EQ(after, unreachedCode) << "the get after it: " << lastError();
    EXPECT_EQ(lastError(), unreachedText) << "the get after it";
    if (HasFailure() || !failed) break;
  }
  EXPECT_GT(localFailures, 0u);
  // The session still serves the kernels it reaches.
  EXPECT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << lastError();
}

// Allocations fail at random on every thread of the client (seeded: the loop
// thread's one in 8000, those of the caller's calls one in 20; the simulated
// servers' threads are left alone) while two kernels stream
// batches on several paths and the caller polls, reads and subscribes again
// after each reported end; a subscribe or a poll of the caller may fail on
// its own, as a failure in this process (a failed subscribe is made again).
// For each path, every batch its kernel got through arrives whole, once and
// in order, or a report of a loss that covers the path lies between the
// batches delivered around it; a poll that fails on its own loses nothing.
// No failure of ours reads as a lost connection. At the end no path is
// silent: each whose last subscribe returned 0 with no report since is held
// by its kernel and delivers the next batch.
TEST_F(ClientFailureTest, RandomFaultsOfEveryThreadLoseNothingWithoutAReportAndLeaveNoPathSilent) {
  constexpr std::uint64_t kLoopOneIn = 8000;
  constexpr std::uint64_t kCallerOneIn = 20;
  constexpr int kBatches = 250;
  constexpr int kFinal = kBatches;  // the batch each path sends once the faults stop
  ASSERT_NE(event, nullptr);
  struct Path {
    std::string name;
    sim::SimKernel* kernel;
  };
  const std::vector<Path> paths = {{"/dev1234/demods/0/rate", kernelA.get()},
                                   {"/dev1234/oscs/0/freq", kernelA.get()},
                                   {"/dev5678/demods/0/rate", kernelB.get()},
                                   {"/dev5678/oscs/0/freq", kernelB.get()}};
  const std::size_t pathCount = paths.size();
  const std::string sessionClosed = "The connection to the data server was closed after a failure in this process";
  const std::regex stoppedText("Streaming of '([^']*)' stopped after a failure of the client: .*");
  int acceptedBatches = 0;
  std::uint64_t faults = 0;
  // The faults fall on the library's own code and the C and C++ runtimes,
  // not inside KJ and Cap'n Proto, which end the process at some of their
  // own allocations (their teardown of a link among them): a random run
  // would now and then end there.
  const testing::SparedDependencies spared;
  for (const std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(connect(), 0u) << lastError();
    // Each call of the library is armed on the caller's thread with a draw of
    // its own; the test's own work in between is not.
    std::uint64_t callNumber = 0;
    bool faulting = true;
    const auto armed = [&](auto&& call) {
      if (faulting) testing::failAllocationsOfThisThreadAtRandom(kCallerOneIn, seed * 1000003u + ++callNumber);
      const VQResult_enum result = call();
      testing::countAllocationsOfThisThread();
      return result;
    };
    // What the caller saw, in order: a batch's values on a path, or a
    // failure's text.
    struct Seen {
      int path = -1;  // -1: a failure
      int batch = -1;
      std::string failure;
    };
    std::vector<Seen> seen;
    std::vector<std::vector<std::uint32_t>> delivered(pathCount, std::vector<std::uint32_t>(kBatches + 1, 0));
    std::vector<std::vector<bool>> accepted(pathCount, std::vector<bool>(kBatches + 1, false));
    // Whether the path's last subscribe returned 0 with no report of its end
    // since, and whether it is to be subscribed again.
    std::vector<bool> inForce(pathCount, false);
    std::vector<bool> resubscribe(pathCount, true);
    std::vector<std::size_t> subscribedAt(pathCount, 0);  // what the caller had seen at the last subscribe
    bool reconnect = false;
    // Whether a failure's text reports the end of the path's stream.
    const auto covers = [&](const std::string& text, std::size_t p) {
      std::smatch stopped;
      if (std::regex_match(text, stopped, stoppedText))
        return strcasecmp(stopped[1].str().c_str(), paths[p].name.c_str()) == 0;
      if (text.find("Streaming of subscribed nodes stopped") == 0) return true;
      if (text.find("was closed after a failure in this process on its thread") != std::string::npos &&
          text.find(" at 127.0.0.1:") != std::string::npos) {
        return text.find(" at " + address(*paths[p].kernel) + " ") != std::string::npos;
      }
      return text.rfind(sessionClosed, 0) == 0;
    };
    const auto failure = [&](const std::string& text) {
      seen.push_back(Seen{-1, -1, text});
      if (text.rfind(sessionClosed, 0) == 0) reconnect = true;
      for (std::size_t p = 0; p < pathCount; ++p) {
        if (covers(text, p)) {
          inForce[p] = false;
          resubscribe[p] = true;
        }
      }
    };
    const auto pollOnce = [&](std::uint32_t timeoutMs) {
      if (armed([&] { return vqAPIPollDataEx(handle, event, timeoutMs); }) != VQ_RESULT_SUCCESS) {
        failure(lastError());
        return !reconnect;
      }
      if (event->count == 0) return false;
      std::size_t p = 0;
      while (p < pathCount && strcasecmp(event->path, paths[p].name.c_str()) != 0) ++p;
      if (p == pathCount) return true;  // another node of a device
      for (std::uint32_t i = 0; i < event->count; ++i) {
        double value;
        std::memcpy(&value, static_cast<const unsigned char*>(event->value) + 16u * i + 8, sizeof value);
        const int batch = static_cast<int>(value);
        if (batch < 0 || batch > kFinal) {
          ADD_FAILURE() << paths[p].name << ": a value of no batch: " << value;
          continue;
        }
        ++delivered[p][batch];
        if (seen.empty() || seen.back().path != static_cast<int>(p) || seen.back().batch != batch) {
          seen.push_back(Seen{static_cast<int>(p), batch, std::string()});
        }
      }
      return true;
    };
    const auto subscribeWhereNeeded = [&] {
      for (int attempt = 0; reconnect && attempt < 20; ++attempt) {
        if (armed([&] { return connect(); }) == VQ_RESULT_SUCCESS) {
          reconnect = false;
          std::fill(resubscribe.begin(), resubscribe.end(), true);
        }
      }
      for (std::size_t p = 0; p < pathCount && !reconnect; ++p) {
        for (int attempt = 0; resubscribe[p] && attempt < 20; ++attempt) {
          if (armed([&] { return vqAPISubscribe(handle, paths[p].name.c_str()); }) == VQ_RESULT_SUCCESS) {
            resubscribe[p] = false;
            inForce[p] = true;
            subscribedAt[p] = seen.size();
          } else if (const std::string text = lastError(); text.rfind(sessionClosed, 0) == 0) {
            failure(text);
          }
        }
      }
    };
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failAllocationsOfThreadsNamedAtRandom("capnp_conn", kLoopOneIn, seed);
    for (int batch = 0; batch < kBatches; ++batch) {
      subscribeWhereNeeded();
      for (std::size_t p = 0; p < pathCount; ++p) {
        paths[p].kernel->setNode(paths[p].name, static_cast<double>(batch));
        accepted[p][batch] = paths[p].kernel->stream(paths[p].name, kBatch, kBatch) == kBatch;
      }
      // Waiting polls and polls of what is there, in turn.
      for (int i = 0; i < 16 && pollOnce(batch % 2 == 0 ? 0 : 10); ++i) {}
      if (batch % 10 == 0) {
        double value = 0;
        if (armed([&] { return vqAPIGetValueD(handle, paths[0].name.c_str(), &value); }) != VQ_RESULT_SUCCESS) {
          // May fail on its own; a closed session is reported so to the poll too.
          if (const std::string text = lastError(); text.rfind(sessionClosed, 0) == 0) failure(text);
        }
      }
    }
    testing::stopFailingAllocations();
    faulting = false;
    faults += testing::failedAllocations() - failedBefore;
    // The batches the kernel got through on a path that are neither all
    // delivered nor covered by a report that lies between the last delivery
    // of an earlier batch of the path and the first of a later one; with
    // `explain`, each is a failure of the test.
    const auto unaccounted = [&](bool explain) {
      int missing = 0;
      for (std::size_t p = 0; p < pathCount; ++p) {
        for (int batch = 0; batch < kBatches; ++batch) {
          if (!accepted[p][batch] || delivered[p][batch] >= kBatch) continue;
          std::size_t from = 0;
          std::size_t to = seen.size();
          for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].path != static_cast<int>(p)) continue;
            if (seen[i].batch < batch) from = i;
            if (seen[i].batch > batch) {
              to = i;
              break;
            }
          }
          bool reported = false;
          std::string failed;  // the failures around it, none a report of the path's loss
          for (std::size_t i = from; i < to; ++i) {
            if (seen[i].path >= 0) continue;
            reported = reported || covers(seen[i].failure, p);
            failed += "\n  " + seen[i].failure;
          }
          if (reported) continue;
          ++missing;
          if (explain) {
            ADD_FAILURE() << paths[p].name << " batch " << batch << ": " << delivered[p][batch] << " of " << kBatch
                          << " values came, and no report of a loss; the failures around it:" << failed;
          }
        }
      }
      return missing;
    };
    // What is still on its way comes, or its loss is reported.
    pollUntilAccounted(pollOnce, unaccounted, 200);
    for (std::size_t p = 0; p < pathCount; ++p) {
      int lastBatch = -1;
      for (const Seen& item : seen) {
        if (item.path != static_cast<int>(p)) continue;
        EXPECT_GE(item.batch, lastBatch) << paths[p].name << ": a batch came after a later one";
        lastBatch = item.batch;
      }
      for (int batch = 0; batch < kBatches; ++batch) {
        EXPECT_LE(delivered[p][batch], kBatch) << paths[p].name << " batch " << batch << " came more than once";
        if (accepted[p][batch]) ++acceptedBatches;
      }
    }
    for (const Seen& item : seen) {
      if (item.path < 0) {
        EXPECT_EQ(item.failure.find("Connection lost"), std::string::npos) << item.failure;
      }
    }
    // What the faults left closed is opened and subscribed again.
    subscribeWhereNeeded();
    ASSERT_FALSE(reconnect) << "the session does not connect again";
    // No silent path: each subscribe that stands is held by its kernel, and
    // the path delivers the batch sent now.
    for (std::size_t p = 0; p < pathCount; ++p) {
      if (!inForce[p]) continue;
      SCOPED_TRACE(paths[p].name + ", subscribed with no report of its end since");
      if (paths[p].kernel->subscriberCount(paths[p].name) == 0) {
        // A subscription the kernel dropped is reported once its link has
        // stood through the client's grace.
        if (testing::eventually([&] {
              pollOnce(10);
              return !inForce[p];
            })) {
          continue;
        }
        std::string since;
        for (std::size_t i = subscribedAt[p]; i < seen.size(); ++i) {
          if (seen[i].path < 0) since += "\n  " + seen[i].failure;
        }
        ADD_FAILURE() << "the kernel does not have the subscription; the failures since:" << since;
        continue;
      }
      paths[p].kernel->setNode(paths[p].name, static_cast<double>(kFinal));
      EXPECT_EQ(paths[p].kernel->sendBatch(paths[p].name, kBatch).accepted, 1u);
      EXPECT_TRUE(testing::eventually([&] {
        pollOnce(10);
        return delivered[p][kFinal] >= kBatch || !inForce[p];
      })) << "the path stays silent";
    }
    EXPECT_EQ(vqAPIDisconnect(handle), 0u) << lastError();
  }
  EXPECT_GT(faults, 100u) << "too few allocations failed";
  EXPECT_GT(acceptedBatches, kBatches) << "the kernels got too few batches through";
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A binmsg data server routed behind the orchestrator, whose connection a
// failure of the client closes: one allocation of the thread that carries
// that connection fails, each in turn, while a batch of its values arrives. Each batch is
// delivered whole, or a poll reports the end as a failure of this process
// (never as the server's loss); never fewer values without a word. Once the
// closing is reported, subscribing again streams again.
class BinmsgClientFailureTest : public testing::SimBrokerHandle {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    binmsg.start();
    orchestrator->setDevice("DEV5678", sim::OrchestratorAnswer::kernel(binmsg.port(), 0x0C, 0));
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    vqAPIDeallocateEventEx(event);
    SimBrokerHandle::TearDown();
  }
  // Polls until a batch is in or a failure comes (bounded): the values of
  // the node, and the failures.
  std::uint32_t pollOut(std::vector<std::string>& failures, std::uint32_t wanted) {
    std::uint32_t delivered = 0;
    testing::eventually([&] {
      if (vqAPIPollDataEx(handle, event, 10) != VQ_RESULT_SUCCESS) {
        failures.push_back(lastError());
        return true;
      }
      if (event->count != 0 && strcasecmp(event->path, kNode) == 0) delivered += event->count;
      return delivered >= wanted;
    });
    // Whatever else is already there.
    for (int i = 0; i < 20; ++i) {
      if (vqAPIPollDataEx(handle, event, 0) != VQ_RESULT_SUCCESS) {
        failures.push_back(lastError());
      } else if (event->count != 0 && strcasecmp(event->path, kNode) == 0) {
        delivered += event->count;
      }
    }
    return delivered;
  }

  static constexpr const char* kNode = "/dev5678/demods/0/rate";
  static constexpr std::uint32_t kBatch = 10;
  ::VQEvent* event = vqAPIAllocateEventEx();
  sim::SimServer binmsg{oneDevice()};
};

TEST_F(BinmsgClientFailureTest, AConnectionItClosesIsReportedAsItsOwnFailureAndStreamsAgainWhenSubscribed) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  const std::string closedByOwnFailure =
      "The connection to the data server at 127.0.0.1:" + std::to_string(binmsg.port()) +
      " serving dev5678 was closed after a failure in this process on its thread.";
  bool closed = false;
  for (std::uint64_t point = 0; point < 300 && !closed; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point));
    testing::failOneAllocationOfThreadsNamed("binmsg_async", point);
    for (std::uint32_t i = 0; i < kBatch; ++i) ASSERT_TRUE(binmsg.pushNodeValue(kNode));
    std::vector<std::string> failures;
    const std::uint32_t delivered = pollOut(failures, kBatch);
    testing::stopFailingAllocations();
    for (const std::string& failure : failures) {
      EXPECT_EQ(failure.find("Connection lost"), std::string::npos) << failure;
      EXPECT_EQ(failure.find("disconnected"), std::string::npos) << failure;
    }
    if (std::find(failures.begin(), failures.end(), closedByOwnFailure) != failures.end()) {
      closed = true;
      continue;
    }
    if (!failures.empty()) continue;  // a poll that failed on its own (memory), in its own words
    EXPECT_EQ(delivered, kBatch) << "values lost without a word";
  }
  ASSERT_TRUE(closed) << "no allocation of its thread closed the binmsg connection";
  // Subscribed again (through a fresh connection), the node streams again.
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  for (std::uint32_t i = 0; i < kBatch; ++i) ASSERT_TRUE(binmsg.pushNodeValue(kNode));
  std::vector<std::string> failures;
  EXPECT_EQ(pollOut(failures, kBatch), kBatch);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// The binmsg data server goes while the session streams from it, and a call
// meets that first: its connection is kept until its poll has handed out
// what it held, then a poll reports the loss. That poll fails on the loop
// thread, one allocation point after point: the report is not lost with
// it, the next poll hands it over, once.
TEST_F(BinmsgClientFailureTest, APollThatFailsOnTheLoopThreadLeavesTheReportOfALostServerToTheNext) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  sweepPollAllocations([&](std::uint32_t point, SweepRound& round) {
    sim::SimServer server{oneDevice()};
    server.start();
    orchestrator->setDevice("DEV5678", sim::OrchestratorAnswer::kernel(server.port(), 0x0C, 0));
    ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::string lost = "Connection lost. The data server at " + address + " serving dev5678 disconnected.";
    const std::string closing = "Closing connection to data server at " + address;
    const std::size_t closedBefore = log.count(closing);
    server.stop();
    double value = 0;
    (void)vqAPIGetValueD(handle, kNode, &value);  // meets the loss first
    // Dropped by the session: its loss is noted, the report the next poll's.
    ASSERT_TRUE(testing::eventually([&] { return log.count(closing) > closedBefore; })) << log.all();
    const auto [armed, failed] = pollFailingLoopAllocation(handle, event, point, 0);
    // It reports the loss, or fails on its own.
    ASSERT_NE(armed, VQ_RESULT_SUCCESS) << "no report (" << event->count << " values)";
    std::vector<std::string> failures{lastError()};
    if (failures.front() != lost) {
      round.missed = true;
      // The next polls hand it over.
      EXPECT_EQ(pollOut(failures, 0), 0u) << "values of the lost server";
    }
    const auto reports = std::count(failures.begin(), failures.end(), lost);
    EXPECT_EQ(reports, 1) << "the lost server's report, once; the failures: " << ::testing::PrintToString(failures);
    round.held = reports == 1;
    round.within = failed;
  });
}

// The binmsg data server goes while the session streams from it, and the
// poll meets that first, through the server's own poll: that poll reports
// the loss. It fails on the loop thread, one allocation point after point:
// the report is not lost with it, a later poll hands it over, once.
TEST_F(BinmsgClientFailureTest, APollThatMeetsItsServersLossAndFailsOnTheLoopThreadLeavesTheReportToTheNext) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  sweepPollAllocations([&](std::uint32_t point, SweepRound& round) {
    sim::SimServer server{oneDevice()};
    server.start();
    orchestrator->setDevice("DEV5678", sim::OrchestratorAnswer::kernel(server.port(), 0x0C, 0));
    ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::string lost = "Connection lost. The data server at " + address + " serving dev5678 disconnected.";
    server.stop();
    // No other call meets the loss: the poll waits until its server's own
    // poll does (the time-out only bounds that wait). The session drops the
    // server meanwhile; its closing line may be what the failure hits.
    const auto [armed, failed] = pollFailingLoopAllocation(handle, event, point, 10000);
    ASSERT_NE(armed, VQ_RESULT_SUCCESS) << "no report (" << event->count << " values)";
    std::vector<std::string> failures{lastError()};
    if (failures.front() != lost) {
      round.missed = true;
      // A later poll hands it over.
      std::uint32_t delivered = 0;
      testing::eventually([&] {
        delivered += pollOut(failures, 0);
        return std::count(failures.begin(), failures.end(), lost) != 0;
      });
      EXPECT_EQ(delivered, 0u) << "values of the lost server";
    }
    EXPECT_EQ(pollOut(failures, 0), 0u) << "values of the lost server";
    const auto reports = std::count(failures.begin(), failures.end(), lost);
    EXPECT_EQ(reports, 1) << "the lost server's report, once; the failures: " << ::testing::PrintToString(failures);
    round.held = reports == 1;
    round.within = failed;
  });
}

// The answer to a tagged subscription of a binmsg data server comes through
// the server's own poll; the poll that hands it over fails on the loop
// thread, one allocation point after point: the answer is not lost with
// that poll, a later one hands it over, once.
TEST_F(BinmsgClientFailureTest, APollThatFailsOnTheLoopThreadLeavesATaggedAnswerOfTheServerToTheNext) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  sweepPollAllocations([&](std::uint32_t point, SweepRound& round) {
    const std::uint32_t tag = 100 + point;
    ASSERT_EQ(vqAPIAsyncSubscribe(handle, kNode, tag), 0u) << lastError();
    // The server answers in order: its answer is in once the read returns.
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << lastError();
    TaggedAnswersTaken taken(tag);
    const auto take = [&](VQResult_enum result) { return taken.take(result, *event, [&] { return lastError(); }); };
    const int& answers = taken.answers;
    const std::vector<std::string>& failures = taken.failures;
    const auto [armed, failed] = pollFailingLoopAllocation(handle, event, point, 0);
    ASSERT_TRUE(take(armed)) << "the answer did not wait for the poll";
    if (answers == 0) {
      round.missed = true;
      // A later poll hands it over.
      testing::eventually([&] {
        take(vqAPIPollDataEx(handle, event, 10));
        return answers != 0;
      });
    }
    // Nothing more of it.
    for (int i = 0; i < 20 && take(vqAPIPollDataEx(handle, event, 0)); ++i) {}
    EXPECT_EQ(answers, 1) << "the tagged answer, once; the failures: " << ::testing::PrintToString(failures);
    round.held = answers == 1;
    round.within = failed;
    if (round.held && round.within) {
      ASSERT_EQ(vqAPIUnSubscribe(handle, kNode), 0u) << lastError();
    }
  });
}

// A binmsg data server's streamed values come through its own poll; the
// poll that hands them over fails on the loop thread, one allocation point
// after point: none of them is lost with that poll, nor comes twice.
TEST_F(BinmsgClientFailureTest, APollThatFailsOnTheLoopThreadLeavesTheServersValuesToTheNext) {
  ASSERT_EQ(connect(), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(vqAPISubscribe(handle, kNode), 0u) << lastError();
  sweepPollAllocations([&](std::uint32_t point, SweepRound& round) {
    for (std::uint32_t i = 0; i < kBatch; ++i) ASSERT_TRUE(binmsg.pushNodeValue(kNode));
    // The server sends in order: the values are in once the read returns.
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle, kNode, &value), 0u) << lastError();
    const auto [armed, failed] = pollFailingLoopAllocation(handle, event, point, 0);
    std::uint32_t delivered = 0;
    std::vector<std::string> failures;
    if (armed != VQ_RESULT_SUCCESS) {
      round.missed = true;
      failures.push_back(lastError());
    } else if (strcasecmp(event->path, kNode) == 0) {
      delivered += event->count;
    }
    delivered += pollOut(failures, kBatch - std::min(delivered, kBatch));
    EXPECT_EQ(delivered, kBatch) << "the failures: " << ::testing::PrintToString(failures);
    round.held = delivered == kBatch;
    round.within = failed;
  });
}

}  // namespace
}  // namespace vantrel
