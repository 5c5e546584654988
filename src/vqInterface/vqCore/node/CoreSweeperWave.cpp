#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <variant>

#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/WaveSignalLookup.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

struct FormatNames {
  std::vector<std::string> signals;
  std::vector<std::string> headers;
};

void addQuantity(std::vector<std::string>& names, const std::string& quantity) {
  names.push_back(quantity);
  names.push_back(quantity + "stddev");
  names.push_back(quantity + "pwr");
}

// Built on first use (thread-safe static initialisation), read-only afterwards.
const std::array<FormatNames, kSweeperWaveFormatCount>& formatNames() {
  static const auto& table = *new const std::array<FormatNames, kSweeperWaveFormatCount>([] {
    const std::vector<std::string> base{"grid", "bandwidth", "tc", "tcmeas", "settling"};
    std::vector<std::string> demod;
    for (const char* q : {"x", "y", "r", "phase"}) addQuantity(demod, q);
    const std::vector<std::string> timed{"count", "settimestamp", "nexttimestamp"};

    std::array<FormatNames, kSweeperWaveFormatCount> t;
    t[0].signals = {"grid", "bandwidth", "value", "stddev", "pwr"};
    t[0].headers = {"count"};

    t[1].signals = base;
    t[1].signals.insert(t[1].signals.end(), demod.begin(), demod.end());
    for (const char* q : {"frequency", "auxin0", "auxin1"}) addQuantity(t[1].signals, q);
    t[1].headers = timed;

    t[2].signals = base;
    for (const char* q : {"realz", "imagz", "absz", "phasez", "frequency", "param0", "param1", "drive", "bias"}) {
      addQuantity(t[2].signals, q);
    }
    t[2].headers = timed;
    t[2].headers.push_back("flags");

    t[3].signals = base;
    t[3].signals.insert(t[3].signals.end(), demod.begin(), demod.end());
    t[3].signals.push_back("centerfrequency");
    t[3].headers = timed;

    t[4].signals = base;
    t[4].signals.insert(t[4].signals.end(), demod.begin(), demod.end());
    t[4].headers = timed;
    return t;
  }());
  return table;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const std::vector<std::string>& sweeperWaveSignalNames(unsigned sampleformat) {
  if (sampleformat >= kSweeperWaveFormatCount) VQ_THROW(VQAPIException("Unknown type for sweeper wave."));
  return formatNames()[sampleformat].signals;
}

const std::vector<std::string>& sweeperWaveHeaderNames(unsigned sampleformat) {
  if (sampleformat >= kSweeperWaveFormatCount) VQ_THROW(VQAPIException("Unknown type for sweeper wave."));
  return formatNames()[sampleformat].headers;
}

void CoreSweeperWave::throwUnknownType() { VQ_THROW(VQAPIException("Unknown type for sweeper wave.")); }

CoreSweeperWave::CoreSweeperWave(unsigned sampleformat, std::uint64_t samplecount, std::uint8_t flags,
                                 std::uint8_t sweepmode, std::uint8_t bandwidthmode) {
  if (sampleformat >= kSweeperWaveFormatCount) throwUnknownType();
  header_.samplecount = samplecount;
  header_.flags = flags;
  header_.sampleformat = static_cast<std::uint8_t>(sampleformat);
  header_.sweepmode = sweepmode;
  header_.bandwidthmode = bandwidthmode;
  const auto n = static_cast<std::size_t>(samplecount);
  const FormatNames& names = formatNames()[sampleformat];
  for (const std::string& name : names.signals) {
    signals_.try_emplace(name, n, std::numeric_limits<double>::quiet_NaN());
  }
  for (const std::string& name : names.headers) headers_.try_emplace(name, n, std::uint64_t{0});
}

void CoreSweeperWave::reset() { *this = CoreSweeperWave(); }

std::vector<double>& CoreSweeperWave::getSignal(const std::string& name) {
  return detail::lookupWaveVector(signals_, name, spareSignal_, header_.samplecount,
                                  std::numeric_limits<double>::quiet_NaN());
}

std::vector<std::uint64_t>& CoreSweeperWave::getHeader(const std::string& name) {
  return detail::lookupWaveVector(headers_, name, spareHeader_, header_.samplecount, std::uint64_t{0});
}

void CoreSweeperWave::setSignalValue(const std::string& name, std::uint64_t index, double value) {
  const auto it = signals_.find(name);
  if (it == signals_.end()) {
    detail::logMissingWaveSignal(name);
    return;
  }
  it->second.at(static_cast<std::size_t>(index)) = value;
}

void CoreSweeperWave::setHeaderValue(const std::string& name, std::uint64_t index, std::uint64_t value) {
  const auto it = headers_.find(name);
  if (it == headers_.end()) {
    detail::logMissingWaveSignal(name);
    return;
  }
  it->second.at(static_cast<std::size_t>(index)) = value;
}

void CoreSweeperWave::setPoint(std::uint64_t timestamp, const SampleStatistics& statistics,
                               const SweepPointValues& values, std::uint64_t index, double grid) {
  timestamp_ = timestamp;

  auto quantity = [&](const std::string& name, const RunningStatistics& s) {
    setSignalValue(name, index, s.mean());
    setSignalValue(name + "stddev", index, s.stddev());
    setSignalValue(name + "pwr", index, s.meanSquare());
  };
  auto plain = [&](const RunningStatistics& s) {
    setSignalValue("grid", index, grid);
    setSignalValue("bandwidth", index, values.bandwidth);
    setHeaderValue("count", index, s.count());
    setSignalValue("value", index, s.mean());
    setSignalValue("stddev", index, s.stddev());
    setSignalValue("pwr", index, s.meanSquare());
  };
  auto common = [&](std::uint64_t count) {
    setSignalValue("grid", index, grid);
    setSignalValue("bandwidth", index, values.bandwidth);
    setHeaderValue("count", index, count);
    setSignalValue("tc", index, values.tc);
    setSignalValue("tcmeas", index, values.tcmeas);
    setSignalValue("settling", index, values.settling);
    setHeaderValue("settimestamp", index, values.settimestamp);
    setHeaderValue("nexttimestamp", index, values.nexttimestamp);
  };

  std::visit(Overloaded{
                 [&](const RunningStatistics& s) { plain(s); },
                 // Channel 0 only: the record has no place for channel 1.
                 [&](const AuxInSampleStatistics& s) { plain(s.ch0()); },
                 [&](const DemodSampleStatistics& s) {
                   common(s.count());
                   quantity("x", s.x());
                   quantity("y", s.y());
                   quantity("r", s.r());
                   quantity("phase", s.theta());  // the angle of (x, y), not the demodulator's phase field
                   quantity("frequency", s.frequency());
                   quantity("auxin0", s.auxin0());
                   quantity("auxin1", s.auxin1());
                 },
                 [&](const ComplexVectorStatistics& s) {
                   common(s.count());
                   quantity("x", s.x());
                   quantity("y", s.y());
                   quantity("r", s.r());
                   quantity("phase", s.theta());
                   if (!std::isnan(values.centerfrequency)) {
                     setSignalValue("centerfrequency", index, values.centerfrequency);
                   }
                 },
                 [&](const ImpedanceSampleStatistics& s) {
                   common(s.count());
                   quantity("realz", s.realz());
                   quantity("imagz", s.imagz());
                   quantity("absz", s.absz());
                   quantity("phasez", s.phasez());
                   quantity("frequency", s.frequency());
                   quantity("param0", s.param0());
                   quantity("param1", s.param1());
                   quantity("drive", s.drive());
                   quantity("bias", s.bias());
                   setHeaderValue("flags", index, s.flags());
                 },
             },
             statistics);
}

void CoreSweeperWave::unwrapPhase(const std::string& name) {
  const auto it = signals_.find(name);
  if (it == signals_.end()) {
    detail::logMissingWaveSignal(name);
    return;
  }
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  // Reducing every value first makes the operation idempotent: an already
  // unwrapped signal comes out the same again.
  auto unwrapper = makePhaseUnwrapper(true);
  for (double& v : it->second) {
    if (std::isnan(v)) continue;  // a gap must not disturb the running offset
    v = unwrapper(std::remainder(v, kTwoPi));
  }
}

CoreSweeperWave makeSweeperWave(const SampleStatistics& statistics, std::uint64_t samplecount, std::uint8_t flags,
                                std::uint8_t sweepmode, std::uint8_t bandwidthmode, bool hasCenterFrequency) {
  using F = SweeperSampleFormat;
  F format = F::Generic;
  switch (statistics.index()) {
    case 0: format = F::Generic; break;
    case 1: format = F::Demod; break;
    case 2: format = hasCenterFrequency ? F::XlsDemodCentered : F::XlsDemod; break;
    case 3: format = F::Generic; break;
    case 4: format = F::Impedance; break;
    default: throw std::bad_variant_access();  // valueless
  }
  return CoreSweeperWave(sweeperFormatCode(format), samplecount, flags, sweepmode, bandwidthmode);
}

template <>
void vqData<CoreSweeperWave>::appendData(const VQEvent&) {}

template class vqData<CoreSweeperWave>;

}  // namespace vantrel
