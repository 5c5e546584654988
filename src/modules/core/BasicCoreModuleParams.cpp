// Parameter access, listing, reading results and the update check of
// BasicCoreModule.
#include <boost/regex.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParamSetter.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/core/ModuleNodeDocs.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

namespace {

// A read leaves kReadDone, the first select turns that into kIterating with the cursor on the
// first entry, and later selects advance it. readCursor_ may be used only in kIterating;
// forgetRead goes back to kNoRead, where a select fails.
enum ReadState : int { kNoRead = 0, kReadDone = 1, kIterating = 2 };

// The current value of a node: the newest chunk's last sample, else the
// node's last value.
template <class T>
const T& currentValueOf(const vqData<T>& node) {
  const auto& chunks = node.chunks();
  // An empty list, a null newest chunk and a newest chunk without samples all fall through to
  // lastValue(); older chunks are not searched. The result refers into the node, so it must be
  // copied before the node goes away.
  if (!chunks.empty() && chunks.back() && !chunks.back()->samples.empty()) return chunks.back()->samples.back();
  return node.lastValue();
}

// Picks the current value out of the node kinds a get accepts.
class ParamValueReader final : public CoreNodeVisitor {
 public:
  // A visit fills one of these, and the doGet methods tell the node's kind by which one holds a
  // value. A stored 0 or empty string still counts as found.
  std::optional<std::int64_t> integer;
  std::optional<double> real;
  std::optional<std::complex<double>> complex;
  std::optional<std::string> text;
  std::optional<CoreVectorData> vector;

  void visit(vqData<CoreInteger>& node) override { integer = currentValueOf(node).value; }
  void visit(vqData<CoreDouble>& node) override { real = currentValueOf(node).value; }
  void visit(vqData<CoreComplex>& node) override {
    const CoreComplex& value = currentValueOf(node);
    complex = std::complex<double>(value.real, value.imag);
  }
  void visit(vqData<std::string>& node) override { text = currentValueOf(node); }
  void visit(vqData<CoreString>& node) override { text = currentValueOf(node).value; }
  void visit(vqData<CoreVectorData>& node) override { vector = currentValueOf(node); }
};

// Being noreturn, it lets the typed getters end in this call without a return statement.
[[noreturn]] void throwIllegalGetType() { VQ_THROW(VQAPIException(module_texts::kIllegalGetType)); }

}  // namespace

// Not under the state mutex: the module thread holds it while an execute
// resets the state, which may wait on the server; the outcomes have their
// own lock, held only for a moment.
void BasicCoreModule::collectSetResults() { setQueue_->collectFinishedTasks(); }

std::shared_ptr<ModuleParam> BasicCoreModule::findParam(const std::string& path) {
  // The lookup uses the normalized key, while the error quotes the path as the caller wrote it. No
  // lock is needed, as the map does not change after construction.
  auto it = params_.find(normalizeModulePath(moduleName(), path));
  if (it == params_.end()) VQ_THROW(VQAPIException(module_texts::pathNotFound(path)));
  return it->second;
}

// The value is queued before an earlier write's failure is reported: the
// call that reports it keeps its own value, as every other set does.
template <class Value>
void BasicCoreModule::queueSet(const std::string& path, const Value& value) {
  std::shared_ptr<ModuleParam> param = findParam(path);
  // Tested before queueing, so a write to a read-only parameter fails in the caller's own call and
  // never reaches the module thread.
  if (param->isReadOnly()) VQ_THROW(VQAPIException(module_texts::pathReadOnly(path)));
  setQueue_->addTask(detail::makeModuleParamSetter(std::move(param), value));
  collectSetResults();
}

// These typed forms test only that the path exists and is writable; fitting the value to the
// parameter's type is left to the setter.
void BasicCoreModule::doSet(const std::string& path, std::int64_t value) { queueSet(path, value); }
void BasicCoreModule::doSet(const std::string& path, double value) { queueSet(path, value); }
void BasicCoreModule::doSet(const std::string& path, std::complex<double> value) { queueSet(path, value); }
void BasicCoreModule::doSet(const std::string& path, const CoreVectorData& value) { queueSet(path, value); }

