// Appending, loss handling and alignment of the streamed sample nodes
// (demodulator, auxiliary input, DIO, counter, trigger, impedance) and the
// factory's choice of member.
#include <gtest/gtest.h>

#include <cmath>

#include "SampleTestSupport.hpp"
#include "api/common/VQException.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"

namespace vantrel {
namespace {

using test::EventBuilder;
using test::freshNode;
using test::stamps;
using Stamps = std::vector<std::uint64_t>;

// Appends timed records to the sample nodes and checks the stored timestamps, the filler samples
// and the loss flags kept with each chunk. With loss handling on, the spacing learned from earlier
// samples decides how many fillers a gap gets, and this state outlives both the event and the
// chunk; without it, records are stored as received. Trimming then works on the newest chunk, by
// scan or by division for demodulator samples and without effect for the others tested. The last
// tests cover oversized record counts and the member that the factory creates for each type code.
const char* kDemodPath = "/dev1/demods/0/sample";

test::EventBuffer demodEvent(std::initializer_list<std::uint64_t> ts) {
  EventBuilder b(3, kDemodPath);
  // The words 7 and 3 are nonzero so that real samples can be told from fillers, whose words are
  // 0.
  for (auto t : ts) b.add(test::demod(t, static_cast<double>(t), 7, 3));
  return b.build();
}

TEST(DemodNodeTest, FillsLostSamplesAndReportsTheLossWithThePath) {
  // Both modes run through the same checks below, because throwing must not change what is stored.
  for (bool throwOnLoss : {false, true}) {
    auto node = freshNode<CoreDemodSample>(false, true, throwOnLoss);
    node->appendData(*demodEvent({1000, 1100, 1200}));
    EXPECT_EQ(node->lastChunkMinDelta(), 100u);
    if (throwOnLoss) {
      try {
        node->appendData(*demodEvent({1500, 1600}));
        // Reached when the append returns normally; without this line a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "no sample-loss exception";
      } catch (const ApiSampleLossException& e) {
        EXPECT_NE(std::string(e.what()).find("Sample loss in '/dev1/demods/0/sample' detected."), std::string::npos)
            << e.what();
      }
    } else {
      node->appendData(*demodEvent({1500, 1600}));
    }
    const auto& chunk = node->lastChunk();
    // From 1200 to 1500 are three steps of 100, so two samples are missing and 1300 and 1400 are
    // filled in. After an exception the new samples are in the chunk as well.
    EXPECT_EQ(stamps(chunk.samples), (Stamps{1000, 1100, 1200, 1300, 1400, 1500, 1600}));
    for (std::size_t i : {3u, 4u}) {
      const CoreDemodSample& filler = chunk.samples[i];
      EXPECT_TRUE(std::isnan(filler.x) && std::isnan(filler.y) && std::isnan(filler.frequency) &&
                  std::isnan(filler.phase) && std::isnan(filler.auxin0) && std::isnan(filler.auxin1));
      EXPECT_EQ(filler.bits, 0u);
      EXPECT_EQ(filler.trigger, 0u);
    }
    EXPECT_EQ(chunk.samples[5].bits, 7u);
    EXPECT_TRUE(chunk.time.dataloss);
    EXPECT_TRUE(chunk.time.blockloss);
    EXPECT_EQ(chunk.time.lastTimestamp, 1600u);
    EXPECT_EQ(node->lastValue().timestamp, 1600u);
    EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  }
}

TEST(DemodNodeTest, SpacingOffTheGridDropsTheEventWithoutThrowing) {
  auto node = freshNode<CoreDemodSample>(false, true, false);
  node->appendData(*demodEvent({1000, 1100, 1200}));
  node->appendData(*demodEvent({1500, 1600}));
  // The step from 1600 to 1850 is 2.5 spacings, so no whole number of fillers can bridge it.
  node->appendData(*demodEvent({1850, 1950}));
  // Three samples, two fillers and two samples from the first two events; nothing of the third one
  // is stored.
  EXPECT_EQ(node->lastChunk().samples.size(), 7u);
  EXPECT_TRUE(node->lastChunk().time.invalidtimestamp);
  // The detector stays at the last accepted sample, so the dropped event does not become the
  // reference for the next gap.
  EXPECT_EQ(node->lossDetector().lastTimestamp, 1600u);
}

TEST(DemodNodeTest, AppendIgnoresEquisampledFlagAndValueType) {
  // No loss mode: plain append, falling timestamps stored as received.
  auto node = freshNode<CoreDemodSample>();
  node->setEquisampled(false);
  node->appendData(*demodEvent({300, 200, 100}));
  EXPECT_EQ(stamps(node->lastChunk().samples), (Stamps{300, 200, 100}));
  // Plain appends leave the detector unprimed, so they supply no reference time for later loss
  // detection.
  EXPECT_FALSE(node->lossDetector().primed);
  EXPECT_EQ(node->path(), kDemodPath);
}

// Samples 100, 200, 300, 400 in the newest chunk.
std::shared_ptr<vqData<CoreDemodSample>> trimNode(bool fill, std::uint64_t mindelta) {
  auto node = freshNode<CoreDemodSample>(false, fill);
  // The samples are pushed directly, past appendData, so the spacing that the division relies on
  // has to be set by hand afterwards.
  for (std::uint64_t t : {100, 200, 300, 400}) node->lastChunk().samples.push_back(test::demod(t, 1.0));
  node->lastChunk().time.mindelta = mindelta;
  return node;
}

TEST(DemodNodeTest, TrimLastChunkBefore) {
  struct Case {
    bool fill;
    std::uint64_t t;
    // The trim writes its argument back: it becomes the time of the first sample kept, or stays as
    // it was when t lies past the last sample.
    std::uint64_t tAfter;
    // False covers both ends: t before the first sample, where t still moves to 100, and t past
    // the last one.
    bool result;
    Stamps left;
  };
  const Stamps all{100, 200, 300, 400};
  // With fill, t = 250 gives (250 - 100) / 100 = 1 in whole numbers, so one sample goes and 200 is
  // the first kept. The scan instead looks for the first sample not before 250 and finds 300. Both
  // agree when t hits a sample exactly.
  const Case cases[] = {
      {false, 50, 100, false, all},
      {false, 100, 100, true, all},
      {false, 250, 300, true, {300, 400}},  // scan keeps the sample after t
      {false, 500, 500, false, all},
      {true, 250, 200, true, {200, 300, 400}},  // division keeps the sample before t
      {true, 150, 100, true, all},
      {true, 500, 500, false, all},
      {true, 400, 400, true, {400}},
  };
  for (const Case& c : cases) {
    auto node = trimNode(c.fill, c.fill ? 100 : 0);
    // A copy is needed because the call changes its argument while the messages below still print
    // the original.
    std::uint64_t t = c.t;
    EXPECT_EQ(node->trimLastChunkBefore(t), c.result) << c.fill << " " << c.t;
    EXPECT_EQ(t, c.tAfter) << c.fill << " " << c.t;
    EXPECT_EQ(stamps(node->lastChunk().samples), c.left) << c.fill << " " << c.t;
  }
  // Through the interface, on an empty newest chunk and without chunks.
  std::shared_ptr<VqNode> empty = freshNode<CoreDemodSample>();
  std::uint64_t t = 77;
  // An empty chunk is a normal case that returns false, whereas a node without chunks throws.
  EXPECT_FALSE(empty->trimLastChunkBefore(t));
  EXPECT_EQ(t, 77u);
  vqData<CoreDemodSample> none(true);
  EXPECT_EQ(test::messageOf([&] { none.trimLastChunkBefore(t); }), "Accessing last data chunk on empty data.");
}

TEST(DemodNodeTest, TrimOnlyTouchesTheNewestChunk) {
  auto node = trimNode(false, 0);
  node->growBy(1);
  for (std::uint64_t t : {500, 600}) node->lastChunk().samples.push_back(test::demod(t, 1.0));
  std::uint64_t t = 550;
  EXPECT_TRUE(node->trimLastChunkBefore(t));
  EXPECT_EQ(t, 600u);
  // All four samples here lie before 550, yet the older chunk keeps them.
  EXPECT_EQ(node->chunks().front()->samples.size(), 4u);
  EXPECT_EQ(stamps(node->lastChunk().samples), (Stamps{600}));
}

TEST(AuxInNodeTest, FillsGapsAndKeepsTheBaseTrim) {
  auto node = freshNode<CoreAuxInSample>(false, true);
  EventBuilder b(5, "/dev1/auxins/0/sample");
  // The gap lies inside a single event: the step from 1200 to 1400 is twice the spacing, so one
  // filler at 1300 is due.
  for (std::uint64_t t : {1000, 1100, 1200, 1400, 1500}) b.add(CoreAuxInSample{t, 1.0, 2.0});
  node->appendData(*b.build());
  const auto& chunk = node->lastChunk();
  EXPECT_EQ(stamps(chunk.samples), (Stamps{1000, 1100, 1200, 1300, 1400, 1500}));
  EXPECT_TRUE(std::isnan(chunk.samples[3].ch0) && std::isnan(chunk.samples[3].ch1));
  EXPECT_TRUE(chunk.time.dataloss && chunk.time.blockloss);
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  std::uint64_t t = 1250;
  // This trim reports success without moving t or dropping samples, and so it also works below on
  // a node that has no chunk, where the demodulator's throws.
  EXPECT_TRUE(node->trimLastChunkBefore(t));
  EXPECT_EQ(t, 1250u);
  EXPECT_EQ(chunk.samples.size(), 6u);
  vqData<CoreAuxInSample> none(true);
  EXPECT_TRUE(none.trimLastChunkBefore(t));
}

test::EventBuffer dioEvent(std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> samples) {
  EventBuilder b(6, "/dev1/dios/0/input");
  for (auto [t, bits] : samples) b.add(CoreDioSample{t, bits});
  return b.build();
}

TEST(DioNodeTest, PlainAndGapDetectingAppend) {
  auto plain = freshNode<CoreDioSample>();
  plain->setEquisampled(true);  // not consulted
  plain->appendData(*dioEvent({{100, 1}, {101, 2}, {102, 3}}));
  EXPECT_EQ(plain->lastChunk().samples.size(), 3u);
  EXPECT_EQ(plain->lastChunkTimestamp(), 102u);
  EXPECT_EQ(plain->lastValue().bits, 3u);
  EXPECT_TRUE(std::isnan(plain->lastValueAsDouble()));

  auto filled = freshNode<CoreDioSample>(true, true);
  filled->appendData(*dioEvent({{100, 1}, {110, 2}, {120, 3}}));
  // The step from 120 to 150 at a spacing of 10 leaves room for two fillers, 130 and 140.
  filled->appendData(*dioEvent({{150, 9}, {160, 8}}));
  const auto& s = filled->lastChunk().samples;
  EXPECT_EQ(stamps(s), (Stamps{100, 110, 120, 130, 140, 150, 160}));
  // The port bits are integers and cannot hold NaN, so a filler looks the same as a real sample
  // with all bits low.
  EXPECT_EQ(s[3].bits, 0u);
  EXPECT_EQ(s[4].bits, 0u);
  EXPECT_EQ(s[5].bits, 9u);
}

TEST(DioNodeTest, FreshChunkCarriesTheLossStatusOfThePreviousOne) {
  auto node = freshNode<CoreDioSample>(true, true, true);
  node->appendData(*dioEvent({{100, 1}, {200, 2}}));
  // The jump from 200 to 500 at a spacing of 100 is the one real loss; the exception comes after
  // 500 and 600 have been taken in, which is why 700 continues without a gap.
  EXPECT_THROW(node->appendData(*dioEvent({{500, 1}, {600, 1}})), ApiSampleLossException);
  node->growBy(1);
  // The next append continues detection across the boundary without a new
  // loss: the status is inherited, not reported again.
  EXPECT_NO_THROW(node->appendData(*dioEvent({{700, 5}, {800, 6}})));
  const ContinuousTime& time = node->lastChunk().time;
  EXPECT_EQ(time.mindelta, 100u);
  EXPECT_TRUE(time.dataloss);
  EXPECT_TRUE(time.blockloss);
  // 700 is one spacing after 600 in the previous chunk, so no filler is placed at the start of the
  // new one.
  EXPECT_EQ(stamps(node->lastChunk().samples), (Stamps{700, 800}));
}

TEST(CounterNodeTest, KeepsSignAndFillsGapsWithZeroSamples) {
  auto node = freshNode<CoreCounterSample>();
  EventBuilder b(46, "/dev1/cnts/0/sample");
  // The third timestamp falls back to 5, which shows that the plain append neither sorts nor
  // rejects.
  b.add(CoreCounterSample{10, -1, 1}).add(CoreCounterSample{20, 5, 2}).add(CoreCounterSample{5, 7, 3});
  node->appendData(*b.build());
  const auto& s = node->lastChunk().samples;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].counter, -1);
  EXPECT_EQ(node->lastValue().counter, 7);
  EXPECT_EQ(node->lastChunkTimestamp(), 5u);  // plain path: no order check
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));

  auto filled = freshNode<CoreCounterSample>(true, true);
  EventBuilder g(46, "/dev1/cnts/0/sample");
  for (std::uint64_t t : {100, 200, 400, 500}) g.add(CoreCounterSample{t, 4, 1});
  filled->appendData(*g.build());
  const auto& f = filled->lastChunk().samples;
  ASSERT_EQ(stamps(f), (Stamps{100, 200, 300, 400, 500}));
  // Integer fields have no NaN, so a filler can be told from a real zero count just by the chunk's
  // loss state, not by its value.
  EXPECT_EQ(f[2].counter, 0);
  EXPECT_EQ(f[2].trigger, 0u);
}

