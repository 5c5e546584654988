// Device settings files: every setting node of a device in an XML document
// (document element "settings" with a "head" and one "deviceSettings" block
// per device), saved from and applied back to devices through a client
// session. No state between calls; each call runs on its caller's thread
// with that caller's session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vqInterface/vqCore/settings/SettingsText.hpp"

namespace vantrel {

class ClientSession;
class CoreNodeTree;
class DeviceType;
class VersionRecord;

// Value of the "format" attribute of "settings".
enum class SettingsFormat : int { current = 6 };

// Deepest element nesting read from a settings file; deeper files are refused
// before they reach the XML parser, whose descent is recursive.
inline constexpr std::size_t kMaxSettingsXmlDepth = 256;
// Largest settings file read.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 256ull << 20;

// One write of an apply, checked before the first write is sent.
struct SettingsWrite {
  enum class Kind { scalar, complex, vector, unsupportedVector };
  Kind kind = Kind::scalar;
  std::string path;  // as listed
  double real = 0.0;
  double imag = 0.0;
  bool last = false;  // the last listed path: written synchronously
  SettingsVector vector;
  std::int64_t vectorType = 0;
};

class Settings {
 public:
  // The file as a tree; empty when nothing is at the path. A file that cannot
  // be read or parsed is logged at error severity and gives an empty tree.
  // A failing status query of the path propagates (std::filesystem_error).
  static boost::property_tree::ptree readOut(const std::string& path);
  // Gets or appends "settings", sets format 6 and rewrites head/version,
  // head/revision and head/modified (now). Returns "settings".
  static boost::property_tree::ptree& addSettingsHeader(boost::property_tree::ptree& tree,
                                                        const VersionRecord& version);
  // deviceType and deviceSerial attributes, and "options" rebuilt from the type.
  static void addDeviceInfo(boost::property_tree::ptree& deviceSettings, const DeviceType& type,
                            const std::string& deviceId);
  // Every node of the device in the map, under its key below deviceSettings,
  // in path order; an existing entry at a key is replaced.
  static void nodesToPtree(boost::property_tree::ptree& deviceSettings, const CoreNodeTree& nodes,
                           const std::string& deviceId);
  // The block of a device: with a top-level "settings", its first child named
  // element whose attribute equals value; without one, the first top-level
  // child named element. Null when there is none.
  static const boost::property_tree::ptree* fileToNodes(const boost::property_tree::ptree& tree,
                                                        const std::string& element, const std::string& attribute,
                                                        const std::string& value);
  // Applies a block to the device: warns about a different type, serial or
  // options, checks every saved value (a bad one throws before anything is
  // written), disables control loops and automatic ranging, then writes the
  // saved values in listing order and syncs. Server errors of scalar and
  // vector writes are logged and skipped; other failures propagate.
  static void applyToDevice(ClientSession& session, const boost::property_tree::ptree& block,
                            const std::string& deviceId);
  // Parses a saved vector text and writes it; a type above 8 is logged and
  // nothing written; a bad token throws VQException.
  static void setVectorFromText(std::int64_t type, ClientSession& session, const std::string& path,
                                const std::string& text);
};

// Syncs, then inserts every setting node of the device into the map; a path
// already present keeps its node.
void getDeviceSettingsNodes(ClientSession& session, CoreNodeTree& nodes, const std::string& deviceId);

// Renders the tree (two-space indentation, utf-8) into a new file beside
// the old one, which it then replaces: a save that fails (cannot open,
// write, flush or close) keeps the old file whole and leaves nothing else.
// Throws VQException "Unable to write to file <path>: <reason>.".
void ptreeToFile(const boost::property_tree::ptree& tree, const std::string& path);

// The settings file as a tree, at most kMaxSettingsFileBytes and nested at
// most kMaxSettingsXmlDepth deep, whitespace trimmed. Throws VQException when
// the file cannot be opened or is too large or deep; a malformed file throws
// the XML parser's error.
boost::property_tree::ptree readSettingsXml(const std::string& path);
boost::property_tree::ptree readSettingsXmlText(const std::string& text);

// The pattern (case-insensitive, whole path) of the settings set to 0 before
// a file's values are written.
std::string settingsDisablePattern(const DeviceType& type);

// The writes of a block's "nodes" element for the listed paths, in list
// order. Listed paths without an element are logged as warnings; texts that
// are no number and NaN are skipped. Throws for a real or imaginary part that
// is not a number, an unknown vectortype and a vector token that does not
// convert.
std::vector<SettingsWrite> planSettingsWrites(const boost::property_tree::ptree& nodes,
                                              const std::vector<std::string>& listed, const std::string& deviceId);

// The device settings module's "save": the devices' blocks replace those of
// the file, other content stays. Throws VQException for a file holding only
// user-interface settings; stops without writing when stopRequested says so.
void saveDeviceSettingsFile(ClientSession& session, const std::string& path, const std::vector<std::string>& deviceIds,
                            const std::function<bool()>& stopRequested = {});

// The device settings module's "load": a single device takes the first
// block of its type, whatever its serial; several devices take their blocks
// by serial. Throws VQException when the file does not exist or a
// single device finds no block; returns the texts of devices of several that
// had no block.
std::vector<std::string> loadDeviceSettingsFile(ClientSession& session, const std::string& path,
                                                const std::vector<std::string>& deviceIds,
                                                const std::function<bool()>& stopRequested = {});

}  // namespace vantrel
