#include "modules/sync/SyncClock.hpp"

#include <algorithm>
#include <thread>

#include "utils/NeverDestroyed.hpp"

namespace vantrel {

namespace {

class SteadySyncClock final : public SyncClock {
 public:
  bool pause(std::chrono::milliseconds duration, const std::function<bool()>& interrupted) override {
    constexpr std::chrono::milliseconds kSlice{10};
    const auto end = std::chrono::steady_clock::now() + duration;
    while (true) {
      if (interrupted && interrupted()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
    }
  }
};

}  // namespace

SyncClock& steadySyncClock() noexcept {
  // Without the heap: the first pause may come when memory has run out.
  static NeverDestroyed<SteadySyncClock> clock;
  return clock.get();
}

}  // namespace vantrel
