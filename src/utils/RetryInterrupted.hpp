// System calls that a signal interrupted (EINTR) are made again, a bounded
// number of times: a process that keeps being signalled gets the
// interruption as the call's failure instead of a loop without end.
#pragma once

#include <cerrno>

namespace vantrel::utils {

inline constexpr int kInterruptedCallRetries = 100;

// Calls `call` (a system call's wrapper: a negative result with errno set on
// failure) and makes it again while it fails with EINTR, at most
// kInterruptedCallRetries more times. Returns the last result, with errno as
// that call left it. Allocates nothing of its own.
template <class Call>
auto retryInterrupted(Call&& call) {
  auto result = call();
  for (int again = 0; again < kInterruptedCallRetries && result < 0 && errno == EINTR; ++again) result = call();
  return result;
}

}  // namespace vantrel::utils
