// A 64-bit FNV-1a digest of byte sequences, for tests that pin the exact
// bytes a component produces (records, files, trigger lists) so that a
// rewrite of its inner loops shows at once whether any output bit moved.
// Not a cryptographic hash: it only has to tell different outputs apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace vantrel::test {

class ByteDigest {
 public:
  void add(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      value_ ^= p[i];
      value_ *= 0x100000001b3ull;
    }
  }
  // The object representation of a value without padding (scalars, arrays
  // of scalars).
  template <class T>
  void addValue(const T& v) noexcept {
    static_assert(std::has_unique_object_representations_v<T> || std::is_floating_point_v<T>);
    add(&v, sizeof v);
  }
  std::uint64_t value() const noexcept { return value_; }
  // Sixteen hex digits, for messages that show the digest a run produced.
  std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value_));
    return text;
  }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ull;
};

}  // namespace vantrel::test
