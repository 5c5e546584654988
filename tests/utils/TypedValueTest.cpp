/*
 * Checks at compile time and at run time that TypedValue keeps like values apart by tag, and that
 * clone() copies through a base pointer.
 */
#include "utils/Clonable.hpp"
#include "utils/TypedValue.hpp"

#include <string>
#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace vantrel::utils {
namespace {

// Empty types that serve just to make A and B different, though both wrap an int.
struct ATag {};
struct BTag {};
using A = TypedValue<int, ATag>;
using B = TypedValue<int, BTag>;

TEST(TypedValueTest, BehavesAsTheWrappedValue) {
  static_assert(!std::is_convertible_v<A, B>);
  static_assert(!std::is_convertible_v<int, A>);
  EXPECT_TRUE(A(1) < A(2));
  EXPECT_TRUE(A(2) == A(2));
  EXPECT_TRUE(A(3) >= A(2));
  std::unordered_set<A> set{A(1), A(1), A(2)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<A>{}(A(7)), std::hash<int>{}(7));
}

struct Shape : Clonable<Shape> {
  virtual int sides() const = 0;
};
struct Square final : Shape {
  // Copies as Square, so nothing is sliced off. A further concrete shape needs its own override,
  // or a copy would lose its type.
  std::unique_ptr<Shape> clone() const override { return std::make_unique<Square>(*this); }
  int sides() const override { return 4; }
};

TEST(ClonableTest, CloneCopiesTheMostDerivedObject) {
  const std::unique_ptr<Shape> original = std::make_unique<Square>();
  const std::unique_ptr<Shape> copy = original->clone();
  EXPECT_NE(copy.get(), original.get());
  EXPECT_EQ(copy->sides(), 4);
}

}  // namespace
}  // namespace vantrel::utils
