#include "modules/daq/DataResampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "event/Timestamps.hpp"
#include "logging/Logging.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

namespace {

constexpr const char* kOnGridOutOfBounds = "Out of bound access in exact mode due to sudden step size change. ";
constexpr const char* kOnGridOutOfBoundsTail = "This should never happen as the chunk should be removed in this case.";

template <class T>
std::uint64_t resampleTimestamp(const T& sample) noexcept {
  return PayloadTraits<T>::timestamp(sample);
}

// The value of a sample for a sample-field index; NaN for payloads that carry
// no number. An index the payload does not know raises its accessor's error.
template <class T>
double resampleValue(const T& sample, std::uint64_t k) {
  if constexpr (std::is_same_v<T, CoreInteger>) {
    return static_cast<double>(sample.value);
  } else if constexpr (std::is_same_v<T, CoreDouble>) {
    return sample.value;
  } else if constexpr (std::is_same_v<T, CoreDioSample>) {
    return static_cast<double>(sample.bits);
  } else if constexpr (std::is_same_v<T, CoreComplex>) {
    switch (k) {
      case 0: return sample.real;
      case 1: return sample.imag;
      case 2: return std::sqrt(sample.real * sample.real + sample.imag * sample.imag);
      case 3: return std::atan2(sample.imag, sample.real);
      default: throwExceptionIllegalIndex(k);
    }
  } else if constexpr (std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, CoreAuxInSample> ||
                       std::is_same_v<T, CoreImpedanceSample> || std::is_same_v<T, CoreCounterSample> ||
                       std::is_same_v<T, CoreTriggerSample> || std::is_same_v<T, CorePwaWave>) {
    return sample.selectSignal(k);
  } else {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// The double field that sample-field index k reads unchanged; null where the
// value is derived (magnitudes, angles, bit words) or the payload keeps no
// such field. Must agree with each payload's selectSignal.
template <class T>
double T::*resampleField(std::uint64_t k) noexcept {
  if constexpr (std::is_same_v<T, CoreDouble>) {
    return &CoreDouble::value;
  } else if constexpr (std::is_same_v<T, CoreComplex>) {
    if (k == 0) return &CoreComplex::real;
    if (k == 1) return &CoreComplex::imag;
  } else if constexpr (std::is_same_v<T, CoreDemodSample>) {
    switch (k) {
      case 0: return &CoreDemodSample::x;
      case 1: return &CoreDemodSample::y;
      case 4: return &CoreDemodSample::frequency;
      case 5: return &CoreDemodSample::phase;
      case 6: return &CoreDemodSample::auxin0;
      case 7: return &CoreDemodSample::auxin1;
      default: break;
    }
  } else if constexpr (std::is_same_v<T, CoreImpedanceSample>) {
    switch (k) {
      case 0: return &CoreImpedanceSample::realz;
      case 1: return &CoreImpedanceSample::imagz;
      case 4: return &CoreImpedanceSample::frequency;
      case 5: return &CoreImpedanceSample::phase;
      case 6: return &CoreImpedanceSample::param0;
      case 7: return &CoreImpedanceSample::param1;
      case 10: return &CoreImpedanceSample::drive;
      case 11: return &CoreImpedanceSample::bias;
      default: break;
    }
  } else if constexpr (std::is_same_v<T, CoreAuxInSample>) {
    if (k == 0) return &CoreAuxInSample::ch0;
    if (k == 1) return &CoreAuxInSample::ch1;
  }
  return nullptr;
}

// The values of one frame's rows, the way to each chosen once per row, so
// that the loops over samples read a plain field without a switch or a call.
template <class T>
class ResampleRows {
 public:
  ResampleRows(const std::vector<std::uint64_t>& signals, std::size_t rows) : signals_(signals) {
    fields_.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) fields_.push_back(resampleField<T>(signals[r]));
  }
  // The value of row r for a sample.
  [[gnu::always_inline]] double operator()(const T& sample, std::size_t r) const {
    double T::*const field = fields_[r];
    return field != nullptr ? sample.*field : derived(sample, r);
  }
  // Whether every row reads a field: loops over samples then call nothing,
  // which lets their sums stay in floating-point registers.
  bool allFields() const noexcept { return std::find(fields_.begin(), fields_.end(), nullptr) == fields_.end(); }
  // Row r's field, when allFields.
  double field(const T& sample, std::size_t r) const noexcept { return sample.*fields_[r]; }

 private:
  // Kept out of the loops over samples, which mostly read fields.
  [[gnu::noinline]] double derived(const T& sample, std::size_t r) const { return resampleValue(sample, signals_[r]); }

  const std::vector<std::uint64_t>& signals_;
  std::vector<double T::*> fields_;
};

// First sample from `from` whose timestamp is not below t (signed differences).
template <class T, class It>
It firstNotBelow(It from, It end, std::uint64_t t) {
  return std::partition_point(from, end, [t](const T& s) { return timestampDelta(t, resampleTimestamp(s)) < 0; });
}

}  // namespace

template <class T>
void DataResampler::resample(const vqData<T>& node) {
  const auto& chunks = node.chunks();
  bool onGrid = gridStep_ != 0 && !chunks.empty();
  for (const auto& chunk : chunks) {
    if (chunk->time.ratechange) onGrid = false;
  }
  if (onGrid) {
    const auto& newest = *chunks.back();
    if (newest.time.mindelta != gridStep_) {
      onGrid = false;
    } else {
      const std::int64_t offset = timestampDelta(gridStart_, newest.time.lastTimestamp);
      if (offset % static_cast<std::int64_t>(gridStep_) != 0) onGrid = false;
    }
  }
  if (onGrid) {
    resampleOnGrid(node);
  } else {
    resampleInterpolating(node);
  }
  if constexpr (std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, CoreImpedanceSample>) {
    reportFrequency(node);
  }
}

template <class T>
void DataResampler::reportFrequency(const vqData<T>& node) {
  if (frequencyOut_ == nullptr) return;
  for (const auto& chunk : node.chunks()) {
    if (chunk->samples.empty()) continue;
    *frequencyOut_ = chunk->samples.back().frequency;
    return;
  }
}

template <class T>
void DataResampler::resampleOnGrid(const vqData<T>& node) {
  auto& timestamps = metaData_.timestamps;
  auto& values = metaData_.values;
  const std::size_t rows = std::min(values.size(), signals_.size());
  const ResampleRows<T> read(signals_, rows);
  const std::uint64_t end = gridStart_ + gridStep_ * gridCols_;
  std::uint64_t col = 0;
  std::uint64_t t = gridStart_;
  std::uint64_t taken = 0;
  auto gridTime = [&](std::uint64_t c) { return c >= gridCols_ ? end : gridStart_ + c * gridStep_; };
  for (const auto& chunk : node.chunks()) {
    const auto& samples = chunk->samples.view();
    if (samples.empty()) continue;
    const auto lo = firstNotBelow<T>(samples.begin(), samples.end(), t);
    if (lo == samples.end()) continue;
    const auto hi = firstNotBelow<T>(lo, samples.end(), end);
    const auto n = static_cast<std::uint64_t>(hi - lo);
    if (n == 0) continue;
    for (auto s = lo; s != hi; ++s) {
      const std::uint64_t ts = resampleTimestamp(*s);
      if (col < gridCols_) {
        while (t < ts) {
          ++col;
          t = gridTime(col);
          if (col >= gridCols_) break;
        }
      }
      if (col >= timestamps.size()) {
        LogRecord(logging::error) << kOnGridOutOfBounds << kOnGridOutOfBoundsTail;
        break;
      }
      timestamps[col] = ts;
      for (std::size_t r = 0; r < rows; ++r) {
        if (col < values[r].size()) values[r][col] = read(*s, r);
      }
      ++col;
      t = gridTime(col);
    }
    taken += n;
  }
  metaData_.preview = preview_;
  metaData_.sampleCount = taken;
  if (!preview_ && taken != gridCols_) {
    LogRecord(logging::warning) << "Missed samples in on grid sampling. Number of samples: " << taken
                                << ", cols: " << gridCols_;
  }
}

namespace {

// The running sums of a column's rows: N of them in registers, or (N = 0)
// as many as the frame has rows.
template <std::size_t N>
struct RowSums {
  explicit RowSums(std::size_t) {}
  static constexpr std::size_t size() noexcept { return N; }
  double& operator[](std::size_t r) noexcept { return sums[r]; }
  void clear() noexcept {
    for (double& sum : sums) sum = 0.0;
  }
  std::array<double, N> sums{};
};

template <>
struct RowSums<0> {
  explicit RowSums(std::size_t rows) : sums(rows) {}
  std::size_t size() const noexcept { return sums.size(); }
  double& operator[](std::size_t r) noexcept { return sums[r]; }
  void clear() noexcept { std::fill(sums.begin(), sums.end(), 0.0); }
  std::vector<double> sums;
};

// Frames with up to this many rows keep their sums in registers.
constexpr std::size_t kRegisterRows = 4;

// One interpolating pass over a node's chunks (DataResampler's resampling
// off the grid). Column col's grid point is gridStart + col * gridStep; the
// samples within half a step after it (from the fourth one before it on) are
// averaged when averaging, else the pair of samples around it gives the
// nearest or the interpolated value. A pair further apart than twice the
// closest pair seen so far is a loss: its column stays empty.
template <class T>
class InterpolatingPass {
 public:
  // Samples of one chunk, whichever buffer type its history uses.
  using SampleIt = const T*;