// Text goes unchanged to a string parameter, and is taken as a keyword for an integer one.
// Read-only is tested last, in queueSet, so an unknown keyword on a read-only integer parameter is
// reported as an invalid keyword.
void BasicCoreModule::doSet(const std::string& path, const std::string& value) {
  std::shared_ptr<ModuleParam> param = findParam(path);
  if (dynamic_cast<ModuleParamString*>(param.get()) != nullptr) {
    queueSet(path, value);
    return;
  }
  if (dynamic_cast<ModuleParamInt*>(param.get()) == nullptr) {
    VQ_THROW(VQAPIException(module_texts::pathNotString(path)));
  }
  const std::optional<std::int32_t> number = nodeDocs().resolveKeyword(normalizeModulePath(moduleName(), path), value);
  if (!number) {
    LogRecord(logging::debug) << module_texts::kNoMatchingKeyword;
    VQ_THROW(ApiInvalidKeywordException(value));
  }
  LogRecord(logging::debug) << module_texts::kCallingSetWithValue << *number;
  // Widened so that a keyword takes the same queueSet instance as an integer set by number.
  queueSet(path, static_cast<std::int64_t>(*number));
}

CoreNodeTree BasicCoreModule::doGetNodes(const std::string& path) {
  collectSetResults();
  // The wait ends before paramValueMutex_ is locked. The parameters are made with that mutex, so
  // waiting with it held could block the very writes waited for.
  flushSetQueue();
  const std::string key = normalizeModulePath(moduleName(), path);
  CoreNodeTree nodes;
  std::lock_guard<std::mutex> lock(paramValueMutex_);
  if (containsWildcard(key)) {
    // Only pattern characters reach the expression (no injected syntax).
    if (!isValidPathPattern(key)) return nodes;
    const boost::regex expression = wildcardToRegex(key, true);
    for (const auto& [paramKey, param] : params_) {
      if (regexSearch(paramKey, expression)) nodes[paramKey] = param->makeNode();
    }
    return nodes;
  }
  // A key without a match gives an empty tree, not an error; readParamNode turns that into a
  // not-found failure for the typed getters.
  if (auto it = params_.find(key); it != params_.end()) nodes[key] = it->second->makeNode();
  return nodes;
}

namespace {

// A wildcard path ends as not found even when parameters match, since the tree holds their keys
// and not the pattern. The reader copies the value, so it outlives the local tree.
ParamValueReader readParamNode(CoreModule& module, const std::string& moduleName, const std::string& path) {
  CoreNodeTree nodes = module.getNodes(path);
  auto it = nodes.find(normalizeModulePath(moduleName, path));
  if (it == nodes.end() || !it->second) VQ_THROW(ApiNotFoundException(path));
  ParamValueReader reader;
  it->second->accept(reader);
  return reader;
}

}  // namespace

std::int64_t BasicCoreModule::doGetInt(const std::string& path) {
  ParamValueReader value = readParamNode(*this, moduleName(), path);
  if (value.integer) return *value.integer;
  // A double parameter is converted, not refused: 2.9 reads as 2.
  if (value.real) return utils::truncateSaturating<std::int64_t>(*value.real);
  throwIllegalGetType();
}

double BasicCoreModule::doGetDouble(const std::string& path) {
  ParamValueReader value = readParamNode(*this, moduleName(), path);
  if (value.real) return *value.real;
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (value.integer) return static_cast<double>(*value.integer);
  throwIllegalGetType();
}

// Real and integer parameters are not widened to complex; they fail as an illegal type.
std::complex<double> BasicCoreModule::doGetComplex(const std::string& path) {
  ParamValueReader value = readParamNode(*this, moduleName(), path);
  if (value.complex) return *value.complex;
  throwIllegalGetType();
}

std::string BasicCoreModule::doGetString(const std::string& path) {
  ParamValueReader value = readParamNode(*this, moduleName(), path);
  if (value.text) return *value.text;
  throwIllegalGetType();
}

CoreVectorData BasicCoreModule::doGetVector(const std::string& path) {
  ParamValueReader value = readParamNode(*this, moduleName(), path);
  if (value.vector) return *value.vector;
  throwIllegalGetType();
}

