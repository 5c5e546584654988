// The simulated server the PID tune tests and benchmark measure against: one
// VRX device whose PID error noise is least at P 2, I 20 (amplitude 0.5
// there), streaming at most 2000 error samples per second of device time,
// with device time running ten times as fast as wall time.
#pragma once

#include <chrono>

#include "sim/SimServer.hpp"

namespace vantrel::testing {

inline sim::SimConfig pidTuneServerConfig() {
  sim::SimConfig c;
  c.pid.enabled = true;
  c.pid.optimumP = 2.0;
  c.pid.optimumI = 20.0;
  c.pid.noise = 0.5;
  // A tune evaluation of 0.05 s then takes 100 samples within 5 ms of wall time.
  c.pid.maxStreamRate = 2000.0;
  c.speedFactor = 10.0;
  c.streamPeriod = std::chrono::milliseconds(1);
  return c;
}

}  // namespace vantrel::testing
