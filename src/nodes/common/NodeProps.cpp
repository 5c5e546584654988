/*
 * Builds a tree of compiled rules from the context's document and answers questions about node
 * paths from it. The constructor hands each top-level element to NodePropsBuilder, and the
 * finished tree stays unchanged. Path queries go through lookup, which normalises the path, tries
 * the cache and, on a miss, lets resolveRule pick a rule from which a NodePropsItem is built.
 * getProp adds the device and family fallback on top of those items, and visitOptions relies on
 * getProp to decide which keywords an option offers.
 */
#include "nodes/common/NodeProps.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <mutex>
#include <stdexcept>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"

namespace vantrel {

namespace pt = boost::property_tree;

namespace {

// Replaces a missing match attribute. In a Perl expression nothing but a line break can follow
// "$", so the characters after it can never match and the rule accepts no level.
constexpr const char* kNoMatch = "$-NO-MATCH-";
constexpr const char* kEmptyDescription = "[empty]";
// Documents nest a handful of levels; a deeper one (a damaged or hostile
// override file) is refused rather than walked by recursion without bound.
constexpr std::uint64_t kMaxRuleDepth = 64;

// Pieces of a match or a key: split at every "/", an empty first piece dropped.
std::vector<std::string_view> pathPieces(std::string_view text) {
  // "/a/b" and "a/b" both give "a", "b"; "/a/" gives "a" and an empty piece; the empty text gives
  // no pieces. The pieces are views into text, which must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t stop = text.find('/', start);
    pieces.push_back(text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  if (!pieces.empty() && pieces.front().empty()) pieces.erase(pieces.begin());
  return pieces;
}

std::string familyNameOfType(const std::string& deviceType) {
  return deviceFamilyName(deviceFamilyFromType(deviceType));
}

}  // namespace

// ---- rules ---------------------------------------------------------------------

struct NodePropsEntry::Expressions {
  boost::regex segment;  // the rule's own level
  boost::regex full;     // the whole path down to the rule
};

bool NodePropsEntry::acceptsLevel(std::string_view level) const {
  return expressions_ != nullptr && boost::regex_match(level.begin(), level.end(), expressions_->segment);
}

NodePathCaptures NodePropsEntry::capturesOf(const std::string& path) const {
  NodePathCaptures captures;
  if (expressions_ == nullptr) return captures;
  boost::smatch match;
  if (!boost::regex_match(path, match, expressions_->full)) return captures;
  captures.reserve(match.size());
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i].matched) {
      captures.emplace_back(match[i].str());
    } else {
      // An unmatched group keeps its place so that index i stays group i: "(a)|(b)" on "b" gives
      // "b", no value, "b".
      captures.emplace_back(std::nullopt);
    }
  }
  return captures;
}

// Builds rules from document elements (a friend of NodePropsEntry).
class NodePropsBuilder {
 public:
  explicit NodePropsBuilder(const NodePropsContextBase& context) : context_(context) {}

  // Compiles one element and, by recursion, the rules nested in it. A match spells the whole path
  // from the root, and piece number depth is the rule's own level: at depth 1, "/dev[0-9]/rate"
  // tests a level against "rate" and a whole path against the full text. Because the split ignores
  // brackets and groups, each piece must be a valid expression on its own.
  NodePropsEntry addRule(std::uint64_t depth, const pt::ptree& element) const {
    // Depths 0 to 64 pass. The exception ends the whole build in the NodeProps constructor, so the
    // enclosing top-level rule is dropped with it.
    if (depth > kMaxRuleDepth) throw std::length_error("rules nested deeper than " + std::to_string(kMaxRuleDepth));
    NodePropsEntry rule;
    rule.depth_ = depth;
    const auto match = element.get_optional<std::string>("<xmlattr>.match");
    const std::string matchText = match ? *match : kNoMatch;
    const auto pieces = pathPieces(matchText);
    if (depth < pieces.size()) {
      rule.expressions_ = std::make_shared<const NodePropsEntry::Expressions>(
          NodePropsEntry::Expressions{classicRegex<boost::regex>(std::string(pieces[depth]), boost::regex::perl),
                                      classicRegex<boost::regex>(matchText, boost::regex::perl)});
    } else {
      // The rule stays in the tree without expressions, and since resolveRule skips it, its child
      // rules are never reached either.
      LogRecord(logging::warning) << "Node properties rule " << matchText << " has no expression for level " << depth
                                  << "; it documents no path.";
    }
    // Needed before the loop, which asks the extras where each element belongs. With null extras,
    // only nested rules are kept.
    rule.extras_ = context_.makeRuleExtras(depth, element);
    for (const auto& [name, child] : element) {
      // The property tree presents an element's attributes as a child of this name; they are not
      // properties.
      if (name == "<xmlattr>") continue;
      if (name == "branchRule" || name == "leafRule") {
        rule.children_.push_back(addRule(depth + 1, child));
      } else if (rule.extras_ && rule.extras_->isPlainProperty(name)) {
        rule.plain_[name] = child.data();
      } else if (rule.extras_) {
        rule.extras_->addElement(name, child, rule.qualified_);
      }
    }
    return rule;
  }

