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

template <class T>
void DataResampler::resampleInterpolating(const vqData<T>& node) {
  metaData_.onGrid = false;
  auto& timestamps = metaData_.timestamps;
  auto& values = metaData_.values;
  const std::size_t rows = std::min(values.size(), signals_.size());
  const std::uint64_t cols = std::min<std::uint64_t>(gridCols_, timestamps.size());
  const std::uint64_t h = gridStep_ / 2;
  const std::uint64_t low = gridStart_ < h ? gridStart_ : gridStart_ - h;
  const std::uint64_t up = low + gridStep_ * gridCols_;
  std::uint64_t col = 0;
  std::uint64_t filled = 0;
  const T* left = nullptr;
  bool minKnown = false;
  std::uint64_t minDistance = 0;
  std::vector<double> acc(rows);

  for (const auto& chunk : node.chunks()) {
    if (col >= cols) break;
    const auto& samples = chunk->samples.view();
    auto lo = firstNotBelow<T>(samples.begin(), samples.end(), low);
    auto hi = firstNotBelow<T>(lo, samples.end(), up);
    if (lo != samples.begin() && lo != samples.end()) --lo;
    if (hi != samples.begin() && hi != samples.end()) ++hi;
    auto cursor = lo;
    std::uint64_t losses = 0;

    // The pair (left, right) around grid point t of column col.
    using SampleIt = decltype(samples.begin());
    auto evaluatePair = [&](SampleIt rightIt, SampleIt rangeEnd, std::uint64_t t, bool averaged, std::uint64_t n) {
      const T& right = *rightIt;
      const std::uint64_t d = resampleTimestamp(right) - resampleTimestamp(*left);
      if (minKnown && d >= 2 * minDistance) {
        ++losses;
        ++col;
        return;
      }
      if (averaged && interpolates()) {
        for (SampleIt s = rightIt; s != rangeEnd && resampleTimestamp(*s) < t + h; ++s) {
          for (std::size_t r = 0; r < rows; ++r) acc[r] += resampleValue(*s, signals_[r]);
          ++n;
        }
        for (std::size_t r = 0; r < rows; ++r) values[r][col] = acc[r] / static_cast<double>(n);
      } else {
        const std::int64_t span = timestampDelta(resampleTimestamp(*left), resampleTimestamp(right));
        const std::int64_t offset = timestampDelta(resampleTimestamp(*left), t);
        for (std::size_t r = 0; r < rows; ++r) {
          const double lv = resampleValue(*left, signals_[r]);
          double v = lv;
          if (interpolates()) {
            if (span != 0) {
              const double rv = resampleValue(right, signals_[r]);
              v = lv + (rv - lv) * (static_cast<double>(offset) / static_cast<double>(span));
            }
          } else if (offset > (span >> 1)) {
            v = resampleValue(right, signals_[r]);
          }
          values[r][col] = v;
        }
        timestamps[col] = t;
      }
      ++filled;
      minDistance = minKnown ? std::min(minDistance, d) : d;
      minKnown = true;
      ++col;
    };

    while (col < cols) {
      const std::uint64_t t = gridStart_ + col * gridStep_;
      std::fill(acc.begin(), acc.end(), 0.0);
      std::uint64_t n = 0;
      bool averaged = false;
      bool rangeEnded = cursor == hi;
      if (!rangeEnded && resampleTimestamp(*cursor) <= t) {
        for (std::uint64_t i = 0;; ++i) {
          left = &*cursor;
          if (i >= 3 && resampleTimestamp(*left) + h >= t) {
            if (n == 0) timestamps[col] = resampleTimestamp(*left);
            for (std::size_t r = 0; r < rows; ++r) acc[r] += resampleValue(*left, signals_[r]);
            ++n;
            averaged = true;
          }
          ++cursor;
          if (cursor == hi) {
            rangeEnded = true;
            break;
          }
          if (resampleTimestamp(*cursor) > t) break;
        }
      }
      if (!rangeEnded) {
        if (left == nullptr || resampleTimestamp(*left) > t) {
          ++col;
          continue;
        }
        evaluatePair(cursor, hi, t, averaged, n);
        continue;
      }
      if (samples.empty()) break;
      if (hi == samples.begin() && left != nullptr) {
        if (resampleTimestamp(*left) > t) {
          ++col;
          continue;
        }
        evaluatePair(samples.begin(), hi, t, averaged, n);
        continue;
      }
      if (left == nullptr && hi == samples.end()) left = &samples.back();
      break;
    }
    if (losses > 0) LogRecord(logging::debug) << "DataResampler detected sample loss " << losses << " times.";
  }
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