TEST(TriggerNodeTest, PlainCopyOfEveryElementIgnoringReservedBytesAndLossMode) {
  // Loss filling and throwing are both requested, and the irregular times 300, 100, 500 would set
  // them off if this node used them.
  auto node = freshNode<CoreTriggerSample>(true, true, true);
  EventBuilder b(47, "/dev1/triggers/streams/0/sample");
  for (std::uint64_t t : {300, 100, 500}) {
    // The element is laid out by hand: the timestamp at 0, the tick at 8, five 32-bit words from
    // 16 to 35 and 4 reserved bytes, 40 in total.
    std::uint8_t element[40];
    std::memset(element, 0xEE, sizeof element);  // reserved bytes 36..39 stay 0xEE
    // The first word repeats the timestamp, so each element carries a different trigger value and
    // a mixed-up element would show.
    const std::uint32_t words[5] = {static_cast<std::uint32_t>(t), 2, 3, 4, 5};
    std::memcpy(element, &t, 8);
    const std::uint64_t tick = t * 2;
    std::memcpy(element + 8, &tick, 8);
    std::memcpy(element + 16, words, sizeof words);
    b.addBytes(element, sizeof element);
  }
  // The elements were added as raw bytes, so their number is stated explicitly.
  b.count(3);
  node->appendData(*b.build());
  const auto& s = node->lastChunk().samples;
  ASSERT_EQ(stamps(s), (Stamps{300, 100, 500}));  // no fillers, no exception
  EXPECT_EQ(s[1].sampletick, 200u);
  EXPECT_EQ(s[1].trigger, 100u);
  EXPECT_EQ(s[1].missedtrigger, 2u);
  EXPECT_EQ(s[1].awgtrigger, 3u);
  EXPECT_EQ(s[1].dio, 4u);
  EXPECT_EQ(s[1].sequenceindex, 5u);
  EXPECT_EQ(node->lastChunkTimestamp(), 500u);
  EXPECT_FALSE(node->lossDetector().primed);
}

