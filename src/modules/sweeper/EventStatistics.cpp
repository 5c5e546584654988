/*
 * Feeds the records of incoming events into a running accumulator until a required count is
 * reached. statisticsKindOf maps a value type to a kind, reset() creates the matching accumulator,
 * and update() picks the record layout and passes on what is newer than the threshold. A true
 * result from update() means the count was reached with records left over, and eventOffset_ then
 * marks where another call with the same event goes on. Kind and accumulator must match, because
 * std::get throws for any other alternative.
 */
#include "modules/sweeper/EventStatistics.hpp"

#include <cmath>
#include <cstring>

#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace vantrel::detail {

namespace {

constexpr std::size_t kScalarRecordBytes = 16;
constexpr std::size_t kDemodRecordBytes = 64;
constexpr std::size_t kAuxInRecordBytes = 24;
constexpr std::size_t kImpedanceRecordBytes = 80;
constexpr std::size_t kCounterRecordBytes = 16;
constexpr std::size_t kCounterValueOffset = 8;

// Relies on the timestamp being the first eight bytes of a record. The copy is needed because a
// byte pointer promises no alignment for a 64-bit load.
std::uint64_t recordTimestamp(const std::uint8_t* record) {
  std::uint64_t t = 0;
  std::memcpy(&t, record, sizeof t);
  return t;
}

}  // namespace

// False means an unknown type and leaves both outputs untouched, so check the result before
// reading them. A known type that has no statistics returns true with kind None.
bool statisticsKindOf(std::uint32_t valueType, std::int32_t apiLevel, StatisticsKind& kind, bool& timestamped) {
  (void)apiLevel;  // strings of any API level are not averaged
  using T = VqValueType;
  switch (static_cast<VqValueType>(valueType)) {
    case T::Double:
      kind = StatisticsKind::Double;
      timestamped = false;
      return true;
    case T::DoubleTs:
      kind = StatisticsKind::Double;
      timestamped = true;
      return true;
    case T::Integer:
      kind = StatisticsKind::Integer;
      timestamped = false;
      return true;
    case T::IntegerTs:
      kind = StatisticsKind::Integer;
      timestamped = true;
      return true;
    case T::DemodSample:
      kind = StatisticsKind::Demod;
      timestamped = true;
      return true;
    case T::ImpedanceSample:
      kind = StatisticsKind::Impedance;
      timestamped = true;
      return true;
    case T::AuxInSample:
      kind = StatisticsKind::AuxIn;
      timestamped = true;
      return true;
    case T::CounterSample:
      kind = StatisticsKind::Counter;
      timestamped = true;
      return true;
    case T::ScopeWaveV1:
    case T::ByteArray:
    case T::TreeChange:
      kind = StatisticsKind::None;
      timestamped = false;
      return true;
    case T::ScopeWave:
    case T::ScopeWaveEx:
    case T::DioSample:
    case T::PwaWave:
    case T::ByteArrayTs:
    case T::TreeChangeTs:
    case T::AsyncReply:
    case T::VectorData:
      kind = StatisticsKind::None;
      timestamped = true;
      return true;
    default: return false;
  }
}

EventStatistics::EventStatistics(StatisticsKind kind, bool timestamped, std::uint64_t deviceIndex,
                                 std::uint64_t channelIndex, bool unwrapPhase)
    : kind_(kind),
      timestamped_(timestamped),
      unwrapPhase_(unwrapPhase),
      deviceIndex_(deviceIndex),
      channelIndex_(channelIndex) {
  // Needs kind_ and unwrapPhase_, which the initialiser list has set by now.
  reset();
}

// Puts a fresh accumulator in place and hands it the unwrap choice again, as a new object does not
// carry it over. lastTimestamp_ and eventOffset_ are kept, so a reset between two calls does not
// lose the position inside an event.
void EventStatistics::reset() {
  switch (kind_) {
    case StatisticsKind::Demod: {
      DemodSampleStatistics s;
      s.reset(unwrapPhase_);
      accumulator_ = std::move(s);
      break;
    }
    case StatisticsKind::Impedance: {
      ImpedanceSampleStatistics s;
      s.reset(unwrapPhase_);
      accumulator_ = std::move(s);
      break;
    }
    case StatisticsKind::AuxIn: accumulator_ = AuxInSampleStatistics(); break;
    // Kind None lands here too, but its accumulator is never fed because update() returns early.
    default: accumulator_ = RunningStatistics(); break;
  }
}

