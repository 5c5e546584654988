// One whole spectrum of the zoom FFT: a header of scalar values and a set of
// equally long signal vectors addressed by name. The node
// vqData<CoreSpectrumWave> is instantiated once, in CoreSpectrumWave.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "vqInterface/vqCore/node/WavePayloadTraits.hpp"

namespace vantrel {

struct VQEvent;

// The block that the C API hands to callers unchanged as the head of a
// spectrum result: order, widths and the zero reserved bytes are part of that
// interface.
struct SpectrumWaveHeader {
  std::uint64_t timestamp = 0;
  std::uint64_t samplecount = 0;  // change it through CoreSpectrumWave::resize
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  std::uint8_t spectrummode = 0;
  std::uint8_t window = 0;
  std::uint8_t reserved[12] = {};
  double bandwidth = 0.0;
  double rate = 0.0;
  double center = 0.0;
  double resolution = 0.0;
  double aliasingreject = 0.0;
  double nenbw = 0.0;
  double overlap = 0.0;
};
static_assert(sizeof(SpectrumWaveHeader) == 88, "the spectrum header block is 88 bytes");
static_assert(std::is_standard_layout_v<SpectrumWaveHeader> && std::is_trivially_copyable_v<SpectrumWaveHeader>);
static_assert(offsetof(SpectrumWaveHeader, flags) == 16 && offsetof(SpectrumWaveHeader, window) == 19 &&
              offsetof(SpectrumWaveHeader, reserved) == 20 && offsetof(SpectrumWaveHeader, bandwidth) == 32 &&
              offsetof(SpectrumWaveHeader, overlap) == 80);

// The signal names of a spectrum in their creation order ("grid", "filter",
// "x", "y", "r"), and the (empty) list of header names.
const std::vector<std::string>& spectrumWaveSignalNames();
const std::vector<std::string>& spectrumWaveHeaderNames();

struct CoreSpectrumWave {
 public:
  using SignalMap = std::map<std::string, std::vector<double>>;
  using HeaderMap = std::map<std::string, std::vector<std::uint64_t>>;

  // Every number 0, both maps empty.
  CoreSpectrumWave() = default;
  // Type 1 is the only type: five signals of n NaN each. Any other type
  // throws VQAPIException "Unknown type for spectrum wave.".
  CoreSpectrumWave(std::uint8_t type, std::uint64_t n);

  // Every vector to n elements: new signal elements NaN, new header elements 0.
  void resize(std::uint64_t n);

  // The vector of the name. A name the record lacks is logged and answered
  // with the record's spare vector, brought to the point count (NaN fill).
  std::vector<double>& getSignal(const std::string& name);
  const std::vector<double>& getSignal(const std::string& name) const;

  // A spectrum has no scalar value for the resampler, whatever the selection.
  double scalarValue(std::uint64_t /*selection*/) const noexcept { return std::numeric_limits<double>::quiet_NaN(); }

  SpectrumWaveHeader& header() noexcept { return header_; }
  const SpectrumWaveHeader& header() const noexcept { return header_; }
  SignalMap& signals() noexcept { return signals_; }
  const SignalMap& signals() const noexcept { return signals_; }
  HeaderMap& headers() noexcept { return headers_; }
  const HeaderMap& headers() const noexcept { return headers_; }
  std::uint64_t sampleCount() const noexcept { return header_.samplecount; }
  std::uint64_t timestamp() const noexcept { return header_.timestamp; }
  void setTimestamp(std::uint64_t t) noexcept { header_.timestamp = t; }

 private:
  // Handed out by the read-only lookup too, hence mutable.
  mutable std::vector<double> spareSignal_;
  std::vector<std::uint64_t> spareHeader_;
  SpectrumWaveHeader header_;
  SignalMap signals_;
  HeaderMap headers_;
};

template <>
struct PayloadTraits<CoreSpectrumWave> : WavePayloadTraits<CoreSpectrumWave> {};

// A wave node is filled only by the module that owns it: every event is ignored.
template <>
void vqData<CoreSpectrumWave>::appendData(const VQEvent& event);

extern template class vqData<CoreSpectrumWave>;

}  // namespace vantrel
