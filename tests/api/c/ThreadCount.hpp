// The number of threads of this process, and a bounded wait for it to drop:
// how a test sees that a module's threads really ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

namespace vantrel::testing {

// Entries of /proc/self/task: one per live thread of the process.
inline std::size_t processThreadCount() {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// Waits until at most `limit` threads are left; false when the count is still
// higher after `bound` (30 s by default, generous for loaded machines).
inline bool waitForThreadCountAtMost(std::size_t limit, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (processThreadCount() > limit) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantrel::testing
