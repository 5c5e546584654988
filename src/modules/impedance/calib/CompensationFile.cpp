/*
 * Reads compensation documents in JSON into a CalibData record, and finds, loads and stores the
 * files that hold them. parseCalibTraceJSON checks size and nesting, parses the text into a
 * property tree and hands its HEADER and TRACES parts to readHeader and readTraces, which compare
 * keys without regard to case and ignore unknown ones. Documents that are refused or malformed are
 * logged and change nothing, while a wrong input name or a foreign internal calibration raises an
 * exception. The file functions report their outcome as a status and do not look at the content.
 */
#include "modules/impedance/calib/CompensationFile.hpp"

#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicPtree.hpp"
#include "utils/Formatting.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"

namespace vantrel::impedance {
namespace {

namespace pt = boost::property_tree;

std::string escaped(const std::string& text) {
  std::string out = text;
  escapeXml(out);
  return out;
}

// Deepest nesting of arrays and objects, outside strings. The JSON reader
// descends recursively, so a hostile document is measured before it is read.
std::size_t nestingDepth(const std::vector<std::uint8_t>& bytes) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escape = false;
  for (std::uint8_t c : bytes) {
    // Brackets inside a string are plain text, and the escape flag keeps \" from ending it. For
    // {"a":[1,"]"]} the result is 2, since the quoted bracket closes nothing.
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above 0 keeps a stray closing bracket from wrapping the unsigned
      // counter.
      --depth;
    }
  }
  return deepest;
}

std::uint32_t modeFromText(const std::string& text) {
  struct Mode {
    const char* text;
    std::uint32_t mode;
  };
  // The whole text is compared, so the order of rows does not matter. "NONE" needs no row, as it
  // falls through to the default.
  static constexpr std::array<Mode, 9> kModes = {
      {{"INTERNAL", 16}, {"SOL", 7}, {"OL", 6}, {"SL", 5}, {"L", 4}, {"SO", 3}, {"S", 1}, {"O", 2}, {"LLL", 8}}};
  for (const auto& entry : kModes) {
    if (equalsIgnoreAsciiCase(text, entry.text)) return entry.mode;
  }
  // An unknown mode text is read as no compensation, whereas inputFromText raises an exception for
  // an unknown input.
  return IMPEDANCE_CALIBRATION_NONE;
}

std::uint64_t inputFromText(const std::string& text, const char* mainName, const char* error) {
  if (equalsIgnoreAsciiCase(text, mainName)) return IMPEDANCE_INPUT_MAIN;
  if (equalsIgnoreAsciiCase(text, "AUXIN1")) return IMPEDANCE_INPUT_AUXIN1;
  if (equalsIgnoreAsciiCase(text, "AUXIN2")) return IMPEDANCE_INPUT_AUXIN2;
  VQ_THROW(VQException(error));
}

// A node with exactly two children gives (first, second); anything else is
// logged with message and gives (NaN, NaN).
std::complex<double> pairOf(const pt::ptree& node, const char* message) {
  // Only the number of children counts, not their keys: [0.001, 5] gives (0.001, 5), while a
  // single number has no children and gives (NaN, NaN).
  if (node.size() != 2) {
    LogRecord(logging::error) << message;
    return kMissingCalibValue;
  }
  auto it = node.begin();
  const double first = valueClassic<double>(it->second);
  ++it;
  return {first, valueClassic<double>(it->second)};
}

void appendPairs(const pt::ptree& node, std::vector<std::complex<double>>& out, const char* message) {
  // A malformed element still adds one entry, so the values after it keep their index and stay
  // matched to their frequencies.
  for (const auto& [unused, element] : node) out.push_back(pairOf(element, message));
}

// An array of numbers, or one number; an empty array adds nothing.
void appendFloats(const pt::ptree& node, std::vector<float>& out) {
  // In a property tree a plain value has data but no children, and an empty array has neither. So
  // 10 adds one entry, [1, 10] adds two and [] adds none.
  if (node.empty()) {
    if (!node.data().empty()) out.push_back(valueClassic<float>(node));
    return;
  }
  for (const auto& [unused, element] : node) out.push_back(valueClassic<float>(element));
}

void appendDoubles(const pt::ptree& node, std::vector<double>& out) {
  // Takes arrays only: a bare number has no children and adds nothing here, unlike in
  // appendFloats.
  for (const auto& [unused, element] : node) out.push_back(valueClassic<double>(element));
}

