/*
 * Turns values into text and puts that text into templates. replaceFileAndTime makes one pass over
 * the same string per placeholder, taking the date fields from a std::tm such as localTimeOf
 * returns. Doubles go through formatDoubleClassic, integers through printfValue.
 */
#include "vqInterface/vqCore/save/TemplateFill.hpp"
#include "api/common/ClassicNumbers.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace vantrel {

namespace {

// Every format here is a literal of this file; the buffer grows to the length
// the C library reports, so no value is ever cut.
template <class V>
std::string printfValue(const char* format, V value) {
  std::array<char, 64> small{};
  const int n = std::snprintf(small.data(), small.size(), format, value);
  if (n < 0) return {};
  // n leaves out the terminating NUL, so 63 characters fit the small buffer, while 64 need the
  // second call with 65 bytes.
  if (static_cast<std::size_t>(n) < small.size()) return std::string(small.data(), static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

}  // namespace

void replacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder would match at every position and the loop would not end.
  if (placeholder.empty()) return;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string formatExp(double value) { return formatDoubleClassic("%e", value); }
std::string formatExpUpper(double value) { return formatDoubleClassic("%E", value); }
std::string formatExp12(double value) { return formatDoubleClassic("%0.12e", value); }
std::string formatExpUpperShort(double value) { return formatDoubleClassic("%1.1E", value); }
std::string formatInt(std::int64_t value) { return printfValue("%" PRId64, value); }
std::string formatUnsigned(std::uint64_t value) { return printfValue("%" PRIu64, value); }
std::string formatTwoDigits(int value) { return printfValue("%02d", value); }

void replaceFileAndTime(std::string& text, std::string_view filePath, const std::tm& local) {
  replacePlaceholder(text, "${filename}", filePath);
  // std::tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 give "2024" and
  // "01".
  replacePlaceholder(text, "${year}", formatInt(local.tm_year + 1900));
  replacePlaceholder(text, "${month}", formatTwoDigits(local.tm_mon + 1));
  replacePlaceholder(text, "${day}", formatTwoDigits(local.tm_mday));
  replacePlaceholder(text, "${hours}", formatTwoDigits(local.tm_hour));
  replacePlaceholder(text, "${minutes}", formatTwoDigits(local.tm_min));
  replacePlaceholder(text, "${seconds}", formatTwoDigits(local.tm_sec));
}

std::tm localTimeOf(std::int64_t secondsSinceEpoch) {
  std::tm local{};
  const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
  // The cast back catches a std::time_t too narrow for the count; localtime_r returns null when
  // the year does not fit its field. It fills the struct passed in, so threads share no result
  // buffer as they may with std::localtime.
  if (static_cast<std::int64_t>(seconds) != secondsSinceEpoch || ::localtime_r(&seconds, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return local;
}

}  // namespace vantrel
