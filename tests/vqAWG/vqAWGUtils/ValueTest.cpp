/*
 * Pins down how a Value converts to int, unsigned, double, bool and text, how two Values compare,
 * and which hash keys they produce. Each test builds small Values from literals and checks results
 * at the edges where a conversion truncates, wraps or throws. Two kinds of equality are covered:
 * operator== needs matching tags, while constantsEqual compares numbers across types. The hash
 * test ties in with operator==, since doubles that compare equal must have a key in common. The
 * tests share no state and can run in any order.
 */
#include "vqAWG/vqAWGUtils/Value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using boost::numeric::bad_numeric_cast;
using boost::numeric::negative_overflow;
using boost::numeric::positive_overflow;

TEST(ValueTest, TagFollowsTheAlternative) {
  EXPECT_EQ(Value().type(), eVALUE_NONE);
  EXPECT_EQ(Value(std::int32_t{-3}).type(), eVALUE_INT);
  EXPECT_EQ(Value(std::uint32_t{3}).type(), eVALUE_UNSIGNED);
  EXPECT_EQ(Value(true).type(), eVALUE_BOOL);
  EXPECT_EQ(Value(1.5).type(), eVALUE_DOUBLE);
  EXPECT_EQ(Value("text").type(), eVALUE_STRING);  // a literal is text, not a bool
  Value v(std::int32_t{1});
  // Assigning a string Value over an int one must replace the tag along with the content.
  v = Value(std::string("abc"));
  EXPECT_EQ(v.type(), eVALUE_STRING);
  EXPECT_EQ(v.toString(), "abc");
}

// The fraction is cut toward zero first, then whole numbers from -2147483648 to 4294967295 are
// accepted. Those above 2147483647 wrap by 2^32, so 3000000000 becomes -1294967296 and
// 4294967295.5 becomes -1.
TEST(ValueTest, DoubleToIntEdges) {
  struct Case {
    double in;
    std::int32_t out;
  };
  const Case cases[] = {
      {2147483647.9, 2147483647},
      {2147483648.0, std::numeric_limits<std::int32_t>::min()},
      {4294967295.5, -1},
      {4294967295.0, -1},
      {3000000000.0, static_cast<std::int32_t>(3000000000LL - 4294967296LL)},
      {-2147483648.5, std::numeric_limits<std::int32_t>::min()},
      {-2147483648.9, std::numeric_limits<std::int32_t>::min()},
      {2.9, 2},
      {-2.9, -2},
      {-0.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.in).toInt(), c.out) << c.in;
  // 4294967296 is the first whole number past the accepted range, and -2147483649 the first one
  // below it.
  EXPECT_THROW(Value(4294967296.0).toInt(), positive_overflow);
  EXPECT_THROW(Value(-2147483649.0).toInt(), negative_overflow);
  EXPECT_THROW(Value(1e300).toInt(), positive_overflow);
  EXPECT_THROW(Value(-std::numeric_limits<double>::infinity()).toInt(), negative_overflow);
}

// Truncation comes before the range check, so -0.999 becomes 0 while -1.0 is refused. At the top,
// 4294967295.9 still fits because its fraction is dropped.
TEST(ValueTest, DoubleToUintEdges) {
  EXPECT_EQ(Value(-0.999).toUint(), 0U);
  EXPECT_EQ(Value(-0.9).toUint(), 0U);
  EXPECT_EQ(Value(4294967295.9).toUint(), 4294967295U);
  EXPECT_THROW(Value(-1.0).toUint(), negative_overflow);
  EXPECT_THROW(Value(4294967296.0).toUint(), positive_overflow);
  EXPECT_THROW(Value(std::numeric_limits<double>::infinity()).toUint(), positive_overflow);
}

TEST(ValueTest, NotANumberHasNoIntegerValue) {
  const Value nan(std::nan(""));
  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // would have different types and the braced list could not be deduced.
  for (auto convert : {+[](const Value& v) { return static_cast<long long>(v.toInt()); },
                       +[](const Value& v) { return static_cast<long long>(v.toUint()); }}) {
    // A try block is used instead of EXPECT_THROW because the message is checked too. ADD_FAILURE
    // does not leave the function, so the second conversion is still tried if the first one fails
    // to throw.
    try {
      convert(nan);
      ADD_FAILURE() << "NaN converted";
    } catch (const bad_numeric_cast& e) {
      EXPECT_STREQ(e.what(), "bad numeric conversion: not a number");
    }
  }
  // NaN counts as true, although it has no integer value.
  EXPECT_TRUE(nan.toBool());
  EXPECT_TRUE(std::isnan(nan.toDouble()));
}

