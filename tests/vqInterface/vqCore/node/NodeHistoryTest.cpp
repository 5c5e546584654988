/*
 * Checks how a node manages its run of chunks, oldest at the front and newest at the back, while
 * it is resized, cloned, copied, transferred, trimmed, rotated and cleared. Most of these tests
 * identify chunks by the created timestamp in the header, which one helper sets and another reads
 * back. A recurring question is which parts of a chunk's time state outlive an operation: mode
 * flags and the last timestamp do, loss marks do not. The last tests turn to header fields and the
 * timestamp setters.
 */
#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"

namespace vantrel {
namespace {

using test::DoubleNode;
using test::IntegerNode;
using test::rampNode;

// Adds one chunk per value, in the order given. The single sample keeps the chunks from counting
// as empty.
std::shared_ptr<DoubleNode> nodeWithCreated(std::initializer_list<std::uint64_t> created) {
  auto node = std::make_shared<DoubleNode>(true);
  for (auto c : created) {
    node->growBy(1);
    node->lastChunk().header->createdtimestamp = c;
    node->lastChunk().samples.emplace_back(c, 1.0);
  }
  return node;
}

std::vector<std::uint64_t> createdOf(const VqNode& node) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < node.chunkCount(); ++i) out.push_back(node.getChunkHeader(i)->createdtimestamp);
  return out;
}

// New chunks take over the mode flags and the last timestamp of the newest chunk, but not its step
// or its loss mark, hence the fresh ContinuousTime as the expected value. Shrinking drops chunks
// from the front, so the newest survives as the same object.
TEST(NodeHistoryTest, ResizeCarriesModeAndLastTimestamp) {
  DoubleNode node(true);
  node.resize(1);
  node.lastChunk().time.detect = true;
  node.lastChunk().time.fill = true;
  node.lastChunk().time.lastTimestamp = 500;
  node.lastChunk().time.mindelta = 8;
  node.lastChunk().time.dataloss = true;
  node.resize(3);
  ASSERT_EQ(node.chunkCount(), 3u);
  ContinuousTime expected;
  expected.detect = true;
  expected.fill = true;
  expected.lastTimestamp = 500;
  EXPECT_EQ(node.chunks()[1]->time, expected);
  EXPECT_EQ(node.chunks()[2]->time, expected);
  auto newest = node.chunks()[2];
  node.resize(1);
  ASSERT_EQ(node.chunkCount(), 1u);
  EXPECT_EQ(node.chunks()[0], newest);
}

// The search runs from the newest chunk backwards and ends at the first one that is too old. With
// 150, 50, 120 and a limit of 100, it takes 120, stops at 50 and never reaches 150, although that
// is newer than the limit.
TEST(NodeHistoryTest, CloneChunksNewerThanStopsAtFirstOlderChunk) {
  auto a = nodeWithCreated({50, 150, 120});
  EXPECT_EQ(createdOf(*a->cloneChunksNewerThan(100)), (std::vector<std::uint64_t>{150, 120}));
  auto b = nodeWithCreated({150, 50, 120});
  EXPECT_EQ(createdOf(*b->cloneChunksNewerThan(100)), (std::vector<std::uint64_t>{120}));
  auto none = b->cloneChunksNewerThan(200);
  // When no chunk qualifies the result is a VqNodeNone object, so callers have to test the type,
  // not just the pointer.
  EXPECT_NE(dynamic_cast<VqNodeNone*>(none.get()), nullptr);
  // Copies are deep: the header is a new object.
  auto clone = std::dynamic_pointer_cast<DoubleNode>(b->cloneLastChunk());
  EXPECT_NE(clone->lastChunk().header, b->lastChunk().header);
  EXPECT_EQ(clone->lastChunk().samples.size(), 1u);
}

TEST(NodeHistoryTest, GetChunkHeaderChecksIndex) {
  auto node = nodeWithCreated({1, 2});
  EXPECT_EQ(node->getChunkHeader(1)->createdtimestamp, 2u);
  EXPECT_THROW(node->getChunkHeader(2), VQOutOfRangeException);
}

