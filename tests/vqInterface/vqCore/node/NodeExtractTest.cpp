/*
 * Cuts windows and segments out of ramp nodes and compares the timestamps that come out.
 * makeDataChunk puts one window into a target, appendToDataChunk carries the target's chunk on or
 * opens another, and split turns a chunk into separate nodes at given points. A window includes
 * its start and excludes its end, unless widening is asked for.
 */
#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"

namespace vantrel {
namespace {

using test::DoubleNode;
using test::rampNode;
using test::stampsOf;
using Stamps = std::vector<std::uint64_t>;

TEST(NodeExtractTest, MakeDataChunkWindowAndWiden) {
  auto source = rampNode({90, 100, 150, 200, 210});
  struct Case {
    std::uint64_t t0, t1;
    bool widen;
    Stamps expected;
  };
  // Widening adds one neighbour on each side: 90 before the start and 200, the sample right at the
  // end, but not 210. A window that holds no sample stays empty even when widened, yet the chunk
  // is still made and gets its trigger.
  for (const Case& c : {Case{100, 200, false, {100, 150}}, Case{100, 200, true, {90, 100, 150, 200}},
                        Case{300, 400, true, {}}, Case{0, 50, true, {}}}) {
    DoubleNode target(true);
    EXPECT_TRUE(target.makeDataChunk(source.get(), c.t0, c.t1, 33, c.widen));
    ASSERT_EQ(target.chunkCount(), 1u);
    EXPECT_EQ(stampsOf(target.lastChunk().samples), c.expected) << c.t0 << " " << c.widen;
    EXPECT_EQ(target.lastChunk().time.trigger, 33u);
  }
  // A node may cut a window out of itself.
  auto self = rampNode({1, 2, 3});
  self->makeDataChunk(self.get(), 2, 10, 0, false);
  EXPECT_EQ(stampsOf(self->lastChunk().samples), (Stamps{2, 3}));
  test::IntegerNode other(true);
  EXPECT_THROW(other.makeDataChunk(source.get(), 0, 1, 0, false), VQAPIException);
  EXPECT_THROW(other.makeDataChunk(nullptr, 0, 1, 0, false), VQAPIException);
}

// The window starts 15 below the largest 64-bit value and ends at 10, so its end is numerically
// smaller than its start. Counted from the start modulo 2^64, the end lies at 26; top - 10 lies at
// 5 and 5 at 21, both inside, while 15 lies at 31, outside.
TEST(NodeExtractTest, MakeDataChunkOrdersAcrossTimestampWrap) {
  const std::uint64_t top = ~0ull;
  auto source = rampNode({top - 20, top - 10, 5, 15});
  DoubleNode target(true);
  target.makeDataChunk(source.get(), top - 15, 10, 0, false);
  EXPECT_EQ(stampsOf(target.lastChunk().samples), (Stamps{top - 10, 5}));
}

// The result tells whether a new chunk was started. A window from 120 reaches back over the
// target's last sample, 150, so the chunk goes on and the shared 150 is not stored twice. A window
// from 151 begins after it and opens a second chunk.
TEST(NodeExtractTest, AppendToDataChunkContinuesOrStartsAChunk) {
  auto source = rampNode({150, 160, 300});
  for (bool widen : {false, true}) {
    auto target = rampNode({140, 150});
    EXPECT_FALSE(target->appendToDataChunk(source.get(), 120, 300, 0, widen));
    EXPECT_EQ(stampsOf(target->lastChunk().samples), widen ? (Stamps{140, 150, 160, 300}) : (Stamps{140, 150, 160}));
  }
  auto target = rampNode({140, 150});
  EXPECT_TRUE(target->appendToDataChunk(source.get(), 151, 300, 0, false));
  EXPECT_EQ(target->chunkCount(), 2u);
  EXPECT_EQ(stampsOf(target->lastChunk().samples), (Stamps{160}));
}

// Segments start at the latest opening point, not at the previous point: 100 opens, so the points
// at 200 and 300 emit 100 to 200 and again 100 to 300, ends excluded. Trigger and last value go
// along, and the source keeps its seven samples.
TEST(NodeExtractTest, SplitEmitsSegmentsFromOpeningPoints) {
  auto node = rampNode({50, 100, 150, 200, 250, 300, 350});
  node->lastChunk().time.trigger = 4;
  node->setLastValue(CoreDouble(1, 2.0));
  auto point = [](std::uint64_t t, bool opens) { return SplitPoint{{{"a", t}}, opens, false}; };
  std::vector<VqNode::Ptr> out;
  node->split(out, {point(100, true), point(200, false), point(300, false)}, "a");
  ASSERT_EQ(out.size(), 2u);
  auto first = std::dynamic_pointer_cast<DoubleNode>(out[0]);
  auto second = std::dynamic_pointer_cast<DoubleNode>(out[1]);
  EXPECT_EQ(stampsOf(first->lastChunk().samples), (Stamps{100, 150}));
  EXPECT_EQ(stampsOf(second->lastChunk().samples), (Stamps{100, 150, 200, 250}));
  EXPECT_EQ(first->lastChunk().time.trigger, 4u);
  EXPECT_EQ(first->lastValue().value, 2.0);
  EXPECT_EQ(node->lastChunk().samples.size(), 7u);

  // A key no point names takes each point's first entry; a trailing opening
  // point emits up to the chunk end.
  out.clear();
  node->split(out, {SplitPoint{{{"x", 250}, {"y", 0}}, true, false}}, "zz");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stampsOf(std::dynamic_pointer_cast<DoubleNode>(out[0])->lastChunk().samples), (Stamps{250, 300, 350}));
  EXPECT_EQ(lookupValueByName({}, "a"), 0u);

  out.clear();
  DoubleNode untimed(false);
  untimed.resize(1);
  untimed.lastChunk().samples.resize(3);
  untimed.split(out, {point(0, false)}, "a");
  EXPECT_EQ(out.size(), 1u);
  // The list is not cleared in between, so a size still at 1 shows that a point with the last flag
  // set emits nothing.
  untimed.split(out, {SplitPoint{{}, false, true}}, "a");
  EXPECT_EQ(out.size(), 1u);

  try {
    node->split(out, {}, "a");
    FAIL();
  } catch (const VQAPIException& e) {
    EXPECT_STREQ(e.what(), "No chunk available to split.");
  }
}

}  // namespace
}  // namespace vantrel