TEST(ValueTest, OverflowTexts) {
  try {
    // A negative int is refused rather than wrapped, unlike the string "-1", which converts to
    // 4294967295.
    Value(std::int32_t{-1}).toUint();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: negative overflow");
  }
  try {
    Value(5e9).toUint();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
}

TEST(ValueTest, IntegerAndBoolConversions) {
  // Unsigned to int keeps the 32 bits, so the largest unsigned value reads as -1 instead of
  // throwing.
  EXPECT_EQ(Value(std::uint32_t{4294967295U}).toInt(), -1);
  EXPECT_EQ(Value(std::uint32_t{4294967295U}).toUint(), 4294967295U);
  EXPECT_EQ(Value(std::int32_t{-7}).toDouble(), -7.0);
  EXPECT_EQ(Value(std::int32_t{7}).toUint(), 7U);
  EXPECT_EQ(Value(true).toInt(), 1);
  EXPECT_EQ(Value(false).toUint(), 0U);
  EXPECT_EQ(Value(true).toDouble(), 1.0);
  EXPECT_TRUE(Value(std::int32_t{-1}).toBool());
  EXPECT_FALSE(Value(std::uint32_t{0}).toBool());
  EXPECT_EQ(Value(std::int32_t{-12}).toString(), "-12");
  EXPECT_EQ(Value(std::uint32_t{4294967295U}).toString(), "4294967295");
}

TEST(ValueTest, ToStringOfDoubleIsFixedWithSixDecimals) {
  EXPECT_EQ(Value(1.5).toString(), "1.500000");
  // The sign of negative zero survives in the text, though toInt turns the same value into plain
  // 0.
  EXPECT_EQ(Value(-0.0).toString(), "-0.000000");
  EXPECT_EQ(Value(1e-7).toString(), "0.000000");
  EXPECT_EQ(Value(true).toString(), "1");
  const std::string big = Value(1e300).toString();
  // 1e300 has 301 digits before the point; the point and six decimals add 7 more.
  EXPECT_EQ(big.size(), 301U + 7U);  // every digit of the integer part is written
  EXPECT_EQ(big.substr(big.size() - 7), ".000000");
}

// The limit is the double epsilon, about 2.22e-16, applied to the magnitude. A value exactly at
// the limit is already true, and anything smaller is false whatever its sign.
TEST(ValueTest, ToBoolOfDoubleUsesOneEpsilon) {
  EXPECT_FALSE(Value(1e-16).toBool());
  EXPECT_FALSE(Value(-1e-16).toBool());
  EXPECT_TRUE(Value(2.220446049250313e-16).toBool());
  EXPECT_FALSE(Value(0.0).toBool());
}

// Numeric text may start with a space and end in other characters: " 42x" gives 42. Text without
// leading digits throws invalid_argument.
TEST(ValueTest, StringConversions) {
  EXPECT_EQ(Value(" 42x").toInt(), 42);
  EXPECT_EQ(Value("12abc").toInt(), 12);
  EXPECT_EQ(Value("-5").toInt(), -5);
  EXPECT_EQ(Value("4294967296").toUint(), 0U);  // low 32 bits only
  EXPECT_EQ(Value("-1").toUint(), 4294967295U);
  // Parsing is wider than 32 bits and the low half is kept, so 4294967295 becomes -1. The 20-digit
  // number below is too large even for 64 bits and throws out_of_range.
  EXPECT_EQ(Value("4294967295").toInt(), -1);
  EXPECT_DOUBLE_EQ(Value(" 2.5e3").toDouble(), 2500.0);
  EXPECT_THROW(Value("x").toInt(), std::invalid_argument);
  EXPECT_THROW(Value("").toUint(), std::invalid_argument);
  EXPECT_THROW(Value("x").toDouble(), std::invalid_argument);
  EXPECT_THROW(Value("99999999999999999999").toInt(), std::out_of_range);
  EXPECT_TRUE(Value("true").toBool());
  // Only the exact lower-case word counts as true. Other text is false without an exception, even
  // "1", which would convert to a nonzero int.
  for (const char* text : {"TRUE", "True", "1", " true", "true ", ""}) EXPECT_FALSE(Value(text).toBool()) << text;
}

TEST(ValueTest, EmptyValueIsRejectedByEveryOperation) {
  const Value empty;
  // Takes the operation as a callable so that one helper can check the exact message, which names
  // the conversion that failed.
  auto expectText = [](auto&& op, const char* text) {
    try {
      op();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const ValueException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectText([&] { (void)empty.toInt(); }, "unknown value type detected in toInt conversion");
  expectText([&] { (void)empty.toUint(); }, "unknown value type detected in toUint conversion");
  expectText([&] { (void)empty.toDouble(); }, "unknown value type detected in toDouble conversion");
  expectText([&] { (void)empty.toBool(); }, "unknown value type detected in toBool conversion");
  expectText([&] { (void)empty.toString(); }, "unknown value type detected in toString conversion");
  // Two empty Values share a tag, so the comparison reaches their missing content and throws.
  expectText([&] { (void)(empty == Value()); }, "unknown value type detected in comparison");
  EXPECT_STREQ(ValueException().what(), "Value Exception");
}

TEST(ValueTest, ConstantsCompareByValueWithinOneEpsilon) {
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  // The tolerance is absolute and strict. 0.1 + 0.2 misses 0.3 by about 5.6e-17 and is equal,
  // while a difference of exactly one epsilon is not. 1e20 and 1e20 + 16384 are neighbouring
  // doubles, yet far more than an epsilon apart.
  const Case cases[] = {
      {Value(0.1 + 0.2), Value(0.3), true},
      {Value(std::int32_t{1}), Value(1.0 - 1e-16), true},
      {Value(std::uint32_t{3}), Value(std::int32_t{3}), true},
      {Value(true), Value(1.0), true},
      {Value(1e20), Value(1e20 + 16384), false},
      {Value(2.220446049250313e-16), Value(0.0), false},
      {Value(std::nan("")), Value(std::nan("")), false},
      {Value(std::string("a")), Value(std::string("a")), true},
      {Value(std::string("1")), Value(1.0), false},
  };
  // Both argument orders are checked, so the comparison has to be symmetric for mixed types as
  // well.
  for (const Case& c : cases) {
    EXPECT_EQ(constantsEqual(c.a, c.b), c.equal) << c.a.toString() << " " << c.b.toString();
    EXPECT_EQ(constantsEqual(c.b, c.a), c.equal) << c.b.toString() << " " << c.a.toString();
  }
  EXPECT_THROW((void)constantsEqual(Value(), Value(std::int32_t{0})), ValueException);
}

TEST(ValueTest, Equality) {
  EXPECT_TRUE(Value(0.1 + 0.2) == Value(0.3));
  EXPECT_FALSE(Value(1e20) == Value(1e20 + 16384));
  EXPECT_FALSE(Value(std::nan("")) == Value(std::nan("")));
  // The tags are compared before the content, so int 3 and double 3.0 differ here, although
  // constantsEqual treats numbers of different types as equal when their values match.
  EXPECT_FALSE(Value(std::int32_t{3}) == Value(3.0));
  EXPECT_FALSE(Value(std::int32_t{1}) == Value(std::uint32_t{1}));
  EXPECT_FALSE(Value() == Value(std::int32_t{0}));  // different tags: no exception
  EXPECT_TRUE(Value(std::int32_t{3}) == Value(std::int32_t{3}));
  EXPECT_TRUE(Value(true) == Value(true));
  EXPECT_TRUE(Value("a") == Value(std::string("a")));
  EXPECT_FALSE(Value("a") == Value("A"));
  EXPECT_TRUE(Value("a") != Value("b"));
}

// Every pair of equal doubles shares a key, also across the edges of the
// cells that the keys of doubles below 4 are made of (every double of a
// stretch of ulps around an edge, and around values whose ulp is half an
// epsilon or one), and a double has a second key only near an edge.
TEST(ValueTest, EqualValuesShareAHashKey) {
  const double cell = std::ldexp(1.0, -44);
  std::vector<double> doubles;
  for (const double centre : {0.0, 0.5 * cell, -3.5 * cell, 0.75 + 0.5 * cell, 1.0, 2.0, -1.0}) {
    // Steps eight doubles down from the centre; the next loop then collects 17 going up, which is
    // the centre with eight neighbours on each side.
    double x = centre;
    for (int i = 0; i < 8; ++i) x = std::nextafter(x, -10.0);
    for (int i = 0; i < 17; ++i, x = std::nextafter(x, 10.0)) doubles.push_back(x);
  }
  // Two Values share a key if either key of one matches either key of the other. An alternate
  // counts only when hasAlternate is set.
  const auto share = [](const Value::HashKeys& a, const Value::HashKeys& b) {
    return a.primary == b.primary || (a.hasAlternate && a.alternate == b.primary) ||
           (b.hasAlternate && b.alternate == a.primary) ||
           (a.hasAlternate && b.hasAlternate && a.alternate == b.alternate);
  };
  std::size_t equalPairs = 0;
  for (const double a : doubles) {
    for (const double b : doubles) {
      // Unequal doubles may still share a key, so only equal pairs are tested.
      if (!(Value(a) == Value(b))) continue;
      ++equalPairs;
      EXPECT_TRUE(share(Value(a).hashKeys(), Value(b).hashKeys())) << std::hexfloat << a << " and " << b;
    }
  }
  // Each double equals itself, which alone gives 119 pairs (7 centres of 17). A larger count shows
  // that different doubles were compared as well.
  EXPECT_GT(equalPairs, doubles.size());  // neighbours, not only each double with itself
  // 0.25 is a whole number of cells and lies far from an edge, while half a cell lies on one.
  // Values a full cell apart must get different primary keys.
  EXPECT_FALSE(Value(0.25).hashKeys().hasAlternate);
  EXPECT_TRUE(Value(0.5 * cell).hashKeys().hasAlternate);
  EXPECT_NE(Value(0.25).hashKeys().primary, Value(0.25 + cell).hashKeys().primary);
  // The tag is part of the key, and an empty Value has one too.
  EXPECT_NE(Value(std::int32_t{1}).hashKeys().primary, Value(std::uint32_t{1}).hashKeys().primary);
  EXPECT_EQ(Value("ab").hashKeys().primary, Value(std::string("ab")).hashKeys().primary);
  // An empty Value can be hashed even though comparing two of them throws.
  EXPECT_EQ(Value().hashKeys().primary, Value().hashKeys().primary);
}

}  // namespace
}  // namespace vantrel
