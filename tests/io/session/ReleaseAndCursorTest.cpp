/*
 * Checks two helpers on a queue of SessionRawSequence records: one reports buffers whose queued
 * records are all consumed, the other keeps a read position right while records are popped from
 * the front. The release tests collect the callback's indices in a vector, so wrong order or a
 * repeated release fails the comparison.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "io/session/MessageCursor.hpp"
#include "io/session/ScatterBufferReleasing.hpp"

namespace vantrel {
namespace {

struct Rec {
  std::uint16_t buffer;
  bool consumed;
};

// Arrival numbers rise by one from firstArrival, so they stay consecutive when records are popped
// from the front.
std::deque<SessionRawSequence> makeQueue(const std::vector<Rec>& recs, std::uint64_t firstArrival = 0) {
  std::deque<SessionRawSequence> q;
  std::uint64_t arrival = firstArrival;
  for (const auto& r : recs) {
    q.emplace_back(15, 0, 0, nullptr, "/p", arrival++, r.buffer);
    if (r.consumed) q.back().setConsumed();
  }
  return q;
}

std::vector<std::uint16_t> release(std::deque<SessionRawSequence>& q) {
  std::vector<std::uint16_t> released;
  ScatterBufferReleasing<void>::releaseBuffers(q, [&](std::uint16_t i) { released.push_back(i); });
  return released;
}

TEST(ReleaseBuffersTest, GroupsAreReleasedOnceWhenFullyConsumed) {
  struct Case {
    const char* name;
    std::vector<Rec> queue;
    std::vector<std::uint16_t> released;
    std::size_t remaining;
  };
  // In the fourth case buffers 1 and 0x8000 are released, yet all four records stay queued behind
  // the unconsumed record of buffer 0.
  const Case cases[] = {
      {"empty", {}, {}, 0},
      {"one of two consumed", {{0, true}, {0, false}}, {}, 2},
      {"both consumed", {{0, true}, {0, true}}, {0}, 0},
      {"later group behind an unconsumed one", {{0, false}, {1, true}, {1, true}, {0x8000, true}}, {1, 0x8000}, 4},
      {"front groups go, tail stays", {{0, true}, {1, true}, {2, false}}, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = makeQueue(c.queue);
    EXPECT_EQ(release(q), c.released);
    EXPECT_EQ(q.size(), c.remaining);
    // A second pass releases nothing twice.
    EXPECT_TRUE(release(q).empty());
  }
}

TEST(ReleaseBuffersTest, StaleReleasedRecordsDoNotHoldBackAReusedBuffer) {
  // Buffer 0 was released and reused while an unconsumed record of buffer 1
  // kept the old records in the queue.
  auto q = makeQueue({{1, false}, {0, true}, {0, true}});
  EXPECT_EQ(release(q), std::vector<std::uint16_t>{0});
  // Arrival 3 continues the 0 to 2 given by makeQueue. Buffer 0 is due again although its two
  // released records are still queued.
  q.emplace_back(15, 0, 0, nullptr, "", 3, 0);
  q.back().setConsumed();
  EXPECT_EQ(release(q), std::vector<std::uint16_t>{0});
  q.front().setConsumed();
  EXPECT_EQ(release(q), std::vector<std::uint16_t>{1});
  EXPECT_TRUE(q.empty());
}

TEST(MessageCursorTest, FollowsRemovalsAtTheFront) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t removed;
    std::uint64_t expected;
  };
  for (const Case c : {Case{3, 2, 1}, Case{3, 5, 0}, Case{3, 0, 3}, Case{3, 3, 0}}) {
    // Arrivals start at 10. For offset 3 with 2 removed, the front becomes 12 and record 13 is at
    // position 1; with 5 removed that record is gone and the position is 0.
    auto q = makeQueue(std::vector<Rec>(8, {0, false}), 10);
    MessageCursor cursor;
    cursor.sync(q);
    for (std::uint64_t i = 0; i < c.offset; ++i) cursor.advance();
    for (std::uint64_t i = 0; i < c.removed; ++i) q.pop_front();
    cursor.sync(q);
    EXPECT_EQ(cursor.position(), c.expected) << c.offset << "/" << c.removed;
  }
  std::deque<SessionRawSequence> empty;
  MessageCursor cursor;
  // An advance made before syncing with an empty queue must not survive the sync.
  cursor.advance();
  cursor.sync(empty);
  EXPECT_EQ(cursor.position(), 0u);
  EXPECT_TRUE(cursor.before(1));
  cursor.advance();
  cursor.back();
  EXPECT_FALSE(cursor.before(0));
}

}  // namespace
}  // namespace vantrel
