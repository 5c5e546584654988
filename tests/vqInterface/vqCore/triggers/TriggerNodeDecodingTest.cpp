/*
 * Checks how a node path and signal name are turned into a trigger source index or a hardware
 * trigger bit mask, and how TriggerSettings derives its arm levels. The two decoders are run over
 * tables of path and signal pairs, then over pairs they must refuse, where the whole error message
 * is compared. The settings test is separate and covers the constructor's defaults and the
 * dependence of setHysteresis on the edge.
 */
#include "vqInterface/vqCore/triggers/TriggerNodeDecoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {
namespace {

// Takes either decoder as a function pointer. A decoder that accepts the node yields "no
// exception", so the failed comparison shows what happened; exceptions of other types pass through
// and fail the test.
std::string failureOf(std::uint64_t (*decode)(const PathSignalPair&), const PathSignalPair& node) {
  try {
    decode(node);
  } catch (const VQAPIException& e) {
    return e.what();
  }
  return "no exception";
}

// Matching ignores case in both path and signal, and a prefix can be enough: "freqwhatever"
// decodes like "Frequency". Indexes are shared between node kinds, so "X" of a demodulator and
// "realz" of an impedance are both 0.
TEST(TriggerNodeDecodingTest, SourceIndexBySignal) {
  struct Case {
    const char* path;
    const char* signal;
    std::uint64_t index;
  };
  const Case cases[] = {
      {"/dev1/demods/0/sample", "X", 0},         {"/DEV12/Demods/3/Sample", "y", 1},
      {"/dev1/demods/0/sample", "r", 2},         {"/dev1/demods/0/sample", "theta", 3},
      {"/dev1/demods/0/sample", "Frequency", 4}, {"/dev1/demods/0/sample", "freqwhatever", 4},
      {"/dev1/demods/0/sample", "phase", 5},     {"/dev1/demods/0/sample", "auxin1", 7},
      {"/dev1/demods/0/sample", "dio", 8},       {"/dev1/demods/0/sample", "trigger", 254},
      {"/dev1/imps/0/sample", "realz", 0},       {"/dev1/imps/0/sample", "phasez", 3},
      {"/dev1/imps/0/sample", "param0", 6},      {"/dev1/auxins/0/sample", "AuxIn0", 6},
      {"/dev1/auxins/0/sample", "auxin1", 7},    {"/dev1/cnts/2/sample", "value", 9},
      {"/dev1/cnts/2/sample", "trigin1", 254},   {"/dev1/triggers/streams/0/sample", "anything", 254},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalIndexFromNode(PathSignalPair(c.path, c.signal)), c.index) << c.path << "." << c.signal;
  }
  EXPECT_EQ(kTriggerSourceTriggerBits, 254u);
}

// Each mask has a single bit set, and its position depends on the node kind as well as the signal:
// "trigin3" is bit 0 (1) on a demodulator but bit 2 (4) on a trigger stream.
TEST(TriggerNodeDecodingTest, HardwareMaskBySignal) {
  struct Case {
    const char* path;
    const char* signal;
    std::uint64_t mask;
  };
  const Case cases[] = {
      {"/dev1/demods/0/sample", "TrigIn3", 1},
      {"/dev1/demods/0/sample", "trigdio1", 2},
      {"/dev1/demods/0/sample", "trigin1", 4},
      {"/dev1/demods/0/sample", "trigout2", 128},
      {"/dev1/demods/0/sample", "trigdemod8phase", 512},
      {"/dev1/demods/0/sample", "trigawgtrig3", 4096},
      {"/dev1/imps/0/sample", "trigawgmarker4", 131072},
      {"/dev1/cnts/0/sample", "trigin2", 8},
      {"/dev1/cnts/0/sample", "triginhd8", 128},
      {"/dev1/cnts/0/sample", "trigawgtrig1", 1024},
      {"/dev1/triggers/streams/0/sample", "trigin3", 4},
      {"/dev1/triggers/streams/0/sample", "trigmiss3", 4},
      {"/dev1/triggers/streams/0/sample", "trigawgtrig4", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hwTriggerIndexFromNode(PathSignalPair(c.path, c.signal)), c.mask) << c.path << "." << c.signal;
  }
}

TEST(TriggerNodeDecodingTest, RefusalsNameTheNode) {
  EXPECT_EQ(failureOf(signalIndexFromNode, PathSignalPair("/dev1/auxins/0/sample", "x")),
            "Illegal source path/signal for trigger: /dev1/auxins/0/sample.x.");
  // With an empty signal the separating dot is dropped too, leaving just the closing full stop
  // after the path.
  EXPECT_EQ(failureOf(signalIndexFromNode, PathSignalPair("/dev1/demods/0/sample", "")),
            "Illegal source path/signal for trigger: /dev1/demods/0/sample.");
  EXPECT_EQ(failureOf(signalIndexFromNode, PathSignalPair("/dev1/sigouts/0/sample", "x")),
            "Illegal source path/signal for trigger: /dev1/sigouts/0/sample.x.");
  // The path has to match to its end: the same node without "/extra" is accepted.
  EXPECT_EQ(failureOf(signalIndexFromNode, PathSignalPair("/dev1/demods/0/sample/extra", "x")),
            "Illegal source path/signal for trigger: /dev1/demods/0/sample/extra.x.");
  EXPECT_EQ(failureOf(hwTriggerIndexFromNode, PathSignalPair("/dev1/auxins/0/sample", "trigin1")),
            "Illegal source path/signal for HW trigger: /dev1/auxins/0/sample.trigin1.");
  // Signals are checked per node kind: a "trigout" signal is valid on a demodulator but not on a
  // counter.
  EXPECT_EQ(failureOf(hwTriggerIndexFromNode, PathSignalPair("/dev1/cnts/0/sample", "trigout1")),
            "Illegal source path/signal for HW trigger: /dev1/cnts/0/sample.trigout1.");
}

// Edge is a bit set: bit 0 puts the rising arm level at -hysteresis, bit 1 the falling one at
// +hysteresis, and an unselected edge gets 0.
TEST(TriggerSettingsTest, ArmLevelsFollowTheEdgeWhenTheHysteresisIsSet) {
  TriggerSettings settings(3);
  EXPECT_EQ(settings.index, 3u);
  EXPECT_EQ(settings.type, 1u);
  EXPECT_EQ(settings.source, 2u);
  EXPECT_EQ(settings.hwTriggerMask, 4u);
  EXPECT_DOUBLE_EQ(settings.holdoffTime, 0.2);
  EXPECT_DOUBLE_EQ(settings.delay, -0.001);
  EXPECT_EQ(settings.gridCols, 512u);
  const struct {
    std::uint64_t edge;
    double rising;
    double falling;
  } cases[] = {{1, -0.5, 0.0}, {2, 0.0, 0.5}, {3, -0.5, 0.5}, {0, 0.0, 0.0}};
  // One object runs through all cases, so setHysteresis must also reset the unselected edge: the
  // rising level left at -0.5 by edge 1 has to return to 0 for edge 2.
  for (const auto& c : cases) {
    settings.edge = c.edge;
    settings.setHysteresis(0.5);
    EXPECT_EQ(settings.hysteresis, 0.5);
    EXPECT_EQ(settings.risingArmLevel, c.rising) << c.edge;
    EXPECT_EQ(settings.fallingArmLevel, c.falling) << c.edge;
  }
  // The last case, edge 0, left both levels at 0; a recalculation for edge 1 would show as -0.5 in
  // the rising level.
  settings.edge = 1;  // the arm levels change only with setHysteresis
  EXPECT_EQ(settings.fallingArmLevel, 0.0);
  EXPECT_EQ(settings.risingArmLevel, 0.0);
}

}  // namespace
}  // namespace vantrel
