// When to give back memory kept for reuse: an owner that keeps buffers
// between busy spells (a socket's receive buffers, a file writer's working
// memory) reports each call that found work and each that found none, and is
// told once, after the calls have found none for a while, that the quiet has
// lasted long enough to let the buffers go. A busy owner never pays for it:
// the clock is read only every few quiet calls, never on busy ones.
// Not locked: one spell belongs to one thread at a time, like its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace vantrel {

class QuietSpell {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Where readings come from; the steady clock unless a test injects its own.
  using Clock = std::function<TimePoint()>;

  // `length`: how long the calls must find no work; `callsPerLook`: quiet
  // calls between two readings of the clock (at least 1).
  explicit QuietSpell(std::chrono::milliseconds length, std::uint32_t callsPerLook = 1, Clock clock = {})
      : length_(length), callsPerLook_(callsPerLook == 0 ? 1 : callsPerLook), clock_(std::move(clock)) {}

  // A call that found work: the spell starts again at the next quiet call.
  void busy() noexcept {
    quietCalls_ = 0;
    spent_ = false;
  }
  // Something was kept again while the calls stay quiet (a buffer handed
  // back): a spell that has already lasted long enough says so again at its
  // next look.
  void rearm() noexcept { spent_ = false; }
  // A call that found no work. True once per spell: at the first look that
  // finds the calls quiet for `length` since the spell's first look; the
  // caller gives its buffers back then.
  bool quiet() {
    if (spent_) return false;
    ++quietCalls_;
    if (quietCalls_ % callsPerLook_ != 0) return false;
    const TimePoint now = clock_ ? clock_() : std::chrono::steady_clock::now();
    if (quietCalls_ == callsPerLook_) {
      since_ = now;
      return false;
    }
    if (now - since_ < length_) return false;
    spent_ = true;
    return true;
  }

 private:
  std::chrono::milliseconds length_;
  std::uint32_t callsPerLook_;
  Clock clock_;
  std::uint32_t quietCalls_ = 0;
  TimePoint since_{};
  bool spent_ = false;
};

}  // namespace vantrel
