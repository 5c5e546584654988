/*
 * Turns the parameters a live module reports into a Markdown table inside a documentation page,
 * and checks such a page against the module. To write a page, the listing taken before and after a
 * device is set goes through listModule, pageRows and renderParamTable, and replaceParamTable puts
 * the result between two markers. To check one, parseParamTable reads the table back and
 * describeDrift compares it with a listing. Writer and parser share the markers, the header and
 * rule rows and the cell escaping, so a change to one side needs the same change on the other.
 * Malformed pages and failed listings end in std::runtime_error.
 */
#include "docs/ModuleReference.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "modules/factory/CoreModuleFactory.hpp"

namespace vantrel::docs {

namespace {

constexpr char kNoValue[] = "-";
constexpr char kReadOnlyWord[] = "read-only";
constexpr char kSettableWord[] = "settable";
constexpr char kHeaderRow[] = "| Path | Type | Access | Default | Unit | Description | Keywords |";
constexpr char kRuleRow[] = "|---|---|---|---|---|---|---|";
constexpr std::size_t kColumns = 7;
constexpr std::uint32_t kListRecursive = 1;
// The one failure that listJson and readDefault answer by trying again with a larger buffer.
constexpr VQResult_enum kBufferTooSmall = 0x8010;

std::string lastError(VQConnectionProxy* conn) {
  char text[2048] = {};
  if (vqAPIGetLastError(conn, text, sizeof text) != 0) return "(no last error)";
  return text;
}

[[noreturn]] void fail(VQConnectionProxy* conn, const std::string& call, VQResult_enum code) {
  std::ostringstream out;
  out << call << " gave 0x" << std::hex << code << ": " << lastError(conn);
  throw std::runtime_error(out.str());
}

std::string listJson(VQConnectionProxy* conn, std::uint64_t handle) {
  // The buffer starts at 64 KiB and doubles after each refusal, so the twelfth and last attempt
  // offers 2^27 bytes, the 128 MiB the final message names. Any other error code throws at once.
  std::vector<char> buffer(1 << 16);
  for (int attempt = 0; attempt < 12; ++attempt) {
    const VQResult_enum code = vqAPIModListNodesJSON(conn, handle, "*", buffer.data(),
                                                     static_cast<std::uint32_t>(buffer.size()), kListRecursive);
    if (code == 0) return buffer.data();
    if (code != kBufferTooSmall) fail(conn, "vqAPIModListNodesJSON", code);
    buffer.resize(buffer.size() * 2);
  }
  throw std::runtime_error("vqAPIModListNodesJSON: the listing did not fit 128 MiB");
}

std::string doubleText(double value) {
  char text[64];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, whatever the locale: 0.1 gives "0.1". It adds no terminator, so the string is built
  // from the end pointer.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The value right after the create, read with the getter of the type; "-"
// when the module answers no value before more is set (a sweeper before its
// device).
std::string readDefault(VQConnectionProxy* conn, std::uint64_t handle, const std::string& path,
                        const std::string& type) {
  if (type == "Double") {
    double value = 0;
    const VQResult_enum code = vqAPIModGetDouble(conn, handle, path.c_str(), &value);
    if (code != 0) return kNoValue;
    return doubleText(value);
  }
  // A prefix match, so longer type names that begin with "Integer" are read as integers too.
  if (type.starts_with("Integer")) {
    std::int64_t value = 0;
    const VQResult_enum code = vqAPIModGetInteger(conn, handle, path.c_str(), &value);
    if (code != 0) return kNoValue;
    return std::to_string(value);
  }
  if (type == "String") {
    std::vector<char> buffer(4096);
    std::int32_t length = 0;
    VQResult_enum code = vqAPIModGetString(conn, handle, path.c_str(), buffer.data(), &length,
                                           static_cast<std::uint32_t>(buffer.size()));
    // The length reported by the refused call is taken as the size needed, and the read is tried
    // just once more. A second failure gives "-" like any other.
    if (code == kBufferTooSmall && length > 0) {
      buffer.resize(static_cast<std::size_t>(length));
      code = vqAPIModGetString(conn, handle, path.c_str(), buffer.data(), &length,
                               static_cast<std::uint32_t>(buffer.size()));
    }
    if (code != 0) return kNoValue;
    // The quotes set an empty string ("") apart from no value (-), and pageRows relies on them to
    // recognise text values.
    return "\"" + std::string(buffer.data()) + "\"";
  }
  // A type with no getter here gets an empty cell, not "-", so pageRows counts it as answered.
  return std::string();
}

// A cell of the table: '|' escaped, line breaks as spaces.
std::string cell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The cells of a table row "| a | b \| c |": split at the unescaped bars.
std::vector<std::string> splitRow(const std::string& row) {
  std::vector<std::string> cells;
  std::string current;
  bool started = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    // Tested before the plain bar, or an escaped bar would split the cell. A backslash before any
    // other character stays as it is.
    if (c == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      current += '|';
      ++i;
    } else if (c == '|') {
      // The first bar only opens the row; each later one closes a cell. "| a | b \| c |" gives "a"
      // and "b | c", and an empty cell is kept so that the column count holds.
      if (started) cells.push_back(trim(current));
      current.clear();
      started = true;
    } else {
      current += c;
    }
  }
  if (!trim(current).empty()) throw std::runtime_error("table row does not end in '|': " + row);
  return cells;
}

// The text between the markers; throws when they are missing or out of order.
std::pair<std::size_t, std::size_t> tableSpan(const std::string& page) {
  const std::size_t begin = page.find(kTableBegin);
  const std::size_t end = page.find(kTableEnd);
  // Searching again one character past each marker finds a duplicate, which would leave it unclear
  // which table to replace.
  if (begin == std::string::npos || end == std::string::npos || end < begin ||
      page.find(kTableBegin, begin + 1) != std::string::npos || page.find(kTableEnd, end + 1) != std::string::npos) {
    throw std::runtime_error("the page has no single parameter table between its markers");
  }
  // The span is half open and includes both markers, so whatever replaces it must bring its own.
  return {begin, end + std::string(kTableEnd).size()};
}

}  // namespace

std::vector<ModuleKind> moduleKinds() {
  std::vector<ModuleKind> kinds;
  // Names that share a type are gathered into one entry; kinds and names both keep the order in
  // which the table first gives them.
  for (const auto& [name, type] : moduleNameTable()) {
    auto it = std::find_if(kinds.begin(), kinds.end(), [type = type](const ModuleKind& k) { return k.type == type; });
    if (it == kinds.end()) {
      kinds.push_back({type, {name}});
    } else {
      it->names.push_back(name);
    }
  }
  return kinds;
}

std::vector<ReferenceParam> listModuleParams(VQConnectionProxy* conn, std::uint64_t handle) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  std::istringstream in(listJson(conn, handle));
  pt::read_json(in, tree);
  std::vector<ReferenceParam> params;
  for (const auto& [key, node] : tree) {
    ReferenceParam param;
    param.path = node.get<std::string>("Node");
    param.type = node.get<std::string>("Type");
    const std::string properties = node.get<std::string>("Properties");
    // An unknown access word stops the listing; otherwise it would pass for settable, since only
    // "Read" counts as read-only.
    if (properties != "Read" && properties != "Read, Write") {
      throw std::runtime_error("unknown properties '" + properties + "' of " + param.path);
    }
    param.readOnly = properties == "Read";
    param.unit = node.get<std::string>("Unit");
    param.description = node.get<std::string>("Description");
    if (param.description == "[empty]") param.description.clear();
    if (const auto options = node.get_child_optional("Options")) {
      // Options are joined in listing order: keys 0 and 1 with texts off and on give "0 = off; 1 =
      // on".
      for (const auto& [value, text] : *options) {
        if (!param.keywords.empty()) param.keywords += "; ";
        param.keywords += value + " = " + text.data();
      }
    }
    param.defaultValue = readDefault(conn, handle, param.path, param.type);
    params.push_back(std::move(param));
  }
  // Sorting by path keeps the table's row order independent of the order in which the module lists
  // its nodes.
  std::sort(params.begin(), params.end(),
            [](const ReferenceParam& a, const ReferenceParam& b) { return a.path < b.path; });
  return params;
}

