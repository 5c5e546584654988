// Spectra of the data acquisition module: the worker's transform lengths,
// bins and scaling, phase unwrapping, and the placement of spectrum bins and
// time-domain values into grid cells.
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/LogCapture.hpp"
#include "modules/daq/DaqGrid.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/SpectrumWorker.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

using detail::NodeTrigMetaData;

// Checks spectra from the transform to the grid cell, on frames and spectra built by hand. In the
// worker tests a frame holds nodes by path, each with rows of samples and the spectra requested
// through addSpectrum. computeFrameSpectra then fills those requests in place and keeps its
// transforms in a map owned by the caller, which may be passed on to the next frame. The column
// tests leave the worker out: they fill an FftMetaData themselves and let fileSpectrum place its
// bins into a chunk through an accumulator. The last test feeds single values to
// accumulateGridCell, so placement and averaging are checked without any spectrum.
TEST(DaqSpectrumWorker, LengthsBinsAndScale) {
  std::map<std::string, std::shared_ptr<detail::RawFFT>> raw;
  detail::TriggerMetaData frame(TriggerRecord{0, 0}, 1, 0.0);
  NodeTrigMetaData& real = frame.nodeData("/a", 1, 1000);
  std::fill(real.values[0].begin(), real.values[0].end(), 1.0);
  FftMetaData request;
  request.window = 0;
  real.addSpectrum("x", request);
  NodeTrigMetaData& complex = frame.nodeData("/b", 2, 8);
  for (int i = 0; i < 8; ++i) {
    complex.values[0][i] = std::cos(2 * std::numbers::pi * i / 8);
    complex.values[1][i] = std::sin(2 * std::numbers::pi * i / 8);
  }
  request.valueKind = daq_value_kind::kComplex;
  request.imagRow = 1;
  complex.addSpectrum("xiy", request);
  NodeTrigMetaData& preview = frame.nodeData("/c", 1, 1024);
  preview.preview = true;
  preview.sampleCount = 300;
  request.valueKind = daq_value_kind::kPlain;
  request.imagRow = 0;
  preview.addSpectrum("x", request);
  NodeTrigMetaData& outOfRange = frame.nodeData("/d", 1, 8);
  request.realRow = 1;
  outOfRange.addSpectrum("x", request);

  testing::LogCapture capture;
  detail::computeFrameSpectra(frame, raw);
  const FftMetaData& r = real.spectra.at("x");
  EXPECT_EQ(r.fftLength, 512u);
  EXPECT_EQ(r.binCount, 257);
  ASSERT_EQ(r.spectrum.size(), 257u);
  EXPECT_NEAR(r.spectrum[0].real() * r.scale, 1.0, 1e-12);  // rectangular window: DC of ones
  const FftMetaData& c = complex.spectra.at("xiy");
  EXPECT_EQ(c.fftLength, 8u);
  EXPECT_EQ(c.binCount, 7);
  EXPECT_EQ(c.binStride, 1u);
  ASSERT_EQ(c.spectrum.size(), 8u);
  EXPECT_NEAR(std::abs(c.spectrum[1]) * c.scale, 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(c.scale, 1.0 / 8.0);
  const FftMetaData& p = preview.spectra.at("x");
  EXPECT_EQ(p.fftLength, 256u);
  EXPECT_EQ(p.binStride, 4u);
  EXPECT_EQ(p.binCount, 513);
  EXPECT_EQ(p.spectrum.size(), 129u);
  const FftMetaData& o = outOfRange.spectra.at("x");
  EXPECT_TRUE(o.spectrum.empty());
  EXPECT_EQ(o.scale, 1.0);
  EXPECT_EQ(capture.count("Source signal index out of bounds. Skipped FFT calculation."), 1u);
  // Both signals named "x" share one transform.
  EXPECT_EQ(raw.size(), 2u);
}

// Sample 3 of the line is 3.9, stored as 3.9 - 2 pi = -2.38. The step down from 2.6 is larger than
// pi, which is what tells the unwrapping to add a turn back.
TEST(DaqSpectrumWorker, PhaseIsUnwrappedAndDetrended) {
  std::map<std::string, std::shared_ptr<detail::RawFFT>> raw;
  detail::TriggerMetaData frame(TriggerRecord{0, 0}, 1, 0.0);
  NodeTrigMetaData& node = frame.nodeData("/a", 1, 8);
  // A straight line wrapped into (-pi, pi]: after unwrapping and detrending
  // every input is zero.
  for (int i = 0; i < 8; ++i) node.values[0][i] = std::remainder(1.3 * i, 2 * std::numbers::pi);
  FftMetaData request;
  request.window = 0;
  request.valueKind = daq_value_kind::kPhase;
  node.addSpectrum("theta", request);
  detail::computeFrameSpectra(frame, raw);
  for (const auto& bin : node.spectra.at("theta").spectrum) EXPECT_LT(std::abs(bin), 1e-9);
}

TEST(DaqSpectrumWorker, AnUnknownWindowSkipsOnlyThatSpectrum) {
  testing::LogCapture capture;
  std::map<std::string, std::shared_ptr<detail::RawFFT>> raw;
  detail::TriggerMetaData frame(TriggerRecord{0, 0}, 1, 0.0);
  NodeTrigMetaData& node = frame.nodeData("/a", 1, 8);
  FftMetaData request;
  request.window = 5;
  node.addSpectrum("x", request);
  // The same node also gets a request with a known window, so its 8 / 2 + 1 = 5 bins show that the
  // skip is per spectrum and not per node or frame.
  request.window = 1;
  node.addSpectrum("y", request);
  EXPECT_NO_THROW(detail::computeFrameSpectra(frame, raw));
  EXPECT_TRUE(node.spectra.at("x").spectrum.empty());
  EXPECT_EQ(node.spectra.at("y").spectrum.size(), 5u);
  EXPECT_EQ(capture.count("Unknown FFT window function."), 1u);
}

// Memory that runs out while spectra are made (for a transform's plan and
// arrays, the unwrapped phase, the spectrum's copy, the worker's table of
// transforms) costs the spectra it hits and nothing else: the frame is
// finished, its other spectra made, and the next frame is whole again.
TEST(DaqSpectrumWorker, MemoryThatRunsOutSkipsOnlyTheSpectraItHits) {
  const auto frameOfThreeKinds = [] {
    auto frame = std::make_unique<detail::TriggerMetaData>(TriggerRecord{0, 0}, 1, 0.0);
    FftMetaData request;
    request.window = 1;
    frame->nodeData("/a", 1, 8).addSpectrum("x", request);
    request.valueKind = daq_value_kind::kPhase;
    frame->nodeData("/b", 1, 8).addSpectrum("theta", request);
    request.valueKind = daq_value_kind::kComplex;
    request.imagRow = 1;
    frame->nodeData("/c", 2, 8).addSpectrum("xiy", request);
    return frame;
  };
  const auto spectrumSizes = [](detail::TriggerMetaData& frame) {
    return std::vector<std::size_t>{frame.nodes.at("/a")->spectra.at("x").spectrum.size(),
                                    frame.nodes.at("/b")->spectra.at("theta").spectrum.size(),
                                    frame.nodes.at("/c")->spectra.at("xiy").spectrum.size()};
  };
  // Eight real samples give 8 / 2 + 1 = 5 bins, for plain values and phases alike; the complex
  // signal keeps all 8.
  const std::vector<std::size_t> whole = {5, 5, 8};
  for (const std::uint64_t failures :
       {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{4}, testing::kEveryAllocation}) {
    SCOPED_TRACE("failed allocations: " + std::to_string(failures));
    // A fresh table for each failure count makes the worker allocate its transforms again;
    // transforms kept from the round before would leave fewer allocations to fail.
    std::map<std::string, std::shared_ptr<detail::RawFFT>> raw;
    // The frame is built before failures are switched on, so that only allocations made by
    // computeFrameSpectra can be hit.
    auto first = frameOfThreeKinds();
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failAllocationsOfThisThread(failures);
    EXPECT_NO_THROW(detail::computeFrameSpectra(*first, raw));
    // Failures must end before the checks below, which allocate vectors and messages of their own
    // on this same thread.
    testing::stopFailingAllocations();
    // Proves that an allocation really failed during the call; otherwise the round would pass
    // without having tested anything.
    EXPECT_GT(testing::failedAllocations(), failedBefore);
    const std::vector<std::size_t> sizes = spectrumSizes(*first);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // A spectrum is either whole or empty. A partly filled one would be taken for a valid
      // result.
      EXPECT_TRUE(sizes[i] == 0 || sizes[i] == whole[i]) << "spectrum " << i << " of " << sizes[i] << " bins";
    }
    if (failures == testing::kEveryAllocation) {
      EXPECT_EQ(sizes, std::vector<std::size_t>(3, 0));
    }
    if (failures == 1) {
      EXPECT_EQ(sizes[2], whole[2]) << "one failure cost more than one spectrum";
    }

    // The second frame uses the same table, so a transform left half made by the failed pass would
    // show up here.
    auto next = frameOfThreeKinds();
    EXPECT_NO_THROW(detail::computeFrameSpectra(*next, raw));
    EXPECT_EQ(spectrumSizes(*next), whole);
  }
}

