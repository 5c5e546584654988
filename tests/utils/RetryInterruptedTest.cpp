// A call a signal interrupts is made again, but not for ever.
#include <gtest/gtest.h>

#include <cerrno>

#include "utils/RetryInterrupted.hpp"

namespace vantrel {
namespace {

TEST(RetryInterrupted, AnInterruptedCallIsMadeAgainUpToTheBound) {
  struct Case {
    int interruptions;  // how many calls fail with EINTR before one succeeds
    long expected;
    int calls;
  };
  const Case cases[] = {
      {0, 7, 1},
      {3, 7, 4},
      {utils::kInterruptedCallRetries, 7, utils::kInterruptedCallRetries + 1},
      // Interrupted every time: the interruption is the call's failure.
      {1000000, -1, utils::kInterruptedCallRetries + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interruptions);
    int calls = 0;
    const long result = utils::retryInterrupted([&]() -> long {
      if (calls++ < c.interruptions) {
        errno = EINTR;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(calls, c.calls);
    if (result < 0) {
      EXPECT_EQ(errno, EINTR);
    }
  }
  // Another failure is not made again.
  int calls = 0;
  const long failed = utils::retryInterrupted([&]() -> long {
    ++calls;
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantrel
