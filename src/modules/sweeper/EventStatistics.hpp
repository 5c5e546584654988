// Per-signal accumulators of the general sweeper: one object per subscribed
// node path collects, for the point it is working on, the samples newer than
// the point's settled timestamp until the required number is reached. The
// sweeper then reads the accumulator, records the point, resets the object
// and moves it on to the next scan position.
//
// Module thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "vqInterface/vqCore/node/SampleStatistics.hpp"

namespace vantrel {

struct VQEvent;

namespace detail {

// The accumulator kinds: what the payload of a node path is averaged as.
enum class StatisticsKind {
  Double,     // value type 1 (plain) or 32: {u64 timestamp; double}
  Integer,    // value type 2 (plain) or 33: {u64 timestamp; i64}
  Demod,      // value type 3, 64-byte demodulator samples
  AuxIn,      // value type 5, 24-byte auxiliary-input samples
  Impedance,  // value type 68, 80-byte impedance samples
  Counter,    // value type 46, 16-byte counter samples
  None,       // payloads that cannot be averaged into points
};

class EventStatistics {
 public:
  EventStatistics(StatisticsKind kind, bool timestamped, std::uint64_t deviceIndex, std::uint64_t channelIndex,
                  bool unwrapPhase);

  // A fresh accumulator of the kind; bookkeeping fields stay.
  void reset();
  // Consumes records of the event from eventOffset on: samples newer than
  // threshold are added until requiredCount are held (true, eventOffset at
  // the first unread record); false when the event is used up first. The
  // event's values are bounds-checked against its count.
  bool update(const VQEvent& event, std::uint64_t threshold, std::uint64_t requiredCount);

  // Whether update can ever complete a point.
  bool canComplete() const noexcept { return kind_ != StatisticsKind::None; }
  StatisticsKind kind() const noexcept { return kind_; }
  std::uint64_t count() const noexcept { return sampleCount(accumulator_); }
  const SampleStatistics& statistics() const noexcept { return accumulator_; }

  std::uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  void setLastTimestamp(std::uint64_t t) noexcept { lastTimestamp_ = t; }
  std::uint64_t pointIndex() const noexcept { return pointIndex_; }
  void setPointIndex(std::uint64_t p) noexcept { pointIndex_ = p; }
  std::uint64_t eventOffset() const noexcept { return eventOffset_; }
  void setEventOffset(std::uint64_t o) noexcept { eventOffset_ = o; }
  bool isTimestamped() const noexcept { return timestamped_; }
  bool unwrapPhase() const noexcept { return unwrapPhase_; }
  std::uint64_t deviceIndex() const noexcept { return deviceIndex_; }
  std::uint64_t channelIndex() const noexcept { return channelIndex_; }

 private:
  template <class Record, class Add>
  bool updateRecords(const VQEvent& event, std::uint64_t threshold, std::uint64_t requiredCount, Add&& add);
  template <class Value>
  bool updateScalar(const VQEvent& event, std::uint64_t threshold, std::uint64_t requiredCount, bool plain);

  SampleStatistics accumulator_;
  StatisticsKind kind_;
  std::uint64_t lastTimestamp_ = 0;
  bool timestamped_;
  bool unwrapPhase_;
  std::uint64_t deviceIndex_;
  std::uint64_t channelIndex_;
  std::uint64_t pointIndex_ = 0;
  std::uint64_t eventOffset_ = 0;
};

// The accumulator kind and timestamped flag of a value type; false for value
// types the sweeper knows no accumulator for.
bool statisticsKindOf(std::uint32_t valueType, std::int32_t apiLevel, StatisticsKind& kind, bool& timestamped);

}  // namespace detail
}  // namespace vantrel
