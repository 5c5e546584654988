// Member definitions of the trigger evaluator templates; included only by the
// source that instantiates them.
#pragma once

#include <cstring>
#include <type_traits>

#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"
#include "vqInterface/vqCore/triggers/TriggerSources.hpp"

namespace vantrel {

namespace trigger_detail {

// What a trigger reads of each payload record: its timestamp, its analog
// detector input, the words of the digital and hardware triggers, and the
// value a trigger record carries.
template <class T>
struct SampleAccess;

template <>
struct SampleAccess<CoreDemodSample> {
  static double analog(const vqTrigger& t, const CoreDemodSample& s) { return t.getDemodSampleValue(s); }
  static std::uint32_t digitalWord(const CoreDemodSample& s) { return s.bits; }
  static std::uint32_t hardwareWord(const CoreDemodSample& s) { return s.trigger; }
  static std::uint32_t recordValue(const CoreDemodSample& s) { return s.trigger; }
};

template <>
struct SampleAccess<CoreImpedanceSample> {
  static double analog(const vqTrigger& t, const CoreImpedanceSample& s) { return t.getImpedanceSampleValue(s); }
  static std::uint32_t digitalWord(const CoreImpedanceSample& s) { return s.flags; }
  static std::uint32_t hardwareWord(const CoreImpedanceSample& s) { return s.trigger; }
  static std::uint32_t recordValue(const CoreImpedanceSample& s) { return s.trigger; }
};

template <>
struct SampleAccess<CoreAuxInSample> {
  static double analog(const vqTrigger& t, const CoreAuxInSample& s) { return t.getAuxInSampleValue(s); }
  static std::uint32_t recordValue(const CoreAuxInSample&) { return 0; }
};

template <>
struct SampleAccess<CoreDioSample> {
  static std::uint32_t digitalWord(const CoreDioSample& s) { return s.bits; }
  static std::uint32_t recordValue(const CoreDioSample&) { return 0; }
};

template <>
struct SampleAccess<CoreCounterSample> {
  static std::uint32_t hardwareWord(const CoreCounterSample& s) { return s.trigger; }
  static std::uint32_t recordValue(const CoreCounterSample& s) { return s.trigger; }
};

template <>
struct SampleAccess<CoreTriggerSample> {
  static std::uint32_t hardwareWord(const CoreTriggerSample& s) { return s.trigger; }
  static std::uint32_t recordValue(const CoreTriggerSample& s) { return s.trigger; }
};

template <>
struct SampleAccess<double> {
  static double analog(const vqTrigger&, double v) { return v; }
  static std::uint32_t recordValue(double) { return 0; }
};

template <>
struct SampleAccess<std::int64_t> {
  static double analog(const vqTrigger&, std::int64_t v) { return static_cast<double>(v); }
  static std::uint32_t recordValue(std::int64_t) { return 0; }
};

template <class R>
R readRecord(const std::uint8_t* at) {
  R record;
  std::memcpy(&record, at, sizeof(R));
  return record;
}

// Calls f(ts, sample) for the event's samples in payload order while it
// returns true. The value array is bounds-checked against the event's value
// area. Double and integer events of the plain kinds carry no timestamps:
// their values all get eventTimestamp.
template <class T, class F>
void forEachSample(const VQEvent& event, std::uint64_t eventTimestamp, F&& f) {
  if (event.count == 0) return;
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
    const auto stamped = std::is_same_v<T, double> ? VqValueType::DoubleTs : VqValueType::IntegerTs;
    if (static_cast<VqValueType>(event.valueType) == stamped) {
      struct Entry {
        std::uint64_t timestamp;
        T value;
      };
      const std::uint8_t* values = checkedEventValues(event, sizeof(Entry));
      for (std::uint32_t i = 0; i < event.count; ++i) {
        const auto entry = readRecord<Entry>(values + i * sizeof(Entry));
        if (!f(entry.timestamp, entry.value)) return;
      }
      return;
    }
    const std::uint8_t* values = checkedEventValues(event, sizeof(T));
    for (std::uint32_t i = 0; i < event.count; ++i) {
      if (!f(eventTimestamp, readRecord<T>(values + i * sizeof(T)))) return;
    }
  } else {
    const std::uint8_t* values = checkedEventValues(event, sizeof(T));
    for (std::uint32_t i = 0; i < event.count; ++i) {
      const auto sample = readRecord<T>(values + i * sizeof(T));
      if (!f(sample.timestamp, sample)) return;
    }
  }
}

// The index of the first record from `from` whose input leaves the side the
// edge detector knows (high: the difference from the level falls below 0;
// low: it rises above 0), or count. Only the input's fields are read per
// record, four records per round with one test, so the loads of a round
// overlap; a round that may hold a leaving record is then looked at record by
// record. A magnitude input is pre-tested on its square against the squared
// level widened by 2^-40 each way: a square beyond that band decides the
// side as the rounded root would (the root and the square root of the band's
// edges differ by far more than a rounding), so the root is taken only in
// the band, for non-finite values and for levels whose square is not a
// normal number. At level 0 the square's sign decides alone.
template <class T, class Read>
std::uint32_t firstRecordLeavingSide(const std::uint8_t* values, std::uint32_t from, std::uint32_t count, Read read,
                                     double level, bool high) {
  auto record = [values](std::uint32_t i) { return values + std::size_t{i} * sizeof(T); };
  auto leaves = [&](std::uint32_t i) {
    const double d = read(record(i)) - level;
    return high ? d < 0.0 : d > 0.0;
  };
  auto scan = [&](auto surelyStays) {
    std::uint32_t i = from;
    for (; i + 4 <= count; i += 4) {
      if (surelyStays(i) & surelyStays(i + 1) & surelyStays(i + 2) & surelyStays(i + 3)) continue;
      for (std::uint32_t k = i; k < i + 4; ++k) {
        if (leaves(k)) return k;
      }
    }
    for (; i < count; ++i) {
      if (leaves(i)) return i;
    }
    return count;
  };
  if constexpr (requires { Read::squared(values); }) {
    if (level == 0.0) {
      // The root is positive exactly when its square is, and never negative.
      if (high) return scan([&](std::uint32_t i) { return !(Read::squared(record(i)) < 0.0); });
      return scan([&](std::uint32_t i) { return !(Read::squared(record(i)) > 0.0); });
    }
    const double square = level * level;
    if (level > 0.0 && square > 0x1p-1000 && square < 0x1p1000) {
      const double below = square * (1.0 - 0x1p-40);
      const double above = square * (1.0 + 0x1p-40);
      if (high) return scan([&](std::uint32_t i) { return Read::squared(record(i)) > above; });
      return scan([&](std::uint32_t i) { return Read::squared(record(i)) < below; });
    }
  }
  return scan([&](std::uint32_t i) { return !leaves(i); });
}

}  // namespace trigger_detail

