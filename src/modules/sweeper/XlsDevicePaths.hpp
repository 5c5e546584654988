// The vocabulary of device node paths of the XLS sweeper: a grid point is a
// list of device settings (device-relative path and value) that the sweep
// writes before the point is measured. Builders and recognisers of the
// oscillator, synthesizer centre-frequency and RF-path nodes and of
// demodulator sample paths, and the settings lists of a multiband sweep.
// Stateless apart from regular expressions compiled once (thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::detail {

// One device setting of a grid point; the path is device-relative
// ("oscs/0/freq"), the value an integer (alternative 0) or a double (1).
struct NodeSetting {
  std::string path;
  std::variant<std::int64_t, double> value;

  friend bool operator==(const NodeSetting&, const NodeSetting&) = default;
};
using NodeSettings = std::vector<NodeSetting>;
using GridNodeSettings = std::vector<NodeSettings>;

enum class RfSignal : int { Inputs = 0, Outputs = 1 };

// "/dev2345/oscs/0/freq/" -> "oscs/0/freq"; "/oscs/0/freq" -> "oscs/0/freq".
std::string toDeviceRelativePath(std::string path);

std::string oscillatorFrequencyPath(std::uint32_t index);
std::string centerFrequencyPath(std::uint32_t index);
// Throws VQException "Unknown RF mode signal." for a kind other than 0 and 1.
std::string rfPath(int signalKind, std::uint32_t index);

// Whole-text recognisers of device-relative paths; single-digit indices only.
std::optional<std::uint32_t> parseOscillatorFrequencyPath(const std::string& path);  // case ignored
std::optional<std::uint32_t> parseCenterFrequencyPath(const std::string& path);      // case significant
std::optional<std::uint32_t> parseRfPath(const std::string& path);                   // case significant
// The demodulator index of an absolute sample path "/devN/demods/D/sample"
// (case ignored). Only single digits: "/dev1/demods/12/sample" gives nothing.
std::optional<std::uint32_t> parseDemodulatorSamplePath(const std::string& path);

// One settings list per plan entry (centre frequency, oscillator offset):
// the RF paths switched where the centre frequency crosses zero, the centre
// frequency where it changed while the RF path is on, the oscillator offset
// at every point. channelPath is the grid node, multiband/sigins/N/oscs/M.
GridNodeSettings buildMultibandSettings(const std::vector<std::pair<double, double>>& plan,
                                        const std::string& channelPath);

}  // namespace vantrel::detail
