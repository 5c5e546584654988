/*
 * Splits a revision text at the dots, reads major and minor as numbers and compares them with 1.4,
 * treating what it cannot read as old.
 */
#include "modules/sync/BoardRevision.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace vantrel {

namespace {

constexpr std::int32_t kPreciseMajor = 1;
constexpr std::int32_t kPreciseMinor = 4;

bool parseRevisionPart(const std::string& text, std::int32_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol does not clear errno on success, so an ERANGE left by an earlier call would otherwise
  // count against this part.
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
      parsed > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  value = static_cast<std::int32_t>(parsed);
  return true;
}

}  // namespace

bool isOldBoardRevision(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::int32_t major = 0;
  std::int32_t minor = 0;
  if (parts.size() < 2 || !parseRevisionPart(parts[0], major) || !parseRevisionPart(parts[1], minor)) return true;
  // Numbers are compared, not text: 1.10 is newer than 1.4, and 2.0 is not old because minor
  // counts only when major is 1.
  return major < kPreciseMajor || (major == kPreciseMajor && minor < kPreciseMinor);
}

}  // namespace vantrel