constexpr const char* kIllegalPair = "Illegal data pair in JSON.";
constexpr const char* kIllegalValue = "Illegal impedance value in JSON.";

void readHeader(const pt::ptree& node, CalibData& target, const std::string& serial) {
  // Collected in a local header, so an exception on the way leaves the target's header fields as
  // they were.
  CalibHeader header;
  bool sawDevice = false;
  for (const auto& [key, child] : node) {
    // Keys that differ only in case reach the same branch. A later single value replaces the
    // earlier one, but list values are appended to those already read.
    const std::string k = toAsciiUpper(key);
    if (k == "MODE") {
      header.MODE = modeFromText(escaped(child.data()));
    } else if (k == "VERSION") {
      header.VERSION = valueClassic<std::uint32_t>(child);
    } else if (k == "DEVICE") {
      header.DEVICE = escaped(child.data());
      sawDevice = true;
      LogRecord(logging::status) << "Found device: " << header.DEVICE;
    } else if (k == "TIME") {
      header.TIME = escaped(child.data());
    } else if (k == "COMMENT") {
      header.COMMENT = escaped(child.data());
    } else if (k == "PREAMP") {
      header.PREAMP = escaped(child.data());
    } else if (k == "LASTINTERNALCALIB") {
      header.LASTINTERNALCALIB = escaped(child.data());
    } else if (k == "START") {
      header.START = valueClassic<double>(child);
    } else if (k == "STOP") {
      header.STOP = valueClassic<double>(child);
    } else if (k == "POINTS") {
      header.POINTS = valueClassic<std::int64_t>(child);
    } else if (k == "COMPDELAY") {
      appendDoubles(child, header.COMPDELAY);
    } else if (k == "FREQLIMIT4T") {
      appendPairs(child, header.FREQLIMIT4T, kIllegalPair);
    } else if (k == "FREQLIMIT2T") {
      appendPairs(child, header.FREQLIMIT2T, kIllegalPair);
    } else if (k == "CURRENTINPUT") {
      header.CURRENTINPUT =
          inputFromText(escaped(child.data()), "CURRENTINPUT1", "Invalid input type for current input.");
    } else if (k == "VOLTAGEINPUT") {
      header.VOLTAGEINPUT =
          inputFromText(escaped(child.data()), "VOLTAGEINPUT1", "Invalid input type for voltage input.");
    }
  }
  // Checked after the loop because MODE and DEVICE may come in either order. It applies only when
  // the document names a device.
  if (header.MODE == IMPEDANCE_CALIBRATION_INTERNAL && sawDevice && !equalsIgnoreAsciiCase(header.DEVICE, serial)) {
    VQ_THROW(VQException("Internal calibration cannot be transferred between devices."));
  }
  // This assignment copies the header fields alone, so traces survive when TRACES stands before
  // HEADER in the document.
  target = header;
  // One list of the wrong length replaces both: with 8 entries in FREQLIMIT4T and 7 in
  // FREQLIMIT2T, the defaults overwrite the two together.
  if (header.FREQLIMIT4T.size() != kFreqLimitListSize || header.FREQLIMIT2T.size() != kFreqLimitListSize) {
    target.writeDefaultFreqLimits();
  }
}