TEST(ImpedanceNodeTest, AppendsRecordsAndFillsGapsWithDefaults) {
  auto node = freshNode<CoreImpedanceSample>(true, true);
  EventBuilder b(68, "/dev1/imps/0/sample");
  // The first two records set a spacing of 10; the step from 110 to 140 then calls for fillers at
  // 120 and 130.
  b.add(test::impedance(100, 1.0, 3)).add(test::impedance(110, 2.0)).add(test::impedance(140, 3.0));
  b.add(test::impedance(150, 4.0));
  node->appendData(*b.build());
  const auto& s = node->lastChunk().samples;
  ASSERT_EQ(stamps(s), (Stamps{100, 110, 120, 130, 140, 150}));
  EXPECT_EQ(s[0].flags, 3u);
  EXPECT_EQ(s[0].drive, 1.0);
  EXPECT_TRUE(std::isnan(s[2].realz) && std::isnan(s[2].bias));
  EXPECT_EQ(s[2].flags, 0u);
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  std::uint64_t t = 125;
  EXPECT_TRUE(node->trimLastChunkBefore(t));
  // s refers to the live chunk, so the unchanged size shows that the trim removed nothing.
  EXPECT_EQ(s.size(), 6u);
}

TEST(SampleNodesTest, RecordCountBeyondTheValueAreaIsRejected) {
  // A count whose records would run past the 4 MiB value area.
  test::EventBuffer event = EventBuilder(3, kDemodPath).build();
  // Each pair is a type code and the size of its record in the event.
  const std::pair<std::uint32_t, std::uint32_t> strides[] = {{3, 64},  {5, 24},  {6, 16},  {46, 16}, {47, 40},
                                                             {50, 24}, {68, 80}, {48, 48}, {16, 36}};
  for (auto [code, stride] : strides) {
    event->valueType = code;
    // This is the smallest count that does not fit: at 24 bytes, 174762 records take 4194288 of
    // the 4194304 bytes, and one more needs 4194312.
    event->count = static_cast<std::uint32_t>(kVQEventValueAreaSize / stride + 1);
    auto node = makeEmptyNode(code, 6);
    EXPECT_THROW(node->appendData(*event), VQException) << code;
    // The check has to come before any record is copied, or the node would keep part of a rejected
    // event.
    EXPECT_TRUE(node->allChunksEmpty()) << code;
  }
}

