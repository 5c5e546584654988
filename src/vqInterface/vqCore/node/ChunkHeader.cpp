/*
 * Stamps new result chunk headers and packs values into bit fields of moduleFlags.
 */
#include "vqInterface/vqCore/node/ChunkHeader.hpp"

#include <bit>
#include <utility>

#include "event/Timestamps.hpp"

namespace vantrel {

ChunkHeader::ChunkHeader(std::uint64_t timestamp, std::string chunkName)
    : systemtime(wallClockSeconds()),
      createdtimestamp(timestamp),
      changedtimestamp(timestamp),
      flags(0x38),
      name(std::move(chunkName)) {}

void ChunkHeader::setMaskedField(std::uint32_t mask, std::uint32_t value) noexcept {
  // countr_zero(0) is 32, and shifting a 32-bit value that far is undefined.
  if (mask == 0) return;
  // Mask 0xF0 with value 3 stores 0x30; bits outside the mask become zero.
  moduleFlags = (value << std::countr_zero(mask)) & mask;
}

}  // namespace vantrel
