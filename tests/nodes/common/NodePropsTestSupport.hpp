// Engines over documents written in the tests, with the missing-entry
// reports recorded instead of logged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodes/common/NodeProps.hpp"

namespace vantrel::testing {

// A generic context over an in-memory text whose missing-entry reports are
// recorded (the file name is chosen so that no override file exists).
class RecordingContext final : public NodePropsContextBase {
 public:
  // The inner context is handed the address of text_, so text_ has to be filled first and stay in
  // place. The mutex member makes the class neither copyable nor movable, so that address holds
  // for the object's life.
  explicit RecordingContext(std::string text, std::function<bool(const std::string&)> plainFilter = {})
      : text_(std::move(text)),
        inner_("vq-test-no-such-node-props.xml", text_.data(), text_.size(), {}, std::move(plainFilter)) {}

  std::string rootName() const override { return inner_.rootName(); }
  std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras(std::uint64_t depth,
                                                     const boost::property_tree::ptree& rule) const override {
    return inner_.makeRuleExtras(depth, rule);
  }
  std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(const NodePropsEntry& rule, const std::string& path,
                                                          const NodePathCaptures& match) const override {
    return inner_.makeItemExtras(rule, path, match);
  }
  std::string normalisePath(const std::string& path) const override { return inner_.normalisePath(path); }
  // Recording happens in a const override, hence the mutable list and mutex. Repeated keys are
  // kept, in order of arrival.
  void logMissingEntry(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    missing_.push_back(key);
  }
  void load(boost::property_tree::ptree& tree) const override { inner_.load(tree); }

  // Leaves an empty list behind, so a second call returns just what was reported in between.
  std::vector<std::string> takeMissing() const {
    std::lock_guard lock(mutex_);
    return std::exchange(missing_, {});
  }

 private:
  // Must stay declared before inner_: members are initialised in declaration order, whatever the
  // initialiser list says.
  std::string text_;
  GenericNodePropsContext inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> missing_;
};

// The rules land after the default rule and inside the root element, so they must be complete
// elements; an empty string gives a document with the default rule alone.
inline std::string documentWith(const std::string& rules) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<nodeProps xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="node_props.xsd">
  <defaultNodeRule match=".*">
    <desc lang="en">[empty]</desc>
    <unit lang="en" unit="false"></unit>
  </defaultNodeRule>
)" + rules +
         "</nodeProps>\n";
}

}  // namespace vantrel::testing
