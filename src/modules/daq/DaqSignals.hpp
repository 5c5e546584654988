// What the data acquisition module knows about one subscribed signal: the
// parser of subscription texts ("/dev1/demods/0/sample.xiy.fft.abs.avg") into
// a record that names the sample field, the kind of value and the processing
// asked for, the per-demodulator record of filter settings that spectra need,
// and the demodulator sample path test. Pure functions and plain data: the
// module thread is the only user of the records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/core/ModuleSignal.hpp"

namespace vantrel {

class PathSignalPair;

// How a signal's value is formed from the sample record.
namespace daq_value_kind {
inline constexpr std::uint32_t kPlain = 0;
inline constexpr std::uint32_t kComplex = 1;             // signalIndex real, secondIndex imaginary
inline constexpr std::uint32_t kPhase = 2;               // an angle
inline constexpr std::uint32_t kFrequencyDeviation = 3;  // the demodulator phase as "df"
}  // namespace daq_value_kind

// Which part of a spectrum a frequency-domain signal delivers.
namespace daq_spectrum_component {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kReal = 1;
inline constexpr std::uint32_t kImag = 2;
inline constexpr std::uint32_t kAbs = 3;
inline constexpr std::uint32_t kPhase = 4;
inline constexpr std::uint32_t kFilterResponse = 5;
}  // namespace daq_spectrum_component

class DataAcquisitionModuleSigInfo final : public ModuleSigInfo {
 public:
  // The record of a module-internal subscription: the name, nothing else.
  explicit DataAcquisitionModuleSigInfo(std::string name = std::string()) : signalName(std::move(name)) {}

  // The module keeps its sample-field lists itself (addSignalIndices).
  void addConsumerTo(ModuleSignalConsumers&) override {}
  // Appends signalIndex, and for a complex pair secondIndex, unless present.
  void addSignalIndices(std::vector<std::int64_t>& indices) const;

  std::string signalName;
  bool frequencyDomain = false;
  bool mean = false;
  bool square = false;
  bool stddev = false;
  std::int64_t signalIndex = 0;
  std::int64_t secondIndex = 0;
  std::uint32_t valueKind = daq_value_kind::kPlain;
  std::uint32_t spectrumComponent = daq_spectrum_component::kNone;
};

// The record behind a stored signal info: null for a record of another
// module; an empty pointer raises VQException "Signal info missing - check
// subscription.".
DataAcquisitionModuleSigInfo* getDaqSigInfo(const std::shared_ptr<ModuleSigInfo>& info);

// 1 real, 2 imag, 3 abs, 4 phase; 0 for any other word.
std::uint32_t complexSelector(const std::string& word) noexcept;

// The record of a caller's signal, or none when the signal is refused (the
// reason is logged, one record; nothing is thrown for bad input).
std::optional<std::shared_ptr<DataAcquisitionModuleSigInfo>> parseSignalInfo(const PathSignalPair& pair);

// The sample-field indices of a signal table entry, in the order their rows
// appear in a resampled frame: every held signal's indices, each once.
std::vector<std::int64_t> entrySignalIndices(const SignalEntry& entry);

// "/devN/demods/M/sample" (any case, whole path): the demodulator number M.
// A number beyond 64 bits raises VQAPIException.
std::optional<std::uint64_t> demodIndexFromPath(const std::string& path);

}  // namespace vantrel
