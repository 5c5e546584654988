// Node trees: key order, tree-wide operations and the two merge walks, and
// the node builders.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "support/FailingAllocations.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/NodeBuilders.hpp"
#include "vqInterface/vqCore/node/payloads/PayloadTestSupport.hpp"

namespace vantrel {
namespace {

using DoubleNode = vqData<CoreDouble>;
using IntegerNode = vqData<CoreInteger>;

// A node of `chunks` chunks; chunk i holds one sample with timestamp base + i.
std::shared_ptr<DoubleNode> doubles(std::size_t chunks, std::uint64_t base = 100) {
  auto node = std::make_shared<DoubleNode>(true);
  node->resize(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    // The value equals the timestamp, so a test can tell from either one which chunk a sample came
    // from.
    node->chunks()[i]->samples.emplace_back(base + i, static_cast<double>(base + i));
    node->chunks()[i]->header->createdtimestamp = base + i;
  }
  // The last value matches none of the samples unless there are 100 chunks or more, so 7.5 shows
  // that it was carried over and not rebuilt from the chunks.
  node->setLastValue(CoreDouble(base + 99, 7.5));
  return node;
}

// Lists the keys in iteration order, so comparing the result checks the sorting as well as the set
// of entries.
std::vector<std::string> keysOf(const CoreNodeTree& tree) {
  std::vector<std::string> keys;
  for (const auto& [key, node] : tree) keys.push_back(key);
  return keys;
}

// An empty chunk is shown as 0, which is why the bases used below are not zero. The reference cast
// throws std::bad_cast if the node holds another payload type.
std::vector<std::uint64_t> firstStamps(const VqNode& node) {
  std::vector<std::uint64_t> out;
  for (const auto& chunk : dynamic_cast<const DoubleNode&>(node).chunks()) {
    out.push_back(chunk->samples.empty() ? 0 : chunk->samples.front().timestamp);
  }
  return out;
}

using vantrel::testing::thrownMessage;

TEST(CoreNodeTreeTest, KeysSortAsByteStringsAndMapOperationsForward) {
  CoreNodeTree tree;
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.firstNodeChunkCount(), 0u);
  for (const char* key : {"/a/c", "/a/b", "/a", "/a/B", "/\xc3\xa4"}) tree.emplace(key, doubles(1));
  // Upper case before lower case, a prefix before its extensions, bytes
  // above 0x7f after ASCII (unsigned comparison).
  EXPECT_EQ(keysOf(tree), (std::vector<std::string>{"/a", "/a/B", "/a/b", "/a/c", "/\xc3\xa4"}));

  // Holds the present node, so the pointer check after the refused insert can tell it from the new
  // three-chunk node.
  auto keep = tree.find("/a/b")->second;
  const auto [it, inserted] = tree.emplace("/a/b", doubles(3));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->second, keep);  // the present entry stays untouched

  // Reading through operator[] is not free of effects: a missing key gains an entry with a null
  // node, taking the size from 5 to 6. Use find to look up without inserting.
  EXPECT_EQ(tree["/new"], nullptr);  // operator[] inserts an empty node
  EXPECT_EQ(tree.size(), 6u);
  // erase returns the entry after the removed one. In byte order that is /new, which sorts after
  // /a/c and before the non-ASCII key.
  auto next = tree.erase(tree.find("/a/c"));
  EXPECT_EQ(next->first, "/new");

  CoreNodeTree other;
  other.emplace("/x", doubles(2));
  // The swap exchanges whole contents: the five entries left after the erase move to other, and
  // its single node with two chunks arrives here.
  tree.swap(other);
  EXPECT_EQ(keysOf(tree), std::vector<std::string>{"/x"});
  EXPECT_EQ(tree.firstNodeChunkCount(), 2u);
  EXPECT_EQ(other.size(), 5u);
  other.clear();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(std::as_const(tree).find("/missing"), std::as_const(tree).end());
}

