// Fuzz builds link no logging library: log records are discarded.
#include "logging/Logging.hpp"

namespace vantrel::logging {
LogRecord::LogRecord(Severity) {}
LogRecord::~LogRecord() {}
}  // namespace vantrel::logging