  InterpolatingPass(detail::NodeTrigMetaData& metaData, const std::vector<std::uint64_t>& signals,
                    std::uint64_t gridStart, std::uint64_t gridStep, std::uint64_t gridCols, bool interpolates)
      : timestamps_(metaData.timestamps),
        values_(metaData.values),
        rows_(std::min(values_.size(), signals.size())),
        cols_(std::min<std::uint64_t>(gridCols, timestamps_.size())),
        gridStart_(gridStart),
        gridStep_(gridStep),
        h_(gridStep / 2),
        interpolates_(interpolates),
        read_(signals, rows_) {
    low_ = gridStart < h_ ? gridStart : gridStart - h_;
    up_ = low_ + gridStep * gridCols;
  }

  // The columns filled.
  std::uint64_t run(const vqData<T>& node) { return read_.allFields() ? runWith<true>(node) : runWith<false>(node); }

 private:
  template <bool Fields>
  std::uint64_t runWith(const vqData<T>& node) {
    static_assert(kRegisterRows == 4);
    switch (rows_) {
      case 1: return runWith<Fields, 1>(node);
      case 2: return runWith<Fields, 2>(node);
      case 3: return runWith<Fields, 3>(node);
      case 4: return runWith<Fields, 4>(node);
      default: return runWith<Fields, 0>(node);
    }
  }

