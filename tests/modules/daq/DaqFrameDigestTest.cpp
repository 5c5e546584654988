// The digest of whole frames of the data acquisition module: a demodulator
// node resampled onto the column grid (dense, sparse and on-grid data; the
// nearest, linear and exact modes; a preview), the frame's spectra (complex,
// real, phase and frequency-deviation input, several windows), and the
// filing of time-domain rows and spectra into grids over several frames
// (square, mean, deviation, directions, repetitions, filter responses). It
// pins every output bit of the frame path, so that a rewrite of its inner
// loops shows at once whether any value, timestamp or cell moved.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/daq/DaqGrid.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/DataResampler.hpp"
#include "modules/daq/SpectrumWorker.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "support/ByteDigest.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kFrameCols = 128;
constexpr std::uint64_t kFrameRows = 3;
constexpr double kFrameTimebase = 1.0 / 60e6;

// Demodulator samples `spacing` ticks apart from tick 1000 in two chunks,
// with a small jitter unless exact, and fields that differ per sample.
std::shared_ptr<vqData<CoreDemodSample>> frameDemodNode(std::uint64_t count, std::uint64_t spacing, bool exact) {
  auto node = std::make_shared<vqData<CoreDemodSample>>(true);
  std::uint64_t state = 987654321;
  std::uint64_t t = 1000;
  for (std::uint64_t c = 0; c < 2; ++c) {
    node->growBy(1);
    auto& chunk = node->lastChunk();
    for (std::uint64_t i = 0; i < count / 2; ++i) {
      const std::uint64_t n = c * (count / 2) + i;
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      CoreDemodSample s;
      s.timestamp = t;
      const double phase = 0.013 * static_cast<double>(n);
      s.x = std::cos(phase) + 0.1 * std::sin(7.0 * phase);
      s.y = std::sin(phase) - 0.05 * std::cos(3.0 * phase);
      s.frequency = 1e5 + static_cast<double>(n % 11);
      s.phase = std::remainder(0.3 * static_cast<double>(n), 2.0 * M_PI);
      s.bits = static_cast<std::uint32_t>(n * 2654435761u);
      s.trigger = static_cast<std::uint32_t>(n * 40503u);
      s.auxin0 = static_cast<double>(n % 5) * 0.25;
      s.auxin1 = -0.5;
      chunk.samples.push_back(s);
      t += spacing + (exact ? 0 : (state >> 40) % (spacing / 8 + 1));
    }
    chunk.time.mindelta = spacing;
    chunk.time.lastTimestamp = chunk.samples.back().timestamp;
  }
  return node;
}

DataAcquisitionModuleSigInfo frameSignal(const std::string& name, std::int64_t index, std::uint32_t kind) {
  DataAcquisitionModuleSigInfo info(name);
  info.signalIndex = index;
  info.valueKind = kind;
  if (kind == daq_value_kind::kComplex) info.secondIndex = 1;
  return info;
}

void addRecord(test::ByteDigest& digest, const detail::NodeTrigMetaData& record) {
  for (std::uint64_t ts : record.timestamps) digest.addValue(ts);
  for (const auto& row : record.values) {
    for (double v : row) digest.addValue(v);
  }
  digest.addValue(record.sampleCount);
  digest.addValue(static_cast<std::uint8_t>(record.onGrid));
  digest.addValue(static_cast<std::uint8_t>(record.preview));
}

void addSpectrum(test::ByteDigest& digest, const FftMetaData& fft) {
  digest.addValue(fft.fftLength);
  digest.addValue(fft.binCount);
  digest.addValue(fft.binStride);
  digest.addValue(fft.scale);
  digest.addValue(fft.enbw);
  for (const auto& bin : fft.spectrum) {
    digest.addValue(bin.real());
    digest.addValue(bin.imag());
  }
}

void addGrid(test::ByteDigest& digest, const GridAccumulator& accumulator, const std::vector<CoreDouble>& chunk) {
  for (const CoreDouble& cell : chunk) {
    digest.addValue(cell.timestamp);
    digest.addValue(cell.value);
  }
  for (std::uint64_t i = 0; i < accumulator.cellCount; ++i) {
    digest.addValue(accumulator.cellTimestamps[i]);
    digest.addValue(accumulator.cellStatistics[i].count());
    digest.addValue(accumulator.cellStatistics[i].mean());
  }
}

// One grid of one signal: its statistics and chunk, and how its rows go in.
struct FrameGrid {
  FrameGrid(DataAcquisitionModuleSigInfo info, std::uint64_t cols, std::uint32_t direction, std::uint64_t repetitions,
            bool writeThrough)
      : signal(std::move(info)),
        accumulator(kFrameRows, cols),
        chunk(kFrameRows * cols, CoreDouble(0, NAN)),
        direction(direction),
        repetitions(repetitions),
        writeThrough(writeThrough) {}

