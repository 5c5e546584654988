// The checksum the AWG module reports for an uploaded ELF image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, not reflected, no
// final XOR) of the bytes; 0x29B1 for "123456789". Table-driven, the table
// built once per process.
std::uint16_t elfChecksum(const std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace vantrel
