// Byte-array and string nodes, tree-change and asynchronous-reply nodes:
// event decoding, bounds of wire lengths, and their member-specific
// operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "SampleTestSupport.hpp"
#include "api/common/VQException.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"

namespace vantrel {
namespace {

using test::EventBuilder;
using test::messageOf;

// Feeds hand-built event records to string, tree-change and asynchronous-reply nodes and checks
// what they store or reject. Helpers lay out each payload in wire order, appendData decodes it
// into the newest chunk, and the tests then read that chunk's samples and its last timestamp. A
// node therefore needs a chunk before its first append: nodes from freshNode and makeEmptyNode
// have one, while directly constructed ones have none and show the error path. Malformed lengths,
// missing terminators and out-of-range indexes probe the edges of the decoding.
const char* kStringPath = "/dev1/system/fwlog";

// The payload is a 4-byte length followed directly by the bytes, without a terminator, so an empty
// string is just a zero length.
test::EventBuffer plainBytes(const std::string& bytes, std::uint32_t count = 1) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  return EventBuilder(7, kStringPath).addBytes(&length, 4).addBytes(bytes.data(), bytes.size()).count(count).build();
}

// The timestamp comes first here, which puts the length at offset 8 and the bytes at offset 12.
test::EventBuffer stampedBytes(std::uint64_t t, const std::string& bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  return EventBuilder(38, kStringPath)
      .addBytes(&t, 8)
      .addBytes(&length, 4)
      .addBytes(bytes.data(), bytes.size())
      .count(1)
      .build();
}

TEST(StringNodeTest, ByteArraysKeepEveryByteAndOneValuePerEvent) {
  auto node = test::freshNode<std::string>();
  // The explicit size is needed: built from the literal alone, the string would stop at the NUL
  // and hold just "ab".
  const std::string withNul("ab\0cd", 5);
  node->appendData(*plainBytes(withNul, 3));  // the count is not read
  node->appendData(*plainBytes(""));
  const auto& s = node->lastChunk().samples;
  // Each event gives one value: the first claims a count of 3 yet adds one string, and the
  // zero-length event still adds an empty one.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], withNul);
  EXPECT_EQ(s[0].size(), 5u);
  EXPECT_EQ(node->lastValue(), "");
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
}

TEST(StringNodeTest, ApiLevelChoosesBetweenBareAndTimestampedStrings) {
  auto bare = makeEmptyNode(38, 5);
  auto stamped = makeEmptyNode(38, 6);
  for (std::uint64_t t : {100, 200, 300}) {
    bare->appendData(*stampedBytes(t, "v" + std::to_string(t)));
    stamped->appendData(*stampedBytes(t, "v" + std::to_string(t)));
  }
  // The cast to a reference throws if the factory picked another member, so it is itself the check
  // of the API level's effect.
  auto& b = dynamic_cast<vqData<std::string>&>(*bare);
  EXPECT_EQ(b.lastChunk().samples, (std::vector<std::string>{"v100", "v200", "v300"}));
  // The bare strings lose their own timestamps, but the chunk still takes over the time of the
  // last event.
  EXPECT_EQ(b.lastChunkTimestamp(), 300u);
  auto& s = dynamic_cast<vqData<CoreString>&>(*stamped);
  ASSERT_EQ(test::stamps(s.lastChunk().samples), (std::vector<std::uint64_t>{100, 200, 300}));
  EXPECT_EQ(s.lastValue().value, "v300");
  // An older timestamp is stored all the same.
  s.appendData(*stampedBytes(50, "old"));
  EXPECT_EQ(s.lastChunkTimestamp(), 50u);
  // A plain event into the timestamped member: timestamp 0, chunk time untouched.
  s.appendData(*plainBytes("plain"));
  EXPECT_EQ(s.lastValue().timestamp, 0u);
  EXPECT_EQ(s.lastChunkTimestamp(), 50u);
}

TEST(StringNodeTest, LengthsRunningPastTheValueAreaAreRejected) {
  for (std::uint32_t code : {7u, 38u}) {
    for (int level : {5, 6}) {
      auto node = makeEmptyNode(code, level);
      test::EventBuffer event = EventBuilder(code, kStringPath).count(1).build();
      // The length word is the last 4 bytes of the header, so header - 4 is its offset: 0 for code
      // 7, and 8 for code 38, behind the timestamp.
      const std::size_t header = code == 7 ? 4 : 12;
      // The largest length that fits is accepted, one more byte is not.
      const auto fits = static_cast<std::uint32_t>(kVQEventValueAreaSize - header);
      // The second value catches a bounds check done in 32 bits: 4 + 0xFFFFFFFF wraps to 3 there
      // and would seem to fit.
      for (std::uint32_t length : {fits + 1, 0xFFFFFFFFu}) {
        std::memcpy(event->data + header - 4, &length, 4);
        EXPECT_THROW(node->appendData(*event), VQException) << code << " " << length;
        // A rejected event must leave no partial value behind; the same node is used again below
        // for the length that fits.
        EXPECT_TRUE(node->allChunksEmpty());
      }
      std::memcpy(event->data + header - 4, &fits, 4);
      EXPECT_NO_THROW(node->appendData(*event));
      EXPECT_FALSE(node->allChunksEmpty());
      // The length is still valid at this point, so the exception comes from the missing value
      // pointer alone.
      event->value = nullptr;
      EXPECT_THROW(node->appendData(*event), VQException);
    }
  }
  vqData<CoreString> none(true);
  EXPECT_EQ(messageOf([&] { none.appendData(*plainBytes("x")); }), "Accessing last data chunk on empty data.");
  // The path is taken from the event before the missing chunk is noticed, so it is set although
  // the append failed.
  EXPECT_EQ(none.path(), kStringPath);
}

TEST(StringNodeTest, BareStringsAreNotCutByTime) {
  auto node = test::freshNode<std::string>();
  node->setTimeBase(1e-6);
  node->appendData(*plainBytes("a"));
  node->appendData(*plainBytes("b"));
  std::vector<VqNode::Ptr> out;
  node->split(out, {}, "key");
  EXPECT_TRUE(out.empty());
  // Segments lie between neighbouring split points, so three points give two segments and an empty
  // list gives none.
  node->split(out, std::vector<SplitPoint>(3), "key");
  ASSERT_EQ(out.size(), 2u);
  for (const auto& segment : out) {
    auto& n = dynamic_cast<vqData<std::string>&>(*segment);
    // Without a time per string there is nothing to cut by, so every segment receives the full
    // contents.
    EXPECT_EQ(n.lastChunk().samples, (std::vector<std::string>{"a", "b"}));
    // The time base of 1e-6 set on the source is not carried over to the segments.
    EXPECT_EQ(n.timeBase(), kDefaultTimeBase);
    EXPECT_EQ(n.lastValue(), "b");
    EXPECT_TRUE(n.isTimestamped());
  }
  vqData<std::string> none(false);
  EXPECT_EQ(messageOf([&] { none.split(out, std::vector<SplitPoint>(1), "k"); }), "No chunk available to split.");

  auto source = test::freshNode<std::string>();
  source->appendData(*plainBytes("s"));
  GridBuffers g;
  // A nonzero start value makes it visible if the refused resampling resets or raises the maximum.
  g.maxCount = 9;
  EXPECT_FALSE(node->makeDataChunkResampled(source.get(), g, 0, 10, 0, 4, 0, false, true, 0, 1, 0));
  EXPECT_FALSE(node->makeDataChunk(source.get(), 0, 100, 0, false));
  EXPECT_FALSE(node->appendToDataChunk(source.get(), 0, 100, 0, false));
  EXPECT_EQ(node->chunkCount(), 1u);
  EXPECT_TRUE(g.counts.empty());
  EXPECT_EQ(g.maxCount, 9u);
  // Preset to a value other than 77, so that a setter writing both header times would be caught.
  node->lastChunkHeader()->changedtimestamp = 5;
  node->setLastTimestamp(77);
  EXPECT_EQ(node->lastChunkTimestamp(), 77u);
  EXPECT_EQ(node->lastChunkHeader()->changedtimestamp, 5u);
  // Bare and timestamped strings are different members.
  auto stamped = makeEmptyNode(38, 6);
  EXPECT_EQ(messageOf([&] { node->transfer(VqNode::Ptr(std::move(stamped)), 1); }),
            "Nodes of different types cannot be transferred.");
}

struct PlainTreeEntry {
  std::uint32_t action;
  char name[32];
};
// The fields add up to 44 bytes; the reserved word fills the entry to 48, a multiple of the
// timestamp's 8-byte alignment.
struct StampedTreeEntry {
  std::uint64_t timestamp;
  std::uint32_t action;
  char name[32];
  std::uint32_t reserved;
};
// Entries go into the event as whole structs, so hidden padding would shift every field that the
// node decodes.
static_assert(sizeof(PlainTreeEntry) == 36 && sizeof(StampedTreeEntry) == 48);

PlainTreeEntry plainEntry(std::uint32_t action, const char* name) {
  PlainTreeEntry e{action, {}};
  // strncpy zero-fills the rest of the field but writes no terminator when the name takes all 32
  // bytes.
  std::strncpy(e.name, name, sizeof e.name);
  return e;
}
StampedTreeEntry stampedEntry(std::uint64_t t, std::uint32_t action, const char* name) {
  StampedTreeEntry e{t, action, {}, 0};
  std::strncpy(e.name, name, sizeof e.name);
  return e;
}

TEST(TreeChangeNodeTest, PlainEventsAdvanceTheChunkTimeByOneTick) {
  auto node = makeEmptyNode(16, 6);
  auto& tree = dynamic_cast<vqData<CoreTreeChange>&>(*node);
  EventBuilder b(16, "/zi/tree");
  b.add(plainEntry(1, "/dev1/a")).add(plainEntry(2, "/dev1/b")).add(plainEntry(3, "/dev1/c"));
  tree.appendData(*b.build());
  EXPECT_EQ(tree.lastChunk().samples.size(), 3u);
  // The tick counts events, not entries: three entries move the time from 0 to 1, and the empty
  // event below moves it to 2.
  EXPECT_EQ(tree.lastChunkTimestamp(), 1u);
  EXPECT_EQ(tree.lastValue().name, "/dev1/c");
  EXPECT_EQ(tree.lastValue().action, 3u);
  EXPECT_EQ(tree.lastValue().timestamp, 0u);
  tree.appendData(*EventBuilder(16, "/zi/tree").build());  // count 0
  EXPECT_EQ(tree.lastChunk().samples.size(), 3u);
  EXPECT_EQ(tree.lastChunkTimestamp(), 2u);
  vqData<CoreTreeChange> none(false);
  // Even an empty plain event needs a chunk, because it advances the chunk time; an empty
  // timestamped event has nothing to write and passes.
  EXPECT_THROW(none.appendData(*EventBuilder(16, "/zi/tree").build()), VQAPIException);
  EXPECT_NO_THROW(none.appendData(*EventBuilder(48, "/zi/tree").build()));
  EXPECT_TRUE(std::isnan(tree.lastValueAsDouble()));
}

TEST(TreeChangeNodeTest, NamesEndAtTheirNulOrTheirFieldNeverBeyond) {
  auto node = makeEmptyNode(48, 6);
  auto& tree = dynamic_cast<vqData<CoreTreeChange>&>(*node);
  // The nonzero reserved word sits right behind the name, so reading past the 32 bytes would
  // lengthen the decoded string.
  StampedTreeEntry noNul{100, 1, {}, 0x41414141};
  std::memset(noNul.name, 'x', sizeof noNul.name);  // 32 bytes, no terminator
  StampedTreeEntry inner = stampedEntry(90, 2, "ab");
  std::memcpy(inner.name + 3, "junk", 4);  // bytes after the NUL are not part of the name
  tree.appendData(*EventBuilder(48, "/zi/tree").add(noNul).add(inner).build());
  const auto& s = tree.lastChunk().samples;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, std::string(32, 'x'));
  EXPECT_EQ(s[1].name, "ab");
  EXPECT_EQ(s[1].timestamp, 90u);
  // The chunk time follows the last entry, not the largest timestamp: 90 replaces 100.
  EXPECT_EQ(tree.lastChunkTimestamp(), 90u);

