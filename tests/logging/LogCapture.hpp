// Captures what the library logs during a test: logging runs into a
// directory of its own for the life of the object, at every severity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "logging/Logging.hpp"

namespace vantrel::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string prefix = "vqPayT") : prefix_(std::move(prefix)) {
    ::testing::internal::CaptureStdout();
    started_ = logging::startLogging(prefix_, dir_.path().string(), true);
    ::testing::internal::GetCapturedStdout();
    logging::setSeverityThreshold(logging::trace);
  }
  bool started() const { return started_; }
  std::vector<std::string> lines() const { return readLogLines(dir_.path(), prefix_); }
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
  LoggingGuard guard_;
  TempDir dir_;
  std::string prefix_;
  bool started_ = false;
};

}  // namespace vantrel::testing
