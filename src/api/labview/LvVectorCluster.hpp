// The vector cluster of the LabVIEW layer: timestamp at 0, sequence number at
// 8, total elements at 16, block offset at 24, block elements at 32, flags at
// 36, element type at 37, then one array slot per numeric element type from
// 40 (uint8, uint16, uint32, uint64, float, double).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vqAPI.h"

namespace vantrel::lv {

// Bytes of a vector block header in front of its elements.
inline constexpr std::size_t kVectorDataOffset = 296;

// The header members from a 296-byte block header.
void writeVectorHeader(void* cluster, const std::uint8_t* entry) noexcept;
// The block's n elements into the slot of its element type; `available`
// bounds the element bytes readable behind the header (a larger block raises
// VQOutOfRangeException). 0x801A above element type 8, 0x8002 when the host
// refuses the resize; types 6 to 8 write no array.
VQResult_enum convertVectorElements(const std::uint8_t* entry, void* cluster, std::size_t n, std::size_t available);
// Header and elements of a block, n taken from its block elements.
VQResult_enum convertVectorEntry(const std::uint8_t* entry, void* cluster, std::size_t available);

}  // namespace vantrel::lv