  // A plain entry without NUL, followed by the next entry's action word.
  PlainTreeEntry plainNoNul{7, {}};
  std::memset(plainNoNul.name, 'y', sizeof plainNoNul.name);
  auto plain = makeEmptyNode(16, 6);
  plain->appendData(*EventBuilder(16, "/zi/tree").add(plainNoNul).add(plainEntry(8, "z")).build());
  const auto& p = dynamic_cast<vqData<CoreTreeChange>&>(*plain).lastChunk().samples;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].name, std::string(32, 'y'));
  EXPECT_EQ(p[1].action, 8u);

  // The conversion of a single entry checks its index.
  test::EventBuffer event = EventBuilder(48, "/zi/tree").add(inner).build();
  EXPECT_EQ(CoreTreeChange::fromEvent(*event, 0).name, "ab");
  // The event holds one entry, so index 1 is the first one out of range.
  EXPECT_THROW(CoreTreeChange::fromEvent(*event, 1), VQException);
}

struct ReplyElement {
  std::uint64_t timestamp;
  std::uint64_t sampletimestamp;
  std::uint16_t command;
  std::uint16_t resultcode;
  std::uint32_t tag;
};
static_assert(sizeof(ReplyElement) == 24);

TEST(AsyncReplyNodeTest, WidensResultCodesAndAppendsEveryReplyPlainly) {
  // Loss handling is switched on, and the times 100, 400, 200 below would give it both a gap and a
  // step back to react to.
  auto node = test::freshNode<CoreAsyncReply>(true, true, true);
  const char* path = "/dev1/async";
  // An event without replies still sets the path, although it stores no sample.
  node->appendData(*EventBuilder(50, path).build());
  EXPECT_EQ(node->path(), path);
  EXPECT_TRUE(node->allChunksEmpty());
  EventBuilder b(50, path);
  b.add(ReplyElement{100, 11, 3, 0, 1}).add(ReplyElement{400, 12, 4, 0xFFFF, 2}).add(ReplyElement{200, 13, 5, 7, 3});
  node->appendData(*b.build());
  const auto& s = node->lastChunk().samples;
  ASSERT_EQ(s.size(), 3u);  // no fillers, no loss report
  // The 16-bit code is widened without sign extension: 0xFFFF becomes 65535, not 0xFFFFFFFF.
  EXPECT_EQ(s[1].resultcode, 65535u);
  EXPECT_EQ(s[1].command, 4u);
  EXPECT_EQ(s[1].sampletimestamp, 12u);
  EXPECT_EQ(s[1].tag, 2u);
  EXPECT_EQ(node->lastValue().tag, 3u);
  EXPECT_EQ(node->lastChunkTimestamp(), 200u);
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  test::EventBuffer one = EventBuilder(50, path).add(ReplyElement{1, 2, 3, 0xFFFF, 4}).build();
  EXPECT_EQ(CoreAsyncReply::fromEvent(*one, 0).resultcode, 65535u);
  vqData<CoreAsyncReply> none(true);
  EXPECT_THROW(none.appendData(*one), VQAPIException);
}

}  // namespace
}  // namespace vantrel
