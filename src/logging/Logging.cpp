// Provisional implementation: the logging core is always off, so every
// record stays closed. The Boost.Log sinks replace this.
#include "logging/Logging.hpp"

namespace vantrel::logging {

struct LogRecord::Open {};

std::ostream& operator<<(std::ostream& os, Severity severity) {
  static const char* const kNames[] = {"trace", "debug", "info", "status", "warning", "error", "fatal"};
  if (severity >= 0 && severity <= 6) os << kNames[severity];
  return os;
}

bool isLoggingOn() noexcept { return false; }
LogRecord::LogRecord(Severity) {}
LogRecord::~LogRecord() = default;
bool startLogging(const std::string&, const std::string&, bool) { return false; }
bool startDefaultLogging(const std::string& prefix) { return startLogging(prefix, {}, true); }
void stopLogging() {}
void setSeverityThreshold(Severity) {}
Severity consoleThreshold() { return status; }
Severity fileThreshold() { return status; }
std::filesystem::path logDirectory(const std::string&, const std::string&) { return {}; }
void setThreadName(const std::string&) {}

}  // namespace vantrel::logging