  template <bool Fields, std::size_t N>
  std::uint64_t runWith(const vqData<T>& node) {
    RowSums<N> sums(rows_);
    for (const auto& chunk : node.chunks()) {
      if (col_ >= cols_) break;
      resampleChunk<Fields>(chunk->samples.view(), sums);
    }
    return filled_;
  }

  template <bool Fields>
  double value(const T& sample, std::size_t r) const {
    if constexpr (Fields) {
      return read_.field(sample, r);
    } else {
      return read_(sample, r);
    }
  }

  // The columns this chunk's samples reach, from the sample before the
  // grid's window to the one after it.
  template <bool Fields, class Samples, std::size_t N>
  void resampleChunk(const Samples& samples, RowSums<N>& sums) {
    const SampleIt first = samples.data();
    const SampleIt last = first + samples.size();
    auto lo = firstNotBelow<T>(first, last, low_);
    auto hi = firstNotBelow<T>(lo, last, up_);
    if (lo != first && lo != last) --lo;
    if (hi != first && hi != last) ++hi;
    SampleIt cursor = lo;
    std::uint64_t losses = 0;
    while (col_ < cols_) {
      const std::uint64_t t = gridStart_ + col_ * gridStep_;
      sums.clear();
      std::uint64_t n = 0;
      bool averaged = false;
      const bool rangeEnded = cursor == hi || passSamplesUpTo<Fields>(t, cursor, hi, n, averaged, sums);
      if (!rangeEnded) {
        if (left_ == nullptr || resampleTimestamp(*left_) > t) {
          ++col_;
          continue;
        }
        fillColumn<Fields>(cursor, hi, t, averaged, n, losses, sums);
        continue;
      }
      if (samples.empty()) break;
      if (hi == first && left_ != nullptr) {
        if (resampleTimestamp(*left_) > t) {
          ++col_;
          continue;
        }
        fillColumn<Fields>(first, hi, t, averaged, n, losses, sums);
        continue;
      }
      if (left_ == nullptr && hi == last) left_ = &samples.back();
      break;
    }
    if (losses > 0) LogRecord(logging::debug) << "DataResampler detected sample loss " << losses << " times.";
  }

  // Moves the cursor past the samples at or before grid point t (the last
  // becomes the left sample), summing those within half a step of t from
  // the fourth on; true when the range ends on the way.
  template <bool Fields, std::size_t N>
  bool passSamplesUpTo(std::uint64_t t, SampleIt& cursor, SampleIt hi, std::uint64_t& n, bool& averaged,
                       RowSums<N>& sums) {
    if (resampleTimestamp(*cursor) > t) return false;
    SampleIt s = cursor;
    std::uint64_t count = n;
    bool ended = false;
    const std::uint64_t h = h_;
    for (std::uint64_t i = 0;; ++i) {
      if (i >= 3 && resampleTimestamp(*s) + h >= t) {
        if (count == 0) timestamps_[col_] = resampleTimestamp(*s);
        for (std::size_t r = 0; r < sums.size(); ++r) sums[r] += value<Fields>(*s, r);
        ++count;
      }
      ++s;
      if (s == hi) {
        ended = true;
        break;
      }
      if (resampleTimestamp(*s) > t) break;
    }
    left_ = s - 1;
    cursor = s;
    averaged = averaged || count != n;
    n = count;
    return ended;
  }

