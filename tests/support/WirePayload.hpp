// Builds the payload bytes of a binary wire message field by field, in the
// host's (little-endian) byte order, for tests that speak the wire by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel::testing {

class WirePayload {
 public:
  // Appends the bytes of a trivially copyable value.
  template <class T>
  WirePayload& put(T v) {
    char raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    bytes.insert(bytes.end(), raw, raw + sizeof v);
    return *this;
  }
  // Appends a text as u16 length and its bytes.
  WirePayload& text(const std::string& s) {
    put<std::uint16_t>(static_cast<std::uint16_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Appends n zero bytes.
  WirePayload& zeros(std::size_t n) {
    bytes.insert(bytes.end(), n, '\0');
    return *this;
  }
  std::vector<char> bytes;
};

}  // namespace vantrel::testing
