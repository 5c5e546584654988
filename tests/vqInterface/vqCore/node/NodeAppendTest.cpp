/*
 * Feeds built events to double, integer and complex nodes through appendData and checks the
 * samples, flags and exceptions that result. The loss tests append in stages: regular samples
 * first, which set the step, then a gap. That order matters, because the gap is judged against the
 * step and last timestamp that the earlier append left in the chunk's time. A gap is at first only
 * pending and becomes dataloss once a further sample follows at the regular step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "NodeTestSupport.hpp"
#include "support/EventBuilder.hpp"

namespace vantrel {
namespace {

using test::ComplexNode;
using test::DoubleNode;
using test::EventBuilder;
using test::IntegerNode;
using Stamps = std::vector<std::uint64_t>;

// Upper case on purpose: the node reports its path in lower case, while the sample loss message
// quotes this spelling.
const char* kPath = "/DEV1/DEMODS/0/SAMPLE";

// Each value equals its own timestamp, so a test can tell a real sample from an inserted
// placeholder.
test::EventBuffer doubles(std::initializer_list<std::uint64_t> stamps) {
  EventBuilder b(32, kPath);
  for (auto t : stamps) b.add(CoreDouble(t, static_cast<double>(t)));
  return b.build();
}

// The node starts with one chunk because appending samples to a node without chunks throws.
std::shared_ptr<DoubleNode> equisampledNode(bool detect, bool fill, bool throwOnLoss = false) {
  auto node = std::make_shared<DoubleNode>(true);
  node->resize(1);
  node->setEquisampled(true);
  node->setDetectSampleLoss(detect);
  node->setFillSampleLoss(fill);
  node->setThrowOnSampleLoss(throwOnLoss);
  return node;
}

// The step is 8, so the gap from 16 to 40 spans three steps and takes 24 / 8 - 1 = 2 placeholders,
// at 24 and 32, with NaN as value. The sample at 48 confirms the loss within the same event, which
// is why pending is already false at the end.
TEST(NodeAppendTest, FillInsertsPlaceholdersAndFlagsLoss) {
  auto node = equisampledNode(true, true);
  node->appendData(*doubles({0, 8, 16}));
  EXPECT_EQ(node->lastChunkMinDelta(), 8u);
  node->appendData(*doubles({40, 48}));
  const auto& chunk = node->lastChunk();
  EXPECT_EQ(test::stampsOf(chunk.samples), (Stamps{0, 8, 16, 24, 32, 40, 48}));
  EXPECT_TRUE(std::isnan(chunk.samples[3].value));
  EXPECT_TRUE(std::isnan(chunk.samples[4].value));
  EXPECT_EQ(chunk.samples[5].value, 40.0);
  EXPECT_TRUE(chunk.time.dataloss && chunk.time.blockloss);
  EXPECT_FALSE(chunk.time.pending);
  EXPECT_EQ(chunk.time.lastTimestamp, 48u);
  EXPECT_EQ(node->lastValue().timestamp, 48u);
  EXPECT_EQ(node->path(), "/dev1/demods/0/sample");
}

// A lone sample after the gap leaves the loss pending, since nothing yet shows that the old step
// goes on. 48 follows 40 by the step of 8 and turns pending into dataloss. With fill off, the gap
// stays visible in the timestamps.
TEST(NodeAppendTest, DetectOnlyFlagsWithoutFilling) {
  auto node = equisampledNode(true, false);
  node->appendData(*doubles({0, 8, 16}));
  node->appendData(*doubles({40}));
  EXPECT_TRUE(node->lastChunk().time.pending);
  node->appendData(*doubles({48}));
  EXPECT_TRUE(node->lastChunk().time.dataloss);
  EXPECT_EQ(test::stampsOf(node->lastChunk().samples), (Stamps{0, 8, 16, 40, 48}));
}

// The last step is 12, one and a half times the step of 8. With dataloss already set, such a step
// must neither insert a placeholder, nor drop the sample, nor mark the timestamps invalid.
TEST(NodeAppendTest, JitteredStepAfterLossKeepsEverySample) {
  auto node = equisampledNode(true, true);
  node->appendData(*doubles({76, 84, 92}));
  node->lastChunk().time.dataloss = true;
  node->appendData(*doubles({100, 108, 120}));
  EXPECT_EQ(test::stampsOf(node->lastChunk().samples), (Stamps{76, 84, 92, 100, 108, 120}));
  EXPECT_FALSE(node->lastChunk().time.invalidtimestamp);
}

TEST(NodeAppendTest, InvalidGapDropsTheRestOfTheEventButKeepsTheFill) {
  auto node = equisampledNode(true, true);
  node->appendData(*doubles({100, 110, 120}));
  node->appendData(*doubles({160, 170, 215, 225}));
  const auto& chunk = node->lastChunk();
  EXPECT_EQ(test::stampsOf(chunk.samples), (Stamps{100, 110, 120, 130, 140, 150, 160, 170}));
  EXPECT_TRUE(chunk.time.invalidtimestamp);
  EXPECT_EQ(chunk.time.lastTimestamp, 170u);
}

// The exception reports a loss but does not reject the event: its samples are in the chunk by the
// time it is thrown, so a caller must not append the same event again.
TEST(NodeAppendTest, SampleLossRaisesOnceWithDataKept) {
  auto node = equisampledNode(true, false, true);
  node->appendData(*doubles({0, 8, 16}));
  node->appendData(*doubles({40}));  // pending only
  try {
    node->appendData(*doubles({48, 56}));
    FAIL() << "expected ApiSampleLossException";
  } catch (const ApiSampleLossException& e) {
    EXPECT_NE(std::string(e.what()).find("Sample loss in '/DEV1/DEMODS/0/SAMPLE' detected."), std::string::npos)
        << e.what();
    EXPECT_EQ(e.getCode(), 0x8021);
  }
  // The samples are 0, 8, 16, 40, 48 and 56, including 56, which came after the one that confirmed
  // the loss.
  EXPECT_EQ(node->lastChunk().samples.size(), 6u);
  // Regular data afterwards does not raise again; a new gap does.
  EXPECT_NO_THROW(node->appendData(*doubles({64, 72})));
  // Again the first sample after the gap passes quietly and the next regular one, 108, raises.
  node->appendData(*doubles({100}));
  EXPECT_THROW(node->appendData(*doubles({108})), ApiSampleLossException);
}

// The new chunk has no samples of its own to measure a step from. It takes over step 8, last
// timestamp 1000 and the pending mark from the chunk before, so that 1008 counts as one regular
// step.
TEST(NodeAppendTest, FreshChunkInheritsStepState) {
  auto node = equisampledNode(true, false);
  node->appendData(*doubles({984, 992, 1000}));
  node->lastChunk().time.pending = true;
  node->growBy(1);
  node->appendData(*doubles({1008}));
  const auto& time = node->lastChunk().time;
  EXPECT_EQ(time.mindelta, 8u);
  EXPECT_TRUE(time.dataloss);  // the inherited pending was confirmed
  EXPECT_EQ(time.lastTimestamp, 1008u);
}

TEST(NodeAppendTest, PlainAndBarePaths) {
  DoubleNode node(false);
  node.resize(1);
  // An event without samples still gives the node its path.
  node.appendData(*EventBuilder(1, kPath).count(0).build());
  EXPECT_EQ(node.path(), "/dev1/demods/0/sample");
  EXPECT_TRUE(node.allChunksEmpty());
  // A marker value: bare doubles carry no timestamp, so their samples get 0 and lastTimestamp must
  // stay at 77.
  node.lastChunk().time.lastTimestamp = 77;
  node.appendData(*EventBuilder(1, kPath).addAll<double>({1.5, 2.5}).build());
  EXPECT_EQ(node.lastChunk().samples[1].timestamp, 0u);
  EXPECT_EQ(node.lastChunk().time.lastTimestamp, 77u);
  EXPECT_EQ(node.lastValueAsDouble(), 2.5);
  node.appendData(*doubles({5, 3}));  // plain path: no ordering test
  EXPECT_EQ(node.lastChunk().time.lastTimestamp, 3u);
  EXPECT_EQ(node.lastChunk().samples.size(), 4u);
}

TEST(NodeAppendTest, RecordsAtAnyAlignmentAppendAlike) {
  // Aligned value areas are copied as a block, others record by record:
  // both give the same samples.
  const test::EventBuffer event = doubles({10, 20, 30, 40});
  const std::size_t bytes = 4 * sizeof(CoreDouble);
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{12}}) {
    // The 16 spare bytes leave room for the largest offset, 12. Offsets 1 and 12 break the 8-byte
    // alignment of the records, while 0 and 8 keep it.
    std::vector<std::uint8_t> area(bytes + 16);
    std::memcpy(area.data() + offset, event->value, bytes);
    VQEvent& e = *event;
    void* const original = e.value;
    e.value = area.data() + offset;
    DoubleNode node(true);
    node.resize(1);
    node.appendData(e);
    // Must be put back before the next round, whose memcpy reads through this pointer; the area it
    // points to now is destroyed when the round ends.
    e.value = original;
    ASSERT_EQ(node.lastChunk().samples.size(), 4u) << offset;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(node.lastChunk().samples[i].timestamp, 10 * (i + 1)) << offset;
      EXPECT_EQ(node.lastChunk().samples[i].value, 10.0 * static_cast<double>(i + 1)) << offset;
    }
  }
}

TEST(NodeAppendTest, RejectedEventsLeaveTheNodeUnchanged) {
  DoubleNode node(true);
  node.resize(1);
  node.setPath("/dev1/other");
  // The event's path differs from the one the node already has, so the event is refused before a
  // sample or the path changes.
  EXPECT_THROW(node.appendData(*doubles({1})), VQException);
  EXPECT_TRUE(node.allChunksEmpty());
  EXPECT_EQ(node.path(), "/dev1/other");

  // A missing chunk matters only when there are samples to store; an empty event passes.
  DoubleNode noChunk(true);
  EXPECT_THROW(noChunk.appendData(*doubles({1})), VQAPIException);
  EXPECT_NO_THROW(noChunk.appendData(*doubles({})));

  DoubleNode node2(true);
  node2.resize(1);
  test::EventBuffer lying = doubles({1});
  // 300000 * 16 is 4800000 bytes, above the 4194304 of 4 MiB, so the count must be refused before
  // it is used to read records.
  lying->count = 300000;  // more 16-byte records than 4 MiB hold
  EXPECT_THROW(node2.appendData(*lying), VQException);
  EXPECT_TRUE(node2.allChunksEmpty());
}

TEST(NodeScalarTest, IntegerNode) {
  IntegerNode node(true);
  EXPECT_EQ(node.lastValueAsDouble(), 0.0);
  node.resize(1);
  node.appendData(*EventBuilder(2, kPath).addAll<std::int64_t>({5, -3}).build());
  EXPECT_EQ(node.lastValueAsDouble(), -3.0);
  EXPECT_EQ(node.lastChunk().time.lastTimestamp, 0u);
  node.appendData(*EventBuilder(33, kPath).add(CoreInteger(50, 7)).build());
  EXPECT_EQ(node.lastChunk().time.lastTimestamp, 50u);

  // Three bare values, then 10 and 20, then placeholders at 30 and 40, then 50 and 60 make nine
  // samples. Index 5 is the first placeholder; it holds 0, as an integer has no NaN.
  IntegerNode eq(true);
  eq.resize(1);
  eq.setEquisampled(true);
  eq.setDetectSampleLoss(true);
  eq.setFillSampleLoss(true);
  eq.appendData(*EventBuilder(2, kPath).addAll<std::int64_t>({1, 2, 3}).build());  // bare: no detection
  EXPECT_EQ(eq.lastChunkMinDelta(), 0u);
  eq.appendData(*EventBuilder(33, kPath).add(CoreInteger(10, 1)).add(CoreInteger(20, 1)).build());
  eq.appendData(*EventBuilder(33, kPath).add(CoreInteger(50, 1)).add(CoreInteger(60, 1)).build());
  const auto& s = eq.lastChunk().samples;
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s[5].timestamp, 30u);
  EXPECT_EQ(s[5].value, 0);
}

// Both event types used here, 99 and 34, land in the same chunk, and the second continues the step
// of 10 set by the first. A placeholder has NaN in the real part only, its imaginary part is 0. A
// complex node answers NaN as a double with or without data.
TEST(NodeScalarTest, ComplexNode) {
  ComplexNode node(true);
  node.resize(1);
  node.setEquisampled(true);
  node.setFillSampleLoss(true);
  EXPECT_TRUE(std::isnan(node.lastValueAsDouble()));
  node.appendData(*EventBuilder(99, kPath).add(CoreComplex(10, 1, 2)).add(CoreComplex(20, 3, 4)).build());
  node.appendData(*EventBuilder(34, kPath).add(CoreComplex(50, 5, 6)).add(CoreComplex(60, 7, 8)).build());
  const auto& s = node.lastChunk().samples;
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[2].timestamp, 30u);
  EXPECT_TRUE(std::isnan(s[2].real));
  EXPECT_EQ(s[2].imag, 0.0);
  EXPECT_EQ(s[5].imag, 8.0);
  EXPECT_TRUE(std::isnan(node.lastValueAsDouble()));
  EXPECT_EQ(CoreComplex::fromEvent(*EventBuilder(34, kPath).add(CoreComplex(1, 2, 3)).build(), 0).imag, 3.0);
}

}  // namespace
}  // namespace vantrel
