// Sessions, error texts, tree changes, discovery failures and version texts
// through the real library, loaded the way a LabVIEW host loads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/labview/LvHost.hpp"
#include "api/labview/LvLibrary.hpp"
#include "vqLabVIEW.h"

namespace vantrel {
namespace {

using lvtest::Cluster;
using lvtest::host;
using lvtest::resetHost;

// What one vqLvInit call gives. The two members are released by different calls, and a session's
// place is tied to the event, not to the connection.
struct LvSession {
  VQConnectionProxy* conn = nullptr;
  VQEvent* event = nullptr;
};

// Opens sessions until the limit refuses; closes what it opened at the end.
class LvSessions : public ::testing::Test {
 protected:
  void TearDown() override {
    for (LvSession& s : sessions_) closeSession(s);
  }
  VQResult_enum open() {
    LvSession s;
    const VQResult_enum r = VQ_LV_EXPORT(vqLvInit)(&s.conn, &s.event);
    // A refused init leaves nothing to close, so only successful ones are kept for TearDown.
    if (r == 0) sessions_.push_back(s);
    return r;
  }
  // Works on sessions a test has ended itself: vqLvDestroy cleared their event slot, and
  // destroying an empty slot succeeds. The connection outlives that call and still has to be
  // destroyed here.
  static void closeSession(LvSession& s) {
    VQ_LV_EXPORT(vqLvDestroy)(&s.event);
    if (s.conn != nullptr) VQ_LV_EXPORT(vqAPIDestroy)(s.conn);
    s.conn = nullptr;
  }
  std::vector<LvSession> sessions_;
};

// The limit holds for the whole process, so the count of 32 is right only if earlier tests closed
// their sessions.
TEST_F(LvSessions, ThirtyTwoAreOpenAtMostAndADestroyFreesAPlace) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open(), 0u) << i;
  // Markers that are never dereferenced; they show whether the refused call wrote to its outputs.
  VQConnectionProxy* conn = reinterpret_cast<VQConnectionProxy*>(0x1);
  VQEvent* event = reinterpret_cast<VQEvent*>(0x1);
  EXPECT_EQ(VQ_LV_EXPORT(vqLvInit)(&conn, &event), 0x801Du);
  EXPECT_EQ(conn, reinterpret_cast<VQConnectionProxy*>(0x1));  // nothing made, nothing written
  EXPECT_EQ(event, reinterpret_cast<VQEvent*>(0x1));

  // Ending the event alone frees the place, although its connection stays open until TearDown. The
  // next open() is then the 32nd session again and the one after it is refused.
  EXPECT_EQ(VQ_LV_EXPORT(vqLvDestroy)(&sessions_.back().event), 0u);
  EXPECT_EQ(sessions_.back().event, nullptr);
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(open(), 0x801Du);
}

TEST_F(LvSessions, DestroyingAnEmptySlotFreesNoPlace) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open(), 0u) << i;
  // This reference is good only until the next open(), whose push_back may move the sessions.
  LvSession& last = sessions_.back();
  ASSERT_EQ(VQ_LV_EXPORT(vqLvDestroy)(&last.event), 0u);
  // Repeated and null destroys succeed but must not give away other sessions' places.
  EXPECT_EQ(VQ_LV_EXPORT(vqLvDestroy)(&last.event), 0u);
  EXPECT_EQ(VQ_LV_EXPORT(vqLvDestroy)(nullptr), 0u);
  EXPECT_EQ(open(), 0u);
  // One real destroy gave back one place, which the line before took. Had the repeated or the null
  // destroy counted too, this call would succeed.
  EXPECT_EQ(open(), 0x801Du);
}

