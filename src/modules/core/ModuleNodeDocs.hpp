// The documentation and listing of a module's parameters: how a caller's
// path becomes a parameter path, the listing of parameters by path
// expression (plain and as JSON with the stored descriptions, units and
// options), and the lookup of option keywords for integer parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// The parameter path of a caller's path: the first occurrence of
// moduleName + "/" is removed (case-sensitive), ASCII letters are
// lower-cased and a leading "/" is added when missing ("sweep/START" and
// "/sweep/start" give "/start"; "" gives "/").
std::string normalizeModulePath(const std::string& moduleName, const std::string& path);

// One listed parameter.
struct ModuleParamEntry {
  std::string path;      // "/save/directory"
  std::string typeName;  // the parameter's type word
  bool readOnly = false;
};

// Bit 0 of the listing flags: list everything below the expression.
inline constexpr std::uint32_t kListRecursive = 1;

// The documentation object of one module, built once from its parameters.
// Not locked: the module calls it under its operation lock. The stored
// document it reads is shared by all modules and locks itself.
class ModuleNodeDocs {
 public:
  // entries: every parameter of the module, in any order (sorted here).
  ModuleNodeDocs(std::string moduleName, std::vector<ModuleParamEntry> entries);

  // The paths an expression names. A plain path that is a parameter gives
  // the expression as written; a pattern ("*" one level; with flags bit 0
  // everything below) gives the matching parameter paths, prefixed with the
  // module name when the expression was. An invalid pattern gives nothing
  // and a warning.
  std::vector<std::string> listModuleNodes(const std::string& expression, std::uint32_t flags) const;
  // Pretty-printed JSON: one object per listed parameter (always recursive)
  // with "Node", "Description", "Properties", "Unit", "Type" and, for
  // parameters with options, "Options".
  std::string listModuleNodesJson(const std::string& expression, std::uint32_t flags) const;
  // The option value the keyword stands for at the parameter path; empty when
  // no option has it. A stored value that is no integer raises
  // VQInternalException.
  std::optional<std::int32_t> resolveKeyword(const std::string& path, const std::string& keyword) const;

  const std::string& moduleName() const noexcept { return moduleName_; }
  const std::vector<ModuleParamEntry>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::string> listByExpression(const std::string& pattern, const std::string& prefix,
                                            std::uint32_t flags) const;
  const ModuleParamEntry* findEntry(const std::string& path) const;

  std::string moduleName_;
  std::vector<ModuleParamEntry> entries_;
};

}  // namespace vantrel