  GridCellTarget target(std::uint64_t row) const {
    GridCellTarget t;
    t.outRow = t.statRow = row;
    t.cols = accumulator.cols;
    t.direction = direction;
    t.repetitions = repetitions;
    t.writeThrough = writeThrough;
    return t;
  }

  DataAcquisitionModuleSigInfo signal;
  GridAccumulator accumulator;
  std::vector<CoreDouble> chunk;
  std::uint32_t direction;
  std::uint64_t repetitions;
  bool writeThrough;
};

// The digest of all cases, with time-domain rows filed cell by cell or a row
// at a time (which must give the same bits); `completions` receives whether
// each filed row completed a cell.
std::string frameDigest(bool byRow, std::vector<bool>& completions) {
  struct Case {
    std::uint64_t spacing;  // ticks between samples
    std::uint64_t step;     // ticks between columns
    std::uint32_t mode;
    bool exact;  // samples exactly on the grid
    bool preview;
    bool ending;  // the data ends halfway through the first frame
  };
  // Dense (about 40 samples a column), near one a column, sparse (a sample
  // every 6 columns), on the grid, and previews of data that ends within the
  // frame (a shorter transform, empty columns).
  const Case cases[] = {
      {25, 1000, 2, false, false, false},   {25, 1000, 1, false, false, false},  {900, 1000, 2, false, false, false},
      {900, 1000, 1, false, false, false},  {900, 1000, 4, false, false, false}, {6000, 1000, 2, false, false, false},
      {6000, 1000, 0, false, false, false}, {1000, 1000, 4, true, false, false}, {900, 1000, 2, false, true, true},
      {25, 1000, 1, false, true, true},
  };
  // Rows: x, y, r, theta, frequency, phase, auxin0, bits, trigger, trigger bit 1.
  const std::vector<std::int64_t> indices{0, 1, 2, 3, 4, 5, 6, 8, 9, 101};
  const std::vector<std::uint64_t> signals(indices.begin(), indices.end());

  test::ByteDigest digest;
  for (const Case& c : cases) {
    const std::uint64_t span = kFrameCols * c.step;
    auto node = frameDemodNode(c.ending ? span / c.spacing : 3 * span / c.spacing + 4, c.spacing, c.exact);
    std::vector<FrameGrid> timeGrids;
    {
      timeGrids.emplace_back(frameSignal("x", 0, daq_value_kind::kPlain), kFrameCols, 0, 1, true);
      DataAcquisitionModuleSigInfo r = frameSignal("r", 2, daq_value_kind::kPlain);
      r.square = true;
      r.mean = true;
      timeGrids.emplace_back(r, kFrameCols, 1, 2, false);
      DataAcquisitionModuleSigInfo theta = frameSignal("theta", 3, daq_value_kind::kPhase);
      theta.stddev = true;
      timeGrids.emplace_back(theta, kFrameCols, 2, 2, true);
      timeGrids.emplace_back(frameSignal("trigin4", 101, daq_value_kind::kPlain), kFrameCols, 0, 1, false);
    }
    struct SpectrumGrid {
      std::string name;
      std::uint32_t component;
      bool absolute;
    };
    const SpectrumGrid spectrumSignals[] = {
        {"xiy", daq_spectrum_component::kAbs, false},  {"xiy", daq_spectrum_component::kPhase, true},
        {"xiy", daq_spectrum_component::kReal, false}, {"xiy", daq_spectrum_component::kFilterResponse, false},
        {"x", daq_spectrum_component::kAbs, false},    {"theta", daq_spectrum_component::kImag, false},
        {"df", daq_spectrum_component::kReal, false},
    };
    std::map<std::string, std::shared_ptr<detail::RawFFT>> raw;
    detail::TransferFunctionRepo responses;
    std::vector<FrameGrid> spectrumGrids;
    for (std::uint64_t f = 0; f < 4; ++f) {
      const std::uint64_t start = 1000 + span / 2 + f * (span / 3) + (c.exact ? 0 : 17);
      detail::TriggerMetaData frame(TriggerRecord{start, 0}, c.step, 0.0);
      detail::NodeTrigMetaData& record = frame.nodeData("/dev1/demods/0/sample", indices.size(), kFrameCols);
      double frequency = 0.0;
      DataResampler resampler(record, signals, start, c.step, kFrameCols, c.mode, &frequency, c.preview && f == 0);
      node->accept(resampler);
      addRecord(digest, record);
      digest.addValue(frequency);

      FftMetaData request;
      request.timebase = kFrameTimebase;
      request.gridStep = c.step;
      request.centerFrequency = frequency;
      request.window = 1;
      request.valueKind = daq_value_kind::kComplex;
      request.realRow = 0;
      request.imagRow = 1;
      request.timeConstant = 1e-6;
      request.order = 4;
      record.addSpectrum("xiy", request);
      request.valueKind = daq_value_kind::kPlain;
      request.imagRow = 0;
      request.window = 3;
      request.timeConstant = NAN;
      record.addSpectrum("x", request);
      request.valueKind = daq_value_kind::kPhase;
      request.realRow = 3;
      request.window = 0;
      record.addSpectrum("theta", request);
      request.valueKind = daq_value_kind::kFrequencyDeviation;
      request.window = 4;
      record.addSpectrum("df", request);
      detail::computeFrameSpectra(frame, raw);
      for (const auto& [name, fft] : record.spectra) addSpectrum(digest, fft);

      const std::uint64_t row = f % kFrameRows;
      for (FrameGrid& grid : timeGrids) {
        const std::uint64_t p = static_cast<std::uint64_t>(
            std::find(indices.begin(), indices.end(), grid.signal.signalIndex) - indices.begin());
        if (byRow) {
          completions.push_back(fileTimeRow(grid.target(row), record.values[p].data(), record.values[p].size(),
                                            grid.chunk, grid.accumulator, record, grid.signal));
          continue;
        }
        bool complete = false;
        for (std::uint64_t j = 0; j < kFrameCols; ++j) {
          complete = accumulateGridCell(grid.target(row), j, grid.chunk, grid.accumulator, record.values[p][j], record,
                                        grid.signal) ||
                     complete;
        }
        completions.push_back(complete);
      }
      if (spectrumGrids.empty()) {
        for (const SpectrumGrid& s : spectrumSignals) {
          const FftMetaData& fft = record.spectra.at(s.name);
          DataAcquisitionModuleSigInfo info = frameSignal(s.name, 0, fft.valueKind);
          info.frequencyDomain = true;
          info.spectrumComponent = s.component;
          info.mean = s.component == daq_spectrum_component::kAbs;
          spectrumGrids.emplace_back(info, static_cast<std::uint64_t>(fft.binCount), 0, 2, s.absolute);
        }
      }
      for (std::size_t k = 0; k < spectrumGrids.size(); ++k) {
        FrameGrid& grid = spectrumGrids[k];
        const SpectrumFiling filing =
            fileSpectrum(record.spectra.at(spectrumSignals[k].name), grid.signal, grid.target(row), grid.accumulator,
                         grid.chunk, record, responses, spectrumSignals[k].absolute);
        digest.addValue(filing.gridBinWidth);
        digest.addValue(filing.firstFrequency);
        digest.addValue(static_cast<std::uint8_t>(filing.complete));
      }
    }
    for (const FrameGrid& grid : timeGrids) addGrid(digest, grid.accumulator, grid.chunk);
    for (const FrameGrid& grid : spectrumGrids) addGrid(digest, grid.accumulator, grid.chunk);
  }
  return digest.hex();
}

