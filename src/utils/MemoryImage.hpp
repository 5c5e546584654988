// Reader of memory-image text files (".mem": hexadecimal data words, "@"
// address markers, "//" and "/* */" comments) into a caller's buffer.
#pragma once

#include <cstdint>

namespace vantrel {

// Clears buffer, then fills it from the file at path. count (may be null)
// receives one past the highest byte offset written. Returns a result code:
// kSuccess, kFileError the file cannot be opened, kCommandFailed a syntax error,
// kBufferTooSmall a byte outside the buffer or a token of 4096 or more characters.
std::uint32_t readMemoryImage(const char* path, std::uint8_t* buffer, std::uint32_t length, std::int32_t* count);

}  // namespace vantrel
