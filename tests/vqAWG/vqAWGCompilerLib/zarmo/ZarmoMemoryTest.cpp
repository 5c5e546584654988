// The front end when memory runs out (the program's own allocator,
// FailingAllocations): a syntax tree is released without taking memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ZarmoTestSupport.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel::test {
namespace {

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