ModuleListing listModule(VQConnectionProxy* conn, std::uint64_t handle, const std::string& device) {
  ModuleListing listing;
  // Must come before the device is set, as it records the defaults of the module as it was handed
  // in. The module keeps the device afterwards, so a second call on the same handle would not see
  // that state again.
  listing.created = listModuleParams(conn, handle);
  const bool hasDevice = std::any_of(listing.created.begin(), listing.created.end(),
                                     [](const ReferenceParam& p) { return p.path == "/device" && p.type == "String"; });
  if (!hasDevice) {
    // Without a String parameter /device there is nothing to set, and both listings are the same.
    listing.withDevice = listing.created;
    return listing;
  }
  const VQResult_enum code = vqAPIModSetString(conn, handle, "device", device.c_str());
  if (code != 0) fail(conn, "vqAPIModSetString device", code);
  listing.withDevice = listModuleParams(conn, handle);
  return listing;
}

std::vector<ReferenceParam> pageRows(const ModuleListing& listing) {
  // The rows are those present once the device is set, but a default from before wins where there
  // was one: 3 before and 7 after shows 3, while "-" before and 7 after shows 7.
  std::vector<ReferenceParam> rows = listing.withDevice;
  for (ReferenceParam& row : rows) {
    const auto before = std::find_if(listing.created.begin(), listing.created.end(),
                                     [&row](const ReferenceParam& p) { return p.path == row.path; });
    const bool answered = before != listing.created.end() && before->defaultValue != kNoValue;
    if (answered) {
      row.defaultValue = before->defaultValue;
    } else if (row.path == "/device") {
      // Otherwise the row would show the device that listModule itself has just set.
      row.defaultValue = "\"\"";
    }
  }
  // A value that starts with the home folder shows it as $HOME, so that the
  // tables do not depend on who made them.
  const char* home = std::getenv("HOME");
  // An empty HOME would leave just the opening quote as the prefix, which every text value
  // matches, and $HOME would be inserted into all of them.
  if (home != nullptr && *home != '\0') {
    const std::string quotedHome = std::string("\"") + home;
    for (ReferenceParam& row : rows) {
      // Replacing from index 1 keeps the opening quote: with HOME=/home/u, "/home/u/data" becomes
      // "$HOME/data".
      if (row.defaultValue.starts_with(quotedHome)) row.defaultValue.replace(1, quotedHome.size() - 1, "$HOME");
    }
  }
  return rows;
}

