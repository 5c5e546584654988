#include <string_view>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/pid-advisor/PidAdvisorSettings.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {
namespace {

struct PidFamilyValues {
  double inputDelay;
  double inputBandwidth;
  double filteredOutputDelay;
  double filteredOutputBandwidth;
  double otherInputDelay;
  double directInputDelay;
  double demodulatorDelay;
  double outputDelay;
  double outputExtraDelay;
  double derivativeLimitBandwidth;
  double maxPidRate;
  double clockFrequency;
  bool negativePhaseSlope;
  std::map<std::int64_t, std::int32_t> inputSignalTypes;
  std::map<std::int64_t, std::int32_t> outputSignalTypes;
};

const PidFamilyValues& vrxFamily() {
  static const auto& v = *new const PidFamilyValues{1e-6,
                                                    1e5,
                                                    1.1e-6,
                                                    7e6,
                                                    2e-7,
                                                    2e-8,
                                                    1.2e-6,
                                                    2e-7,
                                                    1.6e-7,
                                                    1.4e7,
                                                    14062500.0,
                                                    6e8,
                                                    true,
                                                    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 8}, {7, 9}},
                                                    {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}, {11, 0}}};
  return v;
}
const PidFamilyValues& nkFamily() {
  static const auto& v = *new const PidFamilyValues{8e-7,
                                                    5e6,
                                                    4e-6,
                                                    1.2e5,
                                                    2.5e-7,
                                                    5.5e-8,
                                                    8.5e-7,
                                                    5e-7,
                                                    3.1e-7,
                                                    4.28e6,
                                                    2142857.1428571427,
                                                    5e6,
                                                    true,
                                                    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 8}, {7, 9}},
                                                    {{0, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}}};
  return v;
}
const PidFamilyValues& tq2PllFamily() {
  static const auto& v = *new const PidFamilyValues{
      4.89e-6, 1e5,   1.1e-6,   2e5,     1.01e-7, 2.4e-8, 1.533e-6, 2e-6, 2e-7, 1e6, 1842105.2631578948,
      5e7,     false, {{3, 0}}, {{0, 1}}};
  return v;
}
const PidFamilyValues& tq2Family() {
  static const auto& v = *new const PidFamilyValues{
      1e-6,
      1e5,
      1.1e-6,
      2e5,
      2e-7,
      2.4e-8,
      4.8e-6,
      2e-6,
      3e-7,
      1e6,
      426000.0,
      5e7,
      true,
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}, {9, 6}, {10, 7}},
      {{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 5}}};
  return v;
}

const PidFamilyValues* familyOf(const std::string& type) {
  if (type.starts_with("VRX")) return &vrxFamily();
  if (type.starts_with("NK")) return &nkFamily();
  if (equalsIgnoreAsciiCase(type, "TQ2KLL")) return &tq2PllFamily();
  if (startsWithIgnoreAsciiCase(type, "TQ2") || equalsIgnoreAsciiCase(type, "DEFAULT")) return &tq2Family();
  return nullptr;
}

std::int32_t lookupSignalType(const std::map<std::int64_t, std::int32_t>& table, std::int64_t selection,
                              std::string_view direction, const std::string& deviceType) {
  const auto it = table.find(selection);
  if (it == table.end()) {
    throw VQException("Invalid or not yet supported pid " + std::string(direction) + " signal index " +
                      std::to_string(selection) + " for device type " + deviceType + ".");
  }
  return it->second;
}

}  // namespace

void PidDeviceRecord::setDeviceType(const std::string& type) {
  deviceType = type;
  inputSignalTypes.clear();
  outputSignalTypes.clear();
  const PidFamilyValues* family = familyOf(type);
  if (family == nullptr) {
    LogRecord(logging::error) << "Device has unknown device type '" << type << "'.";
    throw VQAPIException("Unknown device type.");
  }
  inputDelay = family->inputDelay;
  inputBandwidth = family->inputBandwidth;
  filteredOutputDelay = family->filteredOutputDelay;
  filteredOutputBandwidth = family->filteredOutputBandwidth;
  otherInputDelay = family->otherInputDelay;
  directInputDelay = family->directInputDelay;
  demodulatorDelay = family->demodulatorDelay;
  outputDelay = family->outputDelay;
  outputExtraDelay = family->outputExtraDelay;
  derivativeLimitBandwidth = family->derivativeLimitBandwidth;
  maxPidRate = family->maxPidRate;
  clockFrequency = family->clockFrequency;
  negativePhaseSlope = family->negativePhaseSlope;
  inputSignalTypes = family->inputSignalTypes;
  outputSignalTypes = family->outputSignalTypes;
}

std::int32_t PidDeviceRecord::getInputSignalType(std::int64_t selection) const {
  return lookupSignalType(inputSignalTypes, selection, "input", deviceType);
}

std::int32_t PidDeviceRecord::getOutputSignalType(std::int64_t selection) const {
  return lookupSignalType(outputSignalTypes, selection, "output", deviceType);
}

}  // namespace vantrel
