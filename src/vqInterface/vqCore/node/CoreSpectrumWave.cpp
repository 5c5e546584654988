#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"

#include "vqInterface/vqCore/node/WaveSignalLookup.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

const std::vector<std::string>& spectrumWaveSignalNames() {
  static const auto& names = *new const std::vector<std::string>{"grid", "filter", "x", "y", "r"};
  return names;
}

const std::vector<std::string>& spectrumWaveHeaderNames() {
  static const auto& names = *new const std::vector<std::string>();
  return names;
}

CoreSpectrumWave::CoreSpectrumWave(std::uint8_t type, std::uint64_t n) {
  if (type != 1) VQ_THROW(VQAPIException("Unknown type for spectrum wave."));
  header_.sampleformat = type;
  header_.samplecount = n;
  const auto size = static_cast<std::size_t>(n);
  for (const std::string& name : spectrumWaveSignalNames()) {
    signals_.try_emplace(name, size, std::numeric_limits<double>::quiet_NaN());
  }
  for (const std::string& name : spectrumWaveHeaderNames()) headers_.try_emplace(name, size, std::uint64_t{0});
}

void CoreSpectrumWave::resize(std::uint64_t n) {
  const auto size = static_cast<std::size_t>(n);
  for (auto& [name, values] : signals_) values.resize(size, std::numeric_limits<double>::quiet_NaN());
  for (auto& [name, values] : headers_) values.resize(size, std::uint64_t{0});
  header_.samplecount = n;
}

std::vector<double>& CoreSpectrumWave::getSignal(const std::string& name) {
  return detail::lookupWaveVector(signals_, name, spareSignal_, header_.samplecount,
                                  std::numeric_limits<double>::quiet_NaN());
}

const std::vector<double>& CoreSpectrumWave::getSignal(const std::string& name) const {
  const auto it = signals_.find(name);
  if (it != signals_.end()) return it->second;
  detail::logMissingWaveSignal(name);
  return detail::spareOfLength(spareSignal_, header_.samplecount, std::numeric_limits<double>::quiet_NaN());
}

template <>
void vqData<CoreSpectrumWave>::appendData(const VQEvent&) {}

template class vqData<CoreSpectrumWave>;

}  // namespace vantrel
