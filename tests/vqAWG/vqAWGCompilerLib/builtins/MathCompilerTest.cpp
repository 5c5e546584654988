// The compile-time math functions: values at the edges of their domains,
// the refusals and the registry's arity rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/builtins/MathCompiler.hpp"

namespace vantrel {
namespace {

// One row of the value table. The arguments are a vector so that single-argument and variadic
// functions share the row type; a row needs at least one argument, because the failure message
// reads front().
struct MathCase {
  const char* name;
  std::vector<double> arguments;
  double expected;
};

TEST(MathCompiler, ValuesFollowTheLibraryWithTheStatedExceptions) {
  const MathCompiler math;
  const MathCase cases[] = {
      {"log", {100}, 2.0},
      {"ln", {1}, 0.0},
      {"log2", {8}, 3.0},
      {"log10", {0.001}, -3.0},
      {"sign", {0.0}, 1.0},
      {"sign", {-0.0}, -1.0},
      {"sign", {-3}, -1.0},
      {"round", {2.5}, 3.0},
      {"round", {-2.5}, -3.0},
      {"floor", {-0.5}, -1.0},
      {"ceil", {1.1}, 2.0},
      {"abs", {-0.0}, 0.0},
      {"acos", {1.0}, 0.0},
      {"asin", {-1.0}, -M_PI / 2},
      {"acosh", {1.0}, 0.0},
      {"avg", {1, 2}, 1.5},
      {"avg", {4}, 4.0},
      {"sum", {1, 2, 3}, 6.0},
      {"max", {1, 3, 3, 2}, 3.0},
      {"min", {5}, 5.0},
      {"pow", {2, 10}, 1024.0},
      {"exp", {1000}, std::numeric_limits<double>::infinity()},
      {"pow", {0, -1}, std::numeric_limits<double>::infinity()},
      {"ln", {0}, -std::numeric_limits<double>::infinity()},
  };
  for (const MathCase& c : cases) {
    const double v = math.call(c.name, c.arguments);
    EXPECT_EQ(v, c.expected) << c.name << "(" << c.arguments.front() << ")";
    // -0.0 and 0.0 compare equal, so it takes this check to notice abs(-0.0) keeping its minus
    // sign.
    EXPECT_EQ(std::signbit(v), std::signbit(c.expected)) << c.name;
  }
  // log2 has to match the quotient of natural logarithms bit for bit; std::log2 may differ from it
  // in the last digit for other arguments.
  EXPECT_EQ(math.call("log2", {8}), std::log(8.0) / 0.6931471805599453);
}

TEST(MathCompiler, NaNsAreNeverRefused) {
  const MathCompiler math;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(math.call("sqrt", {-1})));
  EXPECT_TRUE(std::isnan(math.call("acos", {nan})));
  EXPECT_EQ(math.call("sign", {nan}), 1.0);
  EXPECT_EQ(math.call("sign", {-nan}), -1.0);
  // These results fit a running best that is replaced when a comparison is true: nothing beats a
  // leading NaN, while a later NaN never displaces the 1 and the 2 after it still does.
  EXPECT_TRUE(std::isnan(math.call("max", {nan, 1, 2})));
  EXPECT_EQ(math.call("max", {1, nan, 2}), 2.0);
  EXPECT_EQ(math.call("min", {1, nan, 0.5}), 0.5);
}

// atanh refuses both ends of its interval, whereas acos(1) and asin(-1) are accepted above.
// Likewise ln(-1) throws, while ln(0) returns minus infinity and sqrt(-1) returns NaN.
TEST(MathCompiler, RefusalsCarryTheirCatalogueTexts) {
  const MathCompiler math;
  const struct {
    const char* name;
    std::vector<double> arguments;
    const char* text;
  } cases[] = {
      {"acos", {1.0000001}, "acos: invalid argument"},
      {"asin", {-1.5}, "asin: invalid argument"},
      {"acosh", {0.5}, "acosh: invalid argument"},
      {"atanh", {1}, "atanh: invalid argument"},
      {"atanh", {-1}, "atanh: invalid argument"},
      {"ln", {-1}, "ln: invalid argument"},
      {"log", {-1}, "log: invalid argument"},
      {"log2", {-1}, "log2: invalid argument"},
      {"pow", {2}, "function 'pow' accepts exactly two arguments"},
      {"pow", {2, 3, 4}, "function 'pow' accepts exactly two arguments"},
      {"sin", {1, 2}, "function 'sin' accepts a single argument"},
      {"nosuch", {1}, "calling unknown function 'nosuch'"},
  };
  for (const auto& c : cases) {
    try {
      math.call(c.name, c.arguments);
      ADD_FAILURE() << c.name << " was not refused";
    } catch (const MathCompilerException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_STREQ(MathCompilerException().what(), "MathCompiler Exception");
}

TEST(MathCompiler, ArityDecidesWhetherANameIsAMathCall) {
  const MathCompiler math;
  EXPECT_FALSE(math.exists("avg", 0, false));
  EXPECT_TRUE(math.exists("avg", 3, false));
  EXPECT_FALSE(math.exists("sin", 2, false));
  EXPECT_TRUE(math.exists("sin", 1, false));
  // With the third argument true the count no longer matters, but the name must still be known:
  // sine is rejected either way.
  EXPECT_TRUE(math.exists("sin", 2, true));
  EXPECT_FALSE(math.exists("sine", 1, true));
  EXPECT_FALSE(math.exists("sine", 1, false));
}

}  // namespace
}  // namespace vantrel
