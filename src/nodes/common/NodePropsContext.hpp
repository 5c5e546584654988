// Where a node-properties document comes from and what a document's rules
// carry besides their expressions: the context interface, the per-rule and
// per-item extras, and the generic context over one compiled-in document with
// an optional override file of the same name.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// Option value -> (device name or "all" -> option text). The option text is
// the description, preceded by its quoted keywords (joinKeywordList).
using NodeOptionTable = std::map<std::int32_t, std::map<std::string, std::string>>;
// Ordered property key -> text.
using NodePropertyMap = std::map<std::string, std::string>;
// Capture groups of a path matched against a rule's whole expression; group
// 0 is the whole path, an unmatched group has no value.
using NodePathCaptures = std::vector<std::optional<std::string>>;

class NodePropsEntry;

// Per-rule data of a context, made once per rule while a document is built
// and only read afterwards.
class NodeRuleExtrasBase {
 public:
  virtual ~NodeRuleExtrasBase() = default;
  // True when the element goes to the rule's plain properties.
  virtual bool isPlainProperty(const std::string& elementName) const = 0;
  // Stores an element that is not plain into the qualified properties (and
  // into own tables). Raises on a malformed element (e.g. an option value
  // without digits); the engine stops building then.
  virtual void addElement(const std::string& elementName, const boost::property_tree::ptree& element,
                          NodePropertyMap& qualified) = 0;
  virtual const NodeOptionTable& options() const = 0;
};

// Per-item data of a context.
class NodePropsItemExtrasBase {
 public:
  virtual ~NodePropsItemExtrasBase() = default;
  virtual NodeOptionTable options() const = 0;
};

// The source of one document. Implementations must be safe to call from
// several threads at once after construction.
class NodePropsContextBase {
 public:
  virtual ~NodePropsContextBase() = default;
  virtual std::string rootName() const = 0;
  virtual std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras(std::uint64_t depth,
                                                             const boost::property_tree::ptree& rule) const = 0;
  virtual std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(const NodePropsEntry& rule, const std::string& path,
                                                                  const NodePathCaptures& match) const = 0;
  // The key under which a path is looked up and cached.
  virtual std::string normalisePath(const std::string& path) const = 0;
  virtual void logMissingEntry(const std::string& key) const = 0;
  // Fills tree with the document. Errors of the XML reader propagate.
  virtual void load(boost::property_tree::ptree& tree) const = 0;
};

// The option text of a description and its keywords: the description alone
// without keywords, else "k1", "k2": description.
std::string joinKeywordList(const std::string& description, const std::vector<std::string>& keywords);

// Rule extras of the generic context: the plain-property filter and the
// option table of the rule.
class GenericNodeRuleExtras final : public NodeRuleExtrasBase {
 public:
  explicit GenericNodeRuleExtras(std::function<bool(const std::string&)> plainPropertyFilter)
      : plainPropertyFilter_(std::move(plainPropertyFilter)) {}
  bool isPlainProperty(const std::string& elementName) const override;
  // desc, unit and preprocessor become qualified properties (one per listed
  // device: the element name directly followed by the device name); unit also
  // sets "unitattr"; option fills the option table and one property per
  // keyword whose text is the option's value as written. Raises
  // std::invalid_argument for an option value without digits or outside
  // 32 bits.
  void addElement(const std::string& elementName, const boost::property_tree::ptree& element,
                  NodePropertyMap& qualified) override;
  const NodeOptionTable& options() const override { return options_; }

 private:
  std::function<bool(const std::string&)> plainPropertyFilter_;
  NodeOptionTable options_;
};

class GenericNodePropsItemExtras final : public NodePropsItemExtrasBase {
 public:
  explicit GenericNodePropsItemExtras(std::shared_ptr<const NodeRuleExtrasBase> rule) : rule_(std::move(rule)) {}
  NodeOptionTable options() const override { return rule_ ? rule_->options() : NodeOptionTable{}; }

 private:
  std::shared_ptr<const NodeRuleExtrasBase> rule_;
};

// A document compiled into the library, replaced by a readable file of the
// same name in the current working directory (the replacement is logged at
// warning severity with the file's absolute path).
class GenericNodePropsContext final : public NodePropsContextBase {
 public:
  // data/size: the compiled-in text, which must outlive the context.
  GenericNodePropsContext(std::string fileName, const char* data, std::size_t size,
                          std::function<std::string(const std::string&)> pathNormaliser = {},
                          std::function<bool(const std::string&)> plainPropertyFilter = {});

  std::string rootName() const override { return "nodeProps"; }
  std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras(std::uint64_t depth,
                                                     const boost::property_tree::ptree& rule) const override;
  std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(const NodePropsEntry& rule, const std::string& path,
                                                          const NodePathCaptures& match) const override;
  std::string normalisePath(const std::string& path) const override;
  void logMissingEntry(const std::string& key) const override;
  void load(boost::property_tree::ptree& tree) const override;

  const std::string& fileName() const noexcept { return fileName_; }

 private:
  std::string fileName_;
  const char* data_;
  std::size_t size_;
  std::function<std::string(const std::string&)> pathNormaliser_;
  std::function<bool(const std::string&)> plainPropertyFilter_;
};

}  // namespace vantrel