template <class T, class Detect>
void vqTrigger::evaluateUnfiltered(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                                   std::uint64_t eventTimestamp, Detect&& detect) {
  if (event.count == 0) return;
  if (settings_->findLevel) {
    levelReady_ = true;  // nothing to search: complete at once
    return;
  }
  trigger_detail::forEachSample<T>(event, eventTimestamp, [&](std::uint64_t ts, const T& sample) {
    if (!detect(ts, sample)) return true;
    queue.push_back({lastTriggerTime_, trigger_detail::SampleAccess<T>::recordValue(sample)});
    return !queueFull(queue, maxTriggers);
  });
}

// ---------------------------------------------------------------------------
// Filtered evaluators

template <class T, FilteredDetector D>
vqFilteredTrigger<T, D>::vqFilteredTrigger(TriggerSettings& settings, double timebase)
    : vqTrigger(settings, timebase), filter_(timebase, settings.bandwidth) {
  state_.interpolate = settings.gridMode != kTriggerGridModeExact;
}

template <class T, FilteredDetector D>
void vqFilteredTrigger<T, D>::evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                                       std::uint64_t eventTimestamp) {
  if constexpr (D == FilteredDetector::Edge && !std::is_arithmetic_v<T>) {
    if (event.count != 0 && filter_.passesThrough() && armed() && !settings().findLevel &&
        trigger_detail::TriggerSource<T>::withSource(settings().source, [&](auto read) {
          scanPassThroughEdges(checkedEventValues(event, sizeof(T)), event.count, read, queue, maxTriggers);
        })) {
      return;
    }
  }
  constexpr bool kTracking = D == FilteredDetector::TrackingEdge || D == FilteredDetector::TrackingPulse;
  trigger_detail::forEachSample<T>(event, eventTimestamp, [&](std::uint64_t ts, const T& sample) {
    const double x = trigger_detail::SampleAccess<T>::analog(*this, sample);
    if (!filter_.step(ts, x)) return true;
    const double y = filter_.output();
    // Only the tracking kinds' baseline has a consumer; the others keep nothing.
    if (kTracking && filter_.decimationPhase() == 0) storeLowpass(ts, y);
    const TriggerSettings& cfg = settings();
    if (cfg.findLevel) {
      accumulateLevel(ts, kTracking ? x - y : y);
      return true;
    }
    bool fired = false;
    if constexpr (D == FilteredDetector::Edge) {
      fired = detectEdgeStep(state_, ts, y - cfg.level, y);
    } else if constexpr (D == FilteredDetector::Pulse) {
      fired = detectPulseStep(state_, ts, y - cfg.level, y);
    } else if constexpr (D == FilteredDetector::TrackingEdge) {
      fired = detectEdgeStep(state_, ts, x - cfg.level - y, x);
    } else {
      fired = detectPulseStep(state_, ts, x - cfg.level - y, x);
    }
    if (fired && queueTakesFiltered(queue, maxTriggers)) {
      queue.push_back({lastTriggerTime(), trigger_detail::SampleAccess<T>::recordValue(sample)});
    }
    return true;
  });
}

