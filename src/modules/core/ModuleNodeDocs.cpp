#include "modules/core/ModuleNodeDocs.hpp"

#include <algorithm>
#include <locale>
#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "logging/Logging.hpp"
#include "nodes/common/NodeDocuments.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

// Listing texts of the JSON objects.
constexpr const char* kJsonNode = "Node";
constexpr const char* kJsonDescription = "Description";
constexpr const char* kJsonProperties = "Properties";
constexpr const char* kJsonUnit = "Unit";
constexpr const char* kJsonType = "Type";
constexpr const char* kJsonOptions = "Options";
constexpr const char* kReadOnly = "Read";
constexpr const char* kReadWrite = "Read, Write";
constexpr const char* kUnitNone = "None";
constexpr const char* kUnitDependent = "Dependent";
constexpr const char* kUnitAttrInput = "input";
constexpr const char* kTypeEnumerated = "Integer (enumerated)";
constexpr const char* kInvalidExpression = "Invalid path expression in listNodes(). Returning empty node list.";
// The JSON listing is always recursive (bits 1 and 2 are passed on unread).
constexpr std::uint32_t kJsonListFlags = 7;

}  // namespace

std::string normalizeModulePath(const std::string& moduleName, const std::string& path) {
  std::string result = path;
  const std::string marker = moduleName + "/";
  const std::size_t at = result.find(marker);
  if (at != std::string::npos) result.erase(at, marker.size());
  result = toAsciiLower(std::move(result));
  if (result.empty() || result.front() != '/') result.insert(result.begin(), '/');
  return result;
}

ModuleNodeDocs::ModuleNodeDocs(std::string moduleName, std::vector<ModuleParamEntry> entries)
    : moduleName_(std::move(moduleName)), entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const ModuleParamEntry& a, const ModuleParamEntry& b) { return a.path < b.path; });
  // Builds the shared document now, so that a broken document shows at the
  // first listing rather than half-way through one.
  (void)moduleNodeProps();
}

const ModuleParamEntry* ModuleNodeDocs::findEntry(const std::string& path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const ModuleParamEntry& entry, const std::string& p) { return entry.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::vector<std::string> ModuleNodeDocs::listModuleNodes(const std::string& expression, std::uint32_t flags) const {
  std::string norm = normalizeModulePath(moduleName_, expression);
  std::string prefix;
  if (expression == moduleName_) {
    prefix = moduleName_;
    norm.clear();
  } else if (expression.starts_with(moduleName_ + "/")) {
    prefix = moduleName_;
  }
  if (containsWildcard(norm)) return listByExpression(norm, prefix, flags);
  if (findEntry(norm) != nullptr) return {expression};
  if ((flags & kListRecursive) == 0) return {};
  return listByExpression(norm + "/*", prefix, flags);
}

std::vector<std::string> ModuleNodeDocs::listByExpression(const std::string& pattern, const std::string& prefix,
                                                          std::uint32_t flags) const {
  if (!isValidPathPattern(pattern)) {
    LogRecord(logging::warning) << kInvalidExpression;
    return {};
  }
  const boost::regex expression = wildcardToRegex(pattern, (flags & kListRecursive) != 0);
  std::vector<std::string> paths;
  for (const auto& entry : entries_) {
    if (regexSearch(entry.path, expression)) paths.push_back(prefix + entry.path);
  }
  return paths;
}

std::string ModuleNodeDocs::listModuleNodesJson(const std::string& expression, std::uint32_t flags) const {
  namespace pt = boost::property_tree;
  const NodeProps& docs = moduleNodeProps();
  pt::ptree tree;
  for (const std::string& listed : listModuleNodes(expression, flags | kJsonListFlags)) {
    const std::string path = normalizeModulePath(moduleName_, listed);
    const ModuleParamEntry* entry = findEntry(path);
    if (entry == nullptr) continue;
    const std::string docPath = docs.resolveDocPath(path, moduleName_);
    const pt::ptree options = docs.getOptionsPTree(docPath, std::string());

    std::string unit = docs.getPropValue(docPath, "unit");
    if (unit.empty()) unit = docs.getPropValue(docPath, "unitattr") == kUnitAttrInput ? kUnitDependent : kUnitNone;

    pt::ptree object;
    object.put(kJsonNode, listed);
    object.put(kJsonDescription, docs.getPropValue(docPath, "desc"));
    object.put(kJsonProperties, entry->readOnly ? kReadOnly : kReadWrite);
    object.put(kJsonUnit, unit);
    object.put(kJsonType, options.empty() ? entry->typeName : std::string(kTypeEnumerated));
    if (!options.empty()) object.put_child(kJsonOptions, options);
    tree.put_child(listed, object);
  }
  std::ostringstream out;
  out.imbue(std::locale::classic());
  pt::write_json(out, tree, true);
  return out.str();
}

std::optional<std::int32_t> ModuleNodeDocs::resolveKeyword(const std::string& path, const std::string& keyword) const {
  return moduleNodeProps().resolveKeywordValue(path, std::string(), keyword, moduleName_);
}

}  // namespace vantrel
