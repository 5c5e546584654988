// The PID advisor's settings block and the timing record of an instrument
// family. Both are plain values, copied whole into every loop model, fit
// target and tune measurement; only the owner's thread touches them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantrel {

struct PidAdvisorSettings {
  std::int64_t inputSystem = 1;   // tf/input: first displayed loop element
  std::int64_t outputSystem = 1;  // tf/output: last displayed loop element
  std::int64_t closedLoop = 1;
  std::string pidType = "pid";
  double p = 1.0;
  double i = 100000.0;
  double d = 0.0;
  double dLimitTimeConstant = 0.0;
  double rate = 14060000.0;
  std::int64_t pidInputIndex = 0;   // read from the instrument
  std::int64_t pidOutputIndex = 0;  // read from the instrument
  bool sameChannel = false;         // read from the instrument
  std::int64_t mode = 3;            // bit 0 P, 1 I, 2 D, 3 derivative limit
  double targetBandwidth = 10000.0;
  double effectiveTargetBandwidth = 10000.0;  // changed only in fit targets
  std::int64_t autoBandwidth = 1;
  std::int64_t autoLimit = 1;
  bool paramsChanged = true;
  bool pllAutoTimeConstant = false;
  std::int64_t dutSource = 0;
  double dutDelay = 0.0;
  double dutGain = 1.0;
  double dutBandwidth = 1000.0;
  double dutCenterFrequency = 100000.0;
  double dutDamping = 0.707;
  double dutQ = 10.0;
  std::int64_t demodHarmonic = 1;
  double demodTimeConstant = 0.0001;
  std::int64_t demodOrder = 4;
  double minTimeConstant = 1e-8;  // read from the instrument
  double timeStart = 0.0;
  double timeStop = 60.0;
  double freqStart = 0.01;
  double freqStop = 10000.0;
  bool advancedMode = false;
  std::int64_t tunerMode = 3;
  double tunerAverageTime = 0.05;
};

// Selection bits shared by "pid/mode" and "tuner/mode", in packing order.
namespace pid_mode {
inline constexpr std::int64_t kP = 1;
inline constexpr std::int64_t kI = 2;
inline constexpr std::int64_t kD = 4;
inline constexpr std::int64_t kDLimit = 8;
}  // namespace pid_mode

struct PidDeviceRecord {
  double inputDelay = 1e-6;
  double inputBandwidth = 1e5;
  double filteredOutputDelay = 1.1e-6;
  double filteredOutputBandwidth = 7e6;
  double otherInputDelay = 2e-7;
  double directInputDelay = 2e-8;
  double demodulatorDelay = 1.2e-6;
  double outputDelay = 4.6e-7;
  double outputExtraDelay = 1e-7;
  double derivativeLimitBandwidth = 1.4e7;
  double maxPidRate = 14062500.0;
  double clockFrequency = 6e8;
  bool negativePhaseSlope = true;
  std::string deviceType;
  std::map<std::int64_t, std::int32_t> inputSignalTypes;
  std::map<std::int64_t, std::int32_t> outputSignalTypes;

  // Fills the record for a device type text. An unknown type logs an error
  // and throws VQAPIException "Unknown device type."; then deviceType holds
  // the text, both tables are empty and the numbers keep their old values.
  void setDeviceType(const std::string& type);
  // Table lookups; a missing selection throws VQException. Never insert.
  std::int32_t getInputSignalType(std::int64_t selection) const;
  std::int32_t getOutputSignalType(std::int64_t selection) const;
};

}  // namespace vantrel