TEST(NodeHistoryTest, CopyAndTransferChecks) {
  auto node = nodeWithCreated({1, 2, 3});
  auto other = std::make_shared<IntegerNode>(true);
  auto target = std::make_shared<DoubleNode>(true);
  // Both the count and the target's type are unfit here, and the message shows that the count is
  // tested first. With the right count of 3, the type alone causes the throw below.
  try {
    node->copyTo(other, 2);
    FAIL();
  } catch (const VQAPIException& e) {
    EXPECT_STREQ(e.what(), "Not enough or too many chunks available to copy.");
  }
  EXPECT_THROW(node->copyTo(other, 3), VQAPIException);
  // The header returned is the live one, so this write marks the middle chunk as selected and
  // copySelectedTo takes it alone.
  node->getChunkHeader(1)->status = 1;
  node->copySelectedTo(target, 3);
  EXPECT_EQ(createdOf(*target), (std::vector<std::uint64_t>{2}));

  node->setLastValue(CoreDouble(9, 9.0));
  auto sink = std::make_shared<DoubleNode>(true);
  // Asking for more chunks than there are throws only after the available ones have moved: the
  // sink ends up with all three and the last value, the source with none. A caller that catches
  // this must not assume that nothing happened.
  try {
    node->transfer(sink, 5);
    FAIL();
  } catch (const VQAPIException& e) {
    EXPECT_STREQ(e.what(), "Not enough chunks available to transfer.");
  }
  EXPECT_EQ(sink->chunkCount(), 3u);
  EXPECT_EQ(node->chunkCount(), 0u);
  EXPECT_EQ(sink->lastValue().timestamp, 9u);

  // Recycling hands over chunks without their samples and makes up the number asked for: three are
  // available, five arrive, all empty.
  auto recycled = std::make_shared<DoubleNode>(true);
  sink->transferRecycle(recycled, 5);
  EXPECT_EQ(recycled->chunkCount(), 5u);
  EXPECT_TRUE(recycled->allChunksEmpty());
  EXPECT_EQ(sink->chunkCount(), 0u);
}

TEST(NodeHistoryTest, RemovalOperations) {
  auto node = nodeWithCreated({1, 2, 3});
  // The argument is matched with the created timestamp, not used as an index. The result does not
  // tell whether a chunk went: 1 gives false although its chunk is gone afterwards, as does 7,
  // which matches none, while 3, the newest, gives true.
  EXPECT_FALSE(node->removeChunk(7));
  EXPECT_FALSE(node->removeChunk(1));
  EXPECT_TRUE(node->removeChunk(3));
  EXPECT_EQ(createdOf(*node), (std::vector<std::uint64_t>{2}));
  node->growBy(1);
  node->removeEmptyChunks();
  EXPECT_EQ(node->chunkCount(), 1u);
  // Flag 1 marks a chunk as finished; once it is cleared, the same call removes the chunk.
  node->lastChunk().header->setFlag(1, true);
  node->removeUnfinishedChunks();
  EXPECT_EQ(node->chunkCount(), 1u);
  node->lastChunk().header->setFlag(1, false);
  node->removeUnfinishedChunks();
  EXPECT_EQ(node->chunkCount(), 0u);
}

// Rotation moves the oldest chunk to the back and empties it for reuse, so with a single chunk it
// would wipe the data just recorded. That case throws instead and leaves the samples in place.
TEST(NodeHistoryTest, ShiftBufferRotatesAndNeverLosesTheOnlyChunk) {
  auto node = rampNode({10, 20});
  try {
    node->shiftBuffer();
    FAIL();
  } catch (const VQAPIException&) {}
  ASSERT_EQ(node->chunkCount(), 1u);  // left intact
  EXPECT_EQ(node->lastChunk().samples.size(), 2u);

  node->lastChunk().time.fill = true;
  node->lastChunk().time.lastTimestamp = 20;
  node->growBy(1);
  auto oldest = node->chunks().front();
  node->shiftBuffer();
  // The chunk at the back is the same object as before, not a new one. It has lost its samples but
  // keeps the fill mode and last timestamp, against which the next append is judged.
  EXPECT_EQ(node->chunks().back(), oldest);
  EXPECT_TRUE(oldest->samples.empty());
  EXPECT_TRUE(oldest->time.fill);
  EXPECT_EQ(oldest->time.lastTimestamp, 20u);

  DoubleNode empty(true);
  EXPECT_THROW(empty.shiftBuffer(), VQAPIException);
  EXPECT_THROW(empty.clearLastBuffer(), VQAPIException);
}

