// Device sample words: the conversions between raw 16-bit words (sample in
// the high bits, marker bits in the low bits) and sample values, and the byte
// buffer of one waveform in the layout of its AWG generation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/waveform/Signal.hpp"

namespace vantrel {

// Sample format of makeRawWave: the Morzan layouts; anything else is Velmar.
inline constexpr std::int32_t kRawFormatMorzan = 1;

// Raw word -> sample value / marker bits.
double rawSampleToDouble(std::int32_t word);
std::uint8_t rawSampleMarkers(std::int32_t word);
// An 18-bit device word (sample in bits 17..2) -> sample value.
double rawSample14ToDouble(std::int32_t word);

// Sample value (clamped to -1..1, rounded half away from zero) -> raw word.
// A NaN has no word: these raise WavetableException for it, so that no
// undefined conversion reaches the image.
std::int32_t packRawSample14(std::int32_t marker, double x);  // 14-bit sample, 2 marker bits
std::int32_t packRawSample15(std::int32_t marker, double x);  // 15-bit sample, 1 marker bit
std::int32_t packRawSample16(double x);                       // 16-bit sample

// The first sample of the signal that is not a number, or -1. Waveform
// functions check their result with it and report the function by name.
std::int64_t firstNanSample(const Signal& signal);

class RawWave {
 public:
  virtual ~RawWave() = default;
  virtual std::uint64_t size() = 0;        // bytes
  virtual const std::uint8_t* data() = 0;  // little-endian 16-bit words
};

// A placeholder's zero bytes, allocated on the first data().
class RawWavePlaceHolder final : public RawWave {
 public:
  explicit RawWavePlaceHolder(std::uint64_t bytes) : size_(bytes) {}
  std::uint64_t size() override { return size_; }
  const std::uint8_t* data() override;

 private:
  std::uint64_t size_;
  std::vector<std::uint8_t> bytes_;
};

// One word per sample entry, channels interleaved as in the signal.
class RawWaveWords : public RawWave {
 public:
  std::uint64_t size() override { return bytes_.size(); }
  const std::uint8_t* data() override { return bytes_.data(); }

 protected:
  explicit RawWaveWords(std::size_t words) : bytes_(2 * words) {}
  void put(std::size_t i, std::int32_t word) {
    bytes_[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
    bytes_[2 * i + 1] = static_cast<std::uint8_t>((word >> 8) & 0xFF);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// As many marker bits per word as the channels use (none, bit 0, or both).
class RawWaveMorzan16 final : public RawWaveWords {
 public:
  explicit RawWaveMorzan16(const Signal& signal);
};

// Always 14-bit samples with two marker bits.
class RawWaveVelmar final : public RawWaveWords {
 public:
  explicit RawWaveVelmar(const Signal& signal);
};

// Placeholder signals give zeros of channels x length words; format
// kRawFormatMorzan the Morzan layout, any other the Velmar layout. Raises
// WavetableException for a sample that is not a number.
std::unique_ptr<RawWave> makeRawWave(const Signal& signal, std::int32_t sampleFormat);

}  // namespace vantrel
