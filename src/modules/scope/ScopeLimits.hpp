// Bounds on what peers can make the scope module allocate.
#pragma once

#include <cstdint>

namespace vantrel {

// Values (all channels together) of one assembled shot or one record: 2^27,
// half a gigabyte of 32-bit samples, beyond every scope's memory.
inline constexpr std::uint64_t kMaxScopeRecordValues = std::uint64_t{1} << 27;

}  // namespace vantrel
