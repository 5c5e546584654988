/*
 * Converts between in-memory device settings and the strings that stand for them in a settings
 * file, in both directions. Two functions turn node paths into dotted keys, one pair handles
 * single doubles, and another pair turns raw element bytes into comma-separated text and back.
 * Number parsing goes through small token readers that share readFloat and end in throwBadToken,
 * whereas parseSettingsDouble reports failure as an empty optional. The writers print enough
 * digits for the readers to restore the same floating-point value, so digit counts and separators
 * must change on both sides together. No state is kept between calls.
 */
#include "vqInterface/vqCore/settings/SettingsText.hpp"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "api/common/ClassicNumbers.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"
#include "utils/AsciiText.hpp"
#include "utils/RawBytes.hpp"

#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace vantrel {

namespace {

// One past the highest element type. Both vector functions compare against it first, so a larger
// number never reaches the size lookup or the switches.
constexpr std::uint32_t kSettingsTypeCount = VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE + 1;

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return. With
// the space these are the characters isspace accepts in the "C" locale, tested here without asking
// the current locale.
bool isSettingsSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class F>
std::string floatText(F value, int digits) {
  // Handled before to_chars, which may write a sign or a payload for NaN; every NaN becomes the
  // same text.
  if (std::isnan(value)) return "nan";
  // With 17 digits the longest result is about 24 characters (sign, digits, point, exponent such
  // as e-308), so the conversion cannot run out of room and result.ec needs no check. A much
  // larger digit count would need a larger buffer.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
  return std::string(buffer, result.ptr);
}

// strtod-style reading of a NUL-terminated copy: decimal, hexadecimal, inf,
// nan. `consumed` tells how far the number went; overflow is a failure,
// gradual underflow is not.
template <class F>
std::optional<F> readFloat(const std::string& text, std::size_t& consumed) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The C conversion functions set errno on failure but do not clear it on success, so a stale
  // ERANGE would otherwise be taken for an overflow.
  errno = 0;
  F value;
  if constexpr (std::is_same_v<F, float>) {
    value = strtofClassic(begin, &end);
  } else {
    value = strtodClassic(begin, &end);
  }
  consumed = static_cast<std::size_t>(end - begin);
  if (end == begin) return std::nullopt;
  // ERANGE alone is not enough, because it is also reported for tiny results. "1e999" gives
  // infinity with ERANGE and fails, "1e-320" gives a subnormal double and passes, and a literal
  // "inf" is infinite without ERANGE and passes too.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

[[noreturn]] void throwBadToken(std::string_view token, std::uint32_t elementType) {
  VQ_THROW(VQException("Cannot convert '" + std::string(token) + "' to an element of type " +
                       elementTypeToString(elementType) + " in the settings file."));
}

// Reads the leading decimal digits of the token. The end pointer is only compared with the start,
// so whitespace before the number and text after it are tolerated: "12 " gives 12. No digits at
// all, or a value beyond 64 bits, throws.
std::uint64_t readUnsignedToken(std::string_view token, std::uint32_t elementType) {
  // A string_view need not end in NUL, which strtoull_l relies on, hence the copy.
  const std::string text(token);
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = ::strtoull_l(begin, &end, 10, classicCLocale());
  if (end == begin || errno == ERANGE) throwBadToken(token, elementType);
  return value;
}

// Like readUnsignedToken it accepts a number followed by other text, since `consumed` is not
// looked at; readComplexPart is the strict counterpart.
template <class F>
F readFloatToken(std::string_view token, std::uint32_t elementType) {
  std::size_t consumed = 0;
  const auto value = readFloat<F>(std::string(token), consumed);
  if (!value) throwBadToken(token, elementType);
  return *value;
}

// A complex part: the whole text one number, no surrounding whitespace.
template <class F>
F readComplexPart(std::string_view part, std::string_view token, std::uint32_t elementType) {
  // The strtod family skips leading whitespace by itself and counts it as consumed, so the length
  // check below would not notice it. Trailing whitespace is caught there.
  if (part.empty() || isSettingsSpace(part.front())) throwBadToken(token, elementType);
  std::size_t consumed = 0;
  const auto value = readFloat<F>(std::string(part), consumed);
  if (!value || consumed != part.size()) throwBadToken(token, elementType);
  return *value;
}

// Appends the value's bytes in host order. memcpy is used because the byte vector gives no
// alignment guarantee for V at this offset.
template <class V>
void appendElement(std::vector<std::uint8_t>& bytes, V value) {
  const std::size_t at = bytes.size();
  bytes.resize(at + sizeof(V));
  std::memcpy(bytes.data() + at, &value, sizeof(V));
}

// The index counts units of V, not vector elements: complex element i has its real part at 2 * i
// and its imaginary part at 2 * i + 1.
template <class V>
V elementAt(const std::uint8_t* data, std::size_t index) {
  return loadRaw<V>(data + index * sizeof(V));
}

}  // namespace

