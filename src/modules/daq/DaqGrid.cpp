#include "modules/daq/DaqGrid.hpp"

#include <cmath>
#include <limits>

#include "logging/Logging.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/TriggerMetaData.hpp"

namespace vantrel {

namespace {
constexpr const char* kGridCellOutOfBounds = "Access out of bounds in data acquisition. This should never happen.";
}  // namespace

GridAccumulator::GridAccumulator(std::uint64_t gridRows, std::uint64_t gridCols)
    : rows(gridRows), cols(gridCols), cellCount(gridRows * gridCols) {
  reset();
}

void GridAccumulator::reset() {
  cellTimestamps.assign(cellCount, 0);
  cellStatistics.assign(cellCount, RunningStatistics());
}

GridAccumulator& getOrCreateGridAccumulator(std::map<std::string, GridAccumulator>& accumulators,
                                            const std::string& path, std::uint64_t rows, std::uint64_t cols,
                                            bool reset) {
  auto [it, created] = accumulators.try_emplace(path, rows, cols);
  if (reset && !created) it->second.reset();
  return it->second;
}

namespace {

// What filing a value into a cell of one row needs to know, read once per
// row so that the loops over cells keep it in registers.
struct GridCellRules {
  const std::uint64_t* columnTimestamps;
  std::uint64_t columnCount;
  std::uint64_t repetitions;
  bool writeThrough;
  bool preview;
  bool square;
  bool mean;
  bool stddev;
};

GridCellRules gridCellRules(const GridCellTarget& target, const detail::NodeTrigMetaData& node,
                            const DataAcquisitionModuleSigInfo& signal) noexcept {
  return {node.timestamps.data(), node.timestamps.size(), target.repetitions, target.writeThrough,
          node.preview,           signal.square,          signal.mean,        signal.stddev};
}

// One value into one cell: its statistics, its timestamp (from the frame's
// column timestamps) and the sample written into the chunk. True when the
// cell reached its repetitions outside a preview.
inline bool fileGridCellValue(RunningStatistics& statistics, std::uint64_t& cellTimestamp, CoreDouble& sample,
                              double value, std::uint64_t column, const GridCellRules& rules) {
  bool complete = false;
  double v = value;
  if (!std::isnan(value)) {
    if (column < rules.columnCount) cellTimestamp = rules.columnTimestamps[column];
    if (rules.square) v = value * value;
    statistics.add(v);
    complete = !rules.preview && statistics.count() >= rules.repetitions;
  }
  sample.timestamp = cellTimestamp;
  if (complete || rules.writeThrough) {
    if (rules.mean) {
      sample.value = statistics.mean();
    } else if (rules.stddev) {
      sample.value = statistics.stddev();
    } else {
      sample.value = v;
    }
  }
  if (rules.preview) statistics.reset();
  return complete;
}

bool gridRowReversed(const GridCellTarget& target) noexcept {
  return target.direction == 1 || (target.direction == 2 && (target.outRow % 2) == 1);
}

}  // namespace

bool accumulateGridCell(const GridCellTarget& target, std::uint64_t column, std::vector<CoreDouble>& chunk,
                        GridAccumulator& accumulator, double value, const detail::NodeTrigMetaData& node,
                        const DataAcquisitionModuleSigInfo& signal) {
  const std::uint64_t cols = target.cols;
  const std::uint64_t mapped = gridRowReversed(target) ? cols - 1 - column : column;
  const std::uint64_t cell = target.statRow * cols + mapped;
  const std::uint64_t out = target.outRow * cols + mapped;
  if (cell >= accumulator.cellCount || out >= chunk.size()) {
    LogRecord(logging::error) << kGridCellOutOfBounds;
    return false;
  }
  return fileGridCellValue(accumulator.cellStatistics[cell], accumulator.cellTimestamps[cell], chunk[out], value,
                           column, gridCellRules(target, node, signal));
}

bool fileTimeRow(const GridCellTarget& target, const double* values, std::uint64_t count,
                 std::vector<CoreDouble>& chunk, GridAccumulator& accumulator, const detail::NodeTrigMetaData& node,
                 const DataAcquisitionModuleSigInfo& signal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::uint64_t cols = target.cols;
  if (cols == 0) return false;
  bool complete = false;
  if (target.statRow >= accumulator.cellCount / cols || target.outRow >= chunk.size() / cols) {
    // Some cell lies beyond the grid: each one is refused on its own.
    for (std::uint64_t j = 0; j < cols; ++j) {
      const double value = j < count ? values[j] : nan;
      complete = accumulateGridCell(target, j, chunk, accumulator, value, node, signal) || complete;
    }
    return complete;
  }
  RunningStatistics* statistics = accumulator.cellStatistics.data() + target.statRow * cols;
  std::uint64_t* timestamps = accumulator.cellTimestamps.data() + target.statRow * cols;
  CoreDouble* samples = chunk.data() + target.outRow * cols;
  const bool reversed = gridRowReversed(target);
  const GridCellRules rules = gridCellRules(target, node, signal);
  for (std::uint64_t j = 0; j < cols; ++j) {
    const std::uint64_t mapped = reversed ? cols - 1 - j : j;
    const double value = j < count ? values[j] : nan;
    complete = fileGridCellValue(statistics[mapped], timestamps[mapped], samples[mapped], value, j, rules) || complete;
  }
  return complete;
}

namespace detail {

const DemodulatorFilterResponse& TransferFunctionRepo::response(double binWidth, double timeConstant,
                                                                std::uint64_t order, std::uint64_t count) {
  if (!(binWidth == binWidth_)) {
    binWidth_ = binWidth;
    responses_.clear();
  }
  DemodulatorFilterResponse& found = responses_[{timeConstant, order, count}];
  found.update(static_cast<std::int64_t>(order), count, timeConstant, binWidth);
  return found;
}

}  // namespace detail

SpectrumFiling fileSpectrum(const FftMetaData& fft, const DataAcquisitionModuleSigInfo& signal,
                            const GridCellTarget& target, GridAccumulator& accumulator, std::vector<CoreDouble>& chunk,
                            const detail::NodeTrigMetaData& node, detail::TransferFunctionRepo& responses,
                            bool absolute) {
  SpectrumFiling result;
  const std::uint64_t stride = std::max<std::uint64_t>(fft.binStride, 1);
  const std::uint64_t fftLength = std::max<std::uint64_t>(fft.fftLength, 1);
  const double binWidth = 1.0 / (static_cast<double>(fft.gridStep) * fft.timebase * static_cast<double>(fftLength));
  result.gridBinWidth = binWidth / static_cast<double>(stride);
  const bool twoSided = fft.valueKind == daq_value_kind::kComplex;
  const std::uint64_t n = fft.spectrum.size();
  const std::uint64_t m = twoSided ? n / 2 : n;
  result.firstFrequency = twoSided ? (1.0 - static_cast<double>((n * stride) / 2)) * result.gridBinWidth : 0.0;
  if (absolute) result.firstFrequency += fft.centerFrequency;

  const bool filter = signal.spectrumComponent == daq_spectrum_component::kFilterResponse;
  const DemodulatorFilterResponse* response = nullptr;
  if (filter && !std::isnan(fft.timeConstant)) response = &responses.response(binWidth, fft.timeConstant, fft.order, m);
  // Without a filter time constant the response is flat.
  auto responseAt = [&](std::uint64_t i) { return response != nullptr && i < m ? response->at(i) : 1.0; };

  if (target.statRow >= accumulator.rows) return result;
  auto binValue = [&](const std::complex<double>& bin, double factor) {
    const double re = bin.real() * fft.scale * factor;
    const double im = bin.imag() * fft.scale * factor;
    switch (signal.spectrumComponent) {
      case daq_spectrum_component::kReal: return re;
      case daq_spectrum_component::kImag: return im;
      case daq_spectrum_component::kAbs: return std::sqrt(re * re + im * im);
      case daq_spectrum_component::kPhase: return std::atan2(im, re);
      default: return std::numeric_limits<double>::quiet_NaN();
    }
  };
  GridCellTarget forward = target;
  forward.direction = 0;
  forward.cols = accumulator.cols;
  std::uint64_t column = twoSided ? stride - 1 : 0;
  // When every column of the spectrum lies within the grid row, the cells
  // are written through pointers to the row; otherwise each is checked.
  const std::uint64_t negativeBins = twoSided && n > m + 1 ? n - m - 1 : 0;
  const std::uint64_t bins = negativeBins + m;
  const std::uint64_t cols = forward.cols;
  const bool direct = cols > 0 && forward.statRow < accumulator.cellCount / cols &&
                      forward.outRow < chunk.size() / cols &&
                      (bins == 0 || (column < cols && (bins - 1) <= (cols - 1 - column) / stride));
  RunningStatistics* statistics = direct ? accumulator.cellStatistics.data() + forward.statRow * cols : nullptr;
  std::uint64_t* timestamps = direct ? accumulator.cellTimestamps.data() + forward.statRow * cols : nullptr;
  CoreDouble* samples = direct ? chunk.data() + forward.outRow * cols : nullptr;
  const GridCellRules rules = gridCellRules(forward, node, signal);
  auto place = [&](double value) {
    const bool complete =
        direct ? fileGridCellValue(statistics[column], timestamps[column], samples[column], value, column, rules)
               : accumulateGridCell(forward, column, chunk, accumulator, value, node, signal);
    result.complete = complete || result.complete;
    column += stride;
  };
  if (twoSided) {
    for (std::uint64_t i = m + 1, k = 0; i < n; ++i, ++k) {
      place(filter ? responseAt(m - 1 - k) : binValue(fft.spectrum[i], 1.0));
    }
  }
  for (std::uint64_t k = 0; k < m; ++k) {
    double factor = 1.0;
    if (!twoSided) {
      if (fft.valueKind == daq_value_kind::kFrequencyDeviation) {
        factor = k == 0 ? 0.0 : 2.0 * static_cast<double>(k) * binWidth;
      } else {
        factor = k == 0 ? 1.0 : 2.0;
      }
    }
    place(filter ? responseAt(k) : binValue(fft.spectrum[k], factor));
  }
  return result;
}

}  // namespace vantrel
