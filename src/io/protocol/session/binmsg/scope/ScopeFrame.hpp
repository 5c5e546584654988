// Scope frames as the data server forwards them: the packet that carries
// them (plain or described form), the 52- or 76-byte frame header and the
// 12-, 16- and 24-bit sample packings. Everything here reads from memory that
// the caller has checked to hold the bytes it passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

class SessionRawSequence;

inline constexpr std::uint32_t kScopeHeaderSize = 52;
inline constexpr std::uint32_t kScopeExtendedHeaderSize = 76;

// Sample format in bits 0-1 of an encoding: 1 12-bit, 2 16-bit, 3 24-bit.
constexpr std::uint32_t scopeSampleFormat(std::uint32_t encoding) noexcept { return encoding & 3u; }
constexpr bool scopeHeaderExtended(std::uint32_t encoding) noexcept { return (encoding & 4u) != 0; }
constexpr std::uint32_t scopeHeaderSize(std::uint32_t encoding) noexcept {
  return scopeHeaderExtended(encoding) ? kScopeExtendedHeaderSize : kScopeHeaderSize;
}

struct ScopeFrameHeader {
  std::uint32_t sequence = 0;     // shot number, 24 bits
  std::uint32_t rate = 0;         // sample interval is 2^rate base-rate periods
  std::uint32_t totalFrames = 0;  // 24 bits
  std::uint32_t frameNumber = 0;  // 24 bits
  std::uint16_t control = 0;
  std::uint16_t segment = 0;
  std::uint16_t missedTriggers = 0;
  std::uint64_t triggerTS = 0;
  std::uint32_t length = 0;  // requested samples per channel
  float gain0 = 0.0f;
  float gain1 = 0.0f;
  std::int32_t preTrigger = 0;
  std::uint32_t dataSizeInDWords = 0;
  std::uint64_t lastTS = 0;
  // Extended header only (0 otherwise).
  double channelOffset0 = 0.0;
  double channelOffset1 = 0.0;
  std::uint16_t totalSegments = 0;
  std::uint16_t controlExtension = 0;

  bool valid = false;  // sample format is 1, 2 or 3
  std::uint32_t channelCount = 1;
  std::uint32_t dataSizeInSamples = 0;
};

// Decodes the header at `frame`, which must hold scopeHeaderSize(encoding) bytes.
ScopeFrameHeader decodeScopeFrameHeader(const std::uint8_t* frame, std::uint32_t encoding) noexcept;

// Diagnostic text of a header: "[sequence=..., ..., dataSizeInSamples=...]".
std::string scopeFrameHeaderText(const ScopeFrameHeader& header);

// A node-data message of value type 35 seen as a scope packet. `frames` and
// `path` point into the message; the frames are checked to lie inside it.
struct ScopePacket {
  std::uint32_t count = 0;  // frames
  std::uint16_t frameSize = 0;
  std::uint32_t encoding = 0;
  double baseRate = 0.0;
  const std::uint8_t* frames = nullptr;
  std::string_view path;

  const std::uint8_t* frame(std::uint32_t i) const noexcept { return frames + static_cast<std::size_t>(i) * frameSize; }
  const std::uint8_t* firstFrame() const noexcept { return frames; }
  const std::uint8_t* lastFrame() const noexcept { return frame(count - 1); }
};

// Why a message could not be read as a scope packet.
enum class ScopePacketError {
  none,
  truncated,  // the message ends inside its value type, count, path or form header
  noFrames,   // the count is 0
  overlong,   // count x frame size exceeds the bytes that follow
};

// Reads the packet form of a node-data message. On failure `error` tells why
// and `count` still holds the declared frame count when it could be read.
std::optional<ScopePacket> readScopePacket(const SessionRawSequence& message, ScopePacketError& error,
                                           std::uint32_t& declaredCount) noexcept;

// Number of samples in `bytes` bytes of a sample format (whole groups only).
std::size_t scopeSamplesInBytes(std::uint32_t format, std::size_t bytes) noexcept;
// Bytes needed for `samples` samples of a format (12-bit: rounded up to a group).
std::size_t scopeBytesForSamples(std::uint32_t format, std::size_t samples) noexcept;

// How unpacked samples are stored: i16 (formats 1 and 2, and 24-bit samples
// in the old one-channel record) or i32 (24-bit samples).
enum class ScopeSampleWidth { int16, int32 };

// Unpacks the samples of `bytes` bytes into `out` (a sample array of
// `capacity` elements of `width`) starting at element `position`, never past
// `capacity`. While `*skip` > 0 a sample is dropped instead and `*skip`
// decreases. Returns the number of samples stored.
//  - format 1: every 3 bytes two i16, left-justified 12-bit values;
//  - format 2: every 2 bytes one little-endian i16;
//  - format 3, i32: every 3 bytes one left-justified 24-bit value;
//  - format 3, i16: the upper 16 bits of that value.
std::size_t unpackScopeSamples(std::uint32_t format, const std::uint8_t* data, std::size_t bytes,
                               ScopeSampleWidth width, std::uint8_t* out, std::size_t capacity, std::size_t position,
                               std::int32_t* skip) noexcept;

// What unpackScopeSamples would return for the same arguments, and the same
// change to `*skip`, without reading or writing any sample: for blocks that
// are counted but never delivered.
std::size_t countScopeSamples(std::uint32_t format, std::size_t bytes, ScopeSampleWidth width, std::size_t capacity,
                              std::size_t position, std::int32_t* skip) noexcept;

}  // namespace vantrel
