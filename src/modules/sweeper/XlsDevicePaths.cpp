/*
 * Builds and recognises the node paths of an XLS sweep and turns a multiband plan into the
 * settings written at each grid point. The builders pass through one normalising function, so
 * their results have the same device-relative form. The multiband builder takes its indices from
 * the channel path, gets its node paths from the builders, and then walks the plan while
 * remembering whether the RF path is on. Its lists therefore build on each other and hold only in
 * plan order.
 */
#include "modules/sweeper/XlsDevicePaths.hpp"

#include <boost/regex.hpp>

#include "api/common/VQException.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/Statistics.hpp"

namespace vantrel::detail {

namespace {

constexpr const char* kUnknownRfSignal = "Unknown RF mode signal.";

std::optional<std::uint32_t> matchIndex(const std::string& text, const boost::regex& expression, int group) {
  boost::smatch match;
  // The whole text has to match, not a part of it. The expressions in this file capture one digit
  // in the group asked for, so stoul always gets a number.
  if (!boost::regex_match(text, match, expression) || !match[group].matched) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(match.str(group)));
}

// The single character after the first occurrence of key, as an index.
std::uint32_t indexAfter(const std::string& text, const std::string& key) {
  // In "multiband/sigins/1/oscs/3" the key "sigins/" gives 1 and "oscs/" gives 3. A missing key,
  // or one with nothing after it, gives 0. The character is not checked for being a digit; the
  // caller's path has to ensure that.
  const std::size_t at = text.find(key);
  if (at == std::string::npos || at + key.size() >= text.size()) return 0;
  return static_cast<std::uint32_t>(text[at + key.size()] - '0');
}

}  // namespace

std::string toDeviceRelativePath(std::string path) {
  // One trailing slash goes first, so "/" is already empty here; the empty tests guard back() and
  // front(). A leading slash is dropped only when no device prefix was found.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (hasDevicePrefix(path)) return stripDevicePrefix(path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

std::string oscillatorFrequencyPath(std::uint32_t index) {
  return toDeviceRelativePath("oscs/" + std::to_string(index) + "/freq");
}

std::string centerFrequencyPath(std::uint32_t index) {
  return toDeviceRelativePath("synthesizers/" + std::to_string(index) + "/centerfreq");
}

std::string rfPath(int signalKind, std::uint32_t index) {
  // The kind arrives as a plain int, so values outside the enumeration can reach the throw; past
  // it, branch is set. Kind 1 with index 0 gives "sigouts/0/rfpath".
  const char* branch = nullptr;
  if (signalKind == static_cast<int>(RfSignal::Inputs))
    branch = "sigins";
  else if (signalKind == static_cast<int>(RfSignal::Outputs))
    branch = "sigouts";
  else
    VQ_THROW(VQException(kUnknownRfSignal));
  return toDeviceRelativePath(std::string(branch) + "/" + std::to_string(index) + "/rfpath");
}

std::optional<std::uint32_t> parseOscillatorFrequencyPath(const std::string& path) {
  // Allocated once and never destroyed, like the other expressions here, so it can still be used
  // during static destruction. "oscs/3/freq" gives 3, "oscs/12/freq" gives nothing.
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("oscs/([0-9])/freq", boost::regex::icase));
  return matchIndex(path, expression, 1);
}

std::optional<std::uint32_t> parseCenterFrequencyPath(const std::string& path) {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("synthesizers/([0-9])/centerfreq"));
  return matchIndex(path, expression, 1);
}

std::optional<std::uint32_t> parseRfPath(const std::string& path) {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("(sigins|sigouts)/([0-9])/rfpath"));
  // Group 1 is the branch name and group 2 the index, so the result does not tell inputs from
  // outputs.
  return matchIndex(path, expression, 2);
}

std::optional<std::uint32_t> parseDemodulatorSamplePath(const std::string& path) {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("(/dev[0-9]+/demods/([0-9])/)sample", boost::regex::icase));
  return matchIndex(path, expression, 2);
}

GridNodeSettings buildMultibandSettings(const std::vector<std::pair<double, double>>& plan,
                                        const std::string& channelPath) {
  GridNodeSettings result;
  if (plan.empty()) return result;
  const std::string channel = toDeviceRelativePath(channelPath);
  // This one index selects the synthesizer and both the sigins and sigouts RF nodes.
  const std::uint32_t input = indexAfter(channel, "sigins/");
  const std::uint32_t oscillator = indexAfter(channel, "oscs/");
  const std::string centre = centerFrequencyPath(input);
  const std::string frequency = oscillatorFrequencyPath(oscillator);
  const std::string outputsRf = rfPath(static_cast<int>(RfSignal::Outputs), input);
  const std::string inputsRf = rfPath(static_cast<int>(RfSignal::Inputs), input);

  bool rfOn = false;
  const auto switchRf = [&](NodeSettings& list, bool on) {
    rfOn = on;
    const std::int64_t value = on ? 1 : 0;
    list.push_back({outputsRf, value});
    list.push_back({inputsRf, value});
  };
  result.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto [centreFrequency, offset] = plan[i];
    NodeSettings list;
    const bool zero = almostEqual(centreFrequency, 0.0);
    // The first point writes both RF nodes whether on or off, so the sweep does not depend on the
    // state it finds. Later points write only changes: the plan (0, 7e8), (1e9, -1e8), (1e9, -5e7)
    // gives RF off and offset, then RF on, centre and offset, then the offset alone.
    if (i == 0) {
      switchRf(list, !zero);
      if (rfOn) list.push_back({centre, centreFrequency});
    } else if (centreFrequency != plan[i - 1].first) {
      if (!rfOn && !zero)
        switchRf(list, true);
      else if (rfOn && zero)
        switchRf(list, false);
      if (rfOn) list.push_back({centre, centreFrequency});
    }
    // Comes last, after any RF switch and new centre, and is written even when the offset is
    // unchanged, so no list is empty.
    list.push_back({frequency, offset});
    result.push_back(std::move(list));
  }
  return result;
}

}  // namespace vantrel::detail