 private:
  const NodePropsContextBase& context_;
};

struct NodeProps::Rules {
  NodePropsEntry defaultRule;
  std::vector<NodePropsEntry> topLevel;
};

namespace {

// The first rule (document order) that accepts the levels, depth first.
const NodePropsEntry* resolveRule(const std::vector<NodePropsEntry>& rules,
                                  const std::vector<std::string_view>& levels) {
  // A rule that accepts its level but leads to no full match does not end the search: the next
  // sibling is tried. For levels "dev1", "rate", a depth 0 rule must accept "dev1" and one of its
  // children "rate"; there d + 1 is 2, the number of levels, and that child is returned. An empty
  // level list resolves to nothing.
  for (const auto& rule : rules) {
    const std::uint64_t d = rule.depth();
    if (d >= levels.size() || !rule.acceptsLevel(levels[d])) continue;
    if (d + 1 == levels.size()) return &rule;
    if (const NodePropsEntry* found = resolveRule(rule.children(), levels)) return found;
  }
  return nullptr;
}

}  // namespace

// ---- items ---------------------------------------------------------------------

NodePropsItem::NodePropsItem(const NodePropsContextBase& context, const NodePropsEntry& rule, std::string path)
    : path_(std::move(path)), captures_(rule.capturesOf(path_)) {
  // captures_ is initialised from path_, so path_ must stay declared before it in the class.
  for (const auto& [key, text] : rule.plainProperties()) properties_[key] = substituteExpressions(text, captures_);
  extras_ = context.makeItemExtras(rule, path_, captures_);
  // emplace leaves existing keys alone, so a plain property wins over a qualified one of the same
  // key. Qualified texts are taken as written, without substitution.
  for (const auto& [key, text] : rule.qualifiedProperties()) properties_.emplace(key, text);
}

// ---- engine --------------------------------------------------------------------

NodeProps::NodeProps(std::shared_ptr<const NodePropsContextBase> context) : context_(std::move(context)) {
  auto rules = std::make_shared<Rules>();
  pt::ptree tree;
  context_->load(tree);  // errors of the XML reader propagate
  try {
    const auto root = tree.get_child_optional(context_->rootName());
    if (!root) throw std::runtime_error("no root element " + context_->rootName());
    const NodePropsBuilder builder(*context_);
    for (const auto& [name, element] : *root) {
      if (name == "defaultNodeRule") {
        // A repeated default rule replaces the earlier one. Rules nested in it are never searched,
        // as resolveRule starts from topLevel.
        rules->defaultRule = builder.addRule(0, element);
      } else if (name == "branchRule" || name == "leafRule") {
        rules->topLevel.push_back(builder.addRule(0, element));
      }
    }
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "Can't parse node properties data - node properties will not be available.";
    LogRecord(logging::debug) << "Node properties build stopped: " << e.what();
  }
  // Assigned after a failed build too, since lookup dereferences rules_ without a check.
  rules_ = std::move(rules);
}

// context_ and rules_ are fixed after construction and can be read before the lock is taken; the
// cache and the preprocessor list can change while the copy is made. The copy gets a mutex of its
// own.
NodeProps::NodeProps(const NodeProps& other) : context_(other.context_), rules_(other.rules_) {
  std::shared_lock lock(other.mutex_);
  cache_ = other.cache_;
  preprocessors_ = other.preprocessors_;
}

