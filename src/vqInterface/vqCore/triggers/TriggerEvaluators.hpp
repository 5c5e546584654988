// The trigger evaluators, one class template per trigger kind, instantiated
// for the payloads each kind serves:
//
//   vqAnalogTrigger<T>        edge (type 1): double, long, CoreDemodSample,
//                             CoreAuxInSample, CoreImpedanceSample,
//                             CoreScopeWave (raw samples, no filter),
//                             CorePwaWave (never triggers)
//   vqChangeTrigger<T>        change (type 5): double, long
//   vqDigitalTrigger<T>       digital (type 2): CoreDemodSample, CoreDioSample,
//                             CoreImpedanceSample
//   vqHWTrigger<T>            hardware (type 6): CoreDemodSample,
//                             CoreImpedanceSample, CoreCounterSample,
//                             CoreTriggerSample
//   vqEventCountTrigger<T>    event count (type 8): CoreCounterSample
//   vqPulseTrigger<T>         pulse (type 3), and
//   vqTrackingEdgeTrigger<T>  tracking edge (type 4) and
//   vqTrackingPulseTrigger<T> tracking pulse (type 7): CoreDemodSample,
//                             CoreAuxInSample, CoreImpedanceSample
//
// Each is constructed from the module's TriggerSettings and the timebase, and
// only evaluate differs (vqTrigger.hpp gives the contract). The edge, pulse
// and tracking kinds run their input through a TriggerLowPass first; only the
// tracking kinds keep its output for the module (their baseline node). The
// double and long members read events of 8-byte values (value types 1 and 2,
// stamped with the event's timestamp) or of timestamped entries (32 and 33,
// each value with its own timestamp).
#pragma once

#include <cstdint>

#include "vqInterface/vqCore/triggers/TriggerLowPass.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {

struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreImpedanceSample;
struct CoreDioSample;
struct CoreCounterSample;
struct CoreTriggerSample;
struct CoreScopeWave;
struct CorePwaWave;

// The detectors of the filtered evaluators.
enum class FilteredDetector { Edge, Pulse, TrackingEdge, TrackingPulse };

// The filtered evaluation: low-pass step (samples are skipped while its
// output is not valid), the low-pass sample for the module (tracking kinds),
// the level search or the detector, and the queue bound (at most
// maxTriggers + 1 records unless endless; the whole event is examined).
template <class T, FilteredDetector D>
class vqFilteredTrigger : public vqTrigger {
 public:
  vqFilteredTrigger(TriggerSettings& settings, double timebase);
  void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t eventTimestamp) override;

  const TriggerLowPass& filter() const noexcept { return filter_; }

 private:
  template <class Read>
  void scanPassThroughEdges(const std::uint8_t* values, std::uint32_t count, Read read, TriggerQueue& queue,
                            std::uint64_t maxTriggers);

  EdgeDetectorState state_;
  TriggerLowPass filter_;
};

template <class T>
class vqAnalogTrigger final : public vqFilteredTrigger<T, FilteredDetector::Edge> {
 public:
  using vqFilteredTrigger<T, FilteredDetector::Edge>::vqFilteredTrigger;
};

// Scope waves: raw 16-bit samples, timestamps counted in ticks from the start
// of each wave, no filter and no low-pass samples.
template <>
class vqAnalogTrigger<CoreScopeWave> final : public vqTrigger {
 public:
  vqAnalogTrigger(TriggerSettings& settings, double timebase);
  void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t eventTimestamp) override;

 private:
  EdgeDetectorState state_;
};

// PWA waves carry nothing to trigger on: evaluate does nothing.
template <>
class vqAnalogTrigger<CorePwaWave> final : public vqTrigger {
 public:
  using vqTrigger::vqTrigger;
};

template <class T>
class vqPulseTrigger final : public vqFilteredTrigger<T, FilteredDetector::Pulse> {
 public:
  using vqFilteredTrigger<T, FilteredDetector::Pulse>::vqFilteredTrigger;
};

template <class T>
class vqTrackingEdgeTrigger final : public vqFilteredTrigger<T, FilteredDetector::TrackingEdge> {
 public:
  using vqFilteredTrigger<T, FilteredDetector::TrackingEdge>::vqFilteredTrigger;
};

template <class T>
class vqTrackingPulseTrigger final : public vqFilteredTrigger<T, FilteredDetector::TrackingPulse> {
 public:
  using vqFilteredTrigger<T, FilteredDetector::TrackingPulse>::vqFilteredTrigger;
};

// Change: fires when the value rises (edge bit 0) or falls (bit 1) from one
// sample to the next. No filter, no interpolation.
template <class T>
class vqChangeTrigger final : public vqTrigger {
 public:
  using vqTrigger::vqTrigger;
  void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t eventTimestamp) override;

 private:
  bool detectChange(std::uint64_t ts, double v);

  bool hasPrevious_ = false;
  double previousValue_ = 0.0;
  std::uint64_t previousTimestamp_ = 0;
};

// Digital: fires when the masked input word starts (edge bit 0) or stops
// (bit 1) matching bits AND bitmask.
template <class T>
class vqDigitalTrigger final : public vqTrigger {
 public:
  using vqTrigger::vqTrigger;
  void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t eventTimestamp) override;

 private:
  bool detectBits(std::uint64_t ts, std::uint32_t word);

  bool hasPrevious_ = false;
  std::uint32_t previousBits_ = 0;
  std::uint64_t previousTimestamp_ = 0;
};

// Hardware: fires when all bits of hwTriggerMask become set in the trigger
// word (edge bit 0) or stop being all set (bit 1). A mask of 0 never fires.
template <class T>
class vqHWTrigger final : public vqTrigger {
 public:
  using vqTrigger::vqTrigger;
  void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t eventTimestamp) override;

 private:
  bool detectHwEdge(std::uint64_t ts, std::uint32_t word);

  bool hasPrevious_ = false;
  std::uint32_t previousMasked_ = 0;
  std::uint64_t previousTimestamp_ = 0;
};

// Event count: every counter sample (mode 1), or only samples whose counter
// rose (mode 2, signed 32-bit comparison); other modes never fire.
template <class T>
class vqEventCountTrigger final : public vqTrigger {
 public:
  using vqTrigger::vqTrigger;
  void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t eventTimestamp) override;

 private:
  bool hasPrevious_ = false;
  std::int32_t previousCounter_ = 0;
  std::uint64_t previousTimestamp_ = 0;
};

extern template class vqFilteredTrigger<double, FilteredDetector::Edge>;
extern template class vqFilteredTrigger<std::int64_t, FilteredDetector::Edge>;
extern template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::Edge>;
extern template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::Edge>;
extern template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::Edge>;
extern template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::Pulse>;
extern template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::Pulse>;
extern template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::Pulse>;
extern template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::TrackingEdge>;
extern template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::TrackingEdge>;
extern template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::TrackingEdge>;
extern template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::TrackingPulse>;
extern template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::TrackingPulse>;
extern template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::TrackingPulse>;
extern template class vqChangeTrigger<double>;
extern template class vqChangeTrigger<std::int64_t>;
extern template class vqDigitalTrigger<CoreDemodSample>;
extern template class vqDigitalTrigger<CoreDioSample>;
extern template class vqDigitalTrigger<CoreImpedanceSample>;
extern template class vqHWTrigger<CoreDemodSample>;
extern template class vqHWTrigger<CoreImpedanceSample>;
extern template class vqHWTrigger<CoreCounterSample>;
extern template class vqHWTrigger<CoreTriggerSample>;
extern template class vqEventCountTrigger<CoreCounterSample>;

}  // namespace vantrel
