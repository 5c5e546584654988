// Log messages that may repeat many times a second: the same text is written
// at most once per interval.
#pragma once

#include <cstdint>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "logging/Logging.hpp"

namespace vantrel::logging {

// Remembers, per message text, when it was last let through.
class LogThrottle {
 public:
  LogThrottle() = default;
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // The process-wide throttle, made on first use.
  static LogThrottle& instance();

  // True when `text` is to be written now, `intervalSeconds` after it was
  // last let through (the bound is inclusive: a repeat exactly at the end of
  // the interval is still dropped).
  bool shouldLog(const std::string& text, std::uint64_t intervalSeconds);
  // The same with the monotonic time given in nanoseconds.
  bool shouldLog(const std::string& text, std::uint64_t intervalSeconds, std::int64_t nowNs);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t intervalSeconds;
    std::int64_t madeNs;
  };
  // Removes the entries whose interval has passed; the mutex is held.
  void purge(std::int64_t nowNs);

  mutable std::mutex mutex_;
  std::map<std::size_t, Entry> entries_;  // keyed by the hash of the text
};

// One throttled message: streamed into like a LogRecord, written (when let
// through) at the end of the statement.
class ThrottledLogStream {
 public:
  ThrottledLogStream(Severity severity, std::uint64_t intervalSeconds, LogThrottle& throttle = LogThrottle::instance())
      : severity_(severity), intervalSeconds_(intervalSeconds), throttle_(throttle) {
    stream_.imbue(std::locale::classic());
  }
  ~ThrottledLogStream();
  ThrottledLogStream(const ThrottledLogStream&) = delete;
  ThrottledLogStream& operator=(const ThrottledLogStream&) = delete;

  template <class T>
  ThrottledLogStream& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  Severity severity_;
  std::uint64_t intervalSeconds_;
  LogThrottle& throttle_;
  std::ostringstream stream_;
};

}  // namespace vantrel::logging

namespace vantrel {
using logging::LogThrottle;
using logging::ThrottledLogStream;
}  // namespace vantrel
