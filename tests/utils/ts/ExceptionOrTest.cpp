#include "utils/ts/ExceptionOr.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/common/VQException.hpp"

namespace vantrel::utils::ts {
namespace {

TEST(ExceptionOr, ValueStateReturnsTheValue) {
  ExceptionOr<std::vector<std::string>> texts(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(texts.index(), 0);
  EXPECT_EQ(texts.get(), (std::vector<std::string>{"a", "b"}));
  ExceptionOr<std::complex<double>> z(std::complex<double>(1, 2));
  EXPECT_EQ(z.get(), std::complex<double>(1, 2));
  ExceptionOr<std::optional<int>> none(std::optional<int>{});
  EXPECT_FALSE(none.get().has_value());
  ExceptionOr<void> done;
  EXPECT_EQ(done.index(), 0);
  EXPECT_NO_THROW(done.get());
  auto moved = std::move(texts).get();
  EXPECT_EQ(moved.size(), 2u);
}

TEST(ExceptionOr, FromCurrentExceptionOutsideAHandlerHoldsAVQException) {
  auto outcome = ExceptionOr<void>::fromCurrentException();
  EXPECT_EQ(outcome.index(), 1);
  try {
    outcome.get();
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Attempting to capture an exception, but no exception is active.");
  }
}

TEST(ExceptionOr, FromCurrentExceptionInsideAHandlerHoldsThatException) {
  ExceptionOr<void> outcome;
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    outcome = ExceptionOr<void>::fromCurrentException();
  }
  EXPECT_THROW(outcome.get(), std::out_of_range);
}

TEST(ExceptionOr, FromExceptionKeepsTheExactType) {
  auto outcome = ExceptionOr<double>::fromException(ApiServerException(0x8008, "busy"));
  try {
    outcome.get();
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8008);
    EXPECT_EQ(std::string(e.what()), ApiServerException(0x8008, "busy").what());
  } catch (...) {
    FAIL() << "not an ApiServerException";
  }
}

TEST(ExceptionOr, CopiesShareTheSameExceptionObject) {
  ExceptionOr<int> source(std::make_exception_ptr(std::runtime_error("x")));
  ExceptionOr<int> copy = source;
  ExceptionOr<int> assigned(5);
  assigned = source;
  const std::runtime_error* seen[3] = {};
  int i = 0;
  for (auto* o : {&source, &copy, &assigned}) {
    try {
      o->get();
    } catch (const std::runtime_error& e) {
      seen[i] = &e;
    }
    ++i;
  }
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(source.exception(), copy.exception());
}

TEST(ExceptionOr, AnEmptyExceptionPointerBecomesAnExplainingError) {
  ExceptionOr<int> outcome{std::exception_ptr()};
  EXPECT_EQ(outcome.index(), 1);
  EXPECT_THROW(outcome.get(), VQException);
}

// Copying an armed instance fails; moving never does, though it may in principle.
struct Fragile {
  bool armed = false;
  explicit Fragile(bool a) : armed(a) {}
  Fragile(const Fragile& o) : armed(o.armed) {
    if (armed) throw std::runtime_error("copy failed");
  }
  Fragile(Fragile&& o) noexcept(false) : armed(o.armed) {}
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) = default;
};

TEST(ExceptionOr, AFailedAssignmentLeavesTheValuelessStateWhichRaisesBadVariantAccess) {
  ExceptionOr<Fragile> value(Fragile(true));
  ExceptionOr<Fragile> outcome(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_THROW(outcome = value, std::runtime_error);
  EXPECT_EQ(outcome.index(), -1);
  EXPECT_THROW(outcome.get(), std::bad_variant_access);
}

TEST(ExceptionOr, LogStreamTextAcceptsAStream) {
  std::ostringstream text;
  text << "dropped outcome: " << 3;
  EXPECT_NO_THROW(logging::logStreamText(text));
}

}  // namespace
}  // namespace vantrel::utils::ts