void readCondition(const pt::ptree& node, CalibTrace& trace) {
  // One bit for each reference seen: 1 for SHORT2TRL, 2 for OPEN2TRC and 4 for LOAD2TRC, so 7
  // means that all three keys were present.
  int twoTerminalReferences = 0;
  for (const auto& [key, child] : node) {
    const std::string k = toAsciiUpper(key);
    if (k == "FLAGS") {
      trace.FLAGS = valueClassic<std::uint32_t>(child);
    } else if (k == "VOLTAGECHANNEL") {
      trace.VOLTAGECHANNEL = valueClassic<std::uint32_t>(child);
    } else if (k == "VOLTAGERANGES") {
      appendFloats(child, trace.VOLTAGERANGES);
    } else if (k == "CURRENTCHANNEL") {
      trace.CURRENTCHANNEL = valueClassic<std::uint32_t>(child);
    } else if (k == "CURRENTRANGES") {
      appendFloats(child, trace.CURRENTRANGES);
    } else if (k == "OUTPUTCHANNEL") {
      trace.OUTPUTCHANNEL = valueClassic<std::uint32_t>(child);
    } else if (k == "EXTVOLTAGEGAIN") {
      trace.EXTVOLTAGEGAIN = valueClassic<float>(child);
    } else if (k == "EXTCURRENTGAIN") {
      trace.EXTCURRENTGAIN = valueClassic<float>(child);
    } else if (k == "VOLTAGEOFFSET") {
      trace.VOLTAGEOFFSET = valueClassic<double>(child);
    } else if (k == "CURRENTOFFSET") {
      trace.CURRENTOFFSET = valueClassic<double>(child);
    } else if (k == "SHORTRL") {
      trace.SHORTRL = pairOf(child, kIllegalPair);
    } else if (k == "OPENRC") {
      trace.OPENRC = pairOf(child, kIllegalPair);
    } else if (k == "LOADRC") {
      trace.LOADRC = pairOf(child, kIllegalPair);
    } else if (k == "SHORT2TRL") {
      trace.SHORT2TRL = pairOf(child, kIllegalPair);
      twoTerminalReferences |= 1;
    } else if (k == "OPEN2TRC") {
      trace.OPEN2TRC = pairOf(child, kIllegalPair);
      twoTerminalReferences |= 2;
    } else if (k == "LOAD2TRC") {
      trace.LOAD2TRC = pairOf(child, kIllegalPair);
      twoTerminalReferences |= 4;
    }
  }
  // Two-terminal references are kept only when all three are given.
  if (twoTerminalReferences != 7) {
    // Copied after the loop, since SHORTRL, OPENRC and LOADRC may follow in the document.
    // SHORT2TRL and LOAD2TRC alone give 1 + 4 = 5, so both are overwritten too.
    trace.SHORT2TRL = trace.SHORTRL;
    trace.OPEN2TRC = trace.OPENRC;
    trace.LOAD2TRC = trace.LOADRC;
  }
}

void readTraceData(const pt::ptree& node, CalibTrace& trace) {
  struct SlotKey {
    const char* name;
    const char* loadName;
    std::size_t slot;
  };
  // LOAD0, LOAD1 and LOAD2 are second names for the slots of SHORT, OPEN and LOAD; the other slots
  // have one name.
  static constexpr std::array<SlotKey, 6> kSlots = {{{"SHORT", "LOAD0", CALIB_SLOT_SHORT},
                                                     {"OPEN", "LOAD1", CALIB_SLOT_OPEN},
                                                     {"LOAD", "LOAD2", CALIB_SLOT_LOAD},
                                                     {"COMMONMODE", nullptr, CALIB_SLOT_COMMONMODE},
                                                     {"SHORT2PT", nullptr, CALIB_SLOT_SHORT2PT},
                                                     {"LOAD2PT", nullptr, CALIB_SLOT_LOAD2PT}}};
  for (const auto& [key, child] : node) {
    const std::string k = toAsciiUpper(key);
    if (k == "FREQUENCY") {
      appendDoubles(child, trace.FREQUENCY);
      continue;
    }
    for (const auto& entry : kSlots) {
      // The null test must come first, because comparing a std::string with a null pointer is
      // undefined.
      if (k == entry.name || (entry.loadName != nullptr && k == entry.loadName)) {
        // Values are appended, so SHORT and LOAD0 in one trace share a slot: with 10 frequencies
        // and 10 values each it holds 20, and validate then resets it to (NaN, NaN).
        appendPairs(child, trace.slot(entry.slot), kIllegalValue);
        break;
      }
    }
  }
}

void readTraces(const pt::ptree& node, CalibData& target) {
  for (const auto& [unused, element] : node) {
    CalibTrace trace;
    for (const auto& [key, child] : element) {
      const std::string k = toAsciiUpper(key);
      if (k == "CONDITION") {
        readCondition(child, trace);
      } else if (k == "TRACE") {
        readTraceData(child, trace);
      }
    }
    // Validated only when all parts are read, as CONDITION and TRACE may come in either order.
    // Traces without frequencies or without one of the range lists are dropped, so TRACES can be
    // shorter than the document's list.
    if (trace.validate()) target.TRACES.push_back(std::move(trace));
  }
}

}  // namespace