std::shared_ptr<const NodePropsItem> NodeProps::lookup(const std::string& path, bool quiet) const {
  std::string key = context_->normalisePath(path);
  {
    std::shared_lock lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // Resolved and built outside the lock: rules are immutable, and the
  // expression parser has its own lock.
  const auto levels = pathPieces(key);
  const NodePropsEntry* rule = resolveRule(rules_->topLevel, levels);
  const bool isDefault = rule == nullptr;
  auto item = std::make_shared<NodePropsItem>(*context_, isDefault ? rules_->defaultRule : *rule, key);
  // Must be set before the item enters the cache, where other threads can read it.
  item->isDefault_ = isDefault;
  bool inserted = false;
  std::shared_ptr<const NodePropsItem> result;
  {
    std::unique_lock lock(mutex_);
    // If another thread stored this key meanwhile, emplace keeps that item and the one built here
    // is discarded, so all callers share one item per key. levels views key and must not be used
    // after this move.
    auto [it, fresh] = cache_.emplace(std::move(key), std::move(item));
    inserted = fresh;
    result = it->second;
  }
  // Only the caller that stored the item reports it, so a missing entry is
  // logged once even when threads race for it.
  if (inserted && isDefault && !quiet) context_->logMissingEntry(result->path());
  return result;
}

std::shared_ptr<const NodePropsItem> NodeProps::findItem(const std::string& path) const { return lookup(path, false); }

std::size_t NodeProps::cacheSize() const {
  std::shared_lock lock(mutex_);
  return cache_.size();
}

std::string NodeProps::getPropValue(const std::string& path, const std::string& key) const {
  const auto item = findItem(path);
  const auto it = item->properties().find(key);
  return it == item->properties().end() ? std::string() : it->second;
}

bool NodeProps::existingNode(const std::string& path) const {
  const auto item = lookup(path, true);
  // A node without any "desc" counts as existing, for instance one with descriptions for named
  // devices only. An undocumented path is therefore recognised only if the default rule's
  // description is the marker text.
  const auto it = item->properties().find("desc");
  return it == item->properties().end() || it->second != kEmptyDescription;
}

std::string NodeProps::resolveDocPath(const std::string& path, const std::string& prefix) const {
  // For "rate" with prefix "dev" the candidates are "/rate", "dev/rate" and "common/rate", in that
  // order.
  std::string p = (!path.empty() && path.front() == '/') ? path : "/" + path;
  if (existingNode(p)) return p;
  if (existingNode(prefix + p)) return prefix + p;
  if (existingNode("common" + p)) return "common" + p;
  return path;
}

std::string NodeProps::getProp(const std::string& path, const std::string& propertyName,
                               const std::string& deviceType) const {
  const std::string docPath = resolveDocPath(path, {});
  const std::string family = familyNameOfType(deviceType);
  // With property "unit" and a device type "AB12" of family "AB", the keys tried are "unitAB12",
  // "unitAB" and "unit". An empty text counts as not set, so an empty device entry falls through
  // to the next key.
  std::string result;
  if (!deviceType.empty()) result = getPropValue(docPath, propertyName + deviceType);
  if (result.empty() && !family.empty()) result = getPropValue(docPath, propertyName + family);
  if (result.empty()) result = getPropValue(docPath, propertyName);
  LogRecord record(logging::debug);
  if (record.isOpen()) {
    record << "prop = " << propertyName << ", value = " << result << ", totalPath = " << docPath;
    if (!deviceType.empty()) record << ", deviceType = " << deviceType;
  }
  return result;
}

void NodeProps::visitOptions(const std::string& path, const std::string& deviceType, const OptionVisitor& visitor,
                             const std::string& prefix) const {
  const std::string docPath = resolveDocPath(path, prefix);
  const auto item = findItem(docPath);
  if (!item->extras()) return;
  const NodeOptionTable table = item->extras()->options();
  const std::string family = familyNameOfType(deviceType);
  for (const auto& [value, texts] : table) {
    // One text is chosen per option: device first, then family, then "all". An option that has
    // none of these does not apply to the device and is skipped.
    auto chosen = texts.end();
    if (!deviceType.empty()) chosen = texts.find(deviceType);
    if (chosen == texts.end() && !family.empty()) chosen = texts.find(family);
    if (chosen == texts.end()) chosen = texts.find("all");
    if (chosen == texts.end()) continue;
    const DeviceQualifiedText split = splitDeviceQualifiedText(chosen->second);
    const std::string valueText = std::to_string(value);
    std::vector<std::string> offered;
    for (const auto& keyword : split.keywords) {
      // A keyword can stand for different values on different devices. If "fast" is 1 in general
      // but 2 for the given device, getProp returns "2", so option 1 no longer offers "fast" and
      // option 2 does.
      if (getProp(docPath, keyword, deviceType) == valueText) offered.push_back(keyword);
    }
    if (!visitor(valueText, offered, split.description)) return;
  }
}

pt::ptree NodeProps::getOptionsPTree(const std::string& path, const std::string& deviceType) const {
  pt::ptree tree;
  visitOptions(
      path, deviceType,
      [&tree](const std::string& valueText, const std::vector<std::string>& keywords, const std::string& description) {
        // The text is joined anew from the offered keywords, so those that mean another value on
        // this device disappear from it. push_back keeps the visitor's ascending order.
        tree.push_back(pt::ptree::value_type(valueText, pt::ptree(joinKeywordList(description, keywords))));
        return true;
      });
  return tree;
}

std::optional<std::int32_t> NodeProps::resolveKeywordValue(const std::string& path, const std::string& deviceType,
                                                           const std::string& keyword,
                                                           const std::string& prefix) const {
  std::optional<std::string> found;
  visitOptions(
      path, deviceType,
      [&](const std::string& valueText, const std::vector<std::string>& keywords, const std::string&) {
        for (const auto& k : keywords) {
          if (k == keyword) {
            found = valueText;
            return false;
          }
        }
        return true;
      },
      prefix);
  if (!found) return std::nullopt;
  // The exceptions of std::stoll and the one thrown below all derive from std::logic_error, so
  // each failure ends in the same VQInternalException.
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*found, &used);
    if (used != found->size() || value < INT32_MIN || value > INT32_MAX) throw std::out_of_range(*found);
    return static_cast<std::int32_t>(value);
  } catch (const std::logic_error&) {
    VQ_THROW(VQInternalException("Keyword value could not be cast to int."));
  }
}

