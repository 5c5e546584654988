/*
 * Checks the fixed tables that tell the impedance calibration which range settings a device family
 * has and which earlier steps each setting builds on. Steps are indices into the same list, so the
 * order of a list is part of its meaning: inserting or moving a setting breaks the rules that
 * point to it. The tests pin single entries and then verify the pattern behind them over the whole
 * NK list. The board correction tests cover the choice of a table by revision text and the shape
 * of the tables.
 */
#include "modules/impedance/calib/FamilyConfig.hpp"

#include <gtest/gtest.h>

#include "nodes/common/DeviceFamily.hpp"

namespace vantrel::impedance {
namespace {

using Steps = std::vector<std::int64_t>;

TEST(ImpedanceFamilyConfig, ListSizes) {
  const auto& nk = rangeListsForFamily(DEVICE_FAMILY_NK);
  // 36 settings are a grid of six current by six voltage ranges.
  EXPECT_EQ(nk.internal.size(), 36u);
  EXPECT_EQ(nk.standard.size(), 3u);
  EXPECT_EQ(nk.highImpedance.size(), 6u);
  const auto& tq2 = rangeListsForFamily(DEVICE_FAMILY_TQ2);
  EXPECT_EQ(tq2.internal.size(), 16u);
  EXPECT_EQ(tq2.standard.size(), 1u);
  EXPECT_TRUE(tq2.highImpedance.empty());
  // A family without impedance settings gets empty lists, not an exception.
  EXPECT_TRUE(rangeListsForFamily(DEVICE_FAMILY_VRX).internal.empty());
}

TEST(ImpedanceFamilyConfig, NkInternalRulesFollowTheRangeGrid) {
  const auto& list = rangeListsForFamily(DEVICE_FAMILY_NK).internal;
  // 9 = 6 x 1 + 3, so current 1 and voltage 3. The short rule goes through 10 (current 1, voltage
  // 4), 3 (current 0, voltage 3) and 4 (current 0, voltage 4); the load rule uses the neighbours
  // on the other side, 8, 15 and 14.
  EXPECT_EQ(list[9].setA.steps[STEP_LIST_SHORT], (Steps{10, 3, 4}));
  EXPECT_EQ(list[9].setA.steps[STEP_LIST_LOAD], (Steps{8, 15, 14}));
  // 17 = 6 x 2 + 5 is the last voltage of its row. Set A has no short or load rule there, and set
  // B refers to the single step 12, the first voltage of the same row.
  EXPECT_TRUE(list[17].setA.steps[STEP_LIST_SHORT].empty());
  EXPECT_TRUE(list[17].setA.steps[STEP_LIST_LOAD].empty());
  EXPECT_EQ(list[17].setB.steps[STEP_LIST_SHORT], (Steps{12}));
  EXPECT_EQ(list[17].setB.steps[STEP_LIST_LOAD], (Steps{12}));
  EXPECT_EQ(list[24].setA.loadStep, 3);
  EXPECT_EQ(list[18].setB.loadStep, 3);
  EXPECT_EQ(list[18].setA.loadStep, 2);
  // Index = 6 x current number + voltage number; every triple (k, a, b) has
  // k with this setting's current range, a with its voltage range and b with
  // k's voltage and a's current range.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_FLOAT_EQ(list[i].channelRange, list[i].currentRange);
    for (const auto* set : {&list[i].setA, &list[i].setB}) {
      EXPECT_TRUE(set->steps[STEP_LIST_OPEN].empty());
      for (const auto& rule : set->steps) {
        // The geometry applies to rules of three steps; empty rules and single steps such as the
        // 12 above are passed over.
        if (rule.size() != 3) continue;
        const auto& k = list[rule[0]];
        const auto& a = list[rule[1]];
        const auto& b = list[rule[2]];
        EXPECT_FLOAT_EQ(k.currentRange, list[i].currentRange) << i;
        EXPECT_FLOAT_EQ(a.voltageRange, list[i].voltageRange) << i;
        EXPECT_FLOAT_EQ(b.voltageRange, k.voltageRange) << i;
        EXPECT_FLOAT_EQ(b.currentRange, a.currentRange) << i;
      }
    }
  }
  // The last corner of the grid, index 35, ties the numbering to real ranges: 100 nA and 10 mV.
  EXPECT_FLOAT_EQ(list[6 * 5 + 5].currentRange, 100e-9F);
  EXPECT_FLOAT_EQ(list[6 * 5 + 5].voltageRange, 0.01F);
}

TEST(ImpedanceFamilyConfig, NkThreeVoltListsAndTq2Sets) {
  const auto& nk = rangeListsForFamily(DEVICE_FAMILY_NK);
  // The first setting has no earlier one to refer to, so its short rule is empty.
  EXPECT_TRUE(nk.standard[0].setA.steps[STEP_LIST_SHORT].empty());
  EXPECT_EQ(nk.standard[2].setA.steps[STEP_LIST_OPEN], (Steps{0}));
  EXPECT_EQ(nk.standard[2].setA.loadStep, 2);
  EXPECT_EQ(nk.highImpedance[3].setA.loadStep, 2);
  EXPECT_EQ(nk.highImpedance[4].setA.loadStep, 3);
  EXPECT_EQ(nk.highImpedance[5].setA.loadStep, 3);

  const auto& tq2 = rangeListsForFamily(DEVICE_FAMILY_TQ2);
  // For TQ2 both sets are the same, whereas NK has different ones, as at index 17.
  for (const auto& s : tq2.internal) EXPECT_EQ(s.setB, s.setA);
  // On a grid four wide, 14 is row 3, column 2. Step 15 shares its row, 10 its column, and 11
  // joins the column of 15 with the row of 10, the same pattern as for NK.
  EXPECT_EQ(tq2.internal[14].setA.steps[STEP_LIST_SHORT], (Steps{15, 10, 11}));
  EXPECT_EQ(tq2.internal[2].setA.steps[STEP_LIST_LOAD], (Steps{1, 6, 5}));
  EXPECT_EQ(tq2.internal[15].currentGain, 1000);
  EXPECT_EQ(tq2.internal[15].voltageGain, 10);
  EXPECT_FLOAT_EQ(tq2.internal[15].channelRange, 0.1F);
  EXPECT_EQ(tq2.standard[0].currentGain, 100);
  EXPECT_EQ(familyConstants(DEVICE_FAMILY_NK)->freqStart, 80);
  EXPECT_EQ(familyConstants(DEVICE_FAMILY_TQ2)->internalOpenResistance, 5e10);
  // A family without constants gives a result that tests false, so check it before dereferencing
  // for a family that may be unsupported.
  EXPECT_FALSE(familyConstants(DEVICE_FAMILY_VRX));
}

TEST(ImpedanceFamilyConfig, BoardCorrectionByRevision) {
  // "1.3" has to stand at the start of the revision, and what follows it does not matter. "x1.3"
  // contains it further on and gets the other table, while "1.5" gets no correction at all.
  // Comparing addresses shows which table was chosen.
  const auto rev13 = chooseBoardCorrection("1.3.2b");
  ASSERT_TRUE(rev13);
  EXPECT_EQ(rev13->openCapacitanceFirstPart, 3.09e-13);
  EXPECT_EQ(rev13->table, &nkBoardCorrectionRev13());
  const auto later = chooseBoardCorrection("x1.3");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->table, &nkBoardCorrectionOther());
  EXPECT_EQ(later->openCapacitanceFirstPart, 3.33e-13);
  EXPECT_FALSE(chooseBoardCorrection("1.5"));
  EXPECT_EQ(chooseBoardCorrection("1.4")->table, &nkBoardCorrectionOther());
}

TEST(ImpedanceFamilyConfig, BoardTablesPassThroughTheKnownPointsSmoothly) {
  const auto& first = nkBoardCorrectionRev13();
  const auto& second = nkBoardCorrectionOther();
  EXPECT_EQ(first[0], std::complex<double>(27798438.482721, -6172510269.605996));
  EXPECT_EQ(first[100], std::complex<double>(243390.49966, -17926620.214892));
  EXPECT_EQ(second[1], std::complex<double>(74480963.058932, -5582498263.20686));
  EXPECT_EQ(second[200], std::complex<double>(2141.626623, -51916.413982));
  // The pinned values cover a few points; the steady rise and fall would reveal a mistyped or
  // swapped entry between them.
  for (std::size_t i = 1; i < kBoardCorrectionPoints; ++i) {
    // Imaginary parts rise towards zero; real parts fall throughout.
    EXPECT_GT(first[i].imag(), first[i - 1].imag()) << i;
    EXPECT_LT(first[i].imag(), 0) << i;
    EXPECT_LT(first[i].real(), first[i - 1].real()) << i;
    EXPECT_GT(second[i].imag(), second[i - 1].imag()) << i;
  }
}

}  // namespace
}  // namespace vantrel::impedance
