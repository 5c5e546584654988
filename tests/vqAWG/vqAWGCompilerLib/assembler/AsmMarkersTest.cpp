/*
 * Checks the marker entries of AsmCommands: entries with the empty opcode that carry a Node
 * describing a load, play, branch or similar step. The tests follow the arguments of a marker call
 * into the node and its PlayConfig, then into the Waveform, which play, table and plain load
 * markers flag for loading. A play may also write the waveform's configuration word, so a marker
 * call can change the object passed to it. Channel mask and marker bits depend on the device
 * generation and are checked through three separate entry points.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {
namespace {

class AsmMarkers : public ::testing::Test {
 protected:
  // The vector holds one marker byte per channel, so its size also sets the channel count. The
  // waveform is given the address of constants_ and should not outlive the fixture.
  std::shared_ptr<Waveform> wave(std::vector<std::uint8_t> channelMarkers) {
    auto w = std::make_shared<Waveform>("w", WaveformKind::generated, &constants_);
    w->signal = Signal::makePlaceholder(64, std::move(channelMarkers));
    return w;
  }

  DeviceConstants constants_ = getDeviceConstants(awgkind::morzan);
};

TEST_F(AsmMarkers, EveryMarkerIsAnEmptyEntryWithANewNodeOfItsKind) {
  AsmCommands asmc(awgkind::morzan);
  asmc.line = 17;
  const auto w = wave({0});
  struct Case {
    const char* what;
    std::function<AsmEntry()> build;
    std::int32_t kind;
    std::function<void(const Node&)> check;
  };
  // The builders capture asmc and w by reference and run in the loop below, so the entries are
  // created in table order.
  const Case cases[] = {
      {"load", [&] { return asmc.loadMarker(); }, nodekind::load, [](const Node&) {}},
      {"branch", [&] { return asmc.branchMarker(); }, nodekind::branch, [](const Node&) {}},
      {"loop", [&] { return asmc.loopMarker(); }, nodekind::loop, [](const Node&) {}},
      {"setvar", [&] { return asmc.setVarMarker(7); }, nodekind::setvar,
       [](const Node& n) { EXPECT_EQ(n.indexRegister, 7); }},
      {"rate", [&] { return asmc.rateMarker(3); }, nodekind::rate, [](const Node& n) { EXPECT_EQ(n.globalRate, 3); }},
      {"lock", [&] { return asmc.lockMarker(w); }, nodekind::lock, [&](const Node& n) { EXPECT_EQ(n.waveform, w); }},
      {"unlock", [&] { return asmc.unlockMarker(w); }, nodekind::unlock,
       [&](const Node& n) { EXPECT_EQ(n.waveform, w); }},
      {"sync", [&] { return asmc.syncMarker(); }, nodekind::syncVelmar, [](const Node&) {}},
      {"wtrig", [&] { return asmc.wtrigMarker(-5); }, nodekind::wtrig,
       [](const Node& n) { EXPECT_EQ(n.wtrigValue, -5); }},
      {"dummy play", [&] { return asmc.dummyPlayMarker(); }, nodekind::dummyPlay,
       [](const Node& n) { EXPECT_FALSE(n.waveform); }},
      {"setPrecomp", [&] { return asmc.setPrecompMarker(2); }, nodekind::setPrecomp,
       [](const Node& n) { EXPECT_EQ(n.precompState, 2); }},
      {"plain load", [&] { return asmc.plainLoadMarker(nullptr, 4, 96); }, nodekind::plainload,
       [](const Node& n) {
         EXPECT_EQ(n.indexRegister, 4);
         EXPECT_EQ(n.explicitLength, 96u);
         EXPECT_FALSE(n.waveform);
       }},
      {"play", [&] { return asmc.playMarker(nullptr, false, false, false, -1, 0x3FFF, false, 5, 0, -1, 0); },
       nodekind::play, [](const Node& n) { EXPECT_EQ(n.indexRegister, 5); }},
      {"table", [&] { return asmc.tableMarker(9, nullptr, false, false, -1, 0x3FFF, false, 6, 32); }, nodekind::table,
       [](const Node& n) {
         EXPECT_EQ(n.tableIndex, 9);
         EXPECT_EQ(n.indexRegister, 6);
         EXPECT_EQ(n.explicitLength, 32u);
       }},
  };
  // Holding the nodes keeps them alive. Otherwise a freed node's address could be reused, and the
  // comparison for distinct nodes would fail by chance.
  std::vector<std::shared_ptr<Node>> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AsmEntry entry = c.build();
    EXPECT_EQ(entry.instruction.opcode, opcodes::empty);
    EXPECT_EQ(entry.instruction.regA, -1);
    EXPECT_EQ(entry.instruction.regB, -1);
    EXPECT_EQ(entry.instruction.regC, -1);
    EXPECT_EQ(entry.line, 17);
    ASSERT_TRUE(entry.node);
    EXPECT_EQ(entry.node->kind, c.kind);
    // Entry and node carry the same id, which ties the planner's node back to its place in the
    // assembler list.
    EXPECT_EQ(entry.node->asmId, entry.asmId);
    c.check(*entry.node);
    for (const auto& earlier : seen) EXPECT_NE(earlier, entry.node);
    seen.push_back(entry.node);
  }
  EXPECT_FALSE(w->markedForLoad);  // lock and unlock do not ask for a load
}

TEST_F(AsmMarkers, ChannelMaskAndMarkerBitsPerGeneration) {
  struct Case {
    std::uint32_t device;
    std::vector<std::uint8_t> channelMarkers;
    bool secondOutput;
    std::int32_t mask;
    std::uint32_t markerBits;
  };
  // Each channel takes two marker bits, channel 0 lowest. For {1, 0, 2, 3} the values become 1, 0,
  // 3 and 3, since a 2 counts as 3, and 1 + (3 << 4) + (3 << 6) is 0xF1. One channel on the second
  // output uses mask 2 and its bits move up by two: 3 << 2 is 12. With two channels {0, 1} already
  // gives 1 << 2 = 4 and is not moved again.
  const Case cases[] = {
      {awgkind::morzan, {3}, true, 2, 12},  // one channel on the second output
      {awgkind::velmar, {3}, true, 2, 0},   // Velmar carries no marker bits
      {awgkind::morzan, {1}, false, 1, 1},
      {awgkind::morzan, {2}, false, 1, 3},  // marker 2 alone sets both bits
      {awgkind::morzan, {1, 0, 2, 3}, false, 15, 0xF1},
      {awgkind::morzan, {1, 0}, true, 3, 4},  // below 4 with the second output: moved up
      {awgkind::morzan, {0, 1}, true, 3, 4},
      {awgkind::morzan, {0, 0}, false, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "device " << c.device << " channels " << c.channelMarkers.size());
    AsmCommands asmc(c.device);
    const auto w = wave(c.channelMarkers);
    const PlayConfig direct = asmc.playConfig(w, c.secondOutput, false, false, false, 0, 0, false, 0);
    const AsmEntry play = asmc.playMarker(w, c.secondOutput, false, false, 0, 0, false, -1, 0, -1, 0);
    const AsmEntry table = asmc.tableMarker(0, w, c.secondOutput, false, 0, 0, false, -1, 0);
    // The direct call, the play and the table entry must agree, whichever way the configuration is
    // reached.
    for (const PlayConfig& config : {direct, play.node->config, table.node->config}) {
      EXPECT_EQ(config.channelMask, c.mask);
      EXPECT_EQ(config.markerBits, c.markerBits);
    }
  }
}

TEST_F(AsmMarkers, PlaysWithoutWaveform) {
  AsmCommands asmc(awgkind::morzan);
  // Every argument differs from its neutral value, so one that is dropped or swapped with a
  // neighbour of another value shows up below. The second output is requested too, yet without a
  // waveform the channel mask stays 0.
  const AsmEntry play = asmc.playMarker(nullptr, true, true, true, 4, 0x3FFC, true, 2, 64, 3, 2);
  const PlayConfig& c = play.node->config;
  EXPECT_EQ(c.channelMask, 0);
  EXPECT_EQ(c.markerBits, 0u);
  EXPECT_TRUE(c.noWaveform);
  EXPECT_EQ(c.rate, 4);
  EXPECT_EQ(c.channelSelect, 0x3FFCu);
  EXPECT_TRUE(c.aux && c.playNow && c.hold);
  EXPECT_EQ(c.modeBits, 2u);
  EXPECT_EQ(c.precompFlags, 0u);
  EXPECT_EQ(play.node->explicitLength, 64u);
  EXPECT_EQ(play.node->lengthRegister, 3);

  // A table entry sets no hold, mode or no-waveform bits, also without a waveform.
  const AsmEntry table = asmc.tableMarker(1, nullptr, false, true, 4, 0x3FFC, true, 2, 0);
  EXPECT_EQ(table.node->config.channelMask, 0);
  EXPECT_FALSE(table.node->config.noWaveform);
  EXPECT_FALSE(table.node->config.hold);
  EXPECT_EQ(table.node->config.modeBits, 0u);
  EXPECT_TRUE(table.node->config.playNow && table.node->config.aux);

  // The play configuration reports "no waveform" only when asked and none is given.
  EXPECT_TRUE(asmc.playConfig(nullptr, false, true, false, false, 0, 0, false, 0).noWaveform);
  EXPECT_FALSE(asmc.playConfig(nullptr, false, false, false, false, 0, 0, false, 0).noWaveform);
  EXPECT_FALSE(asmc.playConfig(wave({0}), false, true, false, false, 0, 0, false, 0).noWaveform);
}

TEST_F(AsmMarkers, WaveformsAreMarkedForLoadAndConfiguredByTheirPlay) {
  AsmCommands asmc(awgkind::morzan);
  auto unindexed = wave({1, 0});
  const AsmEntry play = asmc.playMarker(unindexed, false, false, false, 2, 0x3FFC, false, -1, 0, -1, 1);
  EXPECT_TRUE(unindexed->markedForLoad);
  EXPECT_EQ(play.node->waveform, unindexed);
  // The stored word is derived from the node's own configuration and the index register of the
  // play, here -1 for none.
  EXPECT_EQ(unindexed->playConfig, configurationWord(play.node->config, -1));
  // The select part can be read off directly: 0x3FFC << 6 is 0xFFF00, the run of ones in the
  // middle of the word.
  EXPECT_EQ(unindexed->playConfig, 0x110FFF0Bu);  // mask 3, rate 2, select, marker 1, mode 1

  // A waveform with an assigned index keeps the configuration of its index.
  auto indexed = wave({0});
  indexed->index = 4;
  indexed->playConfig = 0xABCD;
  // The play still flags the waveform for loading; only the configuration word is left alone.
  asmc.playMarker(indexed, false, false, false, 2, 0, false, -1, 0, -1, 0);
  EXPECT_TRUE(indexed->markedForLoad);
  EXPECT_EQ(indexed->playConfig, 0xABCDu);

  // A negative rate is configured as "no rate" (bit 22).
  auto unrated = wave({0});
  asmc.playMarker(unrated, false, false, false, -1, 0, false, -1, 0, -1, 0);
  // Only bit 22 is compared, so the other fields of the word may change without breaking this
  // check.
  EXPECT_EQ(unrated->playConfig & (1u << 22), 1u << 22);

  // Table entries and plain loads mark, but never configure.
  auto tabled = wave({0});
  const AsmEntry table = asmc.tableMarker(0, tabled, false, false, 2, 0, false, -1, 0);
  EXPECT_TRUE(tabled->markedForLoad);
  EXPECT_EQ(table.node->waveform, tabled);
  // Zero is the value the waveform started with, so any write by the table marker would show here.
  EXPECT_EQ(tabled->playConfig, 0u);
  auto loaded = wave({0});
  const AsmEntry plain = asmc.plainLoadMarker(loaded, 2, 0);
  EXPECT_TRUE(loaded->markedForLoad);
  EXPECT_EQ(plain.node->waveform, loaded);
  EXPECT_EQ(loaded->playConfig, 0u);
}

}  // namespace
}  // namespace vantrel
