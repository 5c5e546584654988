/*
 * Converts message headers between the struct and their 12 wire bytes, and classifies messages by
 * whether a path follows. Writing and reading go field by field, so struct padding and host byte
 * order never reach the wire. The two directions must keep the same field order and widths.
 */
#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "utils/RawBytes.hpp"

namespace vantrel {

namespace {

template <class T>
void append(std::vector<char>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  storeLittleEndian(out.data() + at, value);
}

}  // namespace

MessageHeader makeMessageHeader(std::uint16_t type, std::uint16_t reference, std::size_t bodySize) {
  MessageHeader h;
  h.type = type;
  h.reference = reference;
  // A 100-byte body gives 112, because the length counts the header too.
  h.totalLength = static_cast<std::uint32_t>(bodySize + kMessageHeaderSize);
  return h;
}

MessageHeader makeMessageHeader(std::uint16_t type, std::uint16_t reference, const std::vector<char>& body) {
  return makeMessageHeader(type, reference, body.size());
}

void writeMessageHeader(const MessageHeader& header, std::vector<char>& out) {
  append(out, header.type);
  append(out, header.reserved1);
  append(out, header.totalLength);
  append(out, header.reference);
  append(out, header.reserved2);
}

// The caller must supply 12 readable bytes; no length is checked here.
MessageHeader readMessageHeader(const char* bytes) {
  MessageHeader h;
  h.type = loadLittleEndian<std::uint16_t>(bytes);
  h.reserved1 = loadLittleEndian<std::uint16_t>(bytes + 2);
  h.totalLength = loadLittleEndian<std::uint32_t>(bytes + 4);
  h.reference = loadLittleEndian<std::uint16_t>(bytes + 8);
  h.reserved2 = loadLittleEndian<std::uint16_t>(bytes + 10);
  return h;
}

bool carriesPath(const MessageHeader& header) {
  if (header.totalLength == kMessageHeaderSize) return false;
  switch (header.type) {
    case 1:
    case 3:
    case 6:
    case 10:
    case 12:
    case 14:
    case 15:
    case 16:
    case 22:
    case 23:
    case 24:
    case 25:
    case 32:
    case 36:
    case 38:
    case 50:
    case 51:
    case 52:
    case 53: return false;
    // Unlisted types count as having a path, so a new type without one must be listed above, or
    // its first two body bytes are read as a path length.
    default: return true;
  }
}

}  // namespace vantrel
