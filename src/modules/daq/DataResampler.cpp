#include "modules/daq/DataResampler.hpp"

#include <algorithm>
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
        if (col < values[r].size()) values[r][col] = resampleValue(*s, signals_[r]);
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
        signals_(signals),
        rows_(std::min(values_.size(), signals.size())),
        cols_(std::min<std::uint64_t>(gridCols, timestamps_.size())),
        gridStart_(gridStart),
        gridStep_(gridStep),
        h_(gridStep / 2),
        interpolates_(interpolates),
        acc_(rows_) {
    low_ = gridStart < h_ ? gridStart : gridStart - h_;
    up_ = low_ + gridStep * gridCols;
  }

  // The columns filled.
  std::uint64_t run(const vqData<T>& node) {
    for (const auto& chunk : node.chunks()) {
      if (col_ >= cols_) break;
      resampleChunk(chunk->samples.view());
    }
    return filled_;
  }

 private:
  // The columns this chunk's samples reach, from the sample before the
  // grid's window to the one after it.
  template <class Samples>
  void resampleChunk(const Samples& samples) {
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
      std::fill(acc_.begin(), acc_.end(), 0.0);
      std::uint64_t n = 0;
      bool averaged = false;
      const bool rangeEnded = cursor == hi || passSamplesUpTo(t, cursor, hi, n, averaged);
      if (!rangeEnded) {
        if (left_ == nullptr || resampleTimestamp(*left_) > t) {
          ++col_;
          continue;
        }
        fillColumn(cursor, hi, t, averaged, n, losses);
        continue;
      }
      if (samples.empty()) break;
      if (hi == first && left_ != nullptr) {
        if (resampleTimestamp(*left_) > t) {
          ++col_;
          continue;
        }
        fillColumn(first, hi, t, averaged, n, losses);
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
  bool passSamplesUpTo(std::uint64_t t, SampleIt& cursor, SampleIt hi, std::uint64_t& n, bool& averaged) {
    if (resampleTimestamp(*cursor) > t) return false;
    for (std::uint64_t i = 0;; ++i) {
      left_ = &*cursor;
      if (i >= 3 && resampleTimestamp(*left_) + h_ >= t) {
        if (n == 0) timestamps_[col_] = resampleTimestamp(*left_);
        for (std::size_t r = 0; r < rows_; ++r) acc_[r] += resampleValue(*left_, signals_[r]);
        ++n;
        averaged = true;
      }
      ++cursor;
      if (cursor == hi) return true;
      if (resampleTimestamp(*cursor) > t) return false;
    }
  }

  // Column col from the pair (left, right) around grid point t, or the mean
  // of the samples gathered and those within half a step after t.
  void fillColumn(SampleIt rightIt, SampleIt rangeEnd, std::uint64_t t, bool averaged, std::uint64_t n,
                  std::uint64_t& losses) {
    const T& right = *rightIt;
    const std::uint64_t d = resampleTimestamp(right) - resampleTimestamp(*left_);
    if (minKnown_ && d >= 2 * minDistance_) {
      ++losses;
      ++col_;
      return;
    }
    if (averaged && interpolates_) {
      for (SampleIt s = rightIt; s != rangeEnd && resampleTimestamp(*s) < t + h_; ++s) {
        for (std::size_t r = 0; r < rows_; ++r) acc_[r] += resampleValue(*s, signals_[r]);
        ++n;
      }
      for (std::size_t r = 0; r < rows_; ++r) values_[r][col_] = acc_[r] / static_cast<double>(n);
    } else {
      const std::int64_t span = timestampDelta(resampleTimestamp(*left_), resampleTimestamp(right));
      const std::int64_t offset = timestampDelta(resampleTimestamp(*left_), t);
      for (std::size_t r = 0; r < rows_; ++r) {
        const double lv = resampleValue(*left_, signals_[r]);
        double v = lv;
        if (interpolates_) {
          if (span != 0) {
            const double rv = resampleValue(right, signals_[r]);
            v = lv + (rv - lv) * (static_cast<double>(offset) / static_cast<double>(span));
          }
        } else if (offset > (span >> 1)) {
          v = resampleValue(right, signals_[r]);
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
  const std::vector<std::uint64_t>& signals_;
  const std::size_t rows_;
  const std::uint64_t cols_;
  const std::uint64_t gridStart_;
  const std::uint64_t gridStep_;
  const std::uint64_t h_;
  const bool interpolates_;
  std::uint64_t low_ = 0;
  std::uint64_t up_ = 0;
  std::uint64_t col_ = 0;
  std::uint64_t filled_ = 0;
  // The last sample at or before a grid point; may lie in an earlier chunk.
  const T* left_ = nullptr;
  bool minKnown_ = false;
  std::uint64_t minDistance_ = 0;
  std::vector<double> acc_;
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
