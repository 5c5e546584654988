/*
 * Supplies the generic source of a node-properties document and sorts the elements of its rules.
 * load reads either a file or the compiled-in text into a property tree. While the engine builds a
 * rule, addElement turns the rule's elements into qualified property keys and an option table; the
 * item extras later hand out that table. Keywords are stored twice, inside the option text and as
 * properties holding the option's value, and the engine compares the two when it lists options.
 */
#include "nodes/common/NodePropsContext.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "logging/Logging.hpp"
#include "nodes/common/NodeProps.hpp"
#include "utils/filesystem/FileInput.hpp"

namespace vantrel {
namespace {

namespace pt = boost::property_tree;

// "|"-separated lists; adjacent separators count as one and empty pieces are
// dropped.
std::vector<std::string> splitBarList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // "a||b|" gives "a" and "b". Blanks are kept, so "a | b" gives "a " and " b". At the last piece
  // stop equals the text size, which moves start past it and ends the loop.
  while (start <= text.size()) {
    std::size_t stop = text.find('|', start);
    if (stop == std::string::npos) stop = text.size();
    if (stop > start) pieces.emplace_back(text, start, stop - start);
    start = stop + 1;
  }
  return pieces;
}

std::optional<std::string> attribute(const pt::ptree& element, const char* name) {
  const auto attrs = element.get_child_optional("<xmlattr>");
  if (!attrs) return std::nullopt;
  const auto value = attrs->get_child_optional(name);
  if (!value) return std::nullopt;
  return value->data();
}

// The option value as the C library reads it: leading blanks skipped, an
// optional sign, decimal digits, anything after them ignored. No digits, or
// a value outside 32 bits, is an error.
std::int32_t optionValue(const std::string& text) {
  // strtoll sets errno only on failure, so an ERANGE left by an earlier call would otherwise
  // reject a good value.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // "12ab" yields 12, but "ab" and the empty text leave end at the start and are refused.
  if (end == text.c_str()) throw std::invalid_argument("option value without digits: '" + text + "'");
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    throw std::out_of_range("option value outside 32 bits: '" + text + "'");
  }
  return static_cast<std::int32_t>(value);
}

// The name quoted, with '"' and '&' escaped by '&'.
std::string quotedName(const std::string& name) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::quoted(name, '"', '&');
  return out.str();
}

std::string absoluteName(const std::string& fileName) {
  // The error_code overload reports failure without a filesystem exception; the name as given is
  // then good enough for the log.
  std::error_code ec;
  const auto path = std::filesystem::absolute(fileName, ec);
  return ec ? fileName : path.string();
}

std::string lastComponent(const std::string& fileName) { return std::filesystem::path(fileName).filename().string(); }

// Comment nodes would otherwise show up among the child elements, and the indentation of the
// document would become part of the texts.
constexpr int kXmlFlags = pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace;

}  // namespace

// visitOptions takes this format apart again through splitDeviceQualifiedText, so both must change
// together.
std::string joinKeywordList(const std::string& description, const std::vector<std::string>& keywords) {
  if (keywords.empty()) return description;
  std::string text;
  for (const auto& keyword : keywords) {
    if (!text.empty()) text += ", ";
    text += '"';
    text += keyword;
    text += '"';
  }
  text += ": ";
  text += description;
  return text;
}

bool GenericNodeRuleExtras::isPlainProperty(const std::string& elementName) const {
  // Without a filter no element is plain and each one goes to addElement; calling an empty
  // std::function would throw.
  return plainPropertyFilter_ ? plainPropertyFilter_(elementName) : false;
}

