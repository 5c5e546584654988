// The PID and PLL units of a simulated device: the nodes a PID advisor
// reads and writes, and the error signal of a PID's loop. The loop is a
// disturbed plant under the unit's control: its residual noise is least at
// the configured optimum coefficients and grows with the squared relative
// distance from them; negative gains make the loop unstable (the error
// saturates), and without integral action a static error remains.
#include <algorithm>
#include <cmath>

#include "sim/Model.hpp"

namespace vantrel::sim {

namespace {

constexpr double kPidStreamDefaultRate = 10000.0;  // 1/s
constexpr double kPidMinTimeConstant = 1e-7;       // s, when the device model gives none
constexpr double kPidUnstableFactor = 1e3;         // saturated error of an unstable loop
constexpr double kPidMaxStreamSpacing = 1e12;      // ticks

double relativeDistance(double value, double optimum, double scale) {
  const double unit = optimum != 0.0 ? std::abs(optimum) : scale;
  const double r = (value - optimum) / unit;
  return r * r;
}

}  // namespace

void Model::addPidNodes(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  const auto& pc = config_.pid;
  const std::string base = "/" + dev.id + "/";
  auto setting = [&](const std::string& p, NodeKind k, int unit) -> Node& {
    Node& n = add(base + p, k, index);
    n.index = unit;
    return n;
  };
  if (!nodeOf(dev, "system/properties/mintimeconstant"))
    add(base + "system/properties/mintimeconstant", NodeKind::Double, index, true).d = kPidMinTimeConstant;

  const int units = std::max(pc.units, 0);
  dev.pidUnits.assign(static_cast<std::size_t>(units), PidUnitState());
  for (int u = 0; u < units; ++u) {
    const std::string p = "pids/" + std::to_string(u) + "/";
    setting(p + "enable", NodeKind::Integer, u).i = 1;
    setting(p + "input", NodeKind::Integer, u).i = 0;
    setting(p + "output", NodeKind::Integer, u).i = 0;
    setting(p + "inputchannel", NodeKind::Integer, u).i = 0;
    setting(p + "outputchannel", NodeKind::Integer, u).i = 0;
    const PidCoefficients start{1.0, 10.0, 0.0, 0.0};
    setting(p + "p", NodeKind::Double, u).d = start.p;
    setting(p + "i", NodeKind::Double, u).d = start.i;
    setting(p + "d", NodeKind::Double, u).d = start.d;
    setting(p + "dlimittimeconstant", NodeKind::Double, u).d = start.dLimit;
    setting(p + "rate", NodeKind::Double, u).d = config_.maxDemodRate;
    setting(p + "center", NodeKind::Double, u).d = 0.0;
    setting(p + "range", NodeKind::Double, u).d = 1.0;
    setting(p + "limitlower", NodeKind::Double, u).d = -1.0;
    setting(p + "limitupper", NodeKind::Double, u).d = 1.0;
    setting(p + "demod/order", NodeKind::Integer, u).i = 4;
    setting(p + "demod/timeconstant", NodeKind::Double, u).d = 1e-4;
    setting(p + "demod/harmonic", NodeKind::Integer, u).i = 1;
    Node& rate = setting(p + "stream/rate", NodeKind::Double, u);
    auto& unit = dev.pidUnits[static_cast<std::size_t>(u)];
    unit.streamSpacing =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(config_.clockbase / kPidStreamDefaultRate)));
    rate.d = config_.clockbase / static_cast<double>(unit.streamSpacing);
    rate.unit = "1/s";
    Node& error = add(base + p + "stream/error", NodeKind::PidErrorStream, index);
    error.index = u;
    error.description = "Error signal of the PID's loop.";
    unit.coefficients = start;

    const std::string l = "plls/" + std::to_string(u) + "/";
    setting(l + "enable", NodeKind::Integer, u).i = 0;
    setting(l + "autotimeconstant", NodeKind::Integer, u).i = 1;
    setting(l + "autopid", NodeKind::Integer, u).i = 1;
    setting(l + "p", NodeKind::Double, u).d = 1.0;
    setting(l + "i", NodeKind::Double, u).d = 10.0;
    setting(l + "d", NodeKind::Double, u).d = 0.0;
    setting(l + "timeconstant", NodeKind::Double, u).d = 1e-4;
    setting(l + "order", NodeKind::Integer, u).i = 4;
    setting(l + "harmonic", NodeKind::Integer, u).i = 1;
  }
}

bool Model::applyPid(Node& n, DeviceState& dev, const std::string& relative) {
  if (relative.compare(0, 5, "pids/") != 0 || static_cast<std::size_t>(n.index) >= dev.pidUnits.size()) return false;
  auto& unit = dev.pidUnits[static_cast<std::size_t>(n.index)];
  const std::string leaf = relative.substr(relative.find('/', 5) + 1);
  if (leaf == "stream/rate") {
    const double asked = std::isfinite(n.d) && n.d > 0 ? n.d : kPidStreamDefaultRate;
    const double rate = std::min(asked, std::max(config_.pid.maxStreamRate, 1e-3));
    const double spacing = std::clamp(std::round(config_.clockbase / rate), 1.0, kPidMaxStreamSpacing);
    unit.streamSpacing = static_cast<std::uint64_t>(spacing);
    n.d = config_.clockbase / spacing;  // the rate the unit really streams at
    return true;
  }
  PidCoefficients& c = unit.coefficients;
  if (leaf == "p")
    c.p = n.d;
  else if (leaf == "i")
    c.i = n.d;
  else if (leaf == "d")
    c.d = n.d;
  else if (leaf == "dlimittimeconstant")
    c.dLimit = n.d;
  else
    return false;
  return true;
}

std::uint64_t Model::pidStreamSpacing(const Node& n) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  if (static_cast<std::size_t>(n.index) >= dev.pidUnits.size()) return 1;
  return dev.pidUnits[static_cast<std::size_t>(n.index)].streamSpacing;
}

double Model::pidErrorValue(const Node& n, std::uint64_t tick) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  if (static_cast<std::size_t>(n.index) >= dev.pidUnits.size()) return 0.0;
  const auto& unit = dev.pidUnits[static_cast<std::size_t>(n.index)];
  // The loop runs with the coefficients in effect when its samples are
  // sent: whatever a client receives after its sync answers the last write.
  const PidCoefficients& c = unit.coefficients;
  const auto& pc = config_.pid;
  double spread = 0.0;
  if (!std::isfinite(c.p) || !std::isfinite(c.i) || !std::isfinite(c.d) || c.p < 0 || c.i < 0 || c.d < 0) {
    spread = kPidUnstableFactor;
  } else {
    spread = std::min(kPidUnstableFactor, 1.0 + relativeDistance(c.p, pc.optimumP, 1.0) +
                                              relativeDistance(c.i, pc.optimumI, 1.0) +
                                              relativeDistance(c.d, pc.optimumD, pc.dScale));
  }
  const double mean = c.i == 0.0 ? pc.staticError / (1.0 + std::abs(c.p)) : 0.0;
  // The disturbance alternates from sample to sample, so the error's
  // variance over any even number of samples is exactly the noise level's.
  const double sign = (tick / std::max<std::uint64_t>(unit.streamSpacing, 1)) % 2 == 0 ? 1.0 : -1.0;
  return mean + sign * pc.noise * spread;
}

}  // namespace vantrel::sim
