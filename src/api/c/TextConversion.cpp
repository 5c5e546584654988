#include "api/c/TextConversion.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// What a caller's text is written to, as the refusal of a longer one names it.
enum class TextTarget { node, moduleParameter };

[[noreturn]] void refuseTooLong(TextTarget target) {
  const char* const what = target == TextTarget::node ? "node" : "module parameter";
  LogRecord(logging::warning) << "Refused a " << what << " text longer than " << kMaxCallerTextLength << " bytes.";
  VQ_THROW(ApiLengthException(std::string("Texts written to a ") + what + " are limited to " +
                              std::to_string(kMaxCallerTextLength) + " bytes; nothing was written."));
}

std::string limitedText(const char* text, TextTarget target) {
  // One byte more than the limit is enough to tell a text of exactly the
  // limit from a longer one.
  const std::size_t length = ::strnlen(text, kMaxCallerTextLength + 1);
  if (length > kMaxCallerTextLength) refuseTooLong(target);
  return std::string(text, length);
}

std::string limitedText(const wchar_t* text, TextTarget target) {
  std::string encoded = encodeUtf8(text, kMaxCallerTextLength);
  if (encoded.size() > kMaxCallerTextLength) refuseTooLong(target);
  return encoded;
}

}  // namespace

std::wstring decodeUtf8(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    ++i;
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      continue;
    }
    std::size_t trailing = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      value = lead & 0x1Fu;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      value = lead & 0x0Fu;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      value = lead & 0x07u;
      minimum = 0x10000;
    } else {
      continue;  // not a lead byte
    }
    bool valid = true;
    for (std::size_t k = 0; k < trailing; ++k) {
      if (i >= size) {  // cut off by the end of the text
        valid = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i]);
      ++i;  // examined: dropped with the sequence when it is no continuation
      if (!isContinuation(next)) {
        valid = false;
        break;
      }
      value = (value << 6) | (next & 0x3Fu);
    }
    if (!valid || value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) continue;
    out.push_back(static_cast<wchar_t>(value));
  }
  return out;
}

std::string encodeUtf8(const wchar_t* text, std::size_t limit) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* unit = text; *unit != 0 && out.size() <= limit; ++unit) {
    const auto value = static_cast<std::uint32_t>(*unit);
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) continue;
    if (value < 0x80) {
      out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (value >> 6)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (value >> 12)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (value >> 18)));
      out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
  }
  return out;
}

std::string nodeTextFromCaller(const char* text) { return limitedText(text, TextTarget::node); }

std::string nodeTextFromCaller(const wchar_t* text) { return limitedText(text, TextTarget::node); }

std::string moduleTextFromCaller(const char* text) { return limitedText(text, TextTarget::moduleParameter); }

std::string moduleTextFromCaller(const wchar_t* text) { return limitedText(text, TextTarget::moduleParameter); }

}  // namespace vantrel
