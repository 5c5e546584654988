#include "threading/ExceptionCarrier.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::threading {
namespace {

std::exception_ptr error(int n) { return std::make_exception_ptr(std::runtime_error(std::to_string(n))); }

std::string textOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

TEST(ExceptionCarrier, KeepsTheOldestUpToItsCapacity) {
  ExceptionCarrier carrier(1024);
  for (int i = 0; i < 1025; ++i) carrier.handle(error(i));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(textOf(carrier.pop()), std::to_string(i));
  EXPECT_EQ(carrier.pop(), nullptr);

  ExceptionCarrier none(0);
  none.handle(error(1));
  EXPECT_EQ(none.pop(), nullptr);
}

TEST(ExceptionCarrier, CloseDropsNewOnesAndClearReopens) {
  ExceptionCarrier carrier(8);
  carrier.handle(error(1));
  carrier.close();
  carrier.handle(error(2));
  EXPECT_EQ(textOf(carrier.pop()), "1");
  EXPECT_EQ(carrier.pop(), nullptr);

  carrier.handle(error(3));  // still closed
  EXPECT_EQ(carrier.pop(), nullptr);
  carrier.clear();
  carrier.handle(error(4));
  carrier.handle(error(5));
  carrier.clear();  // drops the queued ones
  EXPECT_EQ(carrier.pop(), nullptr);
  carrier.handle(error(6));
  EXPECT_EQ(textOf(carrier.pop()), "6");
}

TEST(ExceptionCarrier, RethrowIfAnyRaisesOneExceptionPerCallOldestFirst) {
  ExceptionCarrier carrier(4);
  EXPECT_NO_THROW(carrier.rethrowIfAny());
  const std::exception_ptr first = std::make_exception_ptr(std::logic_error("first"));
  carrier.handle(first);
  carrier.handle(std::make_exception_ptr(std::out_of_range("second")));
  try {
    carrier.rethrowIfAny();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::current_exception(), first);  // the very object raised on the other thread
  }
  EXPECT_THROW(carrier.rethrowIfAny(), std::out_of_range);
  EXPECT_NO_THROW(carrier.rethrowIfAny());
}

TEST(ExceptionCarrier, ManyThreadsFillItUpToItsCapacity) {
  ExceptionCarrier carrier(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&carrier, t] {
      for (int i = 0; i < 50; ++i) carrier.handle(error(t * 100 + i));
    });
  }
  for (auto& t : threads) t.join();
  int count = 0;
  while (carrier.pop() != nullptr) ++count;
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace vantrel::threading