// Common loop for the layouts that start with a timestamp. add receives a copy of the record and
// returns whether it was taken.
template <class Record, class Add>
bool EventStatistics::updateRecords(const VQEvent& event, std::uint64_t threshold, std::uint64_t requiredCount,
                                    Add&& add) {
  const std::uint8_t* values = checkedEventValues(event, sizeof(Record));
  const std::uint64_t n = event.count;
  if (values == nullptr) return false;
  for (std::uint64_t p = eventOffset_; p < n; ++p) {
    // Tested before a record is consumed: with five new records and a required count of 3, records
    // 0 to 2 are added, the offset becomes 3 and record 3 is the first one left for the next call.
    if (count() >= requiredCount) {
      eventOffset_ = p;
      return true;
    }
    const std::uint8_t* record = values + p * sizeof(Record);
    const std::uint64_t t = recordTimestamp(record);
    // Strictly newer: a record stamped exactly at the threshold is skipped.
    if (t > threshold) {
      Record r;
      std::memcpy(static_cast<void*>(&r), record, sizeof(Record));
      // A NaN scalar neither counts nor moves the timestamp.
      if (add(r)) lastTimestamp_ = t;
    }
  }
  if (eventOffset_ < n) {
    const std::uint64_t t = recordTimestamp(values + eventOffset_ * sizeof(Record));
    if (lastTimestamp_ < t) lastTimestamp_ = t;
  }
  return false;
}

template <class Value>
bool EventStatistics::updateScalar(const VQEvent& event, std::uint64_t threshold, std::uint64_t requiredCount,
                                   bool plain) {
  auto& running = std::get<RunningStatistics>(accumulator_);
  // Plain values have no timestamps of their own. The whole event is judged by lastTimestamp_,
  // which this branch reads but does not change.
  if (plain) {
    const std::uint8_t* values = checkedEventValues(event, sizeof(Value));
    if (values == nullptr) return false;
    for (std::uint64_t p = eventOffset_; p < event.count; ++p) {
      if (running.count() >= requiredCount) {
        eventOffset_ = p;
        return true;
      }
      if (lastTimestamp_ > threshold) {
        Value v;
        std::memcpy(&v, values + p * sizeof(Value), sizeof v);
        const double x = static_cast<double>(v);
        if constexpr (std::is_floating_point_v<Value>) {
          // One NaN would turn the running results into NaN, so it is dropped and does not count
          // towards requiredCount. The test is compiled for floating-point values only.
          if (std::isnan(x)) continue;
        }
        running.add(x);
      }
    }
    return false;
  }
  struct Record {
    std::uint64_t timestamp;
    Value value;
  };
  // The loop steps through the event by sizeof(Record), so padding or a changed member would shift
  // every record after the first.
  static_assert(sizeof(Record) == kScalarRecordBytes);
  return updateRecords<Record>(event, threshold, requiredCount, [&](const Record& r) {
    // Integers beyond 2^53 in magnitude may be rounded by this conversion.
    const double x = static_cast<double>(r.value);
    if constexpr (std::is_floating_point_v<Value>) {
      if (std::isnan(x)) return false;
    }
    running.add(x);
    return true;
  });
}

bool EventStatistics::update(const VQEvent& event, std::uint64_t threshold, std::uint64_t requiredCount) {
  switch (kind_) {
    case StatisticsKind::Double:
      // The type of the event itself selects the layout, so bare values and timestamped records
      // can both feed the same accumulator.
      return updateScalar<double>(event, threshold, requiredCount, event.valueType == VqValueType::Double);
    case StatisticsKind::Integer:
      return updateScalar<std::int64_t>(event, threshold, requiredCount, event.valueType == VqValueType::Integer);
    case StatisticsKind::Demod: {
      static_assert(sizeof(CoreDemodSample) == kDemodRecordBytes);
      auto& s = std::get<DemodSampleStatistics>(accumulator_);
      return updateRecords<CoreDemodSample>(event, threshold, requiredCount, [&](const CoreDemodSample& r) {
        s.add(r);
        return true;
      });
    }
    case StatisticsKind::AuxIn: {
      static_assert(sizeof(CoreAuxInSample) == kAuxInRecordBytes);
      auto& s = std::get<AuxInSampleStatistics>(accumulator_);
      return updateRecords<CoreAuxInSample>(event, threshold, requiredCount, [&](const CoreAuxInSample& r) {
        s.add(r);
        return true;
      });
    }
    case StatisticsKind::Impedance: {
      static_assert(sizeof(CoreImpedanceSample) == kImpedanceRecordBytes);
      auto& s = std::get<ImpedanceSampleStatistics>(accumulator_);
      return updateRecords<CoreImpedanceSample>(event, threshold, requiredCount, [&](const CoreImpedanceSample& r) {
        s.add(r);
        return true;
      });
    }
    case StatisticsKind::Counter: {
      // Mirrors the record's memory layout. Only the counter is averaged; trigger is there to fill
      // the 16 bytes.
      struct CounterRecord {
        std::uint64_t timestamp;
        std::int32_t counter;
        std::uint32_t trigger;
      };
      static_assert(sizeof(CounterRecord) == kCounterRecordBytes &&
                    offsetof(CounterRecord, counter) == kCounterValueOffset);
      auto& running = std::get<RunningStatistics>(accumulator_);
      return updateRecords<CounterRecord>(event, threshold, requiredCount, [&](const CounterRecord& r) {
        running.add(r.counter);
        return true;
      });
    }
    // Nothing is gathered, so this kind never reports completion.
    case StatisticsKind::None: return false;
  }
  return false;
}

}  // namespace vantrel::detail
