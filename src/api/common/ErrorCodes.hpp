// The result-code table and the conversion of exceptions into codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel {

class VQException;

// The result-code table: code -> message, 63 entries, built on first use and
// never changed afterwards.
const std::unordered_map<std::uint32_t, std::string>& errorCodeTable();
// Text of a result code, or "Unknown error code"; valid for the process life.
const std::string& errorCodeMessage(std::uint32_t code);
// Class of a code: 0, 0x4000 (0x4000..0x4005) or 0x8000.
std::uint32_t errorCodeBase(std::uint32_t code);
// Runs work and turns whatever it raises into a result code; the message is
// written only on failure and only when the pointer is not null.
std::int32_t exceptionBarrier(const std::function<void()>& work, std::string* message);
// Renders an exception (its innermost nested one) for the log.
std::string formatExceptionMessage(const VQException& exception);

namespace detail {
// A raise location's file below the source root: absolute paths are taken as
// they are, others are resolved against the build directory ('..' elements
// climb it); the source root prefix is then removed.
std::string sourcePathBelowRoot(std::string_view file, std::string_view buildDir, std::string_view sourceRoot);
}  // namespace detail

}  // namespace vantrel
