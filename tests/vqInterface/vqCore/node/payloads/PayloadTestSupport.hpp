// Shared helpers of the payload tests: capturing log lines and building
// raw payload bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logging/LogCapture.hpp"
#include "logging/Logging.hpp"

namespace vantrel::test {

using LogCapture = testing::LogCapture;

// Little-endian byte image written field by field at offsets.
class Bytes {
 public:
  explicit Bytes(std::size_t size = 0) : bytes_(size, 0) {}
  template <class V>
  Bytes& put(std::size_t offset, V value) {
    if (bytes_.size() < offset + sizeof(V)) bytes_.resize(offset + sizeof(V), 0);
    std::memcpy(bytes_.data() + offset, &value, sizeof(V));
    return *this;
  }
  Bytes& append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::vector<std::uint8_t>& vec() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vantrel::test
