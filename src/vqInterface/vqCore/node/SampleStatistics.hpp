// Running statistics of the samples of one sweep grid point, one record per
// kind of data, held together in the SampleStatistics variant. Angles pass
// through a phase unwrapper that restarts at every reset.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <variant>

#include "utils/Statistics.hpp"

namespace vantrel {

struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreImpedanceSample;

class DemodSampleStatistics {
 public:
  DemodSampleStatistics() { reset(false); }
  void reset(bool unwrap);
  // Samples whose x or y is NaN are ignored entirely.
  void add(const CoreDemodSample& sample);

  std::uint64_t count() const noexcept { return x_.count(); }
  const RunningStatistics& x() const noexcept { return x_; }
  const RunningStatistics& y() const noexcept { return y_; }
  const RunningStatistics& frequency() const noexcept { return frequency_; }
  const RunningStatistics& phase() const noexcept { return phase_; }
  const RunningStatistics& r() const noexcept { return r_; }
  const RunningStatistics& theta() const noexcept { return theta_; }
  const RunningStatistics& auxin0() const noexcept { return auxin0_; }
  const RunningStatistics& auxin1() const noexcept { return auxin1_; }

 private:
  RunningStatistics x_, y_, frequency_, phase_, r_, theta_, auxin0_, auxin1_;
  std::function<double(double)> unwrapper_;
};

// Statistics of XLS demodulator vectors: raw (x, y) integer pairs scaled by
// the vector's extra-header scale.
class ComplexVectorStatistics {
 public:
  ComplexVectorStatistics() { reset(false); }
  void reset(bool unwrap);
  // interleaved holds raw x0, y0, x1, y1, ...; a trailing unpaired value is ignored.
  void add(double scale, std::span<const std::int64_t> interleaved);

  std::uint64_t count() const noexcept { return x_.count(); }
  const RunningStatistics& x() const noexcept { return x_; }
  const RunningStatistics& y() const noexcept { return y_; }
  const RunningStatistics& r() const noexcept { return r_; }
  const RunningStatistics& theta() const noexcept { return theta_; }

 private:
  RunningStatistics x_, y_, r_, theta_;
  std::function<double(double)> unwrapper_;
};

class AuxInSampleStatistics {
 public:
  void reset() noexcept {
    ch0_.reset();
    ch1_.reset();
  }
  void add(const CoreAuxInSample& sample);

  std::uint64_t count() const noexcept { return ch0_.count(); }
  const RunningStatistics& ch0() const noexcept { return ch0_; }
  const RunningStatistics& ch1() const noexcept { return ch1_; }

 private:
  RunningStatistics ch0_, ch1_;
};

class ImpedanceSampleStatistics {
 public:
  ImpedanceSampleStatistics() { reset(false); }
  void reset(bool unwrap);
  // Samples whose realz or imagz is NaN are ignored entirely.
  void add(const CoreImpedanceSample& sample);

  std::uint64_t count() const noexcept { return realz_.count(); }
  const RunningStatistics& realz() const noexcept { return realz_; }
  const RunningStatistics& imagz() const noexcept { return imagz_; }
  const RunningStatistics& frequency() const noexcept { return frequency_; }
  const RunningStatistics& phase() const noexcept { return phase_; }
  const RunningStatistics& absz() const noexcept { return absz_; }
  const RunningStatistics& phasez() const noexcept { return phasez_; }
  const RunningStatistics& param0() const noexcept { return param0_; }
  const RunningStatistics& param1() const noexcept { return param1_; }
  const RunningStatistics& drive() const noexcept { return drive_; }
  const RunningStatistics& bias() const noexcept { return bias_; }
  std::uint64_t flags() const noexcept { return flags_; }  // OR of the samples' flags

 private:
  RunningStatistics realz_, imagz_, frequency_, phase_, absz_, phasez_, param0_, param1_, drive_, bias_;
  std::uint64_t flags_ = 0;
  std::function<double(double)> unwrapper_;
};

// The statistics of one grid point. The alternative order is fixed: the
// sweeper's wave record dispatches on the index.
using SampleStatistics = std::variant<RunningStatistics,         // 0 plain numbers
                                      DemodSampleStatistics,     // 1 demodulator samples
                                      ComplexVectorStatistics,   // 2 XLS demodulator vectors
                                      AuxInSampleStatistics,     // 3 auxiliary-input samples
                                      ImpedanceSampleStatistics  // 4 impedance samples
                                      >;

// The count of the alternative's first accumulator.
std::uint64_t sampleCount(const SampleStatistics& statistics) noexcept;

}  // namespace vantrel