std::optional<std::string> settingsKeyOfNode(std::string_view path, std::string_view deviceId) {
  std::vector<std::string_view> elements;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = path.find('/', at);
    elements.push_back(path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    // Skips a whole run of slashes. A path that ends in "/" gets one empty last element, which
    // later leaves a trailing "." on the key.
    at = path.find_first_not_of('/', next);
    if (at == std::string_view::npos) {
      elements.emplace_back();
      break;
    }
  }
  // A leading "/" makes element 0 empty, so the device stands at element 1:
  // "/dev123/demods/0/rate" splits into "", "dev123", "demods", "0", "rate". A path of several
  // elements without the leading "/" has something else there and gives no key. The comparison is
  // case-sensitive.
  if (elements.size() >= 2 && elements[1] != deviceId) return std::nullopt;
  std::string key = "nodes";
  bool appended = false;
  for (std::string_view element : elements) {
    // Only empty elements and the device id in front of the first real element are dropped. Once
    // something has been appended, a later element equal to the id is kept as part of the key.
    if (!appended && (element.empty() || element == deviceId)) continue;
    key += '.';
    if (!element.empty() && isAsciiDigit(element.front())) key += "ch";
    key += element;
    appended = true;
  }
  return key;
}

std::string settingsKeyOfListed(std::string_view listedPath, std::string_view deviceId) {
  std::string path(listedPath);
  // Only the path is lower-cased, so deviceId must already be in lower case for the prefix search
  // below to find it.
  for (char& c : path) c = asciiLower(c);
  // Appended rather than "/" + temporary, which g++ 12 falsely flags -Wrestrict
  // (GCC bug 105329).
  const std::string prefix = std::string("/").append(deviceId).append("/");
  if (const auto at = path.find(prefix); at != std::string::npos) path.erase(at, prefix.size());
  std::string key;
  key.reserve(path.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i] == '/' ? '.' : path[i];
    key += c;
    // The prefix is tied to a "." just written, so a digit at the very start of the remaining path
    // gets no "ch". Unlike settingsKeyOfNode, runs of "/" are not merged here: each one becomes
    // its own ".".
    if (c == '.' && i + 1 < path.size() && isAsciiDigit(path[i + 1])) key += "ch";
  }
  return key;
}

std::string settingsDoubleText(double value) { return floatText(value, 17); }

std::optional<double> parseSettingsDouble(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && isSettingsSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && isSettingsSpace(text[last - 1])) --last;
  const std::string trimmed(text.substr(first, last - first));
  if (trimmed.empty()) return std::nullopt;
  std::size_t consumed = 0;
  const auto value = readFloat<double>(trimmed, consumed);
  // Requires the number to reach the end of the trimmed text, so "1.5 2" and "1.5V" give none. A
  // NUL inside the text also stops the conversion early and fails here.
  if (!value || consumed != trimmed.size()) return std::nullopt;
  return value;
}

std::string vectorElementText(std::uint32_t elementType, const std::uint8_t* data, std::size_t size) {
  if (elementType >= kSettingsTypeCount || data == nullptr) return {};
  if (elementType == VQ_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    // Without a zero byte the whole buffer is the text, so the data need not be terminated.
    return std::string(reinterpret_cast<const char*>(data), zero ? static_cast<std::size_t>(zero - data) : size);
  }
  const std::size_t count = size / vectorElementSizeOrThrow(static_cast<std::int32_t>(elementType));
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    switch (elementType) {
      case VQ_VECTOR_ELEMENT_TYPE_UINT8: text += std::to_string(elementAt<std::uint8_t>(data, i)); break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT16: text += std::to_string(elementAt<std::uint16_t>(data, i)); break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT32: text += std::to_string(elementAt<std::uint32_t>(data, i)); break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT64: text += std::to_string(elementAt<std::uint64_t>(data, i)); break;
      case VQ_VECTOR_ELEMENT_TYPE_FLOAT: text += floatText(elementAt<float>(data, i), 9); break;
      case VQ_VECTOR_ELEMENT_TYPE_DOUBLE: text += floatText(elementAt<double>(data, i), 17); break;
      case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
        text += floatText(elementAt<float>(data, 2 * i), 9) + "|" + floatText(elementAt<float>(data, 2 * i + 1), 9);
        break;
      case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
        text += floatText(elementAt<double>(data, 2 * i), 17) + "|" + floatText(elementAt<double>(data, 2 * i + 1), 17);
        break;
      default: break;
    }
  }
  return text;
}