// Records which visit operation a node calls.
struct WhichVisitor : CoreNodeVisitor {
  // Stays at -1 if a node calls a visit operation not overridden here, which matches none of the
  // expected numbers.
  int hit = -1;
  void visit(vqData<CoreString>&) override { hit = 1; }
  void visit(vqData<std::string>&) override { hit = 2; }
  void visit(vqData<CoreDemodSample>&) override { hit = 5; }
  void visit(vqData<CoreAuxInSample>&) override { hit = 6; }
  void visit(vqData<CoreDioSample>&) override { hit = 7; }
  void visit(vqData<CoreTreeChange>&) override { hit = 12; }
  void visit(vqData<CoreAsyncReply>&) override { hit = 16; }
  void visit(vqData<CoreImpedanceSample>&) override { hit = 18; }
  void visit(vqData<CoreCounterSample>&) override { hit = 19; }
  void visit(vqData<CoreTriggerSample>&) override { hit = 20; }
};

TEST(SampleNodesTest, FactoryMakesTheMemberOfEachCode) {
  struct Case {
    std::uint32_t code;
    int apiLevel;
    int visit;
    bool timestamped;
  };
  // Code 38 appears twice because the API level selects bare or timestamped strings. Codes 16 and
  // 48 share one member and differ just in the timestamped flag, as do code 7 and code 38 at level
  // 5.
  const Case cases[] = {{3, 6, 5, true},   {5, 6, 6, true},   {6, 6, 7, true},    {7, 6, 2, false},
                        {38, 5, 2, true},  {38, 6, 1, true},  {16, 6, 12, false}, {48, 6, 12, true},
                        {46, 6, 19, true}, {47, 6, 20, true}, {50, 6, 16, true},  {68, 6, 18, true}};
  for (const Case& c : cases) {
    auto node = makeEmptyNode(c.code, c.apiLevel);
    WhichVisitor v;
    node->accept(v);
    EXPECT_EQ(v.hit, c.visit) << c.code;
    EXPECT_EQ(node->isTimestamped(), c.timestamped) << c.code;
    // The factory's node already has one empty chunk, so it can take an append right away.
    EXPECT_EQ(node->chunkCount(), 1u) << c.code;
    auto clone = node->cloneEmpty();
    WhichVisitor cv;
    // The clone is visited as well, since cloning through the base interface must keep the
    // concrete member type.
    clone->accept(cv);
    EXPECT_EQ(cv.hit, c.visit) << c.code;
  }
}

}  // namespace
}  // namespace vantrel
