/*
 * Collects transfer blocks into vectors, one queue per node path, and hands finished vectors out
 * as demodulator sample events. feed appends to the last vector of a queue and, once that is
 * complete, puts an empty one behind it. A queue of two or more therefore has a finished vector at
 * its front, which is the test emitNext uses. Each emitNext call writes one piece from one path,
 * so draining takes repeated calls until it returns false.
 */
#include "modules/daq/DemodVectorSplitter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/session/LazyDeviceType.hpp"

namespace vantrel {

DemodVectorSplitter::DemodVectorSplitter(ClientSession& session) : session_(session) {}

DemodVectorSplitter::~DemodVectorSplitter() = default;

void DemodVectorSplitter::feed(const VQEvent& event) {
  // An empty poll names no path.
  if (!isEventFilled(event)) return;
  const std::string path = stringFromEventPath(event);
  // Made before the type check, so a path with data of another value type also counts in
  // entryCount.
  PathVectors& entry = entries_[path];
  if (event.valueType != VqValueType::XlsDemodulatorVector || event.count == 0) return;
  const std::uint8_t* area = checkedEventValues(event, 1);
  for (std::uint32_t i = 0; i < event.count; ++i) {
    const std::size_t offset = std::size_t{i} * kVectorBlockHeaderSize;
    if (offset + kVectorBlockHeaderSize > kVQEventValueAreaSize) {
      LogRecord(logging::error) << "Vector transfer: event of '" << path << "' claims " << event.count
                                << " blocks, more than its value area holds; blocks from " << i << " on were dropped";
      return;
    }
    VQVectorData block;
    std::memcpy(&block, area + offset, sizeof block);
    const std::span<const std::uint8_t> data(area + offset + kVectorBlockHeaderSize,
                                             kVQEventValueAreaSize - offset - kVectorBlockHeaderSize);
    // back() is valid: a queue starts with one vector, and emitNext pops only when there are at
    // least two.
    XlsDemodulatorVectorData& newest = entry.vectors.back();
    if (!newest.appendBlock(block, data)) continue;
    SessionXlsQueries queries(session_);
    // Must precede emplace_back, which is what releases the vector to emitNext.
    newest.convertIntervalToTicks(toAsciiLower(path), queries);
    entry.vectors.emplace_back();
  }
}

bool DemodVectorSplitter::emitNext(VQEvent& event) {
  for (auto& [path, entry] : entries_) {
    if (entry.vectors.size() < 2) continue;
    const XlsDemodulatorVectorData& vector = entry.vectors.front();
    const std::uint64_t n = vector.sampleCount();
    const XlsDemodulatorHeader& header = vector.extraHeader();
    const std::uint64_t d = entry.delivered;
    // A vector of 150000 samples leaves in pieces of 65536, 65536 and 18928. An empty one yields
    // an event with count 0 and is then dropped.
    const std::uint64_t count = std::min<std::uint64_t>(n - std::min(n, d), kMaxSamplesPerEvent);
    event.value = event.data;
    std::uint8_t* samples = event.data;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t i = d + k;
      const XlsDemodRawSample raw = vector.rawSample(static_cast<std::size_t>(i));
      CoreDemodSample s{};
      // i counts from the start of the vector, not of the piece, so time runs on across events.
      s.timestamp = header.timestamp + i * header.interval;
      s.x = static_cast<double>(raw.x) * header.scale;
      s.y = static_cast<double>(raw.y) * header.scale;
      s.frequency = nan;
      s.phase = nan;
      s.auxin0 = nan;
      s.auxin1 = nan;
      std::memcpy(samples + k * sizeof s, &s, sizeof s);
    }
    event.valueType = valueTypeCode(VqValueType::DemodSample);
    event.count = static_cast<std::uint32_t>(count);
    setEventPath(event, path);
    entry.delivered = d + count;
    if (entry.delivered >= n) {
      entry.vectors.pop_front();
      entry.delivered = 0;
    }
    return true;
  }
  return false;
}

bool DemodVectorSplitter::consumeRaw(VQEvent& event) {
  if (event.valueType != VqValueType::XlsDemodulatorVector) return false;
  // Wipes the blocks, so feed has to see the event first.
  clearEvent(event);
  return true;
}

void DemodVectorSplitter::removePath(const PathSignalPair& signal) {
  const std::string& path = signal.path();
  // Keys keep the spelling of their events, so several may match and the walk goes on after a hit.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.size() == path.size() && toAsciiUpper(it->first) == toAsciiUpper(path)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantrel
