/*
 * Pins how variable kinds and subkinds are named and how two of them combine in an expression.
 * Kinds are plain integers here, so values outside the known range are tested too: naming falls
 * back to a default text, while combining raises a VarTypeException.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Both lists end with one index past the known range, 7 and 4, which must give the fallback text
// rather than read beyond a table.
TEST(VarKindsTest, Names) {
  const char* const kinds[] = {"notype", "void", "var", "string", "const", "wave", "cvar", "notype"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(varTypeName(i), kinds[i]);
  EXPECT_EQ(varTypeName(-1), "notype");
  const char* const subkinds[] = {"none", "bool", "arg", "vect", "none"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(subkindName(i), subkinds[i]);
}

TEST(VarKindsTest, CombineTableIsAsymmetric) {
  // Rows: left 1..6; columns: right 0..6.
  const std::int32_t expected[6][7] = {
      {eVOID, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},         {eVAR, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
      {eSTRING, eVOID, eVAR, eSTRING, eSTRING, eWAVE, eSTRING}, {eCONST, eVOID, eVAR, eWAVE, eCONST, eWAVE, eCVAR},
      {eWAVE, eVOID, eVAR, eWAVE, eWAVE, eWAVE, eWAVE},         {eCVAR, eVOID, eVAR, eWAVE, eCVAR, eWAVE, eCVAR},
  };
  // Row a - 1 holds the left kind a. Kind 0 has no row because on the left it simply yields the
  // right kind, which the next loop checks.
  for (int a = 1; a <= 6; ++a) {
    for (int b = 0; b <= 6; ++b) EXPECT_EQ(combineVarTypes(a, b), expected[a - 1][b]) << a << "," << b;
  }
  for (int b = 0; b <= 6; ++b) EXPECT_EQ(combineVarTypes(0, b), b);
  EXPECT_EQ(combineVarTypes(eCONST, eSTRING), eWAVE);
  EXPECT_EQ(combineVarTypes(eSTRING, eCONST), eSTRING);
  EXPECT_EQ(combineVarTypes(eVOID, eCONST), eVAR);
  EXPECT_EQ(combineVarTypes(eCONST, eVOID), eVOID);
}

TEST(VarKindsTest, CombineRejectsUnknownKindsWithMessage141) {
  struct Case {
    int a, b;
    const char* text;
  };
  // One unknown operand is enough. The first case matters most: a left kind 0 otherwise returns
  // the right one unchanged, so 7 has to be rejected before that shortcut.
  const Case cases[] = {
      {0, 7, "can't combine variables of type notype and notype"},
      {4, 9, "can't combine variables of type const and notype"},
      {9, 4, "can't combine variables of type notype and const"},
      {-1, 2, "can't combine variables of type notype and var"},
      {2, -5, "can't combine variables of type var and notype"},
  };
  for (const Case& c : cases) {
    try {
      combineVarTypes(c.a, c.b);
      ADD_FAILURE() << c.a << "," << c.b;
    } catch (const VarTypeException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_STREQ(VarTypeException().what(), "VarType Exception");
}

// Subkind 3 survives only beside 0: it gives way to 1 or 2 on either side, and two of them cancel
// to 0.
TEST(VarKindsTest, CombineSubkinds) {
  EXPECT_EQ(combineSubkinds(3, 3), 0);
  EXPECT_EQ(combineSubkinds(1, 3), 1);
  EXPECT_EQ(combineSubkinds(0, 3), 3);
  EXPECT_EQ(combineSubkinds(3, 0), 3);
  EXPECT_EQ(combineSubkinds(2, 1), 2);
  EXPECT_EQ(combineSubkinds(3, 2), 2);
  EXPECT_EQ(combineSubkinds(1, 1), 1);
}

}  // namespace
}  // namespace vantrel
