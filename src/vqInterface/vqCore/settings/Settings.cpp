/*
 * Saves device settings to an XML file and applies them back through a ClientSession. Saving reads
 * the existing file, drops its device blocks, adds a new block of node texts for each device and
 * writes the whole tree once after the last device. Loading reads the file, picks a block for a
 * device and hands it to applyToDevice, which plans the writes, disables automatic functions and
 * then sends the saved values. Blocks are passed around as pointers and references into the
 * property tree, so the tree must outlive them.
 */
#include "vqInterface/vqCore/settings/Settings.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <locale>
#include <regex>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"
#include "logging/Logging.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/ClassicPtree.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/VersionRecord.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel {

namespace pt = boost::property_tree;

namespace {

constexpr const char* kSettingsRoot = "settings";
constexpr const char* kDeviceBlock = "deviceSettings";
constexpr const char* kAttributes = "<xmlattr>";
constexpr std::uint32_t kListSettingLeaves = 15;  // recursive, absolute, leaves, settings only
constexpr std::uint32_t kGetSettings = 8;
// A bit mask tested against the vector's flags: flags of 2, 3 or 6 all have it set.
constexpr std::uint8_t kVectorTransferFailed = 2;
constexpr std::uint32_t kMaxVectorElementType = 8;

// Accessory codes that may stand in an option list without being options.
bool isSilentOptionText(const std::string& text) {
  // DEMOD and PLL match anywhere in the text, the other two only as the whole text: "XDEMOD" is
  // silent, "TQ2EWX" is not.
  return text.find("DEMOD") != std::string::npos || text.find("PLL") != std::string::npos || text == "TQ2JB" ||
         text == "TQ2EW";
}

std::string attributeOf(const pt::ptree& element, const std::string& name, const std::string& fallback) {
  // Boost's XML parser keeps an element's attributes in a child named by kAttributes, hence the
  // two-step path. The fallback is returned when that child or the attribute is absent.
  return element.get<std::string>(pt::ptree::path_type(std::string(kAttributes) + "." + name), fallback);
}

// For log texts, not for the file: the default stream precision turns 0.123456789 into 0.123457.
// The classic locale keeps the decimal point a dot whatever the global locale is.
std::string sixDigits(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

// The newest value of a node: the last sample of its last chunk, else the
// stored last value.
template <class T>
const T& newestValue(const vqData<T>& node) {
  // The result refers into the node, so the node must stay alive and unchanged while it is used.
  // Only the last chunk is looked at: if it is null or empty, lastValue is taken even when an
  // earlier chunk has samples.
  if (!node.chunks().empty() && node.chunks().back() && !node.chunks().back()->samples.empty()) {
    return node.chunks().back()->samples.back();
  }
  return node.lastValue();
}

}  // namespace

pt::ptree readSettingsXml(const std::string& path) {
  InputFile in = openFileForReading(path);
  if (!in) VQ_THROW(VQException("Failed to open file '" + path + "' for reading."));
  std::string text;
  char buffer[65536];
  // The final read usually comes up short yet still delivers bytes, so gcount decides whether to
  // go on. A file of 70000 bytes arrives as 65536, then 4464, then nothing.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each piece, so an oversized file is given up at most one buffer past the limit
    // instead of being read to its end.
    if (text.size() > kMaxSettingsFileBytes) {
      VQ_THROW(VQException("The settings file '" + path + "' is larger than " + std::to_string(kMaxSettingsFileBytes) +
                           " bytes."));
    }
  }
  // A read that failed is no end of the file: the text read so far is no
  // document.
  if (in.bad()) VQ_THROW(FileReadError(file_texts::failedToRead(path, in.error()), path, in.error()));
  return readSettingsXmlText(text);
}

