// The cell statistics of the data acquisition module's result grids and the
// placement of one frame's values (time-domain rows or spectrum bins) into a
// grid row: running statistics per cell, write-through of intermediate
// values, column direction, and the spectrum columns with their frequency
// axis and the demodulator filter responses. Module thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "utils/Statistics.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"

namespace vantrel {

struct FftMetaData;
class DataAcquisitionModuleSigInfo;
namespace detail {
struct NodeTrigMetaData;
}

// The running statistics of one result grid. The size is fixed when the
// accumulator is made; a reset refills the cells and keeps it.
struct GridAccumulator {
  GridAccumulator(std::uint64_t gridRows, std::uint64_t gridCols);
  void reset();

  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t cellCount = 0;
  std::vector<std::uint64_t> cellTimestamps;
  std::vector<RunningStatistics> cellStatistics;
};

// What one cell of one signal's grid takes: its sample in the result chunk,
// its timestamp and its running statistics.
inline constexpr std::uint64_t kGridCellBytes = sizeof(CoreDouble) + sizeof(std::uint64_t) + sizeof(RunningStatistics);

// The result path's accumulator, made with (rows, cols) when missing; reset
// when asked.
GridAccumulator& getOrCreateGridAccumulator(std::map<std::string, GridAccumulator>& accumulators,
                                            const std::string& path, std::uint64_t rows, std::uint64_t cols,
                                            bool reset);

// Where one value of one frame goes.
struct GridCellTarget {
  std::uint64_t outRow = 0;   // row of the chunk written
  std::uint64_t statRow = 0;  // row of the statistics
  std::uint64_t cols = 0;     // columns of the grid
  std::uint32_t direction = 0;
  std::uint64_t repetitions = 1;
  bool writeThrough = false;
};

// Adds one value to a cell (column before direction mapping) and writes the
// cell into the chunk's samples (row-major, cols per row). True when the cell
// reached `repetitions` values outside a preview. A cell beyond the
// accumulator is logged and skipped.
bool accumulateGridCell(const GridCellTarget& target, std::uint64_t column, std::vector<CoreDouble>& chunk,
                        GridAccumulator& accumulator, double value, const detail::NodeTrigMetaData& node,
                        const DataAcquisitionModuleSigInfo& signal);

// One frame's row of a time-domain signal into a grid row: column j takes
// values[j] (NaN from count on), for j below target.cols, exactly as
// accumulateGridCell one column after the other. True when any cell reached
// its repetitions.
bool fileTimeRow(const GridCellTarget& target, const double* values, std::uint64_t count,
                 std::vector<CoreDouble>& chunk, GridAccumulator& accumulator, const detail::NodeTrigMetaData& node,
                 const DataAcquisitionModuleSigInfo& signal);

namespace detail {

// Demodulator filter responses per (time constant, order, bin count), kept
// while the bin width stays the same.
class TransferFunctionRepo {
 public:
  // The response for the key, recomputed when its parameters changed; the
  // repository is emptied first when the bin width differs from the last one.
  const DemodulatorFilterResponse& response(double binWidth, double timeConstant, std::uint64_t order,
                                            std::uint64_t count);
  std::size_t size() const noexcept { return responses_.size(); }

 private:
  double binWidth_ = std::numeric_limits<double>::quiet_NaN();
  std::map<std::tuple<double, std::uint64_t, std::uint64_t>, DemodulatorFilterResponse> responses_;
};

}  // namespace detail

struct SpectrumFiling {
  double gridBinWidth = 0.0;
  double firstFrequency = 0.0;
  bool complete = false;
};

// Files one spectrum into a grid row: negative frequencies first for complex
// input, single-sided factors otherwise, the requested component (or the
// filter response); columns advance by the spectrum's bin stride. Beyond the
// accumulator's rows only the axis is computed.
SpectrumFiling fileSpectrum(const FftMetaData& fft, const DataAcquisitionModuleSigInfo& signal,
                            const GridCellTarget& target, GridAccumulator& accumulator, std::vector<CoreDouble>& chunk,
                            const detail::NodeTrigMetaData& node, detail::TransferFunctionRepo& responses,
                            bool absolute);

}  // namespace vantrel