std::string renderParamTable(const std::vector<ReferenceParam>& params) {
  std::string out = std::string(kTableBegin) + "\n\n" + kHeaderRow + "\n" + kRuleRow + "\n";
  for (const ReferenceParam& p : params) {
    out += "| `" + cell(p.path) + "` | " + cell(p.type) + " | " + (p.readOnly ? kReadOnlyWord : kSettableWord) + " | " +
           cell(p.defaultValue) + " | " + cell(p.unit) + " | " + cell(p.description) + " | " + cell(p.keywords) +
           " |\n";
  }
  out += "\n";
  out += kTableEnd;
  out += "\n";
  return out;
}

std::string replaceParamTable(const std::string& page, const std::string& table) {
  const auto [begin, end] = tableSpan(page);
  std::string rest = page.substr(end);
  // The rendered table ends in a newline of its own, so the one after the old end marker is
  // dropped; otherwise each regeneration would add a blank line.
  if (!rest.empty() && rest.front() == '\n') rest.erase(0, 1);
  return page.substr(0, begin) + table + rest;
}

std::map<std::string, PageParam> parseParamTable(const std::string& page) {
  const auto [begin, end] = tableSpan(page);
  std::istringstream lines(page.substr(begin, end - begin));
  std::map<std::string, PageParam> rows;
  std::string line;
  bool header = false;
  while (std::getline(lines, line)) {
    if (!line.starts_with("|")) continue;
    // Both rows are compared whole. A header or rule with other spacing is taken for a parameter
    // row and ends in an exception.
    if (line == kHeaderRow || line == kRuleRow) {
      header = true;
      continue;
    }
    if (!header) throw std::runtime_error("row before the table's header: " + line);
    const std::vector<std::string> cells = splitRow(line);
    if (cells.size() != kColumns)
      throw std::runtime_error("row without " + std::to_string(kColumns) + " cells: " + line);
    const std::string& path = cells[0];
    // Three characters is the least that leaves a path between the backticks.
    if (path.size() < 3 || path.front() != '`' || path.back() != '`') {
      throw std::runtime_error("path not in backticks: " + line);
    }
    if (cells[2] != kReadOnlyWord && cells[2] != kSettableWord) {
      throw std::runtime_error("access neither read-only nor settable: " + line);
    }
    // Only type and access are kept, so a change to a default, unit, description or keyword is not
    // reported as drift.
    const auto [it, inserted] =
        rows.emplace(path.substr(1, path.size() - 2), PageParam{cells[1], cells[2] == kReadOnlyWord});
    if (!inserted) throw std::runtime_error("path listed twice: " + line);
  }
  if (!header) throw std::runtime_error("the parameter table has no header row");
  return rows;
}

// An empty result means that paths, types and access agree. Differences come in the order of the
// params, followed by the paths found only on the page.
std::vector<std::string> describeDrift(const std::vector<ReferenceParam>& params,
                                       const std::map<std::string, PageParam>& page) {
  std::vector<std::string> drift;
  std::set<std::string> seen;
  for (const ReferenceParam& p : params) {
    seen.insert(p.path);
    const auto it = page.find(p.path);
    if (it == page.end()) {
      drift.push_back("missing from the page: " + p.path);
      continue;
    }
    if (it->second.type != p.type) {
      drift.push_back("type of " + p.path + ": the page says '" + it->second.type + "', the module '" + p.type + "'");
    }
    if (it->second.readOnly != p.readOnly) {
      drift.push_back("access of " + p.path + ": the page says " +
                      (it->second.readOnly ? kReadOnlyWord : kSettableWord) + ", the module " +
                      (p.readOnly ? kReadOnlyWord : kSettableWord));
    }
  }
  for (const auto& [path, row] : page) {
    if (seen.count(path) == 0) drift.push_back("on the page but not a parameter of the module: " + path);
  }
  return drift;
}

std::vector<std::string> pageModuleNames(const std::string& page) {
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first line with this prefix counts. Names are the texts between pairs of backticks,
    // and a last backtick without a partner is ignored.
    if (!line.starts_with(kNamesLine)) continue;
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = line.find('`', at)) != std::string::npos) {
      const std::size_t close = line.find('`', at + 1);
      if (close == std::string::npos) break;
      names.push_back(line.substr(at + 1, close - at - 1));
      // Continues past the closing backtick, which would otherwise open the next name and return
      // the text between two names.
      at = close + 1;
    }
    return names;
  }
  return {};
}

}  // namespace vantrel::docs