pt::ptree Settings::readOut(const std::string& path) {
  // A missing file is the normal case for a first save and is not logged. The check stands outside
  // the try, so its own failure is not swallowed with the read errors.
  if (!std::filesystem::exists(path)) return {};
  try {
    return readSettingsXml(path);
  } catch (const VQException& e) {
    LogRecord(logging::error) << "Error during settings read-out (ignored): " << formatExceptionMessage(e);
  } catch (const std::exception& e) {
    LogRecord(logging::error) << "Error reading settings: " << e.what();
  }
  return {};
}

// Can be called again on the same tree: put overwrites and the lookups find the elements made
// before, so saving three devices still gives one "settings" with one "head". The returned
// reference points into tree.
pt::ptree& Settings::addSettingsHeader(pt::ptree& tree, const VersionRecord& version) {
  pt::ptree* settings = nullptr;
  if (auto found = tree.get_child_optional(kSettingsRoot)) {
    settings = &*found;
  } else {
    settings = &tree.push_back({kSettingsRoot, pt::ptree()})->second;
  }
  putClassic(*settings, std::string(kAttributes) + ".format", static_cast<int>(SettingsFormat::current));
  pt::ptree* head = nullptr;
  if (auto found = settings->get_child_optional("head")) {
    head = &*found;
  } else {
    head = &settings->push_back({"head", pt::ptree()})->second;
  }
  // The build number is kept apart, in "revision"; a version with major 1, minor 2 and build 3
  // gives "1.2" here and 3 there.
  head->put("version", std::to_string(version.major()) + "." + std::to_string(version.minor()));
  putClassic(*head, "revision", version.build());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  putClassic(*head, "modified", static_cast<std::int64_t>(now.count()));
  return *settings;
}

void Settings::addDeviceInfo(pt::ptree& deviceSettings, const DeviceType& type, const std::string& deviceId) {
  deviceSettings.put(std::string(kAttributes) + ".deviceType", type.typeNameString());
  deviceSettings.put(std::string(kAttributes) + ".deviceSerial", deviceId);
  // put_child replaces an earlier list, so options do not pile up. The loop then uses add, which
  // appends a sibling for each option; put would keep overwriting a single "option" element.
  pt::ptree& options = deviceSettings.put_child("options", pt::ptree());
  for (const DeviceOption option : type.options()) {
    options.add("option", deviceOptionName(option, type.family()));
  }
}

// Chooses the text form by the node's dynamic type: vector, then complex, and anything else as a
// double. The attribute set on vector and complex elements is what planSettingsWrites later uses
// to tell the three apart, so both sides must change together.
void Settings::nodesToPtree(pt::ptree& deviceSettings, const CoreNodeTree& nodes, const std::string& deviceId) {
  for (const auto& [path, node] : nodes) {
    if (!node) continue;
    // The key lookup is the only filter by device here. It matters because saveDeviceSettingsFile
    // passes one map that keeps the nodes of the devices handled before.
    const auto key = settingsKeyOfNode(path, deviceId);
    if (!key) continue;
    // Each dot in the key opens a level, so a key a.b.c becomes element c inside b inside a.
    const pt::ptree::path_type at(*key, '.');
    if (const auto* vector = dynamic_cast<const vqData<CoreVectorData>*>(node.get())) {
      const CoreVectorData& value = newestValue(*vector);
      // The failure is logged, but the value the node holds is still written to the file.
      if ((value.flags() & kVectorTransferFailed) != 0) {
        LogRecord(logging::error) << "Vector transfer error while saving settings. Path: " << *key;
      }
      if (value.elementType() > kMaxVectorElementType) {
        LogRecord(logging::error) << "Unsupported CoreVectorData type " << value.elementType()
                                  << " found while saving settings " << *key;
        continue;
      }
      const auto& data = value.data();
      // A vector without data is saved as an empty text, so its element and type still appear in
      // the file.
      const std::string text =
          data ? vectorElementText(value.elementType(), data->data(), data->size()) : std::string();
      pt::ptree& element = deviceSettings.put(at, text);
      // ASCIIZ vectors carry the number of their type in the attribute, the others its name; the
      // reader has to accept both forms.
      const std::string typeText = value.elementType() == VQ_VECTOR_ELEMENT_TYPE_ASCIIZ
                                       ? std::to_string(value.elementType())
                                       : elementTypeToString(value.elementType());
      element.put(std::string(kAttributes) + ".vectortype", typeText);
    } else if (const auto* complex = dynamic_cast<const vqData<CoreComplex>*>(node.get())) {
      const CoreComplex& value = newestValue(*complex);
      pt::ptree parts;
      parts.put("real", settingsDoubleText(value.real));
      parts.put("imag", settingsDoubleText(value.imag));
      // put_child replaces the whole element, attributes included, so complextype has to be set
      // after it.
      pt::ptree& element = deviceSettings.put_child(at, parts);
      element.put(std::string(kAttributes) + ".complextype", "double");
    } else {
      deviceSettings.put(at, settingsDoubleText(node->lastValueAsDouble()));
    }
  }
}

