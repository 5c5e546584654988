// The ELF32 numbers this container writes and reads: header fields, record
// sizes, section and segment types and flags.
#pragma once

#include <cstdint>

namespace vantrel::elf {

inline constexpr std::uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr std::uint8_t kClass32 = 1;  // ELFCLASS32
inline constexpr std::uint8_t kDataLsb = 1;  // ELFDATA2LSB
inline constexpr std::uint8_t kIdentVersion = 1;
inline constexpr std::uint32_t kVersion = 1;

inline constexpr std::uint16_t kTypeExec = 2;    // ET_EXEC: program images
inline constexpr std::uint16_t kTypeShared = 3;  // ET_DYN: waveform-cache files

inline constexpr std::uint32_t kHeaderSize = 52;
inline constexpr std::uint32_t kSegmentEntrySize = 32;
inline constexpr std::uint32_t kSectionEntrySize = 40;
inline constexpr std::uint32_t kSectionTableAlignment = 4;

inline constexpr std::uint32_t kSectionNull = 0;      // SHT_NULL
inline constexpr std::uint32_t kSectionProgBits = 1;  // SHT_PROGBITS
inline constexpr std::uint32_t kSectionStrTab = 3;    // SHT_STRTAB
inline constexpr std::uint32_t kSectionNoBits = 8;    // SHT_NOBITS

inline constexpr std::uint32_t kFlagAlloc = 2;  // SHF_ALLOC
inline constexpr std::uint32_t kFlagExec = 4;   // SHF_EXECINSTR

inline constexpr std::uint32_t kSegmentLoad = 1;  // PT_LOAD
inline constexpr std::uint32_t kSegmentExec = 1;  // PF_X
inline constexpr std::uint32_t kSegmentRead = 4;  // PF_R

inline constexpr const char* kStringTableName = ".shstrtab";

}  // namespace vantrel::elf