void parseCalibTraceJSON(CalibData& target, const std::vector<std::uint8_t>& document, const std::string& serial) {
  if (document.empty()) return;
  if (document.size() > kMaxCompensationDocumentBytes) {
    LogRecord(logging::error) << "Compensation document of " << document.size() << " bytes is larger than "
                              << kMaxCompensationDocumentBytes << " bytes.";
    return;
  }
  // Must run before read_json, whose recursion it bounds. A document exactly at the limit is still
  // accepted.
  if (nestingDepth(document) > kMaxCompensationDocumentDepth) {
    LogRecord(logging::error) << "Compensation document nests deeper than " << kMaxCompensationDocumentDepth
                              << " levels.";
    return;
  }
  pt::ptree tree;
  try {
    std::istringstream in(std::string(document.begin(), document.end()));
    // A new stream takes the global locale; the classic one keeps reading independent of that
    // setting.
    in.imbue(std::locale::classic());
    pt::read_json(in, tree);
  } catch (const pt::json_parser_error& e) {
    LogRecord(logging::error) << e.what();
    return;
  }
  // Cleared only after a successful parse, so a refused document keeps the old traces. When
  // readHeader raises an exception later, they are already gone.
  target.TRACES.clear();
  for (const auto& [key, node] : tree) {
    const std::string k = toAsciiUpper(key);
    if (k == "HEADER") {
      readHeader(node, target, serial);
    } else if (k == "TRACES") {
      readTraces(node, target);
    }
  }
}

std::optional<std::filesystem::path> compensationFilePath(const std::filesystem::path& directory,
                                                          const std::string& filename) {
  if (filename.empty()) return std::nullopt;
  std::string name = filename + ".cal";
  // Escaping comes before the path checks, so these judge the name that is really used.
  escapeXml(name);
  const std::filesystem::path relative(name);
  // A leading backslash is tested by itself because POSIX paths treat it as an ordinary character
  // and see no root there.
  if (relative.is_absolute() || relative.has_root_path() || name.front() == '\\') return std::nullopt;
  // Both separators count: a name written for another system must not climb
  // out either.
  std::size_t start = 0;
  // Walks the name part by part and refuses a part that is exactly "..": "a/../b.cal" is refused,
  // "a..b.cal" is not. After the last part start becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t stop = name.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = name.size();
    if (name.compare(start, stop - start, "..") == 0) return std::nullopt;
    start = stop + 1;
  }
  return directory / relative;
}

CompensationFileStatus readCompensationFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
  // Cleared first, so every result other than ok leaves bytes empty.
  bytes.clear();
  std::error_code ec;
  // With an error code exists() returns false instead of throwing, so a path that cannot be
  // examined also counts as not found.
  if (!std::filesystem::exists(path, ec)) return CompensationFileStatus::notFound;
  // Folders and pipes are turned away before the open, which could block on a pipe.
  if (!std::filesystem::is_regular_file(path, ec)) return CompensationFileStatus::cannotOpen;
  InputFile in = openFileForReading(path.string());
  if (!in.is_open()) return CompensationFileStatus::cannotOpen;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return CompensationFileStatus::cannotOpen;
  // Compared before the resize, so an oversized file costs no memory.
  if (size > kMaxCompensationDocumentBytes) return CompensationFileStatus::tooLarge;
  bytes.resize(static_cast<std::size_t>(size));
  // An empty file skips the read and is reported as ok with no bytes; parseCalibTraceJSON then
  // ignores the empty document.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    bytes.clear();
    return CompensationFileStatus::readFailed;
  }
  return CompensationFileStatus::ok;
}

CompensationFileStatus writeCompensationFile(const std::filesystem::path& path,
                                             const std::vector<std::uint8_t>& bytes) {
  // Written beside and renamed over the old file: a failure keeps the
  // user's old file whole.
  const std::string target = path.string();
  // Only FileWriteError becomes a status; other exceptions pass to the caller. The kind of failure
  // is told by comparing the message with failedToWrite's text, so a message worded differently
  // counts as cannotOpen.
  try {
    replaceFile(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const FileWriteError& e) {
    LogRecord(logging::error) << e.what();
    // A folder or file that cannot be made or replaced is "cannot open", as
    // when the file itself could not be opened; a failed write, flush or
    // close is "write failed".
    return e.what() == file_texts::failedToWrite(e.path(), e.error()) ? CompensationFileStatus::writeFailed
                                                                      : CompensationFileStatus::cannotOpen;
  }
  return CompensationFileStatus::ok;
}

}  // namespace vantrel::impedance