DataAcquisitionModuleSigInfo daqSignal(std::uint32_t component) {
  DataAcquisitionModuleSigInfo info("x");
  // Component 0 stands for a time-domain signal; a nonzero component makes it a frequency-domain
  // one.
  info.frequencyDomain = component != 0;
  info.spectrumComponent = component;
  return info;
}

GridCellTarget daqTarget(std::uint64_t cols, bool writeThrough = true) {
  GridCellTarget target;
  target.cols = cols;
  target.writeThrough = writeThrough;
  return target;
}

TEST(DaqSpectrumColumns, OneSidedAndTwoSided) {
  NodeTrigMetaData node(1, 8);
  FftMetaData fft;
  // With 8 samples 1 ms apart, a bin is 1 / (8 * 0.001) = 125 Hz wide, the unit of the frequencies
  // expected below.
  fft.timebase = 1e-3;
  fft.gridStep = 1;
  fft.fftLength = 8;
  fft.scale = 0.5;
  fft.spectrum = {{1, 0}, {0, 1}, {3, 4}, {1, 1}, {2, 0}};
  detail::TransferFunctionRepo responses;
  {
    GridAccumulator accumulator(1, 5);
    // Cells start as NaN, so a column that is never written fails its comparison instead of
    // passing as zero.
    std::vector<CoreDouble> chunk(5, CoreDouble(0, NAN));
    const auto signal = daqSignal(daq_spectrum_component::kAbs);
    const SpectrumFiling axis = fileSpectrum(fft, signal, daqTarget(5), accumulator, chunk, node, responses, false);
    EXPECT_DOUBLE_EQ(axis.gridBinWidth, 125.0);
    EXPECT_EQ(axis.firstFrequency, 0.0);
    EXPECT_TRUE(axis.complete);
    // A one-sided spectrum doubles the bins above zero frequency: bin 2 is |3 + 4i| * 0.5 * 2 = 5,
    // while bin 0 stays at 1 * 0.5. The last bin is doubled too.
    const double expected[] = {0.5, 1.0, 5.0, std::sqrt(2.0), 2.0};
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(chunk[i].value, expected[i]) << i;
  }
  {
    fft.valueKind = daq_value_kind::kComplex;
    fft.spectrum.clear();
    // Each bin holds its own index, so the output shows which bin landed in which column.
    for (int i = 0; i < 8; ++i) fft.spectrum.emplace_back(i, 0);
    fft.scale = 1.0;
    GridAccumulator accumulator(1, 7);
    std::vector<CoreDouble> chunk(7, CoreDouble(0, NAN));
    const auto signal = daqSignal(daq_spectrum_component::kReal);
    const SpectrumFiling axis = fileSpectrum(fft, signal, daqTarget(7), accumulator, chunk, node, responses, false);
    EXPECT_DOUBLE_EQ(axis.firstFrequency, -3 * 125.0);
    // Negative frequencies come first: bins 5 to 7 are -375 to -125 Hz, and bin 0 sits in the
    // middle column. Bin 4, at half the sampling rate, is left out, hence 7 columns for 8 bins.
    // Nothing is doubled here.
    const double expected[] = {5, 6, 7, 0, 1, 2, 3};
    for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(chunk[i].value, expected[i]) << i;
    fft.centerFrequency = 1000.0;
    EXPECT_DOUBLE_EQ(fileSpectrum(fft, signal, daqTarget(7), accumulator, chunk, node, responses, true).firstFrequency,
                     1000.0 - 375.0);
  }
  {
    fft.valueKind = daq_value_kind::kFrequencyDeviation;
    // Each bin is multiplied by its frequency on top of the one-sided doubling: bin 2 gives 1 * 2
    // * 250 = 4 * 125, and bin 0 becomes 0 whatever it holds.
    fft.spectrum = {{3, 0}, {1, 0}, {1, 0}};
    GridAccumulator accumulator(1, 3);
    std::vector<CoreDouble> chunk(3, CoreDouble(0, NAN));
    const auto signal = daqSignal(daq_spectrum_component::kReal);
    fileSpectrum(fft, signal, daqTarget(3), accumulator, chunk, node, responses, false);
    EXPECT_EQ(chunk[0].value, 0.0);
    EXPECT_DOUBLE_EQ(chunk[1].value, 2 * 125.0);
    EXPECT_DOUBLE_EQ(chunk[2].value, 4 * 125.0);
  }
}