// The edge detector without a filter, over a block of records: most samples
// stay on their side of the level and would only become the detector's
// previous sample, so runs of them are passed over reading one input per
// record, the last of a run is noted as the previous sample, and only the
// record that leaves the side takes the detector's step. The result
// (records, detector and filter state) is that of the per-sample evaluation.
template <class T, FilteredDetector D>
template <class Read>
void vqFilteredTrigger<T, D>::scanPassThroughEdges(const std::uint8_t* values, std::uint32_t count, Read read,
                                                   TriggerQueue& queue, std::uint64_t maxTriggers) {
  const double level = settings().level;
  EdgeDetectorState& s = state_;
  auto recordAt = [values](std::uint32_t i) { return values + std::size_t{i} * sizeof(T); };
  std::uint32_t i = 0;
  while (i < count) {
    if (s.sideKnown) {
      const std::uint32_t end = trigger_detail::firstRecordLeavingSide<T>(values, i, count, read, level, s.high);
      if (end != i) {
        const double x = read(recordAt(end - 1));
        s.hasPrevious = true;
        s.previousDiff = x - level;
        s.previousValue = x;
        s.previousTimestamp = trigger_detail::readRecord<T>(recordAt(end - 1)).timestamp;
      }
      if (end == count) break;
      i = end;
    }
    const T sample = trigger_detail::readRecord<T>(recordAt(i));
    const double x = read(recordAt(i));
    if (detectEdgeStep(s, sample.timestamp, x - level, x) && queueTakesFiltered(queue, maxTriggers)) {
      queue.push_back({lastTriggerTime(), trigger_detail::SampleAccess<T>::recordValue(sample)});
    }
    ++i;
  }
  const double last = read(recordAt(count - 1));
  const double beforeLast = count > 1 ? read(recordAt(count - 2)) : filter_.output();
  filter_.passThrough(count, beforeLast, last);
}

// ---------------------------------------------------------------------------
// Unfiltered evaluators

