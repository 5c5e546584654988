// The process's resident memory as the system counts it (Linux): the size
// now and the peak, which can be started anew at the present size. For
// tests and benchmarks that bound or measure what an operation touches.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vantrel::testing {

// A line of /proc/self/status in bytes (its value is in kB), such as
// "VmRSS" (resident now) or "VmHWM" (resident peak); 0 when absent.
inline std::uint64_t statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Starts a new resident peak at the present resident size; false where the
// system does not let it.
inline bool resetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace vantrel::testing