TEST(CoreNodeTreeTest, GrowAndShiftActOnEveryNode) {
  CoreNodeTree tree;
  tree.emplace("/b", doubles(2, 10));
  tree.emplace("/a", doubles(2, 20));
  // Adds one empty chunk at the back of both nodes, so the shift that follows works on three
  // chunks.
  tree.growAllByOne();
  for (const auto& [key, node] : tree) EXPECT_EQ(node->chunkCount(), 3u) << key;

  // For /a the chunks go from {20, 21, empty} to {21, empty, empty}: the chunk that held 20 is
  // emptied before it is used again at the back, and the count stays 3.
  tree.shiftAllBuffers();  // the oldest chunk is recycled to the back
  EXPECT_EQ(firstStamps(*tree.find("/a")->second), (std::vector<std::uint64_t>{21, 0, 0}));
  EXPECT_EQ(firstStamps(*tree.find("/b")->second), (std::vector<std::uint64_t>{11, 0, 0}));
}

TEST(CoreNodeTreeTest, CopyAllIntoEmptyTargetMakesDeepCopies) {
  CoreNodeTree source;
  source.emplace("/d/b", doubles(2, 10));
  source.emplace("/d/a", doubles(2, 20));
  // Sets both a mark and a path so the checks can tell them apart: the mark travels with the copy,
  // the path does not.
  source.find("/d/a")->second->setMarked(true);
  source.find("/d/a")->second->setPath("/d/a");
  CoreNodeTree target;
  source.copyAllTo(target);

  // Stops the test here if a key is missing, since the lines below dereference the results of
  // find.
  ASSERT_EQ(keysOf(target), (std::vector<std::string>{"/d/a", "/d/b"}));
  const auto& a = *target.find("/d/a")->second;
  EXPECT_EQ(firstStamps(a), (std::vector<std::uint64_t>{20, 21}));
  EXPECT_EQ(firstStamps(*target.find("/d/b")->second), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_TRUE(a.isMarked());
  EXPECT_EQ(a.path(), "");  // made by cloneEmpty
  EXPECT_NE(target.find("/d/a")->second, source.find("/d/a")->second);
  // Copies, not shared chunks: the source keeps its chunks and changing a copy
  // leaves the source alone.
  auto& copy = dynamic_cast<DoubleNode&>(*target.find("/d/a")->second);
  copy.chunks()[0]->samples[0].value = -1.0;
  copy.chunks()[0]->header->createdtimestamp = 999;
  auto& original = dynamic_cast<DoubleNode&>(*source.find("/d/a")->second);
  EXPECT_EQ(original.chunkCount(), 2u);
  EXPECT_EQ(original.chunks()[0]->samples[0].value, 20.0);
  EXPECT_EQ(original.chunks()[0]->header->createdtimestamp, 20u);
}

TEST(CoreNodeTreeTest, CopyAllGrowsTargetNodesWithoutCounterpartBetweenSourceKeys) {
  CoreNodeTree source;
  source.emplace("/a", doubles(2, 10));
  source.emplace("/c", doubles(2, 30));
  CoreNodeTree target;
  // Keeping the node pointers outside the tree lets the test see whether the nodes themselves were
  // changed or replaced.
  auto between = doubles(1, 50);
  target.emplace("/b", between);
  auto matched = doubles(1, 60);
  target.emplace("/c", matched);
  // Source nodes hold two chunks, so the target nodes grow by two. /c appends the copies {30, 31}
  // behind its own 60, and /b, which has no source, gets two empty chunks. Both end at three and
  // stay aligned.
  source.copyAllTo(target);

  EXPECT_EQ(keysOf(target), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(firstStamps(*between), (std::vector<std::uint64_t>{50, 0, 0}));  // two empty chunks
  EXPECT_EQ(target.find("/c")->second, matched);                             // the same node, appended to
  EXPECT_EQ(firstStamps(*matched), (std::vector<std::uint64_t>{60, 30, 31}));
}

// Copies over a target: each node whole (chunk counts may differ), in place
// of the target's node under its path; the target's other entries untouched.
TEST(CoreNodeTreeTest, CopyAllOverReplacesTheNodesUnderTheSourcePaths) {
  CoreNodeTree source;
  source.emplace("/b", doubles(2, 10));
  source.emplace("/d", doubles(1, 30));
  // An entry without a node is skipped: /e must not turn up in the target.
  source.emplace("/e", nullptr);
  CoreNodeTree target;
  auto before = doubles(1, 50);
  target.emplace("/a", before);
  // Three chunks against the two of the source: this operation replaces the node, so the counts
  // need not agree as they must for copyAllTo.
  auto replaced = doubles(3, 60);
  target.emplace("/b", replaced);
  auto after = doubles(1, 70);
  target.emplace("/f", after);
  // The second round runs on a target that already holds the copies. Its results must be the same,
  // which shows that the chunks are replaced and not appended.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    source.copyAllOver(target);
    EXPECT_EQ(keysOf(target), (std::vector<std::string>{"/a", "/b", "/d", "/f"}));
    EXPECT_EQ(target.find("/a")->second, before);
    EXPECT_EQ(firstStamps(*before), std::vector<std::uint64_t>{50});
    EXPECT_EQ(target.find("/f")->second, after);
    EXPECT_EQ(firstStamps(*after), std::vector<std::uint64_t>{70});
    EXPECT_EQ(firstStamps(*target.find("/b")->second), (std::vector<std::uint64_t>{10, 11}));
    EXPECT_EQ(firstStamps(*target.find("/d")->second), std::vector<std::uint64_t>{30});
    EXPECT_NE(target.find("/b")->second, source.find("/b")->second);
  }
  EXPECT_EQ(firstStamps(*replaced), (std::vector<std::uint64_t>{60, 61, 62}));  // left to its other owners
  // Deep copies: changing one leaves the source alone.
  dynamic_cast<DoubleNode&>(*target.find("/b")->second).chunks()[0]->samples[0].value = -1.0;
  EXPECT_EQ(dynamic_cast<DoubleNode&>(*source.find("/b")->second).chunks()[0]->samples[0].value, 10.0);
  EXPECT_EQ(thrownMessage([&] { source.copyAllOver(source); }), "A node tree cannot be merged into itself.");
}

// Memory that runs out while the copies are made, at any point, leaves the
// target as it was.
TEST(CoreNodeTreeTest, CopyAllOverThatRunsOutOfMemoryLeavesTheTargetAsItWas) {
  CoreNodeTree source;
  source.emplace("/b", doubles(2, 10));
  source.emplace("/d", doubles(1, 30));
  std::uint64_t failedPoints = 0;
  // Moves the failing allocation one step further in each round, until a copy gets through without
  // std::bad_alloc. That round checks the finished result and ends the loop.
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point));
    // Bounds the loop, which would otherwise run on if the copy failed at every point.
    ASSERT_LT(point, 10000u) << "the copy has no end of points";
    // Each round starts from a fresh target. It is built before the failure is armed, so the setup
    // cannot be what runs out of memory.
    CoreNodeTree target;
    auto replaced = doubles(3, 60);
    target.emplace("/b", replaced);
    bool failed = false;
    // Armed directly before the copy, and switched off on both outcomes before the checks, because
    // those build vectors and strings and allocate themselves.
    testing::failOneAllocationOfThisThread(point);
    try {
      source.copyAllOver(target);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    testing::stopFailingAllocations();
    if (!failed) {
      EXPECT_EQ(keysOf(target), (std::vector<std::string>{"/b", "/d"}));
      EXPECT_EQ(firstStamps(*target.find("/b")->second), (std::vector<std::uint64_t>{10, 11}));
      break;
    }
    ++failedPoints;
    EXPECT_EQ(keysOf(target), std::vector<std::string>{"/b"});
    // Comparing the pointer shows that the old node is still in place, not merely an equal one.
    EXPECT_EQ(target.find("/b")->second, replaced);
  }
  // Without at least one failed round the test would pass without having tried the failure path.
  EXPECT_GT(failedPoints, 0u);
}