bool NodeProps::hasPropertyPrefix(const std::string& path, const std::string& prefix) const {
  const auto item = findItem(toAsciiLower(path));
  const auto& properties = item->properties();
  if (properties.empty()) return false;
  if (prefix.empty()) return true;
  // Keys are sorted, so those beginning with prefix directly follow the position lower_bound
  // finds, and testing one key is enough. With "desc", "unit" and "unitattr", prefix "unita" lands
  // on "unitattr" and succeeds, while "units" lands on the end and fails.
  const auto it = properties.lower_bound(prefix);
  return it != properties.end() && it->first.starts_with(prefix);
}

void NodeProps::addValuePreprocessor(const ValuePreprocessor& preprocessor) {
  std::unique_lock lock(mutex_);
  preprocessors_.push_back(&preprocessor);
}

const ValuePreprocessor& NodeProps::getValuePreprocessor(const std::string& path, const std::string& deviceType) const {
  const std::string lowered = toAsciiLower(path);
  // Must run before the lock below is taken: getProp reaches lookup, which locks mutex_ itself,
  // and one thread must not lock a std::shared_mutex twice.
  const std::string name = getProp(lowered, "preprocessor", deviceType);
  if (name.empty()) return defaultValuePreprocessor();
  {
    std::shared_lock lock(mutex_);
    for (const ValuePreprocessor* preprocessor : preprocessors_) {
      // With equal names, the preprocessor registered first wins.
      if (preprocessor->name() == name) return *preprocessor;
    }
  }
  VQ_THROW(VQException("The node " + path + " needs the value preprocessor " + name + ", which is not available."));
}

}  // namespace vantrel
