/*
 * Reads a device's type and options as strings through the session and builds a DeviceType from
 * them. A type or option that is not recognized leads to a report, and the type is returned all
 * the same. To name the unrecognized options, the texts read are compared with the names of the
 * options the type kept.
 */
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

#include <algorithm>
#include <iterator>

#include "nodes/common/NodePathHelpers.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

const std::string kConsiderUpgrading = ". Consider upgrading to a newer Talvex version.";

// The names of the options the type holds, in the type's own spelling.
std::vector<std::string> heldOptionNames(const DeviceType& type) {
  // The family is passed along because an option's name depends on it; the names must match the
  // device's texts to cancel them.
  std::vector<std::string> names;
  for (DeviceOption option : type.options()) names.push_back(deviceOptionName(option, type.family()));
  return names;
}

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

}  // namespace

std::vector<std::string> unrecognizedOptionTexts(std::vector<std::string> optionTexts,
                                                 std::vector<std::string> optionNames) {
  // std::set_difference needs both ranges sorted. It counts duplicates: texts A, A, B against the
  // name A leave A, B.
  std::sort(optionTexts.begin(), optionTexts.end());
  std::sort(optionNames.begin(), optionNames.end());
  std::vector<std::string> left;
  std::set_difference(optionTexts.begin(), optionTexts.end(), optionNames.begin(), optionNames.end(),
                      std::back_inserter(left));
  return left;
}

DeviceType queryDeviceType(ClientSession& session, const std::string& deviceId) {
  // Returns before any read, since there is no device path to build.
  if (deviceId.empty()) return DeviceType();
  const std::string typeText = session.getString(NodePath(joinPath(deviceId, "/features/devtype")));
  const std::string optionsText = session.getString(NodePath(joinPath(deviceId, "/features/options")));
  const std::vector<std::string> optionTexts = splitDeviceOptions(optionsText);
  DeviceType type(typeText, optionTexts);
  if (type.typeCode() == DEVICE_TYPE_NONE) {
    session.report(logging::debug, "Unexpected empty device type received from the data server.");
  } else if (type.typeCode() == DEVICE_TYPE_UNKNOWN) {
    session.report(logging::warning, "The type of device " + deviceId + " ('" + typeText + "') is unknown to Talvex" +
                                         kConsiderUpgrading);
  } else if (type.options().size() != optionTexts.size()) {
    // Differing counts show that some text gave no option of its own; the texts themselves are
    // compared only here, for the message.
    session.report(logging::warning, "Unrecognized option(s) for device " + deviceId + ": " +
                                         joined(unrecognizedOptionTexts(optionTexts, heldOptionNames(type)), ", ") +
                                         kConsiderUpgrading);
  }
  return type;
}

}  // namespace vantrel
