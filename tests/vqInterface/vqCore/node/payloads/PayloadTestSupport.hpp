// Shared helpers of the payload tests: capturing log lines and building
// raw payload bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "logging/Logging.hpp"

namespace vantrel::test {

// Logs into a directory of its own for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    ::testing::internal::CaptureStdout();
    started_ = logging::startLogging("vqPayT", dir_.path().string(), true);
    ::testing::internal::GetCapturedStdout();
    logging::setSeverityThreshold(logging::trace);
  }
  bool started() const { return started_; }
  std::vector<std::string> lines() const { return testing::readLogLines(dir_.path(), "vqPayT"); }
  // Lines that contain `text`.
  std::size_t count(const std::string& text) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  testing::LoggingGuard guard_;
  testing::TempDir dir_;
  bool started_ = false;
};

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
