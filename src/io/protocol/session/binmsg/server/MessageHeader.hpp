// The 12-byte header that starts every binmsg message on the wire, and the
// rule that tells the reader whether a path section follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel {

// Header bytes on the wire: type, reserved, total length, reference, reserved.
inline constexpr std::size_t kMessageHeaderSize = 12;

struct MessageHeader {
  std::uint16_t type = 0;
  std::uint16_t reserved1 = 0;
  std::uint32_t totalLength = 0;  // whole message including the 12 header bytes
  std::uint16_t reference = 0;
  std::uint16_t reserved2 = 0;
};

// Header for a message with the given body (path section plus block). The
// length is taken modulo 2^32: callers keep bodies below 2^32 - 12 bytes.
MessageHeader makeMessageHeader(std::uint16_t type, std::uint16_t reference, const std::vector<char>& body);
MessageHeader makeMessageHeader(std::uint16_t type, std::uint16_t reference, std::size_t bodySize);

// Appends the 12 header bytes, little-endian, in wire order.
void writeMessageHeader(const MessageHeader& header, std::vector<char>& out);

// Reads 12 header bytes (little-endian) from `bytes`.
MessageHeader readMessageHeader(const char* bytes);

// True when a message with this header has a path section after the header.
bool carriesPath(const MessageHeader& header);

}  // namespace vantrel