// The result points into tree and is valid only as long as the tree is. Once "settings" exists, a
// failed search ends with null and the top level is not tried. A child lacking the attribute is
// compared as "unknown". Without "settings", attribute and value play no part in the choice.
const pt::ptree* Settings::fileToNodes(const pt::ptree& tree, const std::string& element, const std::string& attribute,
                                       const std::string& value) {
  if (const auto settings = tree.get_child_optional(kSettingsRoot)) {
    for (const auto& [name, child] : *settings) {
      if (name == element && attributeOf(child, attribute, "unknown") == value) return &child;
    }
    return nullptr;
  }
  for (const auto& [name, child] : tree) {
    if (name == element) return &child;
  }
  return nullptr;
}

// Builds one alternation, extended by the options the device has. On the TQ2 family the PLL option
// brings in the PLLS paths and PID only the PIDS paths; on other families PID brings in both. With
// the case-insensitive match in applyToDevice, /dev1/sigouts/0/autorange matches the first
// alternative.
std::string settingsDisablePattern(const DeviceType& type) {
  std::string pattern = ".*/SIGOUTS/.*/AUTORANGE|.*/EXTREFS/.*/ENABLE";
  const bool tq2 = type.family() == DEVICE_FAMILY_TQ2;
  if (tq2 && type.hasOption(DeviceOption::PLL)) pattern += "|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
  if (tq2 && type.hasOption(DeviceOption::PID)) pattern += "|.*/PIDS/.*/ENABLE";
  if (!tq2 && type.hasOption(DeviceOption::PID)) {
    pattern += "|.*/PIDS/.*/ENABLE|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
  }
  if (type.hasOption(DeviceOption::IA)) pattern += "|.*/IMPS/.*/ENABLE";
  if (type.hasOption(DeviceOption::BOX)) pattern += "|.*/INPUTPWAS/.*/INPUTINTERLOCK";
  return pattern;
}

void Settings::setVectorFromText(std::int64_t type, ClientSession& session, const std::string& path,
                                 const std::string& text) {
  // The range is checked on the signed value, since the cast below would turn -1 into a large
  // unsigned type.
  if (type < 0 || type > static_cast<std::int64_t>(kMaxVectorElementType)) {
    LogRecord(logging::error) << "Unsupported CoreVectorData type " << type << " found while loading settings " << path;
    return;
  }
  const SettingsVector vector = parseVectorText(static_cast<std::uint32_t>(type), text);
  session.setVector(NodePath(path), vector.bytes.data(), vector.elementType, vector.count);
}

