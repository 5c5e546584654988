/*
 * Builds save names as strings. The name is normalised in place first and the zero-padded number
 * is joined to it afterwards, so the caller's string changes while the numbered text is the
 * result. The grid functions share one table lookup that swaps an out-of-range value for a fixed
 * entry.
 */
#include "vqInterface/vqCore/save/FileNames.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include "utils/Formatting.hpp"

namespace vantrel {

std::string pathToFileName(std::string path) {
  const auto first = path.find_first_not_of('/');
  // An empty path, or one of slashes alone, gives an empty stem. Past this check a last character
  // exists: "//a/b.c/" has first 2 and last 6, so five characters stay and become "a_b_c".
  if (first == std::string::npos) return {};
  const auto last = path.find_last_not_of('/');
  path = path.substr(first, last - first + 1);
  std::replace(path.begin(), path.end(), '/', '_');
  std::replace(path.begin(), path.end(), '.', '_');
  return path;
}

void normaliseSaveName(std::string& name) {
  decodeNumericEntities(name);
  escapeXml(name);
}

std::string appendIndexSuffix(std::string& name, std::uint64_t index) {
  normaliseSaveName(name);
  std::array<char, 32> digits{};
  std::snprintf(digits.data(), digits.size(), "_%03" PRIu64, index);
  return name + digits.data();
}

std::string makeIndexedFileName(std::string& name, std::uint64_t index, const std::string& extension) {
  normaliseSaveName(name);
  std::array<char, 32> digits{};
  // The width is a minimum: index 123456 gives "_123456.".
  std::snprintf(digits.data(), digits.size(), "_%05" PRIu64 ".", index);
  return name + digits.data() + extension;
}

namespace {
std::string gridTableName(const std::array<const char*, 5>& table, std::int32_t value, std::size_t fallback) {
  // The sign is tested before the cast, since -1 as std::size_t would be a huge index.
  const bool known = value >= 0 && value < static_cast<std::int32_t>(table.size());
  return table[known ? static_cast<std::size_t>(value) : fallback];
}
}  // namespace

std::string gridModeName(std::int32_t mode) {
  static constexpr std::array<const char*, 5> kNames{"off", "nearest", "linear", "lanczos", "exact"};
  return gridTableName(kNames, mode, 1);
}

std::string gridOperationName(std::int32_t operation) {
  static constexpr std::array<const char*, 5> kNames{"replace", "average", "stdev", "replace", "replace"};
  return gridTableName(kNames, operation, 0);
}

std::string gridDirectionName(std::int32_t direction) {
  static constexpr std::array<const char*, 5> kNames{"forward", "reverse", "bidirectional", "forward", "forward"};
  return gridTableName(kNames, direction, 0);
}

}  // namespace vantrel
