// Wave nodes: histories of whole curves that only their module fills.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "support/EventBuilder.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/NodeBuilders.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"

namespace vantrel {
namespace {

using SweeperNode = vqData<CoreSweeperWave>;
using SpectrumNode = vqData<CoreSpectrumWave>;
using AdvisorNode = vqData<CoreAdvisorWave>;

using vantrel::testing::thrownMessage;

// Builds a one-point format 0 sweep. The mark goes into "value", so a test can tell whose data a
// record carries independently of its timestamp.
CoreSweeperWave sweepAt(std::uint64_t t, double mark = 0.0) {
  CoreSweeperWave w(0, 1, 0, 0, 0);
  w.setTimestamp(t);
  w.getSignal("value")[0] = mark;
  return w;
}

// A node with one chunk of format-0 sweeps at the given times; each sweep's
// "value" equals its time.
std::shared_ptr<SweeperNode> sweeps(std::initializer_list<std::uint64_t> stamps, std::uint64_t mindelta = 0) {
  auto node = std::make_shared<SweeperNode>(true);
  // Creates the chunk that lastChunk() refers to, so it has to come before the records are added.
  node->resize(1);
  for (auto t : stamps) node->lastChunk().samples.push_back(sweepAt(t, static_cast<double>(t)));
  node->lastChunk().time.mindelta = mindelta;
  // Takes the last listed time, so callers list the stamps in ascending order. The guard is needed
  // because an empty list has no element before end().
  if (stamps.size() > 0) node->lastChunk().time.lastTimestamp = *(stamps.end() - 1);
  return node;
}

// Keeps the order of the records, so comparing its result checks which records were chosen and how
// they are arranged.
std::vector<std::uint64_t> stampsOf(const std::vector<CoreSweeperWave>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.timestamp());
  return out;
}

// Each overload stores a different number, so position shows which one accept() reached. The same
// visitor is reused for the three nodes, and the distinct numbers keep a leftover from passing as
// a new result.
struct PositionVisitor : CoreNodeVisitor {
  int position = -1;
  void visit(vqData<CoreSweeperWave>&) override { position = 13; }
  void visit(vqData<CoreSpectrumWave>&) override { position = 14; }
  void visit(vqData<CoreAdvisorWave>&) override { position = 15; }
};

TEST(WaveNodeTest, VisitorPositionsAndNoScalarValue) {
  SweeperNode sweeper(true);
  SpectrumNode spectrum(true);
  AdvisorNode advisor(true);
  PositionVisitor v;
  sweeper.accept(v);
  EXPECT_EQ(v.position, 13);
  spectrum.accept(v);
  EXPECT_EQ(v.position, 14);
  advisor.accept(v);
  EXPECT_EQ(v.position, 15);

  auto node = sweeps({10, 20});
  // The newest sweep has 20 in its "value" signal, yet the node does not offer it as its scalar.
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  node->clearLastBuffer();
  EXPECT_EQ(node->lastValue().timestamp(), 20u);  // the newest record became the last value
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
}

TEST(WaveNodeTest, EventsAreIgnored) {
  // A foreign path, an empty one and the node's own path: even an event addressed to this node
  // adds no record.
  for (const char* path : {"/dev1/other", "", "/dev1/sweep"}) {
    auto node = sweeps({10});
    node->setPath("/dev1/sweep");
    test::EventBuilder builder(64, path);
    builder.add(std::uint64_t{99});
    const auto event = builder.build();
    EXPECT_NO_THROW(node->appendData(*event)) << path;
    EXPECT_EQ(node->path(), "/dev1/sweep");
    // The record put there directly is still the only one, and the event's 99 has left no trace.
    EXPECT_EQ(stampsOf(node->lastChunk().samples), std::vector<std::uint64_t>{10});

    SpectrumNode spectrum(true);
    test::EventBuilder b65(65, path);
    EXPECT_NO_THROW(spectrum.appendData(*b65.build()));
    // The node had no path and does not take over the one in the event.
    EXPECT_EQ(spectrum.path(), "");
    AdvisorNode advisor(true);
    test::EventBuilder b66(66, path);
    EXPECT_NO_THROW(advisor.appendData(*b66.build()));
    EXPECT_TRUE(advisor.empty());
  }
}

TEST(WaveNodeTest, FactoryMakesNoWaveNodes) {
  // These are the same three codes the event test uses, so a wave node has to be constructed
  // directly and cannot come from the factory.
  for (std::uint32_t code : {64u, 65u, 66u}) {
    EXPECT_EQ(thrownMessage([&] { makeEmptyNode(code, 6); }),
              "Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Talvex API.");
  }
}

TEST(WaveNodeTest, MakeDataChunkCopiesRecordsInTheHalfOpenRange) {
  auto source = sweeps({10, 20, 30, 40, 50});
  SweeperNode target(true);
  // The start is included and the end is not: of 10 to 50, the range from 20 to 40 keeps 20 and
  // 30.
  target.makeDataChunk(source.get(), 20, 40, 7, false);
  EXPECT_EQ(stampsOf(target.lastChunk().samples), (std::vector<std::uint64_t>{20, 30}));
  EXPECT_EQ(target.lastChunk().time.trigger, 7u);
  // With the last argument true, one neighbour on each side is added, 10 before the range and 40
  // at its end.
  target.makeDataChunk(source.get(), 20, 40, 7, true);
  EXPECT_EQ(stampsOf(target.lastChunk().samples), (std::vector<std::uint64_t>{10, 20, 30, 40}));
  // Whole, independent records.
  target.lastChunk().samples[0].getSignal("value")[0] = -1.0;
  // Index 0 is the record of time 10 in both nodes, so a shared vector would show -1 here.
  EXPECT_EQ(source->lastChunk().samples[0].getSignal("value")[0], 10.0);
  EXPECT_EQ(target.lastChunk().samples[1].getSignal("value")[0], 20.0);

  // One call updates three places: the newest record, which had time 40, the chunk's last
  // timestamp and the changed time in the chunk header.
  target.setLastTimestamp(77);
  EXPECT_EQ(target.lastChunk().samples.back().timestamp(), 77u);
  EXPECT_EQ(target.lastChunkTimestamp(), 77u);
  EXPECT_EQ(target.lastChunkHeader()->changedtimestamp, 77u);
}

TEST(WaveNodeTest, ExactGridCellsGetCopiesOrWithAveragingKeepDefaults) {
  // The records are 100 apart, equal to the grid step, and lie exactly on the grid times 100, 200
  // and 300.
  auto source = sweeps({100, 200, 300}, 100);
  for (bool average : {false, true}) {
    SweeperNode grid(true);
    GridBuffers buffers;
    grid.makeDataChunkResampled(source.get(), buffers, 100, 100, 5, 3, 2, average, false, 0, 1, 0);
    const auto& cells = grid.lastChunk().samples;
    ASSERT_EQ(cells.size(), 3u);
    // The counts are 1 with and without averaging, so they do not tell whether a cell holds a
    // curve.
    EXPECT_EQ(buffers.counts, (std::vector<std::uint32_t>{1, 1, 1})) << average;
    EXPECT_EQ(buffers.maxCount, 1u);
    if (!average) {
      EXPECT_EQ(stampsOf(cells), (std::vector<std::uint64_t>{100, 200, 300}));
      EXPECT_EQ(cells[2].signals().size(), 5u);
    } else {
      // With averaging the cells stay default records with time 0 and no names, although each grid
      // time had a matching sweep. Code that reads such a cell must cope with missing signals.
      for (const auto& c : cells) {
        EXPECT_EQ(c.timestamp(), 0u);
        EXPECT_TRUE(c.signals().empty());
      }
    }
  }
}

TEST(WaveNodeTest, WindowPathGivesStampedEmptyRecordsOrTheLatestEarlierRecord) {
  // Four records up to the first grid time (the last within half a step):
  // the window case. Then one record before and a nearer one after the
  // second grid time: the bracketing case.
  auto source = sweeps({990, 995, 998, 1000, 1040, 1110});
  SweeperNode grid(true);
  GridBuffers buffers;
  grid.makeDataChunkResampled(source.get(), buffers, 1000, 100, 0, 2, 2, false, false, 0, 1, 0);
  const auto& cells = grid.lastChunk().samples;
  ASSERT_EQ(cells.size(), 2u);
  // The stamp is the grid time. A source record has the same time, so the empty signals in the
  // next check are what show that it was not copied.
  EXPECT_EQ(cells[0].timestamp(), 1000u);
  EXPECT_TRUE(cells[0].signals().empty());  // never a copy of a source record
  // The second grid time is 1100, which lies 60 after 1040 and 10 before 1110.
  EXPECT_EQ(cells[1].timestamp(), 1040u);   // not the nearer 1110, not interpolated
  EXPECT_EQ(cells[1].signals().at("value")[0], 1040.0);
  // The first cell reports 1, not the four records of its window.
  EXPECT_EQ(buffers.counts, (std::vector<std::uint32_t>{1, 1}));
}

TEST(WaveNodeTest, TransfersAcceptOnlyTheSameMember) {
  auto sweeper = sweeps({10});
  auto spectrum = std::make_shared<SpectrumNode>(true);
  // Both kinds of node convert to the same parameter type, so the mismatch compiles and has to be
  // caught at run time.
  EXPECT_EQ(thrownMessage([&] { sweeper->transfer(spectrum, 1); }), "Nodes of different types cannot be transferred.");
  EXPECT_EQ(thrownMessage([&] { sweeper->copyTo(spectrum, 1); }), "Nodes of different types cannot be transferred.");
  // The refused transfer has left the source's chunk in place.
  EXPECT_EQ(sweeper->chunkCount(), 1u);

  auto target = std::make_shared<SweeperNode>(true);
  // Time 3 differs from the chunk's 10, so the checks show that the last value and the chunk both
  // move to the target.
  sweeper->setLastValue(sweepAt(3, 4.0));
  sweeper->transfer(target, 1);
  EXPECT_EQ(target->lastValue().timestamp(), 3u);
  EXPECT_EQ(stampsOf(target->lastChunk().samples), std::vector<std::uint64_t>{10});
}

TEST(WaveNodeTest, AdvisorOneRecordNodeAndDeepClones) {
  const CoreAdvisorWave wave(1, 0, {1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0});
  auto node = makeOneSampleNode(true, wave);
  ASSERT_EQ(node->chunkCount(), 1u);
  ASSERT_EQ(node->lastChunk().samples.size(), 1u);
  EXPECT_EQ(node->lastChunk().time.lastTimestamp, 0u);
  EXPECT_EQ(node->lastChunk().header->createdtimestamp, 0u);
  // The record sits in the chunk alone, so a reader of the last value does not see it yet.
  EXPECT_EQ(node->lastValue().sampleCount(), 0u);  // the default record

  auto clone = std::dynamic_pointer_cast<AdvisorNode>(node->cloneLastChunk());
  ASSERT_NE(clone, nullptr);
  clone->lastChunk().samples[0].signals()["x"][0] = -9.0;
  // The header is reached through a pointer, so the clone needs a header of its own or this write
  // would change the original.
  clone->lastChunk().header->createdtimestamp = 5;
  EXPECT_EQ(node->lastChunk().samples[0].getSignal("x")[0], 3.0);
  EXPECT_EQ(node->lastChunk().header->createdtimestamp, 0u);

  // Copies through a tree are deep as well.
  CoreNodeTree source;
  // The tree holds the same node object as the variable here, so the copying has to happen in
  // copyAllTo().
  source.emplace("/advisor/result", node);
  CoreNodeTree target;
  source.copyAllTo(target);
  auto& copied = dynamic_cast<AdvisorNode&>(*target.find("/advisor/result")->second);
  copied.lastChunk().samples[0].signals()["grid"][1] = 0.0;
  EXPECT_EQ(node->lastChunk().samples[0].getSignal("grid")[1], 2.0);
}

TEST(WaveNodeTest, SpectrumNodeKeysItsTimeOnTheHeaderTimestamp) {
  auto node = std::make_shared<SpectrumNode>(true);
  node->resize(1);
  for (std::uint64_t t : {5u, 15u, 25u}) {
    CoreSpectrumWave w(1, 2);
    // The time of a spectrum record lives in its header, and timestamp() must report it for the
    // range selection to work.
    w.header().timestamp = t;
    node->lastChunk().samples.push_back(w);
  }
  SpectrumNode target(true);
  target.makeDataChunk(node.get(), 10, 30, 0, false);
  // Of 5, 15 and 25 the range from 10 up to 30 drops the first.
  ASSERT_EQ(target.lastChunk().samples.size(), 2u);
  EXPECT_EQ(target.lastChunk().samples[0].timestamp(), 15u);
  EXPECT_EQ(target.lastChunk().samples[0].signals().size(), 5u);
}

}  // namespace
}  // namespace vantrel