// A different type, serial or option list leads to a warning only. The "options" and "nodes"
// children are required: get_child throws when one is absent, and both are fetched before the
// first write.
void Settings::applyToDevice(ClientSession& session, const pt::ptree& block, const std::string& deviceId) {
  const DeviceType current = queryDeviceType(session, deviceId);
  const DeviceType saved(attributeOf(block, "deviceType", "<unknown>"), std::string());
  if (!saved.sameType(current)) {
    LogRecord(logging::warning) << "Current device type '" << current.typeNameString()
                                << "' does not match the one saved in the settings file: '" << saved.typeNameString()
                                << "'";
  }
  const std::string serial = attributeOf(block, "deviceSerial", "<unknown>");
  if (serial != deviceId) {
    LogRecord(logging::warning) << "Current device serial '" << deviceId
                                << "' differs from the one saved in the settings file: '" << serial << "'";
  }
  for (const auto& [name, option] : block.get_child("options")) {
    const std::string& text = option.data();
    try {
      if (!current.hasOption(toDeviceOption(text))) {
        LogRecord(logging::warning) << "Current device does not have the option '" << text
                                    << "' which is present in the settings file";
      }
    } catch (const VQException&) {
      // Reached only for texts that toDeviceOption rejects. A text it knows is checked against the
      // device above, even if it contains PLL or DEMOD.
      if (!isSilentOptionText(text)) {
        LogRecord(logging::warning) << "Unknown option ('" << text
                                    << "') found in the settings file. Consider upgrading to a newer Talvex version.";
      }
    }
  }
  std::vector<std::string> listed = session.listNodes(NodePaths("/" + deviceId), kListSettingLeaves);
  // Must come before the planning, because the plan follows the order of this list and marks its
  // last path.
  orderExternalReferences(listed);

  // Every saved value is checked before the first write: a file that cannot
  // be applied leaves the device as it was.
  const std::vector<SettingsWrite> writes = planSettingsWrites(block.get_child("nodes"), listed, deviceId);

  const std::regex disable =
      classicRegex<std::regex>(settingsDisablePattern(current), std::regex::ECMAScript | std::regex::icase);
  // Comes before the saved values because the same paths can have one: a loop saved as enabled is
  // set to 0 here and to 1 again below. In the reverse order the restored values would be lost.
  for (const std::string& path : listed) {
    if (std::regex_match(path, disable)) session.asyncSetInt(NodePath(path), 0);
  }
  // Separates the asynchronous zeros from the saved values that follow.
  session.sync();

  // The plan already holds converted values, so no text is parsed from here on. Complex writes
  // have no handler, so an error from one ends the apply with the earlier writes already sent.
  for (const SettingsWrite& write : writes) {
    switch (write.kind) {
      case SettingsWrite::Kind::complex:
        session.setComplex(NodePath(write.path), std::complex<double>(write.real, write.imag));
        break;
      case SettingsWrite::Kind::unsupportedVector:
        LogRecord(logging::error) << "Unsupported CoreVectorData type " << write.vectorType
                                  << " found while loading settings " << write.path;
        break;
      case SettingsWrite::Kind::vector:
        try {
          session.setVector(NodePath(write.path), write.vector.bytes.data(), write.vector.elementType,
                            write.vector.count);
        } catch (const VQAPIException&) {
          LogRecord(logging::warning) << "Error writing vector setting to the path '" << write.path << "' - ignored.";
        }
        break;
      case SettingsWrite::Kind::scalar:
        try {
          // The plan may contain no write marked last, for example when the last listed path is a
          // vector; the sync after the loop does not depend on it.
          if (write.last) {
            session.syncSetDouble(NodePath(write.path), write.real);
          } else {
            session.asyncSetDouble(NodePath(write.path), write.real);
          }
        } catch (const VQAPIException&) {
          LogRecord(logging::warning) << "Error setting the value '" << sixDigits(write.real) << "' to the path '"
                                      << write.path << "' - ignored.";
        }
        break;
    }
  }
  session.sync();
}

void getDeviceSettingsNodes(ClientSession& session, CoreNodeTree& nodes, const std::string& deviceId) {
  session.sync();
  for (auto& node : session.get(NodePaths("/" + deviceId), kGetSettings)) {
    if (!node) continue;
    // The path is taken before the node is moved. Within a single emplace call the move could be
    // evaluated first and leave node empty.
    const std::string path = node->path();
    nodes.emplace(path, std::shared_ptr<VqNode>(std::move(node)));
  }
}

