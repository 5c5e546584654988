#include "io/protocol/session/binmsg/client/PayloadReader.hpp"

#include <cstdio>

namespace vantrel {

std::uint16_t readU16(PayloadCursor& cursor) { return cursor.read<std::uint16_t>(); }
std::uint32_t readU32(PayloadCursor& cursor) { return cursor.read<std::uint32_t>(); }

std::string readString(PayloadCursor& cursor) {
  const std::uint16_t length = cursor.read<std::uint16_t>();
  cursor.need(length);
  std::string text(cursor.pos, length);
  cursor.pos += length;
  return text;
}

NodeValueHead readNodeValueHead(PayloadCursor& cursor) {
  NodeValueHead head;
  head.type = readU16(cursor);
  head.count = readU32(cursor);
  head.path = readString(cursor);
  return head;
}

ErrorReply decodeErrorReply(const SessionRawSequence& message) {
  PayloadCursor cursor = PayloadCursor::of(message);
  ErrorReply reply;
  reply.code = readU16(cursor);
  if (message.length() == 2) return reply;
  const std::uint32_t length = readU32(cursor);
  cursor.need(length);
  if (length > 0) reply.text = std::string(cursor.pos, length);
  return reply;
}

std::string errorReplyDetail(const ErrorReply& error) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(error.code));
  std::string text = std::string("The data server answered with an error frame of code ") + code;
  if (error.text) text += ": " + *error.text;
  return text;
}

}  // namespace vantrel