  // Column col from the pair (left, right) around grid point t, or the mean
  // of the samples gathered and those within half a step after t.
  template <bool Fields, std::size_t N>
  void fillColumn(SampleIt rightIt, SampleIt rangeEnd, std::uint64_t t, bool averaged, std::uint64_t n,
                  std::uint64_t& losses, RowSums<N>& sums) {
    const T& right = *rightIt;
    const std::uint64_t d = resampleTimestamp(right) - resampleTimestamp(*left_);
    if (minKnown_ && d >= 2 * minDistance_) {
      ++losses;
      ++col_;
      return;
    }
    if (averaged && interpolates_) {
      for (SampleIt s = rightIt; s != rangeEnd && resampleTimestamp(*s) < t + h_; ++s) {
        for (std::size_t r = 0; r < sums.size(); ++r) sums[r] += value<Fields>(*s, r);
        ++n;
      }
      for (std::size_t r = 0; r < sums.size(); ++r) values_[r][col_] = sums[r] / static_cast<double>(n);
    } else {
      const std::int64_t span = timestampDelta(resampleTimestamp(*left_), resampleTimestamp(right));
      const std::int64_t offset = timestampDelta(resampleTimestamp(*left_), t);
      // The same fraction for every row.
      const double fraction =
          interpolates_ && span != 0 ? static_cast<double>(offset) / static_cast<double>(span) : 0.0;
      for (std::size_t r = 0; r < sums.size(); ++r) {
        const double lv = value<Fields>(*left_, r);
        double v = lv;
        if (interpolates_) {
          if (span != 0) {
            const double rv = value<Fields>(right, r);
            v = lv + (rv - lv) * fraction;
          }
        } else if (offset > (span >> 1)) {
          v = value<Fields>(right, r);
        }
        values_[r][col_] = v;
      }
      timestamps_[col_] = t;
    }
    ++filled_;
    minDistance_ = minKnown_ ? std::min(minDistance_, d) : d;
    minKnown_ = true;
    ++col_;
  }

  std::vector<std::uint64_t>& timestamps_;
  std::vector<std::vector<double>>& values_;
  const std::size_t rows_;
  const std::uint64_t cols_;
  const std::uint64_t gridStart_;
  const std::uint64_t gridStep_;
  const std::uint64_t h_;
  const bool interpolates_;
  const ResampleRows<T> read_;
  std::uint64_t low_ = 0;
  std::uint64_t up_ = 0;
  std::uint64_t col_ = 0;
  std::uint64_t filled_ = 0;
  // The last sample at or before a grid point; may lie in an earlier chunk.
  const T* left_ = nullptr;
  bool minKnown_ = false;
  std::uint64_t minDistance_ = 0;
};

}  // namespace

template <class T>
void DataResampler::resampleInterpolating(const vqData<T>& node) {
  metaData_.onGrid = false;
  InterpolatingPass<T> pass(metaData_, signals_, gridStart_, gridStep_, gridCols_, interpolates());
  const std::uint64_t filled = pass.run(node);
  metaData_.preview = preview_;
  metaData_.sampleCount = filled;
}

#define VQ_DAQ_RESAMPLE_VISIT(Payload) \
  void DataResampler::visit(vqData<Payload>& node) { resample(node); }

VQ_DAQ_RESAMPLE_VISIT(CoreString)
VQ_DAQ_RESAMPLE_VISIT(CoreInteger)
VQ_DAQ_RESAMPLE_VISIT(CoreDemodSample)
VQ_DAQ_RESAMPLE_VISIT(CoreAuxInSample)
VQ_DAQ_RESAMPLE_VISIT(CoreDioSample)
VQ_DAQ_RESAMPLE_VISIT(CoreDouble)
VQ_DAQ_RESAMPLE_VISIT(CoreComplex)
VQ_DAQ_RESAMPLE_VISIT(CorePwaWave)
VQ_DAQ_RESAMPLE_VISIT(CoreScopeWave)
VQ_DAQ_RESAMPLE_VISIT(CoreTreeChange)
VQ_DAQ_RESAMPLE_VISIT(CoreSweeperWave)
VQ_DAQ_RESAMPLE_VISIT(CoreSpectrumWave)
VQ_DAQ_RESAMPLE_VISIT(CoreAdvisorWave)
VQ_DAQ_RESAMPLE_VISIT(CoreAsyncReply)
VQ_DAQ_RESAMPLE_VISIT(CoreVectorData)
VQ_DAQ_RESAMPLE_VISIT(CoreImpedanceSample)
VQ_DAQ_RESAMPLE_VISIT(CoreCounterSample)
VQ_DAQ_RESAMPLE_VISIT(CoreTriggerSample)

#undef VQ_DAQ_RESAMPLE_VISIT

}  // namespace vantrel
