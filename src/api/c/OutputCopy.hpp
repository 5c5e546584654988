// How the exports hand texts and lists to caller buffers. Each copy routine
// takes the result of the barrier call that produced the value and returns
// the export's final result; a failed call writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqAPI.h"

namespace vantrel {

// Longest caller text a setter reads; a text without a zero byte in its
// first 64 KiB counts as that long.
inline constexpr std::size_t kMaxCallerTextLength = 0x10000;

// Text getters: length (when given) receives the text's length plus one in
// every case past the null check; the buffer must hold the text and its zero.
VQResult_enum copyStringResult(VQResult_enum result, const std::string& text, char* buffer, std::uint32_t bufferSize,
                               std::uint32_t* length);
// The same in wide characters (length and bufferSize count wide characters).
VQResult_enum copyWideStringResult(VQResult_enum result, const std::wstring& text, wchar_t* buffer,
                                   std::uint32_t bufferSize, std::uint32_t* length);
// List and JSON getters: the text, then zero bytes to the buffer's end.
VQResult_enum copyListResult(VQResult_enum result, const std::string& text, char* buffer, std::uint32_t bufferSize);

}  // namespace vantrel
