// Event records, subscriptions and polling through the exports: against the
// simulated data server, and against a scripted peer for pushes the
// simulated server cannot stage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "event/VQEvent.hpp"
#include "io/protocol/session/binmsg/client/ScriptedPeer.hpp"
#include "support/Eventually.hpp"

// The public record and the library's record are one layout.
static_assert(sizeof(::VQEvent) == sizeof(vantrel::VQEvent));
// Data begins at 272 (0x110) and takes the remaining 0x400000 bytes, which gives 0x400110. Callers
// read the record by these offsets, so a moved field has to fail the build here.
static_assert(sizeof(::VQEvent) == 0x400110);
static_assert(offsetof(::VQEvent, valueType) == 0 && offsetof(vantrel::VQEvent, valueType) == 0);
static_assert(offsetof(::VQEvent, count) == 4 && offsetof(vantrel::VQEvent, count) == 4);
// The path runs from 8 up to the value pointer at 264, so it has 256 bytes: 255 characters and the
// terminating zero.
static_assert(offsetof(::VQEvent, path) == 8 && offsetof(vantrel::VQEvent, path) == 8);
static_assert(sizeof(::VQEvent::path) == sizeof(vantrel::VQEvent::path));
static_assert(offsetof(::VQEvent, value) == 264 && offsetof(vantrel::VQEvent, value) == 264);
static_assert(offsetof(::VQEvent, data) == 272 && offsetof(vantrel::VQEvent, data) == 272);
static_assert(sizeof(::VQEvent::data) == sizeof(vantrel::VQEvent::data));

