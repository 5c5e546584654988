// The result-code table and the conversion of exceptions into codes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "api/common/ResultCode.hpp"

namespace vantrel {

class VQException;

// The result-code table: code -> message, 63 entries, built on first use and
// never changed afterwards.
const std::unordered_map<std::uint32_t, std::string>& errorCodeTable();
// Text of a result code, or "Unknown error code"; valid for the process life.
const std::string& errorCodeMessage(std::uint32_t code);
// Class of a code: kSuccess, kWarning (kWarning..kKeywordUnresolved) or kError.
std::uint32_t errorCodeBase(std::uint32_t code);
// Result code of a device status word of a vector transfer: kDeviceStatusBase
// + the word up to kLastDeviceStatus, the two NACK codes for 0xFFFF and 0xFFFE,
// kServerCommandFailed for any other word.
std::uint32_t deviceStatusToResult(std::uint16_t status) noexcept;
// Runs work and turns whatever it raises into a result code; the message is
// written only on failure and only when the pointer is not null.
std::int32_t exceptionBarrier(const std::function<void()>& work, std::string* message);
// The same for any other callable, handed on by reference: a std::function
// that holds a reference wrapper takes no memory, whereas one made from the
// callable itself may, before the barrier could catch memory running out
// (which would then leave the export as an exception).
template <class Work>
requires(!std::is_same_v<std::decay_t<Work>, std::function<void()>>) std::int32_t
    exceptionBarrier(Work&& work, std::string* message) {
  return exceptionBarrier(std::function<void()>(std::ref(work)), message);
}
// Renders an exception (its innermost nested one) for the log.
std::string formatExceptionMessage(const VQException& exception);
// The same for any exception held: other standard exceptions as
// "Exception: " and their text, anything else as "Exception: unknown".
std::string formatExceptionMessage(const std::exception_ptr& exception);

namespace detail {
// A raise location's file as the log shows it: "." and ".." elements
// resolved; a relative name (the build writes names below the source and
// build folders as "./...") loses the ".." that climb above its start, so it
// reads as the file below those folders; an absolute name keeps its root.
std::string sourcePathForDisplay(std::string_view file);
}  // namespace detail

}  // namespace vantrel