// Only a record of an open session ends one: a record the poll calls made
// and one whose session ended already (through another copy of its pointer,
// as a branched wire passes it) are refused, and nothing is freed.
TEST_F(LvSessions, AForeignRecordIsRefusedAndNothingIsFreed) {
  // All places are taken first, so that a place given away by mistake shows as an open() that
  // succeeds.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open(), 0u) << i;
  VQEvent* const foreign = VQ_LV_EXPORT(vqAPIAllocateEventEx)();
  ASSERT_NE(foreign, nullptr);
  VQEvent* slot = foreign;
  EXPECT_EQ(VQ_LV_EXPORT(vqLvDestroy)(&slot), 0x801Fu);
  EXPECT_EQ(slot, foreign) << "a refused record stays in its slot";
  EXPECT_EQ(open(), 0x801Du) << "a refused record gave away a session's place";
  foreign->count = 7;  // still the caller's memory
  VQ_LV_EXPORT(vqAPIDeallocateEventEx)(foreign);
}

TEST_F(LvSessions, ARecordWhoseSessionEndedIsRefusedAndNothingIsFreed) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open(), 0u) << i;
  VQEvent* const ended = sessions_.back().event;
  // The destroy clears only the slot it is given, so this copy keeps the old address afterwards.
  VQEvent* copy = ended;
  ASSERT_EQ(VQ_LV_EXPORT(vqLvDestroy)(&sessions_.back().event), 0u);
  EXPECT_EQ(VQ_LV_EXPORT(vqLvDestroy)(&copy), 0x801Fu);
  EXPECT_EQ(copy, ended);
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(open(), 0x801Du) << "the second destroy gave away another session's place";
}

// Two threads ending one session at once through their copies: one of them
// ends it, the other is refused.
TEST_F(LvSessions, ThreadsEndingOneSessionThroughCopiesEndItOnce) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(open(), 0u) << i;
  // Each thread gets a slot of its own, so they compete for the session and not for the pointer
  // variable.
  VQEvent* copies[2] = {sessions_.back().event, sessions_.back().event};
  VQResult_enum results[2] = {};
  std::thread other([&] { results[1] = VQ_LV_EXPORT(vqLvDestroy)(&copies[1]); });
  results[0] = VQ_LV_EXPORT(vqLvDestroy)(&copies[0]);
  other.join();
  // The session was ended through the copies, so the fixture's own pointer still holds the old
  // address. Without this, TearDown would hand an ended record to vqLvDestroy.
  sessions_.back().event = nullptr;
  // Either thread may win, so the results are compared by size: success is 0 and the refusal is
  // the larger code.
  EXPECT_EQ(std::min(results[0], results[1]), 0u);
  EXPECT_EQ(std::max(results[0], results[1]), 0x801Fu);
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(open(), 0x801Du);
}

TEST_F(LvSessions, AFailedInitGivesItsPlaceBack) {
  // With 31 open, one place is left. If the failed init kept it, the next open() would already be
  // refused.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(open(), 0u) << i;
  VQEvent* event = nullptr;
  EXPECT_EQ(VQ_LV_EXPORT(vqLvInit)(nullptr, &event), 0x801Fu);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(open(), 0x801Du);
}

TEST_F(LvSessions, TheSessionsHandleAndRecordWork) {
  ASSERT_EQ(open(), 0u);
  const LvSession& s = sessions_.back();
  ASSERT_NE(s.conn, nullptr);
  ASSERT_NE(s.event, nullptr);
  // Not connected: the poll fails and reports no values.
  char path[256];
  uint32_t type = 0;
  // The count starts at 7 to show that a failed poll also resets it, so a caller that ignores the
  // result sees no values.
  int32_t count = 7, offset = 0, iv = 0;
  double dv = 0;
  uint64_t ts = 0;
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVPollData)(s.conn, s.event, 0, path, &type, &count, &offset, &iv, &dv, &ts), 0x800Cu);
  EXPECT_EQ(count, 0);
}

