/*
 * Turns settings text into a property tree, and the tree's node values into a checked list of
 * writes. readSettingsXmlText measures the nesting before the parser runs; planSettingsWrites then
 * looks up each listed path and converts its text without sending anything to a device. Text that
 * cannot be converted is therefore dealt with before a caller starts writing.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "vqInterface/vqCore/settings/Settings.hpp"

namespace vantrel {

namespace pt = boost::property_tree;

namespace {

constexpr const char* kSettingsAttributes = "<xmlattr>";
// Equal to the limit used for saving in Settings.cpp. If only that one were raised, newly saved
// types would come back here as unsupported.
constexpr std::int64_t kMaxSettingsVectorType = 8;

// The part as a double: the writer's 17-digit texts, "nan" and "inf" included.
double complexPart(const pt::ptree& element, const char* name) {
  // get_child throws when the part is absent, so a complex element needs both "real" and "imag".
  const std::string& text = element.get_child(name).data();
  const auto value = parseSettingsDouble(text);
  if (!value) {
    throw pt::ptree_bad_data(std::string("conversion of data to type \"d\" failed: '") + text + "' in " + name, text);
  }
  return *value;
}

// Counts the element nesting of XML text without parsing it; quotes,
// comments, CDATA sections and processing instructions are stepped over.
std::size_t xmlNestingDepth(const std::string& text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t at = 0;
  auto skipPast = [&](const char* end) {
    const std::size_t found = text.find(end, at);
    at = found == std::string::npos ? text.size() : found + std::strlen(end);
  };
  while ((at = text.find('<', at)) != std::string::npos) {
    ++at;
    if (text.compare(at, 3, "!--") == 0) {
      skipPast("-->");
    } else if (text.compare(at, 8, "![CDATA[") == 0) {
      skipPast("]]>");
    } else if (at < text.size() && (text[at] == '?' || text[at] == '!')) {
      skipPast(">");
    } else if (at < text.size() && text[at] == '/') {
      // An end tag at depth 0 must not wrap the unsigned counter.
      if (depth > 0) --depth;
      skipPast(">");
    } else {
      // Quotes are tracked because an attribute value may contain '>', which does not end the tag.
      char quote = 0;
      bool selfClosing = false;
      for (; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          selfClosing = at > 0 && text[at - 1] == '/';
          ++at;
          break;
        }
      }
      // A self-closing element opens no level: an element a holding a self-closing b and an
      // ordinary c gives 2.
      if (!selfClosing) deepest = std::max(deepest, ++depth);
    }
  }
  return deepest;
}

}  // namespace

pt::ptree readSettingsXmlText(const std::string& text) {
  // The limit itself is allowed: depth 256 passes, 257 throws.
  if (xmlNestingDepth(text) > kMaxSettingsXmlDepth) {
    VQ_THROW(VQException("The settings file nests its elements deeper than " + std::to_string(kMaxSettingsXmlDepth) +
                         " levels."));
  }
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  pt::ptree tree;
  pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  return tree;
}

std::vector<SettingsWrite> planSettingsWrites(const pt::ptree& nodes, const std::vector<std::string>& listed,
                                              const std::string& deviceId) {
  std::vector<SettingsWrite> writes;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string key = settingsKeyOfListed(listed[i], deviceId);
    const auto element = nodes.get_child_optional(pt::ptree::path_type(key, '.'));
    if (!element) {
      LogRecord(logging::warning) << "Path '" << key << "' not found in settings file.";
      continue;
    }
    SettingsWrite write;
    write.path = listed[i];
    if (element->get_child_optional(std::string(kSettingsAttributes) + ".complextype")) {
      write.kind = SettingsWrite::Kind::complex;
      write.real = complexPart(*element, "real");
      write.imag = complexPart(*element, "imag");
    } else if (const auto type = element->get_child_optional(std::string(kSettingsAttributes) + ".vectortype")) {
      write.vectorType = parseVectorTypeAttribute(type->data());
      if (write.vectorType < 0 || write.vectorType > kMaxSettingsVectorType) {
        // Kept as an entry instead of thrown, so the apply can log it and still write the other
        // values.
        write.kind = SettingsWrite::Kind::unsupportedVector;
      } else {
        write.kind = SettingsWrite::Kind::vector;
        write.vector = parseVectorText(static_cast<std::uint32_t>(write.vectorType), element->data());
      }
    } else {
      const auto value = parseSettingsDouble(element->data());
      // Drops NaN for scalars only; complexPart lets it through.
      if (!value || std::isnan(*value)) continue;
      write.real = *value;
      // Measured against the list, not the writes: with 5 paths only i = 4 can set it. If that
      // path is skipped or is no scalar, no write carries the mark.
      write.last = i + 1 == listed.size();
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

}  // namespace vantrel