// With 100 samples held, a capacity of 1000 is cut to twice that number, 200, while 300 is near
// enough to be left alone. The samples were put in directly, so the node's last value of 99 can
// only come from the clearing itself, which saves the final sample first.
TEST(NodeHistoryTest, ClearLastBufferKeepsModeAndShrinksLargeBuffers) {
  for (auto [capacity, expected] : {std::pair<std::size_t, std::size_t>{1000, 200}, {300, 300}}) {
    DoubleNode node(true);
    node.resize(1);
    // The reference is still used after the clearing, which therefore has to work on this chunk in
    // place and not swap in another.
    auto& chunk = node.lastChunk();
    chunk.samples.reserve(capacity);
    for (int i = 0; i < 100; ++i) chunk.samples.emplace_back(i, i * 1.0);
    chunk.time.detect = true;
    chunk.time.lastTimestamp = 99;
    chunk.time.dataloss = true;
    node.clearLastBuffer();
    EXPECT_EQ(chunk.samples.capacity(), expected);
    EXPECT_TRUE(chunk.samples.empty());
    EXPECT_TRUE(chunk.time.detect);
    EXPECT_FALSE(chunk.time.dataloss);
    EXPECT_EQ(chunk.time.lastTimestamp, 99u);
    EXPECT_EQ(node.lastValue().timestamp, 99u);
  }
}

TEST(NodeHistoryTest, MoveFirstChunkDataHandsOverHeader) {
  auto source = rampNode({1, 2, 3});
  source->lastChunk().header->name = "src";
  source->lastChunk().time.trigger = 77;
  auto target = rampNode({9});
  auto& old = *target->lastChunk().header;
  // The target's status says which of its own header fields survive the move. The value 4 protects
  // the name only, so the color 5 gives way to the source's 0.
  old.status = 4;
  old.name = "keep";
  old.color = 5;
  source->moveFirstChunkData(target);
  EXPECT_EQ(source->chunkCount(), 0u);
  EXPECT_EQ(test::stampsOf(target->lastChunk().samples), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(target->lastChunk().time.trigger, 77u);
  EXPECT_EQ(target->lastChunk().header->name, "keep");  // name bit set: kept
  EXPECT_EQ(target->lastChunk().header->color, 0u);     // color bit clear: adopted

  // A node moving its only chunk onto itself keeps it.
  auto self = rampNode({1});
  self->moveFirstChunkData(self);
  EXPECT_EQ(self->chunkCount(), 1u);
}

TEST(NodeHistoryTest, HeaderFlagsAndMaskedField) {
  ChunkHeader header;
  EXPECT_FALSE(header.isInitialized());
  header.moduleFlags = 0xFF;
  // The value is shifted up to the lowest bit of the mask: 2 becomes 2 << 2 = 8. Bits outside the
  // mask are not kept, so 0xFF turns into 8 and not 0xFB. An empty mask changes nothing.
  header.setMaskedField(0x0C, 2);
  EXPECT_EQ(header.moduleFlags, 8u);
  header.setMaskedField(0, 3);
  EXPECT_EQ(header.moduleFlags, 8u);
  ChunkHeader made(42, "name");
  EXPECT_EQ(made.flags, 0x38u);
  EXPECT_TRUE(made.isInitialized());
  EXPECT_EQ(made.createdtimestamp, 42u);
  EXPECT_EQ(made.changedtimestamp, 42u);
  EXPECT_GT(made.systemtime, 1600000000u);  // whole seconds, not microseconds
  EXPECT_LT(made.systemtime, 100000000000u);
}

TEST(NodeHistoryTest, LastTimestampOperations) {
  auto node = rampNode({5, 6});
  // This rewrites the stamp of the last stored sample, from 6 to 100, and the header's changed
  // timestamp with it, so it needs a chunk and throws without one.
  node->setLastTimestamp(100);
  EXPECT_EQ(node->lastChunk().samples.back().timestamp, 100u);
  EXPECT_EQ(node->lastChunkHeader()->changedtimestamp, 100u);
  EXPECT_EQ(node->lastChunkTimestamp(), 100u);
  node->setLastChunkTimestamp(7);
  EXPECT_EQ(node->lastChunkTimestamp(), 7u);
  DoubleNode empty(true);
  EXPECT_THROW(empty.setLastTimestamp(1), VQAPIException);
  EXPECT_THROW(empty.lastChunkMinDelta(), VQAPIException);
}

}  // namespace
}  // namespace vantrel
