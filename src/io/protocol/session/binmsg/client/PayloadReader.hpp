// Bounds-checked readers for the payloads of received messages. Every read
// checks that enough bytes remain; a shortage is reported as corrupted data.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "api/common/ResultCode.hpp"
#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"

namespace vantrel {

// A position in a payload together with the end of the payload.
struct PayloadCursor {
  const char* pos = nullptr;
  const char* end = nullptr;

  static PayloadCursor of(const SessionRawSequence& message) {
    return {message.data(), message.data() == nullptr ? nullptr : message.data() + message.length()};
  }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - pos); }
  // Raises the corrupted-data error unless n bytes remain.
  void need(std::size_t n) const {
    if (pos == nullptr ? n > 0 : remaining() < n) reportCorruptedData();
  }
  template <class T>
  T read() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, pos, sizeof(T));
    pos += sizeof(T);
    return value;
  }
  void skip(std::size_t n) {
    need(n);
    if (n > 0) pos += n;
  }
};

std::uint16_t readU16(PayloadCursor& cursor);
std::uint32_t readU32(PayloadCursor& cursor);
std::string readString(PayloadCursor& cursor);

// The head of a NodeValue body: value type, element count and path.
struct NodeValueHead {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::string path;
};
NodeValueHead readNodeValueHead(PayloadCursor& cursor);

// The decoded payload of an Error message.
struct ErrorReply {
  std::uint32_t code = 0;
  std::optional<std::string> text;  // present only when not empty
};

ErrorReply decodeErrorReply(const SessionRawSequence& message);

// An Error frame always reports a failure. Its code is passed on when it is a
// warning or error code (`result_code::kWarning` and above); a code in the success range would
// read as success to the caller, so it is reported as
// `result_code::kServerCommandFailed`, the server's code and text going into
// the text of `errorReplyDetail`.
constexpr bool errorReplyKeepsCode(std::uint32_t code) noexcept { return code >= result_code::kWarning; }
std::string errorReplyDetail(const ErrorReply& error);

}  // namespace vantrel
