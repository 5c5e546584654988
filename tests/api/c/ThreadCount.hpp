// The number of threads of this process, and a bounded wait for it to drop:
// how a test sees that a module's threads really ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include "support/Eventually.hpp"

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

// How many threads of this process have a name (the system's, at most 15
// characters) that begins with `prefix`.
inline std::size_t threadsNamed(const std::string& prefix) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

// Whether such a thread runs.
inline bool threadNamedRuns(const std::string& prefix) { return threadsNamed(prefix) > 0; }

// Waits until at most `limit` threads are left; false when the count is still
// higher after `bound` (30 s by default, generous for loaded machines).
inline bool waitForThreadCountAtMost(std::size_t limit, std::chrono::seconds bound = kEventBound) {
  return eventually([&] { return processThreadCount() <= limit; }, bound);
}

}  // namespace vantrel::testing
