#include "device/common/DeviceSerial.hpp"

#include <cctype>

#include <boost/lexical_cast.hpp>

#include "api/common/VQException.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

std::uint32_t checkNumbersOnlySerial(std::string_view text) {
  if (text.empty()) VQ_THROW(VQException("Empty device serial supplied."));
  for (char c : text) {
    if (c < '0' || c > '9') VQ_THROW(VQException("Invalid device serial supplied ('" + std::string(text) + "')."));
  }
  return boost::lexical_cast<std::uint32_t>(text);
}

std::uint32_t extractFromDevPlusNumbers(std::string_view text) {
  try {
    return checkNumbersOnlySerial(text.substr(3));
  } catch (const VQException&) {
    VQ_THROW(VQException("Invalid device serial supplied ('" + std::string(text) + "')."));
  }
}

std::uint32_t parseSerial(std::string_view text) {
  static constexpr std::string_view kPrefix = "DEV";
  const std::size_t compared = std::min<std::size_t>(text.size(), 3);
  bool prefix = true;
  for (std::size_t i = 0; i < compared; ++i) {
    if (asciiUpper(text[i]) != kPrefix[i]) {
      prefix = false;
      break;
    }
  }
  if (prefix && text.size() >= 3) return extractFromDevPlusNumbers(text);
  return checkNumbersOnlySerial(text);
}

}  // namespace

DeviceSerial::DeviceSerial(std::string_view text)
    : number_(parseSerial(text)), text_("DEV" + std::to_string(number_)) {}

DeviceSerial DeviceSerial::fromPath(std::string_view path) {
  // Elements are separated by "/" or "\": the first non-empty run between
  // separators names the device.
  const std::size_t begin = path.find_first_not_of("/\\");
  if (begin == std::string_view::npos) {
    VQ_THROW(VQException("Can't extract device serial from path " + std::string(path)));
  }
  const std::size_t end = path.find_first_of("/\\", begin);
  return DeviceSerial(path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

std::string DeviceSerial::toLowerString() const { return "dev" + std::to_string(number_); }

}  // namespace vantrel
