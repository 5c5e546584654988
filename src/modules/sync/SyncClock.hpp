// Time as the multi-device sync module sees it: every pause of the module
// and its strategies goes through this seam, so tests run the procedures
// without real waits.
#pragma once

#include <chrono>
#include <functional>

namespace vantrel {

class SyncClock {
 public:
  virtual ~SyncClock() = default;
  // Pauses the calling thread for duration unless interrupted() turns true
  // first (polled at least every 10 ms). Returns false when interrupted.
  virtual bool pause(std::chrono::milliseconds duration, const std::function<bool()>& interrupted) = 0;
};

// Real time; process-wide and stateless.
SyncClock& steadySyncClock() noexcept;

}  // namespace vantrel
