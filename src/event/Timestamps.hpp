// Device timestamps are 64-bit tick counters that may wrap; they are only
// ever subtracted through timestampDelta so that ordering survives a wrap.
#pragma once

#include <cstdint>

namespace vantrel {

// b - a in wrapping arithmetic, read as a signed number: a lies before b
// when the result is positive.
constexpr std::int64_t timestampDelta(std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<std::int64_t>(b - a);
}

// Whole seconds since 1970-01-01 UTC from the real-time clock.
std::uint64_t wallClockSeconds();

}  // namespace vantrel