TEST(DaqFrame, ResampledSpectraAndGridsKeepTheirDigest) {
  std::vector<bool> byCell;
  EXPECT_EQ(frameDigest(false, byCell), "be039f8b9641bef1");
  std::vector<bool> byRow;
  EXPECT_EQ(frameDigest(true, byRow), "be039f8b9641bef1");
  EXPECT_EQ(byRow, byCell);
  // Some rows complete cells, some do not.
  EXPECT_NE(std::count(byCell.begin(), byCell.end(), true), 0);
  EXPECT_NE(std::count(byCell.begin(), byCell.end(), false), 0);
}

// Frames of one to five rows, of fields only (x, y, frequency, phase) or
// with derived values (r, theta, bits), in each grid mode and density: the
// resampler's paths per row count and row kind.
TEST(DaqFrame, RowSetsKeepTheirDigest) {
  const std::vector<std::vector<std::uint64_t>> rowSets = {
      {0}, {0, 1}, {1, 4, 5}, {0, 1, 4, 5}, {2}, {0, 3}, {8, 1, 0}, {0, 1, 2, 3}, {0, 1, 4, 5, 6},
  };
  struct Density {
    std::uint64_t spacing;
    bool exact;
  };
  const Density densities[] = {{25, false}, {900, false}, {6000, false}, {1000, true}};
  const std::uint32_t modes[] = {0, 1, 2, 4};
  test::ByteDigest digest;
  for (const Density& d : densities) {
    const std::uint64_t step = 1000;
    const std::uint64_t span = kFrameCols * step;
    auto node = frameDemodNode(2 * span / d.spacing, d.spacing, d.exact);
    for (const std::uint32_t mode : modes) {
      for (const auto& signals : rowSets) {
        for (const std::uint64_t start : {std::uint64_t{1000}, std::uint64_t{1000 + span / 3}}) {
          detail::NodeTrigMetaData record(signals.size(), kFrameCols);
          DataResampler resampler(record, signals, start, step, kFrameCols, mode, nullptr, false);
          node->accept(resampler);
          addRecord(digest, record);
        }
      }
    }
  }
  EXPECT_EQ(digest.hex(), "30f3d2647a363c35");
}

}  // namespace
}  // namespace vantrel