namespace vantrel {
namespace {

// The record comes from the library's allocator, so it must go back through the library's own call
// and not through delete.
struct EventDeleter {
  void operator()(::VQEvent* event) const { vqAPIDeallocateEventEx(event); }
};
using EventPtr = std::unique_ptr<::VQEvent, EventDeleter>;

// EXPECT_NE only records a failure and null is still returned, so a test that dereferences the
// record asserts on the pointer first.
EventPtr allocateEvent() {
  EventPtr event(vqAPIAllocateEventEx());
  EXPECT_NE(event, nullptr);
  return event;
}

// Polls (each poll bounded) until an event of the value type arrives.
bool pollFor(VQConnectionProxy* handle, ::VQEvent& event, std::uint32_t valueType, int polls = 100) {
  // With the default of 100 polls of 100 ms this waits about 10 s. Events of other types are
  // overwritten by the next poll and are lost to the caller.
  for (int i = 0; i < polls; ++i) {
    // An error code ends the wait at once, so false means either a failed poll or no matching
    // event in time.
    if (vqAPIPollDataEx(handle, &event, 100) != 0u) return false;
    // A poll that times out also returns 0 but leaves count at 0, so the count has to be checked
    // as well as the type.
    if (event.count != 0 && event.valueType == valueType) return true;
  }
  return false;
}

TEST(EventRecords, AllocationTimestampsAndNullArguments) {
  EventPtr event = allocateEvent();
  ASSERT_NE(event, nullptr);
  vqAPIDeallocateEventEx(nullptr);  // ignored

  // The conversion is ticks divided by 210000000: 105000000 ticks give 0.5 s.
  EXPECT_EQ(vqAPISecondsTimeStamp(210000000u), 1.0);
  EXPECT_EQ(vqAPISecondsTimeStamp(0u), 0.0);
  EXPECT_DOUBLE_EQ(vqAPISecondsTimeStamp(105000000u), 0.5);

  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  // Null arguments are refused before the handle is looked at.
  EXPECT_EQ(vqAPIPollDataEx(handle, nullptr, 1000), 0x801Fu);
  EXPECT_EQ(vqAPISubscribe(handle, nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIUnSubscribe(handle, nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetValueAsPollData(handle, nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIAsyncSubscribe(handle, nullptr, 1), 0x801Fu);
  EXPECT_EQ(vqAPIAsyncUnSubscribe(handle, nullptr, 1), 0x801Fu);
  EXPECT_EQ(vqAPIAsyncGetValueAsPollData(handle, nullptr, 1), 0x801Fu);
  // A handle that never connected has nothing to poll.
  EXPECT_EQ(vqAPIPollDataEx(handle, event.get(), 0), 0x800Cu);
  // The same unconnected handle with a valid path gives 0x800C, which shows that the 0x801F codes
  // above came from the null argument alone.
  EXPECT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/sample"), 0x800Cu);
  ASSERT_EQ(vqAPIDestroy(handle), 0u);
  EXPECT_EQ(vqAPIPollDataEx(nullptr, event.get(), 0), 0x800Cu);
}

class StreamCalls : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
    event_ = allocateEvent();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests of this fixture
    // use event_ without checking it again.
    ASSERT_NE(event_, nullptr);
  }
  // One record serves the whole test and each poll writes over it, so whatever is needed from an
  // event must be read before the next poll.
  EventPtr event_;
};

TEST_F(StreamCalls, SubscribedDemodulatorSamplesArriveUpperCasedUntilUnsubscribed) {
  // Nothing subscribed: a zero time-out returns at once with an empty record.
  event_->valueType = 77;
  // The record is filled with 77 first, so the zeros expected below can only have been written by
  // the poll.
  event_->count = 77;
  ASSERT_EQ(vqAPIPollDataEx(handle_, event_.get(), 0), 0u) << lastError();
  EXPECT_EQ(event_->valueType, 0u);
  EXPECT_EQ(event_->count, 0u);

  ASSERT_EQ(vqAPISetValueD(handle_, "/dev1234/demods/0/rate", 1000.0), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle_, "/dev1234/demods/0/sample"), 0u) << lastError();
  // Value type 3 marks demodulator samples; the cast to VQDemodSample below depends on it.
  ASSERT_TRUE(pollFor(handle_, *event_, 3)) << lastError();
  EXPECT_STREQ(event_->path, "/DEV1234/DEMODS/0/SAMPLE");
  // The value pointer refers to the data inside this same record, so a bytewise copy of the record
  // would still point into the original.
  EXPECT_EQ(event_->value, static_cast<void*>(event_->data));
  // This is fatal because the loop below trusts count as its limit and would otherwise read past
  // the data.
  ASSERT_LE(event_->count * sizeof(VQDemodSample), sizeof event_->data);
  const auto* samples = static_cast<const VQDemodSample*>(event_->value);
  for (std::uint32_t i = 1; i < event_->count; ++i) EXPECT_GT(samples[i].timeStamp, samples[i - 1].timeStamp);

  ASSERT_EQ(vqAPIUnSubscribe(handle_, "/dev1234/demods/0/sample"), 0u) << lastError();
  ASSERT_EQ(vqAPISync(handle_), 0u) << lastError();  // drops what was pushed before
  ASSERT_EQ(vqAPIPollDataEx(handle_, event_.get(), 50), 0u);
  EXPECT_EQ(event_->count, 0u);
}

TEST_F(StreamCalls, ValueAsPollDataAndTaggedRequests) {
  ASSERT_EQ(vqAPISetValueD(handle_, "/dev1234/oscs/0/freq", 4321.0), 0u) << lastError();
  ASSERT_EQ(vqAPIGetValueAsPollData(handle_, "/dev1234/oscs/0/freq"), 0u) << lastError();
  bool found = false;
  // The value comes as an event and not as a reply to the call, so up to 50 polls of 100 ms look
  // for it, by its upper-cased path.
  for (int i = 0; i < 50 && !found; ++i) {
    ASSERT_EQ(vqAPIPollDataEx(handle_, event_.get(), 100), 0u) << lastError();
    found = event_->count != 0 && std::string(event_->path) == "/DEV1234/OSCS/0/FREQ";
  }
  ASSERT_TRUE(found);

  ASSERT_EQ(vqAPIAsyncSubscribe(handle_, "/dev1234/demods/1/sample", 7), 0u) << lastError();
  // Value type 50 is the reply to a tagged request. Its data holds a 16-bit result at offset 18
  // and the 32-bit tag at offset 20.
  ASSERT_TRUE(pollFor(handle_, *event_, 50));
  ASSERT_GE(event_->count, 1u);
  std::uint32_t tag = 0;
  // Starting from 0xFFFF makes sure that the 0 expected below was read from the record.
  std::uint16_t result = 0xFFFF;
  std::memcpy(&tag, event_->data + 20, sizeof tag);
  std::memcpy(&result, event_->data + 18, sizeof result);
  EXPECT_EQ(tag, 7u);
  EXPECT_EQ(result, 0u);

  // A refused tagged request is reported through its reply, not the export.
  ASSERT_EQ(vqAPIAsyncSubscribe(handle_, "/dev1234/nosuch/node", 9), 0u) << lastError();
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    ASSERT_EQ(vqAPIPollDataEx(handle_, event_.get(), 100), 0u) << lastError();
    // Samples of the subscription made above can arrive in between, so everything but a tagged
    // reply is passed over.
    if (event_->valueType != 50 || event_->count == 0) continue;
    std::memcpy(&tag, event_->data + 20, sizeof tag);
    std::memcpy(&result, event_->data + 18, sizeof result);
    // The loop stops at the reply tagged 9, so result still holds that reply's code when it is
    // checked below.
    refused = tag == 9;
  }
  ASSERT_TRUE(refused);
  EXPECT_NE(result, 0u);
  ASSERT_EQ(vqAPIAsyncUnSubscribe(handle_, "/dev1234/demods/1/sample", 11), 0u) << lastError();
}

// A peer that acknowledges subscriptions and then pushes one prepared
// node-value message; it answers the revision read of the connect.
testing::ScriptedPeer::Script pushingPeer(std::vector<char> push) {
  testing::ScriptedPeer::Script script;
  // The push is captured by value because the handler is called after this function has returned.
  script.handler = [push](const testing::PeerFrame& f) -> std::vector<std::vector<char>> {
    if (f.type == 4) {  // get: the revision read of the connect
      return {testing::statusFrame(6, f.reference, 1), testing::FrameBuilder(15, f.reference)
                                                           .put<std::uint16_t>(2)
                                                           .put<std::uint32_t>(1)
                                                           .text("/vq/about/revision")
                                                           .put<std::int64_t>(230241338)
                                                           .done()};
    }
    // The acknowledgement carries the request's reference and goes out before the push, so the
    // subscribe call can complete and the message is left for a later poll.
    if (f.type == 11) return {testing::FrameBuilder(12, f.reference).done(), push};
    if (f.type == 26) return {testing::FrameBuilder(27, f.reference).done()};
    return {};
  };
  return script;
}

std::vector<char> doublesPush(const std::string& path, const std::vector<double>& values) {
  testing::FrameBuilder b(15, 0);
  // The message holds the value type (1 for doubles), the count, the path and then the values.
  // Three doubles give count 3 and 24 bytes of values. Reference 0 is used because a push answers
  // no request.
  b.put<std::uint16_t>(1).put<std::uint32_t>(static_cast<std::uint32_t>(values.size())).text(path);
  for (double v : values) b.put(v);
  return b.done();
}

class PushedMessages : public ::testing::Test {
 protected:
  void connect(testing::ScriptedPeer& peer) {
    ASSERT_EQ(vqAPIInit(&handle_), 0u);
    ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", peer.port()), 0u);
    // The peer sends its push on any subscribe request, so the path named here need not be the one
    // in the pushed message.
    ASSERT_EQ(vqAPISubscribe(handle_, "/dev1234/demods/0/rate"), 0u);
  }
  void TearDown() override {
    // The peer is a local of the test body and is already gone here, so destroying the handle has
    // to succeed without it.
    if (handle_ != nullptr) {
      EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    }
  }
  VQConnectionProxy* handle_ = nullptr;
  EventPtr event_ = allocateEvent();
};

TEST_F(PushedMessages, DoublesPollWithUpperCasePathAndValuesAtOffset272) {
  testing::ScriptedPeer peer(pushingPeer(doublesPush("/dev1234/demods/0/rate", {1.5, -2.25, 1e6})));
  connect(peer);
  ASSERT_TRUE(pollFor(handle_, *event_, 1));
  EXPECT_EQ(event_->count, 3u);
  EXPECT_STREQ(event_->path, "/DEV1234/DEMODS/0/RATE");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(event_.get());
  EXPECT_EQ(static_cast<const void*>(bytes + 272), event_->value);
  double values[3];
  // The values are read through the fixed byte offset and not through the field, as a client with
  // its own declaration of the record would. All three are exact in binary, so plain equality
  // holds.
  std::memcpy(values, bytes + 272, sizeof values);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(values[1], -2.25);
  EXPECT_EQ(values[2], 1e6);
}

TEST_F(PushedMessages, PathTooLongForTheRecordGivesLengthCode) {
  const std::string path = "/" + std::string(255, 'a');  // 256 characters: no room for the zero
  testing::ScriptedPeer peer(pushingPeer(doublesPush(path, {1.0})));
  connect(peer);
  VQResult_enum result = 0;
  // Polls return 0 until the push has arrived; the first non-zero code ends the loop and is the
  // one judged.
  for (int i = 0; i < 100 && result == 0; ++i) result = vqAPIPollDataEx(handle_, event_.get(), 100);
  EXPECT_EQ(result, 0x8010u);
  // One value was pushed, yet the refused message must leave the record empty.
  EXPECT_EQ(event_->count, 0u);
  char text[256];
  ASSERT_EQ(vqAPIGetLastError(handle_, text, sizeof text), 0u);
  EXPECT_NE(std::string(text), "");
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A polling loop and two control loops on one handle, as a LabVIEW program
// with several loops runs them: every get gets its own reply, and a
// disconnect in the middle of the polling leaves the poll with a clear
// "connection invalid".
TEST_F(StreamCalls, CallsOnOneHandleFromSeveralThreadsAreSerialised) {
  constexpr const char* kFreq = "/dev1234/oscs/0/freq";
  ASSERT_EQ(vqAPISetValueD(handle_, kFreq, 4321.0), 0u) << lastError();
  ASSERT_EQ(vqAPISetValueD(handle_, "/dev1234/demods/0/rate", 1000.0), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle_, "/dev1234/demods/0/sample"), 0u) << lastError();

  std::atomic<bool> stop{false};
  std::atomic<bool> disconnected{false};
  std::atomic<int> pollsAfterDisconnect{0};
  std::atomic<int> badPolls{0};
  std::atomic<int> badGets{0};
  std::thread poller([&] {
    EventPtr event = allocateEvent();
    while (!stop.load()) {
      // A poll that starts once the disconnect has returned must say so; one
      // that may overlap it either delivers or says so.
      const bool afterDisconnect = disconnected.load();
      // The short time-out lets the loop notice the stop flag soon. The flag for the disconnect is
      // read before the poll, since reading it afterwards could hold an overlapping poll to the
      // strict rule.
      const VQResult_enum r = vqAPIPollDataEx(handle_, event.get(), 5);
      if (afterDisconnect) {
        if (r != 0x800C) badPolls = static_cast<int>(r);
        ++pollsAfterDisconnect;
      } else if (r != 0 && r != 0x800C) {
        badPolls = static_cast<int>(r);
      }
    }
  });
  const auto getter = [&] {
    for (int i = 0; i < 50; ++i) {
      double d = 0.0;
      // A failed call and a value other than the 4321.0 set above both count as bad, over 100 gets
      // from the two threads.
      if (vqAPIGetValueD(handle_, kFreq, &d) != 0 || d != 4321.0) ++badGets;
    }
  };
  std::thread first(getter);
  std::thread second(getter);
  first.join();
  second.join();
  // Both getters have been joined by now, so no get can fail because of the disconnect; only the
  // poller is still running.
  ASSERT_EQ(vqAPIDisconnect(handle_), 0u);
  // The flag is set only after the disconnect has returned, so a poll that sees it must report
  // 0x800C.
  disconnected = true;
  testing::eventually([&] { return pollsAfterDisconnect.load() >= 3; });
  stop = true;
  // The poller uses the locals of this test by reference, so it is joined before they are checked
  // and go out of scope.
  poller.join();
  EXPECT_EQ(badGets.load(), 0);
  EXPECT_EQ(badPolls.load(), 0) << "the last unexpected poll result";
  EXPECT_GE(pollsAfterDisconnect.load(), 3);
}

}  // namespace
}  // namespace vantrel
