/*
 * Recognises the paths of streamed nodes, ages out tagged requests that got no reply and keeps a
 * timestamp counter per device. The request tracker holds its entries in a list in order of
 * arrival, with a map from tag to list position beside it; a removal has to keep the two in step.
 * A lookup by tag leaves its map position in a one-entry cache, which a removal of the same tag
 * can use in place of a second search. Expiry works from the front of the list and asks the path
 * matcher which silent requests deserve an error.
 */
#include "vqInterface/vqCore/session/SessionBookkeeping.hpp"

#include <array>
#include <cctype>
#include <string_view>

#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/PathPatterns.hpp"

namespace vantrel {
namespace {}  // namespace

bool isStreamingNodePath(const std::string& path) {
  static constexpr std::array<std::string_view, 16> kLeaves = {"aucarts/#/sample",
                                                               "aupolars/#/sample",
                                                               "auxins/#/sample",
                                                               "boxcars/#/sample",
                                                               "cnts/#/sample",
                                                               "demods/#/sample",
                                                               "dios/#/input",
                                                               "inputpwas/#/wave",
                                                               "outputpwas/#/wave",
                                                               "pids/#/stream/shift",
                                                               "pids/#/stream/value",
                                                               "pids/#/stream/error",
                                                               "scopes/#/stream/sample",
                                                               "scopes/#/wave",
                                                               "stats/cmdstream/packetslost",
                                                               "stats/datastream/packetslost"};
  std::string_view text(path);
  // For "/dev12/demods/0/sample" the digits end at index 6 and the rest, "demods/0/sample", fits
  // "demods/#/sample". Prefix and leaves are compared in exact case, so "/DEV12/demods/0/sample"
  // is not recognised.
  if (!text.starts_with("/dev")) return false;
  std::size_t i = 4;
  const std::size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i >= text.size() || text[i] != '/') return false;
  const std::string_view rest = text.substr(i + 1);
  for (auto leaf : kLeaves)
    if (detail::matchesDigitsPattern(rest, leaf, detail::PatternCase::Exact)) return true;
  return false;
}

void AsyncRequestTracker::track(TimeTracker& timeTracker, std::uint16_t command, const std::string& path,
                                std::uint32_t tag) {
  timeTracker.update();
  ages_.push_back(Entry{command, path, tag, std::nullopt});
  ages_.back().timeout.emplace(timeTracker, kTimeout);
  // The map can hold list iterators because they stay valid while other entries are added or
  // erased.
  index_.emplace(tag, std::prev(ages_.end()));  // a tracked tag keeps its first entry
}

// The returned reference dies with its entry, so do not hold it across a removal, an expiry or a
// clear.
const AsyncRequestTracker::Entry& AsyncRequestTracker::find(std::uint32_t tag) {
  auto it = index_.find(tag);
  cachedTag_ = tag;
  cacheValid_ = true;
  if (it == index_.end()) {
    cachedPosition_.reset();
    return empty_;
  }
  cachedPosition_ = it;
  return *it->second;
}

void AsyncRequestTracker::erase(std::map<std::uint32_t, Ages::iterator>::iterator position) {
  // The cached iterator would dangle once its map node is gone, so it is dropped before the erase.
  if (cacheValid_ && cachedPosition_ && *cachedPosition_ == position) {
    cachedPosition_.reset();
    cacheValid_ = false;
  }
  // The list entry goes first, as its position is read from the map node erased next.
  ages_.erase(position->second);
  index_.erase(position);
}

void AsyncRequestTracker::remove(std::uint32_t tag) {
  std::map<std::uint32_t, Ages::iterator>::iterator it;
  if (cacheValid_ && cachedTag_ == tag) {
    if (!cachedPosition_) return;
    it = *cachedPosition_;
  } else {
    it = index_.find(tag);
    if (it == index_.end()) return;
  }
  erase(it);
}

void AsyncRequestTracker::expire(TimeTracker& timeTracker, const SessionMessageObserver& observer) {
  timeTracker.update();
  while (!ages_.empty()) {
    Entry& oldest = ages_.front();
    // Entries are appended in order of arrival with the same time-out, so the first one not yet
    // expired ends the search.
    if (!oldest.timeout->isExpired()) break;
    // Both conditions count: a different command on a streamed path is still reported.
    if (!(oldest.command == kGetAsPollDataCommand && isStreamingNodePath(oldest.path))) {
      const std::string text = "ASYNC: no reply for tag=" + std::to_string(oldest.tag) +
                               " within timeout=" + std::to_string(kTimeout.count()) + "s" +
                               ", cmd=" + std::to_string(oldest.command) + ", path=" + oldest.path + " - stop tracking";
      LogRecord(logging::error) << text;
      if (observer) observer(logging::error, text);
    }
    auto position = index_.find(oldest.tag);
    // Comparing positions protects a later request with the same tag. Say tag 7 is tracked as A
    // and B, A expires together with its index entry, and 7 is then tracked again as C: when B
    // reaches the front, the index points to C, so only B may go.
    if (position != index_.end() && position->second == ages_.begin()) {
      erase(position);
    } else {
      // A repeated tag whose index entry belongs to an earlier request (or
      // none): only the age list holds this one.
      ages_.pop_front();
    }
  }
}

void AsyncRequestTracker::clear() {
  index_.clear();
  ages_.clear();
  cachedPosition_.reset();
  cacheValid_ = false;
}

// A linear search that adds unseen devices at the end. The reference is good only until the next
// new device, since growth may move the vector.
DeviceTimestamps::Counter& DeviceTimestamps::entryFor(const std::string& deviceId) {
  for (auto& entry : entries_)
    if (entry.deviceId == deviceId) return entry;
  entries_.push_back(Counter{deviceId, 1});
  return entries_.back();
}

void DeviceTimestamps::set(const std::string& path, std::uint64_t t) {
  const std::string id = extractDeviceId(path);
  if (id.empty()) return;
  entryFor(id).counter = t;
}

std::uint64_t DeviceTimestamps::syntheticTimestamp(const std::string& path) {
  if (startsWithIgnoreAsciiCase(path, "/vq/")) return microsecondsSinceStart();
  const std::string id = extractDeviceId(path);
  if (id.empty()) return 1;
  // Reading does not advance the counter, so values repeat until set is called. A device not seen
  // before gets its entry here.
  return entryFor(id).counter;
}

std::uint64_t microsecondsSinceStart() {
  // Initialised on the first call, before the second clock reading, so the difference cannot be
  // negative; the steady clock ignores changes of the wall time.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace vantrel