template <class T>
void vqChangeTrigger<T>::evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                                  std::uint64_t eventTimestamp) {
  evaluateUnfiltered<T>(event, queue, maxTriggers, eventTimestamp, [this](std::uint64_t ts, const T& sample) {
    return detectChange(ts, trigger_detail::SampleAccess<T>::analog(*this, sample));
  });
}

template <class T>
bool vqChangeTrigger<T>::detectChange(std::uint64_t ts, double v) {
  if (isArmingDelayed(ts)) return false;
  const std::uint64_t edge = settings().edge;
  bool fired = false;
  if (hasPrevious_ && ((v > previousValue_ && (edge & trigger_edge::kRising) != 0) ||
                       (v < previousValue_ && (edge & trigger_edge::kFalling) != 0))) {
    fired = acceptCandidate(ts);
  }
  hasPrevious_ = true;
  previousValue_ = v;
  previousTimestamp_ = ts;
  return fired;
}

template <class T>
void vqDigitalTrigger<T>::evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                                   std::uint64_t eventTimestamp) {
  evaluateUnfiltered<T>(event, queue, maxTriggers, eventTimestamp, [this](std::uint64_t ts, const T& sample) {
    return detectBits(ts, trigger_detail::SampleAccess<T>::digitalWord(sample));
  });
}

template <class T>
bool vqDigitalTrigger<T>::detectBits(std::uint64_t ts, std::uint32_t word) {
  if (isArmingDelayed(ts)) return false;
  bool fired = false;
  if (hasPrevious_) {
    const TriggerSettings& cfg = settings();
    const std::uint32_t mask = cfg.bitmask;
    const std::uint32_t target = static_cast<std::uint32_t>(cfg.bits) & mask;
    const std::uint32_t current = word & mask;
    const std::uint32_t previous = previousBits_ & mask;
    if (((cfg.edge & trigger_edge::kRising) != 0 && current == target && current != previous) ||
        ((cfg.edge & trigger_edge::kFalling) != 0 && current != target && previous == target)) {
      fired = acceptCandidate(ts);
    }
  }
  hasPrevious_ = true;
  previousBits_ = word;
  previousTimestamp_ = ts;
  return fired;
}

template <class T>
void vqHWTrigger<T>::evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                              std::uint64_t eventTimestamp) {
  evaluateUnfiltered<T>(event, queue, maxTriggers, eventTimestamp, [this](std::uint64_t ts, const T& sample) {
    return detectHwEdge(ts, trigger_detail::SampleAccess<T>::hardwareWord(sample));
  });
}

template <class T>
bool vqHWTrigger<T>::detectHwEdge(std::uint64_t ts, std::uint32_t word) {
  if (isArmingDelayed(ts)) return false;
  const TriggerSettings& cfg = settings();
  const auto mask = static_cast<std::uint32_t>(cfg.hwTriggerMask);
  const std::uint32_t current = word & mask;
  bool fired = false;
  if (hasPrevious_ && (((cfg.edge & trigger_edge::kRising) != 0 && current == mask && previousMasked_ != mask) ||
                       ((cfg.edge & trigger_edge::kFalling) != 0 && current != mask && previousMasked_ == mask))) {
    fired = acceptCandidate(ts);
  }
  hasPrevious_ = true;
  previousMasked_ = current;
  previousTimestamp_ = ts;
  return fired;
}

template <class T>
void vqEventCountTrigger<T>::evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                                      std::uint64_t eventTimestamp) {
  evaluateUnfiltered<T>(event, queue, maxTriggers, eventTimestamp, [this](std::uint64_t ts, const T& sample) {
    if (isArmingDelayed(ts)) return false;
    const std::uint64_t mode = settings().eventCountMode;
    const bool candidate = mode == 1 || (mode == 2 && hasPrevious_ && previousCounter_ < sample.counter);
    const bool fired = candidate && acceptCandidate(ts);
    hasPrevious_ = true;
    previousCounter_ = sample.counter;
    previousTimestamp_ = ts;
    return fired;
  });
}

}  // namespace vantrel