TEST(CoreNodeTreeTest, CopyAllFailsAtTheFirstNodeOfAnotherChunkCountAndKeepsEarlierWork) {
  CoreNodeTree source;
  // /a passes with two chunks and /b then differs with three, which raises the error. Unlike
  // copyAllOver, this walk does not undo what it has done, so a caller that catches the exception
  // holds a partly filled target.
  source.emplace("/a", doubles(2));
  source.emplace("/b", doubles(3));
  source.emplace("/c", doubles(2));
  CoreNodeTree target;
  EXPECT_EQ(thrownMessage([&] { source.copyAllTo(target); }), "Not enough or too many chunks available to copy.");
  // /a was copied, /b got its (still empty) node, /c was never reached.
  EXPECT_EQ(keysOf(target), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(target.find("/a")->second->chunkCount(), 2u);
  EXPECT_EQ(target.find("/b")->second->chunkCount(), 0u);
}

TEST(CoreNodeTreeTest, MergesRefuseTargetsOfAnotherPayloadType) {
  CoreNodeTree source;
  source.emplace("/a", doubles(1));
  CoreNodeTree target;
  // The key matches but the payload is integer instead of double. Both merges must notice this
  // before they touch chunks, so the source keeps its one chunk and the target node stays at zero.
  auto other = std::make_shared<IntegerNode>(true);
  target.emplace("/a", other);
  EXPECT_EQ(thrownMessage([&] { source.copyAllTo(target); }), "Nodes of different types cannot be transferred.");
  EXPECT_EQ(thrownMessage([&] { source.transferAllTo(target, 1); }), "Nodes of different types cannot be transferred.");
  EXPECT_EQ(source.find("/a")->second->chunkCount(), 1u);
  EXPECT_EQ(other->chunkCount(), 0u);
}

TEST(CoreNodeTreeTest, EmptySourceChangesNothing) {
  CoreNodeTree source;
  CoreNodeTree target;
  // A target node without chunks is what a transfer would otherwise erase, so its survival shows
  // that nothing was visited.
  auto lone = doubles(0);
  target.emplace("/a", lone);
  source.copyAllTo(target);
  source.transferAllTo(target, 1);
  EXPECT_EQ(keysOf(target), std::vector<std::string>{"/a"});  // not erased: the walk never started
}

TEST(CoreNodeTreeTest, TransferAllMovesTheOldestChunksAndKeepsTargetsAligned) {
  CoreNodeTree source;
  source.emplace("/b", doubles(2, 10));
  source.emplace("/d", doubles(2, 30));
  CoreNodeTree target;
  // The target entries cover each place a key can take relative to the source keys /b and /d:
  // before, between and after. They come with chunks, without chunks and without a node.
  auto withChunks = doubles(1, 70);
  target.emplace("/a", withChunks);  // before the first source key
  target.emplace("/c", doubles(0));  // between, holds nothing: erased
  auto trailing = doubles(1, 80);
  target.emplace("/e", trailing);    // after the last source key
  target.emplace("/f", doubles(0));  // after, holds nothing: erased
  target.emplace("/bb", nullptr);    // an entry without a node

  // Takes one chunk, the oldest, from each source node. /b and /d are created in the target, while
  // /a and /e each gain one empty chunk to make up for the one they did not receive.
  source.transferAllTo(target, 1);

  // /bb, /c and /f are gone: an entry with no node or no chunks has nothing to keep aligned.
  EXPECT_EQ(keysOf(target), (std::vector<std::string>{"/a", "/b", "/d", "/e"}));
  EXPECT_EQ(firstStamps(*source.find("/b")->second), std::vector<std::uint64_t>{11});
  EXPECT_EQ(firstStamps(*source.find("/d")->second), std::vector<std::uint64_t>{31});
  EXPECT_EQ(firstStamps(*target.find("/b")->second), std::vector<std::uint64_t>{10});
  EXPECT_EQ(firstStamps(*target.find("/d")->second), std::vector<std::uint64_t>{30});
  EXPECT_EQ(firstStamps(*withChunks), (std::vector<std::uint64_t>{70, 0}));
  EXPECT_EQ(firstStamps(*trailing), (std::vector<std::uint64_t>{80, 0}));
  // The moved chunk is the source's own, not a copy; the last value follows.
  auto& moved = dynamic_cast<DoubleNode&>(*target.find("/b")->second);
  // 7.5 is the last value set by doubles(), which no sample holds, so it must have come over from
  // the source node.
  EXPECT_EQ(moved.lastValue().value, 7.5);
}

TEST(CoreNodeTreeTest, TransferAllWithTooFewChunksMovesWhatThereIsThenFails) {
  CoreNodeTree source;
  // Two chunks are asked for. /a can give both, /b has one, so that one is moved and then the call
  // throws. /c comes later and keeps its two. The chunks already moved stay in the target.
  source.emplace("/a", doubles(2, 10));
  source.emplace("/b", doubles(1, 20));
  source.emplace("/c", doubles(2, 30));
  CoreNodeTree target;
  EXPECT_EQ(thrownMessage([&] { source.transferAllTo(target, 2); }), "Not enough chunks available to transfer.");
  EXPECT_EQ(keysOf(target), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(firstStamps(*target.find("/b")->second), std::vector<std::uint64_t>{20});
  EXPECT_EQ(source.find("/b")->second->chunkCount(), 0u);
  EXPECT_EQ(source.find("/c")->second->chunkCount(), 2u);  // never reached
}

TEST(CoreNodeTreeTest, EntriesWithoutNodeAndSelfMergesAreHandled) {
  CoreNodeTree source;
  // Null nodes are allowed as entries, so tree-wide operations have to check before they use one.
  source.emplace("/a", nullptr);
  source.emplace("/b", doubles(1, 10));
  CoreNodeTree target;
  target.emplace("/b", nullptr);
  source.copyAllTo(target);  // a source entry without node is skipped; a target one is filled
  EXPECT_EQ(keysOf(target), std::vector<std::string>{"/b"});
  ASSERT_NE(target.find("/b")->second, nullptr);
  EXPECT_EQ(firstStamps(*target.find("/b")->second), std::vector<std::uint64_t>{10});
  // The count is taken from the first entry alone. /a has no node, so the answer is 0 although /b
  // holds a chunk.
  EXPECT_EQ(source.firstNodeChunkCount(), 0u);
  source.growAllByOne();
  source.shiftAllBuffers();
  EXPECT_EQ(source.find("/a")->second, nullptr);

  EXPECT_EQ(thrownMessage([&] { source.copyAllTo(source); }), "A node tree cannot be merged into itself.");
  EXPECT_EQ(thrownMessage([&] { source.transferAllTo(source, 1); }), "A node tree cannot be merged into itself.");
  // One chunk plus the one from growAllByOne gives 2. The shift keeps the count, and the two
  // refused merges changed nothing.
  EXPECT_EQ(source.find("/b")->second->chunkCount(), 2u);
}

TEST(NodeBuildersTest, OneSampleNodeHoldsOneChunkAndKeepsTheDefaultLastValue) {
  // The sample goes straight into the chunk: neither the chunk's timestamps nor the last value
  // pick up the 42 or the 1.5. Code that needs them current must set them itself.
  auto d = makeOneSampleNode(true, CoreDouble(42, 1.5));
  ASSERT_EQ(d->chunkCount(), 1u);
  ASSERT_EQ(d->lastChunk().samples.size(), 1u);
  EXPECT_EQ(d->lastChunk().samples[0].value, 1.5);
  EXPECT_EQ(d->lastChunkTimestamp(), 0u);
  EXPECT_EQ(d->lastChunk().header->createdtimestamp, 0u);
  EXPECT_TRUE(std::isnan(d->lastValue().value));
  EXPECT_TRUE(d->isTimestamped());
  EXPECT_EQ(d->timeBase(), kDefaultTimeBase);

  auto i = makeOneSampleNode(false, CoreInteger(3, -4));
  EXPECT_EQ(i->lastChunk().samples[0].value, -4);
  // The default last value depends on the payload: NaN for a double, 0 for an integer, and an
  // empty string for text.
  EXPECT_EQ(i->lastValue().value, 0);
  EXPECT_FALSE(i->isTimestamped());

  auto s = makeOneSampleNode(false, std::string("text"));
  EXPECT_EQ(s->lastChunk().samples, std::vector<std::string>{"text"});
  EXPECT_EQ(s->lastValue(), "");

  CoreVectorData vector;
  vector.setTimestamp(77);
  const std::vector<double> values{1.0, 2.0};
  vector.assignDoubles(values);
  auto v = makeOneSampleNode(true, vector);
  // The vector arrives whole, with its timestamp and both elements, while the last value remains a
  // default one with timestamp 0.
  ASSERT_EQ(v->lastChunk().samples.size(), 1u);
  EXPECT_EQ(v->lastChunk().samples[0].timestamp(), 77u);
  EXPECT_EQ(v->lastChunk().samples[0].elementCount(), 2u);
  EXPECT_EQ(v->lastValue().timestamp(), 0u);
}

TEST(NodeBuildersTest, AppendSamplesExtendsTheNewestChunk) {
  vqData<CoreDemodSample> node(true);
  // Appending needs a chunk to append to. With samples at hand and no chunk in the node, the call
  // throws.
  EXPECT_EQ(thrownMessage([&] { appendSamples(node, std::vector<CoreDemodSample>(1)); }),
            "Accessing last data chunk on empty data.");
  node.resize(2);
  // The newest chunk starts with one sample, so the three new ones make four and must land behind
  // it. The first chunk stays empty.
  node.chunks()[1]->samples.resize(1);
  std::vector<CoreDemodSample> samples(3);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k].timestamp = 10 + k;
    samples[k].x = static_cast<double>(k);
  }
  // A field other than the timestamp is marked on the last sample, to show that the last value
  // takes over the whole record.
  samples.back().auxin1 = 9.0;
  appendSamples(node, samples);
  EXPECT_EQ(node.chunks()[0]->samples.size(), 0u);
  ASSERT_EQ(node.lastChunk().samples.size(), 4u);
  EXPECT_EQ(node.lastChunk().samples[3].timestamp, 12u);
  EXPECT_EQ(node.lastChunkTimestamp(), 12u);
  EXPECT_EQ(node.lastValue().timestamp, 12u);
  EXPECT_EQ(node.lastValue().auxin1, 9.0);

  // The moving overload behaves the same.
  std::vector<CoreDemodSample> more(1);
  // Stamps are not compared or sorted: the chunk timestamp goes back from 12 to 5, so it means the
  // last appended and not the greatest.
  more[0].timestamp = 5;  // an older stamp is taken as it is
  appendSamples(node, std::move(more));
  EXPECT_EQ(node.lastChunk().samples.size(), 5u);
  EXPECT_EQ(node.lastChunkTimestamp(), 5u);
}

TEST(NodeBuildersTest, AppendSamplesOfNothingIsLoggedAndChangesNothing) {
  test::LogCapture log;
  ASSERT_TRUE(log.started());
  vqData<CoreVectorData> node(true);  // no chunk: an empty vector is still no error
  // Mixed case on purpose: the log line checked below shows the path in lower case.
  node.setPath("/DEV1/Vec");
  appendSamples(node, std::vector<CoreVectorData>{});
  EXPECT_EQ(node.chunkCount(), 0u);
  EXPECT_EQ(log.count("Received empty data for path /dev1/vec"), 1u) << log.all();
}

}  // namespace
}  // namespace vantrel
