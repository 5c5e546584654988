/*
 * Converts between sample values and device words, and fills a waveform's byte buffer with such
 * words. makeRawWave picks the buffer class; the Morzan and Velmar constructors pack every entry
 * at once, while a placeholder waits for data(). All packing goes through one scaling step, which
 * clamps and refuses NaN.
 */
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"

#include <cmath>

#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {

namespace {

// round(clamp(x) * scale), halves away from zero; NaN refused.
std::int32_t scaled(double x, double scale) {
  // Must come first: NaN fails both comparisons below and would reach lround unclamped.
  if (std::isnan(x)) throw WavetableException("waveform sample is not a number");
  const double clamped = x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x);
  return static_cast<std::int32_t>(std::lround(clamped * scale));
}

std::int16_t low16(std::int32_t word) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(word & 0xFFFF)); }

}  // namespace

double rawSampleToDouble(std::int32_t word) { return static_cast<double>(low16(word & 0xFFFC)) / 32767.0; }

std::uint8_t rawSampleMarkers(std::int32_t word) { return static_cast<std::uint8_t>(word & 3); }

double rawSample14ToDouble(std::int32_t word) {
  // An 18-bit word: the sample sits in bits 17..2.
  const std::uint32_t shifted = static_cast<std::uint32_t>(word) >> 2;
  return static_cast<double>(low16(static_cast<std::int32_t>(shifted))) / 32767.0;
}

// The scaled sample times 4 leaves the two low bits clear, so adding the marker only sets those: x
// 0.5 with marker 3 gives 4096 * 4 + 3 = 16387.
std::int32_t packRawSample14(std::int32_t marker, double x) { return scaled(x, 8191.0) * 4 + (marker & 3); }
std::int32_t packRawSample15(std::int32_t marker, double x) { return scaled(x, 16383.0) * 2 + (marker & 1); }
std::int32_t packRawSample16(double x) { return scaled(x, 32767.0); }

std::int64_t firstNanSample(const Signal& signal) {
  for (std::size_t i = 0; i < signal.samples.size(); ++i) {
    if (std::isnan(signal.samples[i])) return static_cast<std::int64_t>(i);
  }
  return -1;
}

const std::uint8_t* RawWavePlaceHolder::data() {
  bytes_.resize(size_, 0);
  return bytes_.data();
}

RawWaveMorzan16::RawWaveMorzan16(const Signal& signal) : RawWaveWords(signal.samples.size()) {
  std::uint8_t used = 0;
  // One layout serves the whole waveform, so marker bit 1 on a single channel puts every channel
  // on 14-bit samples.
  for (const std::uint8_t m : signal.channelMarkers) used |= m;
  used &= 3;
  for (std::size_t i = 0; i < signal.samples.size(); ++i) {
    const std::int32_t m = i < signal.markers.size() ? signal.markers[i] : 0;
    const double x = signal.samples[i];
    put(i, used == 0 ? packRawSample16(x) : used == 1 ? packRawSample15(m, x) : packRawSample14(m, x));
  }
}

RawWaveVelmar::RawWaveVelmar(const Signal& signal) : RawWaveWords(signal.samples.size()) {
  for (std::size_t i = 0; i < signal.samples.size(); ++i) {
    const std::int32_t m = i < signal.markers.size() ? signal.markers[i] : 0;
    put(i, packRawSample14(m, signal.samples[i]));
  }
}

std::unique_ptr<RawWave> makeRawWave(const Signal& signal, std::int32_t sampleFormat) {
  // Tested before the format, and still true after materialize(), which leaves the flag set; 2
  // channels of 100 samples take 400 bytes.
  if (signal.placeholder) {
    return std::make_unique<RawWavePlaceHolder>(static_cast<std::uint64_t>(signal.channels) * signal.length * 2);
  }
  if (sampleFormat == kRawFormatMorzan) return std::make_unique<RawWaveMorzan16>(signal);
  return std::make_unique<RawWaveVelmar>(signal);
}

}  // namespace vantrel
