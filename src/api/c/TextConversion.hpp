// UTF-8 <-> UTF-32 conversion of the wide-text calls, and the limit on texts
// written to a node or a module parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/c/OutputCopy.hpp"

namespace vantrel {

// Decodes UTF-8 into one wchar_t per code point. Invalid and incomplete
// sequences (bad lead bytes, bad continuation bytes, overlong forms,
// surrogates, values above U+10FFFF) are skipped without replacement;
// decoding resumes after the last byte examined, so a byte that failed as a
// continuation byte goes with its lead byte.
std::wstring decodeUtf8(const std::string& bytes);

// Encodes the units of a wide text up to its first 0 unit as UTF-8,
// skipping surrogate units and units above U+10FFFF. Stops reading once the
// encoding has passed `limit` bytes, so an unterminated text is never read
// far beyond what could be sent; the result is then longer than `limit`.
std::string encodeUtf8(const wchar_t* text, std::size_t limit = kMaxCallerTextLength);

// A caller's 8-bit text for a node write. A text longer than
// kMaxCallerTextLength bytes (or without a zero byte within its first
// kMaxCallerTextLength + 1) is refused with ApiLengthException (kBufferTooSmall)
// rather than cut silently.
std::string nodeTextFromCaller(const char* text);
// The same for a wide text, measured in UTF-8 bytes.
std::string nodeTextFromCaller(const wchar_t* text);

// A caller's text for a module parameter, refused in the same way when it
// is longer than kMaxCallerTextLength bytes (a cut program would compile as
// another one); the text names a module parameter.
std::string moduleTextFromCaller(const char* text);
// The same for a wide text, measured in UTF-8 bytes.
std::string moduleTextFromCaller(const wchar_t* text);

}  // namespace vantrel
