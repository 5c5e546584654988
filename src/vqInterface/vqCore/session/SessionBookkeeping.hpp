// Per-session bookkeeping: the tracker of tagged asynchronous requests with
// its 60 s expiry, and the per-device timestamp counters that stand in for
// the timestamps of values that carry none. Used from the session's calling
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/session/client/TaggedAnswerLayout.hpp"
#include "logging/Logging.hpp"
#include "threading/TimeTracker.hpp"

namespace vantrel {

// Receives the session's log messages as well (tests, diagnostics).
using SessionMessageObserver = std::function<void(logging::Severity, const std::string&)>;

// True for the paths of streamed nodes ("/dev12/demods/0/sample", ...),
// whose asynchronous requests may stay unanswered without harm.
bool isStreamingNodePath(const std::string& path);

// Command id under which asynchronous get-as-poll-data requests are tracked.
inline constexpr std::uint16_t kGetAsPollDataCommand = tagged_answers::kGetAsPollData;

class AsyncRequestTracker {
 public:
  static constexpr std::chrono::seconds kTimeout{60};

  struct Entry {
    std::uint16_t command = 0;
    std::string path;
    std::uint32_t tag = 0;
    std::optional<TimeoutTracker> timeout;
  };

  // Starts tracking; a tag already tracked keeps its first entry in the
  // index (the new entry still ages with the others).
  void track(TimeTracker& timeTracker, std::uint16_t command, const std::string& path, std::uint32_t tag);
  // The entry of the tag, or the empty entry (tag 0).
  const Entry& find(std::uint32_t tag);
  void remove(std::uint32_t tag);
  // Drops the entries whose time-out has passed, oldest first; logs each
  // unless it is a get-as-event of a streamed node.
  void expire(TimeTracker& timeTracker, const SessionMessageObserver& observer = {});
  void clear();
  bool empty() const noexcept { return ages_.empty(); }
  std::size_t size() const noexcept { return ages_.size(); }

 private:
  using Ages = std::list<Entry>;
  void erase(std::map<std::uint32_t, Ages::iterator>::iterator position);

  Entry empty_;
  Ages ages_;
  std::map<std::uint32_t, Ages::iterator> index_;
  std::uint32_t cachedTag_ = 0;
  std::optional<std::map<std::uint32_t, Ages::iterator>::iterator> cachedPosition_;
  bool cacheValid_ = false;
};

// Last timestamp per device id, for values that carry no timestamp.
class DeviceTimestamps {
 public:
  // Sets the counter of the path's device; paths without a device id are ignored.
  void set(const std::string& path, std::uint64_t t);
  // "/vq/..." paths: microseconds since the process first asked; device
  // paths: the device's counter (1 for a device not seen yet); others 1.
  std::uint64_t syntheticTimestamp(const std::string& path);
  void clear() noexcept { entries_.clear(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Counter {
    std::string deviceId;
    std::uint64_t counter = 1;
  };
  Counter& entryFor(const std::string& deviceId);
  std::vector<Counter> entries_;
};

// Microseconds since the first call in this process.
std::uint64_t microsecondsSinceStart();

}  // namespace vantrel
