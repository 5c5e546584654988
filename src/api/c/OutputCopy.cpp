#include "api/c/OutputCopy.hpp"
#include "api/common/ResultCode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantrel {

namespace {

using vantrel::result_code::kBufferTooSmall;
using vantrel::result_code::kInvalidArgument;

// Length plus terminator as the 32-bit count callers receive; a text too long
// to be counted saturates (and can never fit a 32-bit buffer size).
std::uint32_t countWithTerminator(std::size_t size) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(size, kMax - 1) + 1);
}

template <class Char>
VQResult_enum copyText(VQResult_enum result, const std::basic_string<Char>& text, Char* buffer,
                       std::uint32_t bufferSize, std::uint32_t* length) {
  if (result != 0) return result;
  if (buffer == nullptr) return kInvalidArgument;
  if (length != nullptr) *length = countWithTerminator(text.size());
  if (text.size() >= bufferSize) return kBufferTooSmall;
  // A bounded copy of length + 1 units, as strncpy does: it stops at an
  // embedded zero and fills the rest of those units with zeros, so nothing
  // after a zero inside the value reaches the caller.
  const auto end = std::find(text.begin(), text.end(), Char(0));
  const auto copied = static_cast<std::size_t>(end - text.begin());
  std::copy(text.begin(), end, buffer);
  std::fill(buffer + copied, buffer + text.size() + 1, Char(0));
  return 0;
}

}  // namespace

VQResult_enum copyStringResult(VQResult_enum result, const std::string& text, char* buffer, std::uint32_t bufferSize,
                               std::uint32_t* length) {
  return copyText(result, text, buffer, bufferSize, length);
}

VQResult_enum copyWideStringResult(VQResult_enum result, const std::wstring& text, wchar_t* buffer,
                                   std::uint32_t bufferSize, std::uint32_t* length) {
  return copyText(result, text, buffer, bufferSize, length);
}

VQResult_enum copyListResult(VQResult_enum result, const std::string& text, char* buffer, std::uint32_t bufferSize) {
  if (result != 0) return result;
  if (buffer == nullptr) return kInvalidArgument;
  if (text.size() >= bufferSize) return kBufferTooSmall;
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, bufferSize - text.size());
  return 0;
}

}  // namespace vantrel