TEST(DaqSpectrumColumns, FilterResponsesAreCachedPerBinWidth) {
  NodeTrigMetaData node(1, 8);
  FftMetaData fft;
  fft.timebase = 1e-3;
  fft.gridStep = 1;
  fft.fftLength = 8;
  fft.valueKind = daq_value_kind::kComplex;
  fft.timeConstant = 1e-3;
  fft.order = 2;
  fft.spectrum.assign(8, {1, 0});
  detail::TransferFunctionRepo responses;
  GridAccumulator accumulator(1, 7);
  std::vector<CoreDouble> chunk(7, CoreDouble(0, NAN));
  auto signal = daqSignal(daq_spectrum_component::kFilterResponse);
  fileSpectrum(fft, signal, daqTarget(7), accumulator, chunk, node, responses, false);
  EXPECT_DOUBLE_EQ(chunk[3].value, 1.0);  // zero frequency
  // Two filter stages have the magnitude 1 / (1 + y * y), with y = 2 pi * time constant *
  // frequency. At 125 Hz y is about 0.785 and the response about 0.618.
  const double y = 2 * std::numbers::pi * 1e-3 * 125.0;
  EXPECT_NEAR(chunk[4].value, 1.0 / (1 + y * y), 1e-12);
  EXPECT_NEAR(chunk[2].value, chunk[4].value, 1e-15);  // symmetric
  // A second time constant at the same bin width adds an entry beside the first.
  fft.timeConstant = 2e-3;
  fileSpectrum(fft, signal, daqTarget(7), accumulator, chunk, node, responses, false);
  EXPECT_EQ(responses.size(), 2u);
  // A new grid step changes the bin width, and the two responses held for the old width give way
  // to a single new one.
  fft.gridStep = 2;
  fileSpectrum(fft, signal, daqTarget(7), accumulator, chunk, node, responses, false);
  EXPECT_EQ(responses.size(), 1u);
}