SettingsVector parseVectorText(std::uint32_t elementType, std::string_view text) {
  SettingsVector vector;
  vector.elementType = elementType;
  // An unknown type yields an empty vector that still carries the type number; it does not throw.
  if (elementType >= kSettingsTypeCount) return vector;
  if (elementType == VQ_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    vector.bytes.assign(text.begin(), text.end());
    // The terminator is stored and counted, so "abc" gives four bytes and a count of 4. Commas are
    // ordinary characters for this type.
    vector.bytes.push_back(0);
    vector.count = vector.bytes.size();
    return vector;
  }
  std::size_t at = 0;
  // `<=` lets the position after a trailing comma be visited: for "1,2," the third round starts at
  // 4, finds an empty token and moves to 5, which ends the loop. Empty tokens are skipped without
  // being counted, so "1,,2" has two elements and an empty text has none.
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    switch (elementType) {
      case VQ_VECTOR_ELEMENT_TYPE_UINT8:
        appendElement(vector.bytes, static_cast<std::uint8_t>(readUnsignedToken(token, elementType)));
        break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT16:
        appendElement(vector.bytes, static_cast<std::uint16_t>(readUnsignedToken(token, elementType)));
        break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT32:
        appendElement(vector.bytes, static_cast<std::uint32_t>(readUnsignedToken(token, elementType)));
        break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT64: appendElement(vector.bytes, readUnsignedToken(token, elementType)); break;
      case VQ_VECTOR_ELEMENT_TYPE_FLOAT: appendElement(vector.bytes, readFloatToken<float>(token, elementType)); break;
      case VQ_VECTOR_ELEMENT_TYPE_DOUBLE:
        appendElement(vector.bytes, readFloatToken<double>(token, elementType));
        break;
      case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: {
        const std::size_t bar = token.find('|');
        const std::string_view real = token.substr(0, bar);
        // A token without "|" serves as both parts, so "2.5" is read as 2.5|2.5. With several bars
        // the imaginary part keeps the later ones, as in "2|3", and readComplexPart rejects it.
        const std::string_view imag = bar == std::string_view::npos ? token : token.substr(bar + 1);
        if (elementType == VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT) {
          appendElement(vector.bytes, readComplexPart<float>(real, token, elementType));
          appendElement(vector.bytes, readComplexPart<float>(imag, token, elementType));
        } else {
          appendElement(vector.bytes, readComplexPart<double>(real, token, elementType));
          appendElement(vector.bytes, readComplexPart<double>(imag, token, elementType));
        }
        break;
      }
      default: break;
    }
    ++vector.count;
  }
  return vector;
}

std::int64_t parseVectorTypeAttribute(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && isSettingsSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && isSettingsSpace(text[last - 1])) --last;
  const std::string_view trimmed = text.substr(first, last - first);
  std::int64_t number = 0;
  const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
  // The digits must fill the trimmed text: " 3 " gives 3, while "3x" or a number beyond 64 bits
  // falls through to the name lookup. That lookup gets the text untrimmed.
  if (!trimmed.empty() && result.ec == std::errc() && result.ptr == trimmed.data() + trimmed.size()) return number;
  return stringToElementType(std::string(text));
}

void orderExternalReferences(std::vector<std::string>& listed) {
  std::size_t start = 0;
  for (std::uint64_t n = 0;; ++n) {
    // The slashes on both sides of n keep reference 1 from matching entries of reference 11.
    const std::string stem = "/EXTREFS/" + std::to_string(n) + "/";
    std::size_t enable = start;
    while (enable < listed.size() && !endsWithIgnoreAsciiCase(listed[enable], stem + "ENABLE")) ++enable;
    if (enable == listed.size()) return;
    // Starting at the ENABLE entry means a DEMODSELECT that already stands before it is not found
    // and nothing moves. Otherwise the two entries trade places and those between them stay where
    // they are.
    for (std::size_t select = enable; select < listed.size(); ++select) {
      if (endsWithIgnoreAsciiCase(listed[select], stem + "DEMODSELECT")) {
        std::swap(listed[enable], listed[select]);
        break;
      }
    }
    // The search for n + 1 resumes at this slot, not at the start, so the list is expected to hold
    // the references in ascending order.
    start = enable;
  }
}

}  // namespace vantrel
