#include "io/protocol/session/binmsg/server/MessageHeader.hpp"

namespace vantrel {

namespace {

void put16(std::vector<char>& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint16_t get16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}

std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

MessageHeader makeMessageHeader(std::uint16_t type, std::uint16_t reference, std::size_t bodySize) {
  MessageHeader h;
  h.type = type;
  h.reference = reference;
  h.totalLength = static_cast<std::uint32_t>(bodySize + kMessageHeaderSize);
  return h;
}

MessageHeader makeMessageHeader(std::uint16_t type, std::uint16_t reference,
                                const std::vector<char>& body) {
  return makeMessageHeader(type, reference, body.size());
}

void writeMessageHeader(const MessageHeader& header, std::vector<char>& out) {
  put16(out, header.type);
  put16(out, header.reserved1);
  put32(out, header.totalLength);
  put16(out, header.reference);
  put16(out, header.reserved2);
}

MessageHeader readMessageHeader(const char* bytes) {
  MessageHeader h;
  h.type = get16(bytes);
  h.reserved1 = get16(bytes + 2);
  h.totalLength = get32(bytes + 4);
  h.reference = get16(bytes + 8);
  h.reserved2 = get16(bytes + 10);
  return h;
}

bool carriesPath(const MessageHeader& header) {
  if (header.totalLength == kMessageHeaderSize) return false;
  switch (header.type) {
    case 1: case 3: case 6: case 10: case 12: case 14: case 15: case 16: case 22:
    case 23: case 24: case 25: case 32: case 36: case 38: case 50: case 51: case 52:
    case 53:
      return false;
    default:
      return true;
  }
}

}  // namespace vantrel