TEST(DaqGridCells, RepetitionsDirectionsAndPreview) {
  NodeTrigMetaData node(1, 3);
  node.timestamps = {10, 20, 30};
  GridAccumulator accumulator(2, 3);
  std::vector<CoreDouble> chunk(6, CoreDouble(0, NAN));
  DataAcquisitionModuleSigInfo mean("x");
  mean.mean = true;
  GridCellTarget target = daqTarget(3);
  // A cell is complete, and the call returns true, with its second value: 1 and then 3 give the
  // mean 2.
  target.repetitions = 2;
  EXPECT_FALSE(accumulateGridCell(target, 0, chunk, accumulator, 1.0, node, mean));
  EXPECT_EQ(chunk[0].value, 1.0);  // written through
  EXPECT_TRUE(accumulateGridCell(target, 0, chunk, accumulator, 3.0, node, mean));
  EXPECT_EQ(chunk[0].value, 2.0);
  EXPECT_EQ(chunk[0].timestamp, 10u);
  // Reverse: column 0 lands in the last cell; bidirectional reverses odd rows.
  target.direction = 1;
  accumulateGridCell(target, 0, chunk, accumulator, 5.0, node, mean);
  EXPECT_EQ(chunk[2].value, 5.0);
  target.direction = 2;
  // outRow picks the row in the chunk and statRow the row of statistics. Row 1 is odd, so column 0
  // goes to the last cell, 1 * 3 + 2 = 5.
  target.outRow = 1;
  target.statRow = 1;
  accumulateGridCell(target, 0, chunk, accumulator, 7.0, node, mean);
  EXPECT_EQ(chunk[5].value, 7.0);
  // NaN adds nothing; a cell beyond the accumulator is refused.
  target.direction = 0;
  EXPECT_FALSE(accumulateGridCell(target, 1, chunk, accumulator, NAN, node, mean));
  EXPECT_EQ(accumulator.cellStatistics[4].count(), 0u);
  testing::LogCapture capture;
  // Row 5 would start at cell 15 of an accumulator with 6. outRow is still valid, so it is the
  // statistics row that gets refused.
  target.statRow = 5;
  EXPECT_FALSE(accumulateGridCell(target, 0, chunk, accumulator, 1.0, node, mean));
  EXPECT_EQ(capture.count("Access out of bounds in data acquisition. This should never happen."), 1u);
  // A preview writes but keeps nothing.
  node.preview = true;
  target.statRow = 1;
  target.outRow = 1;
  // Cell 4 has taken only a NaN so far, so its count is still 0 and would reveal a preview value
  // that was kept.
  EXPECT_FALSE(accumulateGridCell(target, 1, chunk, accumulator, 9.0, node, mean));
  EXPECT_EQ(chunk[4].value, 9.0);
  EXPECT_EQ(accumulator.cellStatistics[4].count(), 0u);
}

}  // namespace
}  // namespace vantrel
