/*
 * Tests the table of numbered message texts and the function that fills in their placeholders.
 * Some tests fix the range of numbers and the exact wording, others fix how values are printed,
 * and the last ones cover refused calls and the counting of arguments. The texts reach users
 * unchanged, so a new wording in the catalogue must be repeated in the expectations here.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The keys are distinct integers in ascending order, so 248 entries that start at 0 and end at 247
// leave no gap.
TEST(MessageCatalogueTest, HoldsEveryNumberFromZeroTo247) {
  const auto& catalogue = messageCatalogue();
  ASSERT_EQ(catalogue.size(), 248U);
  EXPECT_EQ(catalogue.begin()->first, 0);
  EXPECT_EQ(catalogue.rbegin()->first, 247);
  for (const auto& [id, text] : catalogue) {
    EXPECT_FALSE(text.empty()) << id;
    // Four is the largest number of arguments a text may ask for, and message 67 below uses all of
    // them.
    EXPECT_LE(catalogueArgumentCount(id), 4) << id;
  }
}

TEST(MessageCatalogueTest, TextsAreExactlyAsUsersSeeThem) {
  // Spot checks across the table, including the catalogue's own spellings.
  const std::pair<std::int32_t, const char*> samples[] = {
      {0, "%1% command without valid register"},
      {29, "case should only be called out of a switch statment"},
      {39, "invalid device nr %1%, just %2% devices activated"},
      {96, "%3% value %1% is larger than the maximum possible value 3, will be capped to %2%"},
      {128, "node '%1%' doesn't exist"},
      {129, "node '%1%' requires NK option installed"},
      {130, "const or var types can be logically inverted, %1% given"},
      {199, "PRNG seed expected to be positve"},
      {219, "using vect with more that %1% arguments is discouraged, use CSV files to define your waveforms instead"},
      {232, "mixing of numbered and unnumbered channels [ %1%(1,w1,w2) ] is not allowed"},
      {247, "unexpected error"},
  };
  for (const auto& [id, text] : samples) EXPECT_EQ(catalogueText(id), text) << id;
}

TEST(MessageCatalogueTest, FormatsPositionalArguments) {
  EXPECT_EQ(formatErrorMessage(39, 2, 1), "invalid device nr 2, just 1 devices activated");
  // A placeholder that occurs twice takes the same argument both times, so one value fills this
  // text.
  EXPECT_EQ(formatErrorMessage(1, "x"), "opcode x register x not given");
  EXPECT_EQ(formatErrorMessage(2, std::string("addi")), "opcode addi value addi not given");
  EXPECT_EQ(formatErrorMessage(67, "wave", "f", "p", "const"),
            "invalid argument type wave in function 'f'; expects argument 'p' to be const");
  // Arguments go by placeholder number, not by position in the text: this message starts with %3%,
  // so "ch" comes first.
  EXPECT_EQ(formatErrorMessage(96, 5, 3, "ch"),
            "ch value 5 is larger than the maximum possible value 3, will be capped to 3");
  // 4294967296 is one more than 32 bits can hold, so it shows that wide integers print without
  // being cut.
  EXPECT_EQ(formatErrorMessage(5, 4294967296LL, 32U), "value 4294967296 is out of range for 32 bits");
  EXPECT_EQ(formatErrorMessage(5, -3, std::uint64_t{18446744073709551615ULL}),
            "value -3 is out of range for 18446744073709551615 bits");
  EXPECT_EQ(formatErrorMessage(5, 0.5, 1e-7), "value 0.5 is out of range for 1e-07 bits");
  // Floating-point values keep six significant digits and change to exponent form when large, so
  // 123456789.0 prints as 1.23457e+08.
  EXPECT_EQ(formatErrorMessage(5, 1.0 / 3.0, 123456789.0), "value 0.333333 is out of range for 1.23457e+08 bits");
  EXPECT_EQ(formatErrorMessage(129, "sines/0/oscselect"), "node 'sines/0/oscselect' requires NK option installed");
}

TEST(MessageCatalogueTest, WithoutArgumentsTheTextIsReturnedAsIs) {
  EXPECT_EQ(formatErrorMessage(3), "register does not exist");
  EXPECT_EQ(formatErrorMessage(19), "tried to free a NULL pointer");
  EXPECT_EQ(formatErrorMessage(40), "division by zero");
  // With no arguments at all the placeholders stay in the text and nothing is thrown, unlike the
  // call with one of two arguments in the next test.
  EXPECT_EQ(formatErrorMessage(39), "invalid device nr %1%, just %2% devices activated");
}

TEST(MessageCatalogueTest, RejectsUnknownNumbersAndWrongArgumentCounts) {
  // The numbers lie just above the range, just below it and far outside it.
  for (std::int32_t id : {248, -1, 100000}) {
    try {
      formatErrorMessage(id);
      // This line is reached only if the call before it did not throw.
      ADD_FAILURE() << id;
    } catch (const std::out_of_range& e) {
      // The text is compared exactly, including the two spaces after the colon, so an out_of_range
      // with other wording fails the test.
      EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
  }
  // One argument too few, one too many, and an argument for a text without placeholders must each
  // throw.
  EXPECT_THROW(formatErrorMessage(39, 2), std::exception);
  EXPECT_THROW(formatErrorMessage(39, 2, 1, 0), std::exception);
  EXPECT_THROW(formatErrorMessage(40, 1), std::exception);
}

// The count is the highest placeholder number, not the number of occurrences or the last one in
// the text. Message 1 uses %1% twice and counts 1, and message 97 starts with %2% and counts 2.
TEST(MessageCatalogueTest, ArgumentCountIsTheHighestPlaceholder) {
  EXPECT_EQ(catalogueArgumentCount(1), 1);
  EXPECT_EQ(catalogueArgumentCount(40), 0);
  EXPECT_EQ(catalogueArgumentCount(67), 4);
  EXPECT_EQ(catalogueArgumentCount(96), 3);
  EXPECT_EQ(catalogueArgumentCount(97), 2);  // "%2% value %1% must be 1 or 2"
}

}  // namespace
}  // namespace vantrel