// The whole document is rendered in memory first, so an error while rendering never reaches the
// file. The classic locale keeps the stream independent of the global one.
void ptreeToFile(const pt::ptree& tree, const std::string& path) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  // Written beside the old file and renamed over it: a failed save keeps
  // the previous settings whole.
  try {
    replaceFile(path, text.str());
  } catch (const FileWriteError& e) {
    VQ_THROW(VQException("Unable to write to file " + path + ": " + file_texts::failureReason(e.error()) + "."));
  }
}

void saveDeviceSettingsFile(ClientSession& session, const std::string& path, const std::vector<std::string>& deviceIds,
                            const std::function<bool()>& stopRequested) {
  pt::ptree tree = Settings::readOut(path);
  const auto settings = tree.get_child_optional(kSettingsRoot);
  // An empty tree, as for a missing file, passes and starts a new document. A file with device
  // blocks at the top level, outside "settings", is accepted too.
  if (!tree.empty() && !settings && !tree.get_child_optional(kDeviceBlock)) {
    VQ_THROW(VQException("Settings file " + path + " is an old format file containing only ui settings."));
  }
  pt::ptree& owner = settings ? *settings : tree;
  // Removes every device block, also those of devices that are not in deviceIds. erase returns the
  // following position, so the iterator advances only when nothing was erased; doing both would
  // skip a neighbour.
  for (auto it = owner.begin(); it != owner.end();) {
    it = it->first == kDeviceBlock ? owner.erase(it) : std::next(it);
  }
  CoreNodeTree nodes;
  for (const std::string& deviceId : deviceIds) {
    // Returning here skips ptreeToFile, so an interrupted save leaves the file as it was, even
    // after some devices were collected.
    if (stopRequested && stopRequested()) {
      LogRecord(logging::warning) << "Saving of settings interrupted";
      return;
    }
    getDeviceSettingsNodes(session, nodes, deviceId);
    pt::ptree& root = Settings::addSettingsHeader(tree, clientVersion());
    pt::ptree& block = root.push_back({kDeviceBlock, pt::ptree()})->second;
    Settings::addDeviceInfo(block, queryDeviceType(session, deviceId), deviceId);
    Settings::nodesToPtree(block, nodes, deviceId);
  }
  ptreeToFile(tree, path);
}

std::vector<std::string> loadDeviceSettingsFile(ClientSession& session, const std::string& path,
                                                const std::vector<std::string>& deviceIds,
                                                const std::function<bool()>& stopRequested) {
  if (!std::filesystem::exists(path)) VQ_THROW(VQException("Settings file " + path + " does not exist."));
  // Read directly and not through readOut, so an unreadable or malformed file raises its error
  // instead of passing as an empty tree.
  const pt::ptree tree = readSettingsXml(path);
  std::vector<std::string> reports;
  if (deviceIds.size() == 1) {
    const std::string& deviceId = deviceIds.front();
    // One device takes the first block of its type, whatever its serial.
    const pt::ptree* block =
        Settings::fileToNodes(tree, kDeviceBlock, "deviceType", queryDeviceType(session, deviceId).typeNameString());
    if (!block) {
      VQ_THROW(
          VQException("Settings file " + path + " does not contain suitable device settings for device " + deviceId));
    }
    Settings::applyToDevice(session, *block, deviceId);
    return reports;
  }
  for (const std::string& deviceId : deviceIds) {
    // Looked at between devices, not within one: the devices before the stop keep their new
    // settings.
    if (stopRequested && stopRequested()) break;
    const pt::ptree* block = Settings::fileToNodes(tree, kDeviceBlock, "deviceSerial", deviceId);
    if (!block) {
      reports.push_back("Settings file " + path + " does not contain device settings for device " + deviceId);
      LogRecord(logging::warning) << reports.back();
      continue;
    }
    // An exception from one device ends the loop, with the devices before it already written.
    Settings::applyToDevice(session, *block, deviceId);
  }
  return reports;
}

}  // namespace vantrel