void GenericNodeRuleExtras::addElement(const std::string& elementName, const pt::ptree& element,
                                       NodePropertyMap& qualified) {
  if (elementName == "desc" || elementName == "preprocessor" || elementName == "unit") {
    const std::string& text = element.data();
    // A device list "A|B" on desc sets "descA" and "descB" but no bare "desc", so other devices
    // find nothing here. A later element with the same key replaces the text.
    const auto devices = splitBarList(attribute(element, "device").value_or(""));
    if (devices.empty()) {
      qualified[elementName] = text;
    } else {
      for (const auto& device : devices) qualified[elementName + device] = text;
    }
    // Not qualified by device: the last unit element of the rule decides, and a missing attribute
    // stores the empty text.
    if (elementName == "unit") qualified["unitattr"] = attribute(element, "unit").value_or("");
    return;
  }
  if (elementName != "option") return;
  const std::string valueText = attribute(element, "value").value_or("");
  // A missing value attribute arrives here as empty text and raises, which stops the engine's
  // build.
  const std::int32_t value = optionValue(valueText);
  for (const auto& [childName, child] : element) {
    if (childName != "desc") continue;
    const auto keywords = splitBarList(attribute(child, "keyword").value_or(""));
    const auto devices = splitBarList(attribute(child, "device").value_or(""));
    const std::string text = joinKeywordList(child.data(), keywords);
    if (devices.empty()) {
      options_[value]["all"] = text;
      for (const auto& keyword : keywords) qualified[keyword] = valueText;
    } else {
      // For value "2", keyword "fast" and devices "A|B", the table gets entries "A" and "B" under
      // 2, and the properties "fastA" and "fastB" become "2". getProp finds these when asked for
      // "fast" on either device.
      for (const auto& device : devices) {
        options_[value][device] = text;
        for (const auto& keyword : keywords) qualified[keyword + device] = valueText;
      }
    }
  }
}

GenericNodePropsContext::GenericNodePropsContext(std::string fileName, const char* data, std::size_t size,
                                                 std::function<std::string(const std::string&)> pathNormaliser,
                                                 std::function<bool(const std::string&)> plainPropertyFilter)
    : fileName_(std::move(fileName)),
      data_(data),
      size_(size),
      pathNormaliser_(std::move(pathNormaliser)),
      plainPropertyFilter_(std::move(plainPropertyFilter)) {}

std::shared_ptr<NodeRuleExtrasBase> GenericNodePropsContext::makeRuleExtras(std::uint64_t /*depth*/,
                                                                            const pt::ptree& /*rule*/) const {
  // Each rule needs its own object because addElement collects that rule's options in it.
  return std::make_shared<GenericNodeRuleExtras>(plainPropertyFilter_);
}

std::shared_ptr<NodePropsItemExtrasBase> GenericNodePropsContext::makeItemExtras(
    const NodePropsEntry& rule, const std::string& /*path*/, const NodePathCaptures& /*match*/) const {
  // The item refers to the rule's extras, so option texts are the same for each path of a rule and
  // captures are not substituted into them.
  return std::make_shared<GenericNodePropsItemExtras>(rule.extras());
}

std::string GenericNodePropsContext::normalisePath(const std::string& path) const {
  // Without a normaliser, spellings that differ only in case are separate cache keys.
  return pathNormaliser_ ? pathNormaliser_(path) : path;
}

void GenericNodePropsContext::logMissingEntry(const std::string& key) const {
  LogRecord(logging::warning) << "No entry for " << key << " in " << quotedName(lastComponent(fileName_));
}

void GenericNodePropsContext::load(pt::ptree& tree) const {
  const std::string absolute = absoluteName(fileName_);
  LogRecord(logging::debug) << "Try to load node properties from file " << quotedName(absolute);
  // With an error_code a failed query counts as "not a regular file" and leads to the compiled-in
  // text.
  std::error_code ec;
  InputFile file;
  // Only a regular file replaces the compiled-in document (a directory of
  // that name opens but cannot be read).
  if (std::filesystem::is_regular_file(fileName_, ec)) file = openFileForReading(fileName_);
  if (!file.is_open()) {
    LogRecord(logging::info) << "Using node properties from array (size: " << size_ << ")";
    // The explicit size means the data needs no terminating zero.
    std::istringstream in(std::string(data_, size_));
    in.imbue(std::locale::classic());
    pt::read_xml(in, tree, kXmlFlags);
    return;
  }
  // A stray file in the working directory changes every answer of the
  // engine, so the replacement is never silent.
  LogRecord(logging::warning) << "Using node properties from file " << quotedName(absolute);
  // A malformed file raises out of load; there is no return to the compiled-in document at this
  // point.
  pt::read_xml(file, tree, kXmlFlags);
}

}  // namespace vantrel
