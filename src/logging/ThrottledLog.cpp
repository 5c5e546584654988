/*
 * Drops repeats of a log text inside its interval. A ThrottledLogStream gathers one statement's
 * text, and its destructor asks the LogThrottle, which keeps one time per text hash under a mutex,
 * whether to open a LogRecord for it. Each shouldLog call also purges expired entries, so texts
 * that stop appearing do not pile up.
 */
#include "logging/ThrottledLog.hpp"

#include <chrono>
#include <functional>

namespace vantrel::logging {

LogThrottle& LogThrottle::instance() {
  // Not deleted, so statements run by destructors of static objects can still use it.
  static auto& throttle = *new LogThrottle();
  return throttle;
}

bool LogThrottle::shouldLog(const std::string& text, std::uint64_t intervalSeconds) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return shouldLog(text, intervalSeconds, static_cast<std::int64_t>(now));
}

bool LogThrottle::shouldLog(const std::string& text, std::uint64_t intervalSeconds, std::int64_t nowNs) {
  const std::size_t key = std::hash<std::string>{}(text);
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(key);
  if (found != entries_.end()) {
    // Copied before the purge, which may erase this very entry and leave the iterator dangling.
    const std::int64_t made = found->second.madeNs;
    purge(nowNs);
    if (static_cast<std::uint64_t>(nowNs - made) <= intervalSeconds * 1000000000ull) return false;
  } else {
    purge(nowNs);
  }
  entries_.emplace(key, Entry{intervalSeconds, nowNs});  // an existing entry keeps its time
  return true;
}

void LogThrottle::purge(std::int64_t nowNs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (static_cast<std::uint64_t>(nowNs - it->second.madeNs) > it->second.intervalSeconds * 1000000000ull) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t LogThrottle::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

ThrottledLogStream::~ThrottledLogStream() {
  try {
    std::string text = stream_.str();
    if (!throttle_.shouldLog(text, intervalSeconds_)) return;
    LogRecord record(severity_);
    if (record.isOpen()) record << text;
  } catch (...) {
    // A throttled message must never end the statement that wrote it.
  }
}

}  // namespace vantrel::logging