ModuleNodeDocs& BasicCoreModule::nodeDocs() {
  // Built on first use and then kept, which holds only because the set of parameters is fixed by
  // then. There is no lock here: callers come in under the operation lock.
  if (!nodeDocs_) {
    std::vector<ModuleParamEntry> entries;
    entries.reserve(params_.size());
    for (const auto& [key, param] : params_) entries.push_back({key, param->typeName(), param->isReadOnly()});
    nodeDocs_ = std::make_unique<ModuleNodeDocs>(moduleName(), std::move(entries));
  }
  return *nodeDocs_;
}

std::vector<std::string> BasicCoreModule::doListNodes(const std::string& path, std::uint32_t flags) {
  return nodeDocs().listModuleNodes(path, flags);
}

std::string BasicCoreModule::doListNodesJson(const std::string& path, std::uint32_t flags) {
  return nodeDocs().listModuleNodesJson(path, flags);
}

void BasicCoreModule::doReadNodes(CoreNodeTree& nodes) {
  collectSetResults();
  flushSetQueue();
  // Runs before paramValueMutex_ is taken, because a module may wait here for its own thread
  // (requestTransfer), which could need that mutex.
  readSpecifics(nodes);
  std::lock_guard<std::mutex> lock(paramValueMutex_);
  for (auto& [key, param] : params_) param->collectIfChanged(nodes);
}

void BasicCoreModule::forgetRead() {
  // Clearing the tree invalidates readCursor_, so the state must be reset with it.
  readTree_.clear();
  readState_ = kNoRead;
}

void BasicCoreModule::doRead(const std::string& path) {
  if (!path.empty()) {
    readTree_ = getNodes(path);
  } else {
    readNodes(readTree_);
  }
  // Set after the tree is replaced, so the next select starts at the new first entry instead of
  // using a cursor into the old tree.
  readState_ = kReadDone;
}

void BasicCoreModule::doSelectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) {
  switch (readState_) {
    case kIterating:
      // Stops a cursor already at the end from being advanced. With two nodes, the third select
      // moves to the end and fails below; the fourth fails here.
      if (readCursor_ == readTree_.end()) VQ_THROW(ApiNotFoundException(path));
      ++readCursor_;
      break;
    case kReadDone:
      readState_ = kIterating;
      readCursor_ = readTree_.begin();
      break;
    default: VQ_THROW(ApiNotFoundException(path));
  }
  // Also catches a read without any nodes. The output arguments are still untouched at this point.
  if (readCursor_ == readTree_.end()) VQ_THROW(ApiNotFoundException(path));
  path = readCursor_->first;
  VqNode* node = readCursor_->second.get();
  // An entry without a node is still listed, with type 0 and no chunks.
  valueType = node != nullptr ? resultNodeTypeCode(*node) : 0;
  chunkCount = node != nullptr ? node->chunkCount() : 0;
}

CoreModule::ReadEntry& BasicCoreModule::doCurrentNode() {
  if (readState_ != kIterating || readCursor_ == readTree_.end()) VQ_THROW(ApiNotFoundException(std::string()));
  // Refers into readTree_, so it is valid only until the next read or forgetRead.
  return *readCursor_;
}

bool BasicCoreModule::checkUpdates(std::uint64_t& lastSeen, std::uint64_t counter) {
  // New results answer at once, without a look at the parameters. With lastSeen 3 and counter 5,
  // this call stores 5 and returns true; the next one, at 5 against 5, goes on to the parameters.
  if (lastSeen < counter) {
    lastSeen = counter;
    if (finished_.load()) LogRecord(logging::debug) << module_texts::kMeasurementFinished;
    return true;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(paramValueMutex_);
    for (const auto& [key, param] : params_) {
      if (param->isSubscribed() && param->hasChanged()) {
        changed = true;
        break;
      }
    }
  }
  // Matters when lastSeen is ahead of the counter: 7 against 2 becomes 2, so a counter of 3 then
  // counts as new. Left at 7, nothing up to 7 would be reported as a result.
  lastSeen = counter;
  return changed;
}

}  // namespace vantrel
