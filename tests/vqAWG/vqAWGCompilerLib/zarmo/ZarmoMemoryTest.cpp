// The front end when memory runs out (the program's own allocator,
// FailingAllocations): a parse with any one of its allocations failing
// raises std::bad_alloc, or gives what an unfaulted parse gives; memory that
// ran out never reads as a fault of the program. And a syntax tree is
// released without taking memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "ZarmoTestSupport.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel::test {
namespace {

struct ParseOutcome {
  bool outOfMemory = false;
  std::string tree;
  std::vector<std::string> messages;
  bool failed = false;
};

ParseOutcome parseWithFailure(const std::string& source, std::uint64_t n, bool& met) {
  RecordingContext rc;
  ParseOutcome out;
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failOneAllocationOfThisThread(n);
  try {
    const ExpressionPtr root = rc.parse(source);
    testing::stopFailingAllocations();
    out.tree = astToString(root);
  } catch (const std::bad_alloc&) {
    testing::stopFailingAllocations();
    out.outOfMemory = true;
  }
  met = testing::failedAllocations() != failedBefore;
  out.messages = rc.lines();
  out.failed = rc.context.failed();
  return out;
}

// Each allocation of a parse failing in turn, over a program that parses and
// over one with a lexical and a syntax error.
TEST(ZarmoOutOfMemory, AFailedAllocationOfTheParseIsBadAlloc) {
  const std::string sources[] = {
      "const n = 4;\nwave w = gauss(1024, 512, 100);\nvar f(var a) { var r = a << 2; r += 1; return r; }\n"
      "for (var i = 0; i < n; i++) { if (i > 1) playWave(w); else { x[1][2] = f(i) ? 'a' : \"b\"; } }\n",
      "var x = 1; #\nx = = 2;\n"};
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    bool met = false;
    const ParseOutcome reference = parseWithFailure(source, testing::kEveryAllocation, met);
    ASSERT_FALSE(met);
    std::uint64_t badAllocs = 0;
    for (std::uint64_t n = 0;; ++n) {
      const ParseOutcome out = parseWithFailure(source, n, met);
      if (!met) break;
      SCOPED_TRACE("allocation " + std::to_string(n));
      if (out.outOfMemory) {
        ++badAllocs;
        continue;
      }
      EXPECT_EQ(out.tree, reference.tree);
      EXPECT_EQ(out.messages, reference.messages);
      EXPECT_EQ(out.failed, reference.failed);
    }
    EXPECT_GT(badAllocs, 0u);
  }
}

// A tree is released while a failed allocation unwinds, when the heap may
// have nothing left: its teardown takes no memory, also with the children
// that a compound assignment shares.
TEST(ZarmoOutOfMemory, ReleasingATreeTakesNoMemory) {
  std::string source = "var x = 1;\n";
  for (int i = 0; i < 300; ++i) source += "x += (x - 1) * 2; if (x > 3) { x = x << 1; } else x--;\n";
  RecordingContext rc;
  ExpressionPtr root = rc.parse(source);
  ASSERT_NE(root, nullptr);
  ExpressionPtr copy = Expression::clone(root);
  const std::weak_ptr<Expression> watch = root->children.back();
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  root.reset();
  copy.reset();
  testing::stopFailingAllocations();
  EXPECT_EQ(testing::failedAllocations(), failedBefore) << "the teardown asked for memory";
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vantrel::test