TEST(LvErrors, TextsAndSeverities) {
  struct Case {
    VQResult_enum code;
    int32_t severity;
    const char* text;  // null: not checked
  };
  // An unknown code such as 0x4004 still gets a severity, the same one as its neighbour 0x4003,
  // along with a general text.
  const Case cases[] = {{0, 0, "Success (no error)"},
                        {0x4003, 1, nullptr},
                        {0x9101, 2, nullptr},
                        {0x4004, 1, "Unknown error code"},
                        {0x801D, 2,
                         "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions "
                         "are closed"}};
  for (const Case& c : cases) {
    std::array<char, 256> text;
    text.fill('x');
    int32_t base = -1;
    EXPECT_EQ(VQ_LV_EXPORT(vqAPILVGetError)(c.code, text.data(), &base), 0u) << c.code;
    EXPECT_EQ(base, c.severity) << c.code;
    // The length is bounded by the buffer, since a text without a terminator would otherwise be
    // read past its end.
    const std::string got(text.data(), strnlen(text.data(), text.size()));
    if (c.text != nullptr) {
      EXPECT_EQ(got, c.text);
    }
    EXPECT_FALSE(got.empty());
    // The rest of the 256 bytes is zero.
    for (std::size_t i = got.size(); i < text.size(); ++i) ASSERT_EQ(text[i], 0) << c.code << " at " << i;
  }
  int32_t base = 0;
  char text[256];
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVGetError)(0, nullptr, &base), 0x801Fu);
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVGetError)(0, text, nullptr), 0x801Fu);
}

// An event record of the library, filled by hand as a poll would fill it.
struct LvEvent {
  // The value pointer is aimed at the record's own data area, where put() writes.
  LvEvent() : event(VQ_LV_EXPORT(vqAPIAllocateEventEx)()) { event->value = event->data; }
  ~LvEvent() { VQ_LV_EXPORT(vqAPIDeallocateEventEx)(event); }
  template <class V>
  void put(std::size_t offset, V v) {
    std::memcpy(event->data + offset, &v, sizeof v);
  }
  VQEvent* event;
};

TEST(LvTreeChange, BothLayoutsAndTheirErrors) {
  LvEvent e;
  std::array<std::uint8_t, 16> out{};
  std::array<char, 32> name;

  // In this layout the timestamp is at byte 0, the action at 8 and the name at 12. The output
  // keeps the timestamp at 0 and the action at 8 for both layouts.
  e.event->valueType = 48;
  e.event->count = 1;
  e.put<std::uint64_t>(0, 123456789);
  e.put<std::uint32_t>(8, 2);
  // 14 bytes are the 13 characters of the name and its terminator.
  std::memcpy(e.event->data + 12, "dev8/demods/0", 14);
  name.fill('x');
  ASSERT_EQ(VQ_LV_EXPORT(vqTreeChangeToLV)(e.event, out.data(), name.data()), 0u);
  std::uint64_t ts;
  std::uint32_t action;
  std::memcpy(&ts, out.data(), 8);
  std::memcpy(&action, out.data() + 8, 4);
  EXPECT_EQ(ts, 123456789u);
  EXPECT_EQ(action, 2u);
  EXPECT_STREQ(name.data(), "dev8/demods/0");
  EXPECT_EQ(name[31], 0);

  // This layout has no timestamp, so the output gets 0. The action is at byte 0 and the name at 4.
  // A name of 32 characters fills the output completely, which is why it is compared by length and
  // not as a terminated string.
  e.event->valueType = 16;
  e.put<std::uint32_t>(0, 1);
  std::memset(e.event->data + 4, 'n', 32);  // 32 characters: no terminator
  ASSERT_EQ(VQ_LV_EXPORT(vqTreeChangeToLV)(e.event, out.data(), name.data()), 0u);
  std::memcpy(&ts, out.data(), 8);
  std::memcpy(&action, out.data() + 8, 4);
  EXPECT_EQ(ts, 0u);
  EXPECT_EQ(action, 1u);
  EXPECT_EQ(std::string(name.data(), 32), std::string(32, 'n'));

  // The marker shows that a refused event leaves the output as it was.
  out.fill(0xAA);
  e.event->valueType = 1;
  EXPECT_EQ(VQ_LV_EXPORT(vqTreeChangeToLV)(e.event, out.data(), name.data()), 0x801Au);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(VQ_LV_EXPORT(vqTreeChangeToLV)(nullptr, out.data(), name.data()), 0x8000u);
  // An event without entries has nothing to convert.
  e.event->valueType = 48;
  e.event->count = 0;
  EXPECT_NE(VQ_LV_EXPORT(vqTreeChangeToLV)(e.event, out.data(), name.data()), 0u);
  EXPECT_EQ(out[0], 0xAA);
}

