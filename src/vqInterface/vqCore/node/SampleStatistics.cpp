/*
 * Folds samples one at a time into parallel accumulators, deriving magnitude and angle from the
 * two cartesian components on the way. The angle passes through an unwrapper that lives as long as
 * the record, so samples must be added in order, and a reset starts both the accumulators and the
 * unwrapper afresh.
 */
#include "vqInterface/vqCore/node/SampleStatistics.hpp"

#include <cmath>

#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace vantrel {

void DemodSampleStatistics::reset(bool unwrap) {
  for (RunningStatistics* s : {&x_, &y_, &frequency_, &phase_, &r_, &theta_, &auxin0_, &auxin1_}) s->reset();
  unwrapper_ = makePhaseUnwrapper(unwrap);
}

void DemodSampleStatistics::add(const CoreDemodSample& sample) {
  // Returning before the first add keeps the eight accumulators in step, which matters because
  // count() reads x_ alone. It also keeps a NaN angle out of the unwrapper.
  if (std::isnan(sample.x) || std::isnan(sample.y)) return;
  x_.add(sample.x);
  y_.add(sample.y);
  frequency_.add(sample.frequency);
  phase_.add(sample.phase);
  r_.add(computeR(sample.x, sample.y));
  theta_.add(unwrapper_(computeTheta(sample.x, sample.y)));
  auxin0_.add(sample.auxin0);
  auxin1_.add(sample.auxin1);
}

void ComplexVectorStatistics::reset(bool unwrap) {
  for (RunningStatistics* s : {&x_, &y_, &r_, &theta_}) s->reset();
  unwrapper_ = makePhaseUnwrapper(unwrap);
}

void ComplexVectorStatistics::add(double scale, std::span<const std::int64_t> interleaved) {
  // Testing i + 1 avoids the unsigned wrap of size() - 1 on an empty span. With five values i
  // takes 0 and 2, and the fifth is skipped.
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    const double x = static_cast<double>(interleaved[i]) * scale;
    const double y = static_cast<double>(interleaved[i + 1]) * scale;
    x_.add(x);
    y_.add(y);
    r_.add(computeR(x, y));
    theta_.add(unwrapper_(computeTheta(x, y)));
  }
}

void AuxInSampleStatistics::add(const CoreAuxInSample& sample) {
  ch0_.add(sample.ch0);
  ch1_.add(sample.ch1);
}

void ImpedanceSampleStatistics::reset(bool unwrap) {
  for (RunningStatistics* s :
       {&realz_, &imagz_, &frequency_, &phase_, &absz_, &phasez_, &param0_, &param1_, &drive_, &bias_}) {
    s->reset();
  }
  // Must be cleared here, since add only ever sets bits.
  flags_ = 0;
  unwrapper_ = makePhaseUnwrapper(unwrap);
}

void ImpedanceSampleStatistics::add(const CoreImpedanceSample& sample) {
  if (std::isnan(sample.realz) || std::isnan(sample.imagz)) return;
  realz_.add(sample.realz);
  imagz_.add(sample.imagz);
  frequency_.add(sample.frequency);
  phase_.add(sample.phase);
  absz_.add(computeR(sample.realz, sample.imagz));
  phasez_.add(unwrapper_(computeTheta(sample.realz, sample.imagz)));
  param0_.add(sample.param0);
  param1_.add(sample.param1);
  drive_.add(sample.drive);
  bias_.add(sample.bias);
  // Flags 1 and then 4 leave 5; a sample rejected above contributes no bits.
  flags_ |= sample.flags;
}

std::uint64_t sampleCount(const SampleStatistics& statistics) noexcept {
  // The generic lambda compiles only while every alternative of the variant offers count().
  return std::visit([](const auto& s) { return s.count(); }, statistics);
}

}  // namespace vantrel
