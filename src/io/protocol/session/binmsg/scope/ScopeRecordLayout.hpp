// Byte layout of the three scope records that a poll writes into the value
// area of an event record: the old one-channel record (value type 4), the
// scope record (35) and the extended scope record (36). C callers read these
// by offset, so the numbers below are part of the external interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/VqValueType.hpp"

namespace vantrel::scope_record {

inline constexpr std::uint32_t kValueTypeOld = valueTypeCode(VqValueType::ScopeWaveV1);
inline constexpr std::uint32_t kValueTypeScope = valueTypeCode(VqValueType::ScopeWave);
inline constexpr std::uint32_t kValueTypeExtended = valueTypeCode(VqValueType::ScopeWaveEx);

// Header sizes; the samples follow directly.
inline constexpr std::size_t kOldHeaderSize = 24;
inline constexpr std::size_t kScopeHeaderSize = 88;
inline constexpr std::size_t kExtendedHeaderSize = 376;

// Value type 4.
namespace old {
inline constexpr std::size_t dt = 0;               // f64
inline constexpr std::size_t scopechannel = 8;     // u32
inline constexpr std::size_t triggerchannel = 12;  // u32
inline constexpr std::size_t bwlimit = 16;         // u32, 0xFFFF: samples missing
inline constexpr std::size_t samplecount = 20;     // u32
}  // namespace old

// Value types 35 and 36 (the extended record adds the last two fields).
inline constexpr std::size_t timestamp = 0;          // u64
inline constexpr std::size_t triggertimestamp = 8;   // u64
inline constexpr std::size_t dt = 16;                // f64
inline constexpr std::size_t channelenable = 24;     // u8[4]
inline constexpr std::size_t channelinput = 28;      // u8[4]
inline constexpr std::size_t triggerenable = 32;     // u8
inline constexpr std::size_t triggerinput = 33;      // u8
inline constexpr std::size_t channelbwlimit = 36;    // u8[4]
inline constexpr std::size_t channelmath = 40;       // u8[4]
inline constexpr std::size_t channelscaling = 44;    // f32[4]
inline constexpr std::size_t sequencenumber = 60;    // u32
inline constexpr std::size_t segmentnumber = 64;     // u32
inline constexpr std::size_t blocknumber = 68;       // u32
inline constexpr std::size_t totalsamples = 72;      // u64
inline constexpr std::size_t datatransfermode = 80;  // u8
inline constexpr std::size_t blockmarker = 81;       // u8
inline constexpr std::size_t flags = 82;             // u8
inline constexpr std::size_t sampleformat = 83;      // u8: 4 16-bit, 5 32-bit
inline constexpr std::size_t samplecount = 84;       // u32, per channel
inline constexpr std::size_t channeloffset = 88;     // f64[4], value type 36 only
inline constexpr std::size_t totalsegments = 120;    // u32, value type 36 only

}  // namespace vantrel::scope_record
