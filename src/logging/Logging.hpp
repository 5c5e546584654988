// Process-wide logging: severities, log statements and the start/stop of the
// sinks. This header stays free of Boost.Log so that every source can log
// without pulling the logging library into its compile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace vantrel::logging {

enum Severity : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  status = 3,
  warning = 4,
  error = 5,
  fatal = 6,
};

// Writes the severity's name; values outside 0..6 write nothing.
std::ostream& operator<<(std::ostream& os, Severity severity);

// True while the logging core is on (after a start, before the stop).
bool isLoggingOn() noexcept;

// One log statement: opened at a severity, streamed into, and handed to the
// logging core when it goes out of scope. While logging is off the record
// stays closed and everything streamed into it is discarded.
class LogRecord {
 public:
  explicit LogRecord(Severity severity);
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  bool isOpen() const noexcept { return open_ != nullptr; }

  template <class T>
  LogRecord& operator<<(const T& value) {
    if (open_ != nullptr) *stream_ << value;
    return *this;
  }

 private:
  struct Open;
  Open* open_ = nullptr;  // null while the record is closed
  // Made only when the record opens, so a closed record costs no stream.
  std::optional<std::ostringstream> stream_;
};

bool startLogging(const std::string& prefix, const std::string& directory, bool fileLog);
bool startDefaultLogging(const std::string& prefix);
void stopLogging();
void setSeverityThreshold(Severity severity);
Severity consoleThreshold();
Severity fileThreshold();
void setThreadName(const std::string& name);
// Registers the global "TimeStamp", "LineID" and "ThreadID" attributes; the
// first start does this once.
void addCommonAttributes();

// Records counted per severity (0..6) by the statistics sink since it was
// made; all zero while logging is stopped.
std::array<std::uint64_t, 7> recordCounts();
// logDirectory and currentLogFile are declared in LogFiles.hpp, which keeps
// <filesystem> out of this header that almost every file includes.

}  // namespace vantrel::logging

namespace vantrel {
using logging::LogRecord;
}  // namespace vantrel
