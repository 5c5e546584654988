// The hardware and software options a device may carry, and the option set
// of one device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/iterator/transform_iterator.hpp>

namespace vantrel {

// One value per option the data server can report. MF and PLL are named
// "MFK" and "PLLK" on devices of the TQ2 family.
enum class DeviceOption : std::uint32_t {
  MF = 0,     // "MF" (TQ2: "MFK") multi-frequency
  PID = 1,    // "PID" PID controllers
  MOD = 2,    // "MOD" modulation
  BOX = 3,    // "BOX" boxcar averagers
  PWA = 4,    // "PWA" periodic waveform analyser
  CNT = 5,    // "CNT" pulse counters
  PLL = 6,    // "PHL" (TQ2: "PHLK") phase-locked loops
  AWG = 7,    // "AWG" arbitrary waveform generator
  DIG = 8,    // "DIG" digitiser
  IA = 9,     // "IA" impedance analyser
  NK = 10,    // "NK" extended oscillators
  FAST = 11,  // "F5M" high demodulation rate
  HF = 12,    // "HFX" high-frequency range
  BW = 13,    // "BW6" extended bandwidth
  LN = 14,    // "LN" low-noise input
  RF = 15,    // "RF" RF output
  SCX = 16,   // "SCX" scope extension
  SIG = 17,   // "SIG" signal generator
  QA = 18,    // "QA" quantum analyser
  PRE = 19,   // "PRE" preamplifier
  ATT = 20,   // "ATT" attenuator
  CLK = 21,   // "CLK" external clock reference
  MDS = 22,   // "MDS" multi-device synchronisation
  TS = 23,    // "TS" timestamp extension
  FIR = 24,   // "FIR" user filters
  RT = 25,    // "RT" real-time programming
  MEM = 26,   // "MEM" memory extension
};

constexpr std::uint32_t kDeviceOptionCount = 27;

class DeviceOptions;

// The option a code text stands for (exact, case-sensitive). Throws
// VQException "Empty device option string." or "Unknown device option '<text>'.".
DeviceOption toDeviceOption(const std::string& text);

// The option's code; the TQ2 alias when family is exactly 1; empty for a
// value outside the table.
std::string deviceOptionName(DeviceOption option, std::uint32_t family);

// The names of all options in name order, joined by separator.
std::string deviceOptionNames(const DeviceOptions& options, std::uint32_t family, const std::string& separator);

// The server's option list (one code per line) as single codes.
std::vector<std::string> splitDeviceOptions(const std::string& text);

class DeviceOptions {
  using NameMap = std::map<std::string, DeviceOption>;
  struct Second {
    DeviceOption operator()(const NameMap::value_type& entry) const noexcept { return entry.second; }
  };

 public:
  using const_iterator = boost::transform_iterator<Second, NameMap::const_iterator>;

  explicit DeviceOptions(std::uint32_t family = 0) : family_(family) {}
  // Unknown and empty texts are skipped silently; callers that must warn
  // compare the number of texts with size().
  DeviceOptions(const std::vector<std::string>& texts, std::uint32_t family);

  void insert(DeviceOption option);
  bool contains(DeviceOption option) const { return set_.count(option) != 0; }
  std::size_t size() const noexcept { return set_.size(); }
  std::uint32_t family() const noexcept { return family_; }

  // Iteration in the order of the option names.
  const_iterator begin() const { return const_iterator(names_.begin()); }
  const_iterator end() const { return const_iterator(names_.end()); }

 private:
  std::unordered_set<DeviceOption> set_;
  NameMap names_;
  std::uint32_t family_ = 0;
};

}  // namespace vantrel