TEST(LvDiscovery, AFailureIsReportedWithItsTextAndLeavesTheClusterAlone) {
  VQConnectionProxy* conn = nullptr;
  ASSERT_EQ(VQ_LV_EXPORT(vqAPIInit)(&conn), 0u);
  // Each byte holds 0x5A, so a single write into the cluster by the failing call would be seen.
  // The failure comes from the null device address.
  Cluster cluster(104, 0x5A);
  std::array<char, 1024> error{};
  const VQResult_enum r = VQ_LV_EXPORT(DiscoveryforLV)(conn, nullptr, error.data(), cluster.data());
  EXPECT_EQ(r, 0x801Fu);
  EXPECT_STREQ(error.data(), "Invalid argument received");
  for (std::size_t i = 0; i < 104; ++i) ASSERT_EQ(cluster.at<std::uint8_t>(i), 0x5A) << i;
  VQ_LV_EXPORT(vqAPIDestroy)(conn);
}

TEST(LvVersion, TextsGoIntoTheGivenHandle) {
  resetHost();
  lvtest::Handle handle = lvtest::makeHandle(5, 0);
  ASSERT_EQ(VQ_LV_EXPORT(vqAPILVGetRevision)(handle), 0u);
  EXPECT_EQ(lvtest::handleText(handle), "23.02");
  // The handle already holds the five characters of "23.02", so writing them again must not reach
  // the host.
  const int calls = host().resizeCalls;
  ASSERT_EQ(VQ_LV_EXPORT(vqAPILVGetRevision)(handle), 0u);  // same length: no resize
  EXPECT_EQ(host().resizeCalls, calls);

  ASSERT_EQ(VQ_LV_EXPORT(vqAPILVGetCommitHash)(handle), 0u);
  const std::string hash = lvtest::handleText(handle);
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Refuses from the next resize call on. The handle now holds the 40 characters of the hash, so
  // the five of the revision need a resize, and its refusal must leave the hash in place.
  host().refuseFromCall = host().resizeCalls.load();
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVGetRevision)(handle), 0x8002u);
  EXPECT_EQ(lvtest::handleText(handle), hash);
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVGetRevision)(nullptr), 0x801Fu);
  lvtest::freeHandle(handle);
  // The host is shared with later tests, which would otherwise inherit the refusal.
  resetHost();
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(LvModuleChunks, HandlesWithoutAConnectionAreRefused) {
  VQConnectionProxy* conn = nullptr;
  ASSERT_EQ(VQ_LV_EXPORT(vqAPIInit)(&conn), 0u);
  std::array<std::uint8_t, 160> cluster{};
  // Never connected: no module can be found.
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVModGetDoubleChunk)(conn, 1, cluster.data(), 0), 0x800Cu);
  char last[256] = {};
  // The error text can be read from a handle that was never connected.
  EXPECT_EQ(VQ_LV_EXPORT(vqAPIGetLastError)(conn, last, sizeof last), 0u);
  EXPECT_NE(last[0], 0);
  ASSERT_EQ(VQ_LV_EXPORT(vqAPIDestroy)(conn), 0u);
  // The handle has just been destroyed. It gets the same code as one that never connected, and so
  // does null.
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVModGetHeader)(conn, 1, cluster.data(), 0), 0x800Cu);
  EXPECT_EQ(VQ_LV_EXPORT(vqAPILVModGetScopeWave)(nullptr, 1, cluster.data(), 0), 0x800Cu);
}

}  // namespace
}  // namespace vantrel
