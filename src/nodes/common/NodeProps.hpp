// The node-properties engine: a tree of rules read from one document, each
// rule a regular expression per path level, resolving a node path to the
// rule that documents it (description, unit, option keywords, value
// preprocessor) and caching one resolved item per path.
//
// Thread safety: after construction every query may run on any number of
// threads at once. The rule tree is immutable; the path cache and the list
// of registered preprocessors are guarded by a reader/writer lock of the
// engine; the one process-wide expression parser has a lock of its own.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nodes/common/NodePropsContext.hpp"
#include "nodes/common/ValuePreprocessor.hpp"

namespace vantrel {

// One rule of a document. Copies share the compiled expressions and extras.
class NodePropsEntry {
 public:
  // A rule that matches nothing (the default rule before a document is read).
  NodePropsEntry() = default;

  std::uint64_t depth() const noexcept { return depth_; }
  // Without expressions (its match has too few pieces for its depth) a rule
  // accepts no path level.
  bool hasExpressions() const noexcept { return expressions_ != nullptr; }
  // True when the expression of this rule's depth matches the level whole.
  bool acceptsLevel(std::string_view level) const;
  // The capture groups of the whole path against the rule's whole match
  // (empty when it does not match).
  NodePathCaptures capturesOf(const std::string& path) const;
  const NodePropertyMap& plainProperties() const noexcept { return plain_; }
  const NodePropertyMap& qualifiedProperties() const noexcept { return qualified_; }
  const std::shared_ptr<NodeRuleExtrasBase>& extras() const noexcept { return extras_; }
  const std::vector<NodePropsEntry>& children() const noexcept { return children_; }

 private:
  friend class NodePropsBuilder;
  std::uint64_t depth_ = 0;
  // The compiled level and whole-path expressions; the regular-expression
  // library stays in the source file.
  struct Expressions;
  std::shared_ptr<const Expressions> expressions_;
  NodePropertyMap plain_;
  NodePropertyMap qualified_;
  std::shared_ptr<NodeRuleExtrasBase> extras_;
  std::vector<NodePropsEntry> children_;
};

// One resolved path: its key, captures, properties and extras. Immutable.
class NodePropsItem {
 public:
  NodePropsItem(const NodePropsContextBase& context, const NodePropsEntry& rule, std::string path);
  const std::string& path() const noexcept { return path_; }
  const NodePathCaptures& captures() const noexcept { return captures_; }
  // The rule's plain properties after placeholder substitution, then its
  // qualified properties whose keys are not already present.
  const NodePropertyMap& properties() const noexcept { return properties_; }
  const std::shared_ptr<NodePropsItemExtrasBase>& extras() const noexcept { return extras_; }
  // True when the item's rule is the document's default rule.
  bool isDefault() const noexcept { return isDefault_; }

 private:
  friend class NodeProps;
  std::string path_;
  NodePathCaptures captures_;
  NodePropertyMap properties_;
  std::shared_ptr<NodePropsItemExtrasBase> extras_;
  bool isDefault_ = false;
};

// Replaces every "${expression}" of text by the expression's value, the path's
// capture groups bound as p0, p1, ... (integers where the group is an integer
// literal). A failing expression becomes "[ERROR]" and is logged.
std::string substituteExpressions(const std::string& text, const NodePathCaptures& captures);

// The description and keywords of an option text made by joinKeywordList;
// a text without the quoted keyword list is all description.
struct DeviceQualifiedText {
  std::string description;
  std::vector<std::string> keywords;
};
DeviceQualifiedText splitDeviceQualifiedText(const std::string& optionText);

class NodeProps {
 public:
  // valueText, offered keywords (document order), description; return false
  // to stop the walk.
  using OptionVisitor = std::function<bool(const std::string& valueText, const std::vector<std::string>& keywords,
                                           const std::string& description)>;

  // Loads the context's document and builds the rule tree. Errors in the
  // rules are logged ("Can't parse node properties data - node properties
  // will not be available.") and keep the rules built so far; an error of the
  // XML reader propagates.
  explicit NodeProps(std::shared_ptr<const NodePropsContextBase> context);
  // Copies share the context, the rule tree and the cached items, and take a
  // copy of the cache map and of the preprocessor list.
  NodeProps(const NodeProps& other);
  NodeProps& operator=(const NodeProps&) = delete;

  // The resolved item of a path, built on first request and cached. A path
  // no rule documents gets the default rule and one "No entry for" warning.
  std::shared_ptr<const NodePropsItem> findItem(const std::string& path) const;

  // --- queries -----------------------------------------------------------
  // The item property of that key, or the empty text.
  std::string getPropValue(const std::string& path, const std::string& key) const;
  // True unless the node's "desc" is exactly "[empty]"; logs nothing.
  bool existingNode(const std::string& path) const;
  // The path itself, prefix + path, or "common" + path (each made absolute
  // first), whichever is documented first; else the path as given.
  std::string resolveDocPath(const std::string& path, const std::string& prefix) const;
  // The property for the device type, else for its family, else without
  // device; the empty text when none is set.
  std::string getProp(const std::string& path, const std::string& propertyName, const std::string& deviceType) const;
  // Calls visitor for each option that applies to the device type, in
  // ascending value order, with the keywords that resolve to that value.
  void visitOptions(const std::string& path, const std::string& deviceType, const OptionVisitor& visitor,
                    const std::string& prefix = {}) const;
  // One child per option: key = value text, text = joinKeywordList.
  boost::property_tree::ptree getOptionsPTree(const std::string& path, const std::string& deviceType) const;
  // The option value a keyword stands for (exact, case-sensitive); empty
  // when no applicable option offers it.
  std::optional<std::int32_t> resolveKeywordValue(const std::string& path, const std::string& deviceType,
                                                  const std::string& keyword, const std::string& prefix = {}) const;
  // True when a property key of the lower-cased path's item begins with
  // prefix (any property for the empty prefix).
  bool hasPropertyPrefix(const std::string& path, const std::string& prefix) const;

  // --- value preprocessors ----------------------------------------------
  // Registers a preprocessor (not owned; must live as long as the engine).
  void addValuePreprocessor(const ValuePreprocessor& preprocessor);
  // The registered preprocessor the node names for the device type (or its
  // family), or the default one when the node names none. Raises
  // VQException when the node names a preprocessor that is not registered,
  // so data is never written untransformed by mistake.
  const ValuePreprocessor& getValuePreprocessor(const std::string& path, const std::string& deviceType) const;

  // Number of cached paths (for tests and diagnostics).
  std::size_t cacheSize() const;

 private:
  struct Rules;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Cache = std::unordered_map<std::string, std::shared_ptr<const NodePropsItem>, StringHash, std::equal_to<>>;

  std::shared_ptr<const NodePropsItem> lookup(const std::string& path, bool quiet) const;

  std::shared_ptr<const NodePropsContextBase> context_;
  std::shared_ptr<const Rules> rules_;
  mutable std::shared_mutex mutex_;  // guards cache_ and preprocessors_
  mutable Cache cache_;
  std::vector<const ValuePreprocessor*> preprocessors_;
};

}  // namespace vantrel
