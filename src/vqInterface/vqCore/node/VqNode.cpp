/*
 * Holds the behaviour that nodes share whatever their payload: base-class refusals for values that
 * enter the wrong way, the path check made on appended data, and the null node, whose chunk
 * operations throw. Paths are folded to lower case when stored, and the check relies on that. Two
 * throwing helpers at the end serve callers that find no chunk or a bad index.
 */
#include "vqInterface/vqCore/node/VqNode.hpp"

#include <limits>

#include "api/common/VQException.hpp"

namespace vantrel {

namespace {

// Folds A to Z alone, independent of locale; other bytes pass unchanged, so the length of a path
// never changes.
char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller passes its own name because the file and line recorded here are those of this helper.
// Being noreturn, it lets the bool overrides below end without a return statement.
[[noreturn]] void throwNoChunks(const char* function) {
  ::boost::throw_exception(VQException("vqNodeNone does not contain data chunks."),
                           ::boost::source_location(__FILE__, __LINE__, function));
}

}  // namespace

// The first match wins: with a=10, b=20, b=30 the key b gives 20, and an unknown key gives 10. A
// result of 0 can mean an empty list or a real timestamp of 0.
std::uint64_t lookupValueByName(const std::vector<SplitTime>& times, const std::string& key) {
  if (times.empty()) return 0;
  for (const auto& entry : times) {
    if (entry.name == key) return entry.timestamp;
  }
  return times.front().timestamp;
}

void VqNode::push_back(double) { VQ_THROW(VQException("Illegal mixing of types.")); }
void VqNode::push_back(std::int64_t) { VQ_THROW(VQException("Illegal mixing of types.")); }
void VqNode::push_back(const std::string&) { VQ_THROW(VQException("Illegal mixing of types.")); }
void VqNode::push_back(const std::vector<double>&) { VQ_THROW(VQException("Illegal mixing of types.")); }
void VqNode::appendData(const VQEvent&) { VQ_THROW(VQException("Cannot assign data to VqNode.")); }
// NaN stands for no value; test it with std::isnan, as it compares unequal even to itself.
double VqNode::lastValueAsDouble() const { return std::numeric_limits<double>::quiet_NaN(); }

// An empty path is allowed and switches the origin check off.
void VqNode::setPath(std::string_view path) {
  path_.resize(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) path_[i] = asciiLower(path[i]);
}

void VqNode::checkAppendOrigin(std::string_view eventPath) const {
  if (path_.empty()) return;
  // Equal sizes keep path_[i] in range and stop a mere prefix from matching. Only the event side
  // is folded, as path_ already is: /DEV1/A matches a stored /dev1/a.
  if (path_.size() == eventPath.size()) {
    bool equal = true;
    for (std::size_t i = 0; i < eventPath.size() && equal; ++i) equal = asciiLower(eventPath[i]) == path_[i];
    if (equal) return;
  }
  // Both branches reject the data; an empty origin just gets its own message.
  if (eventPath.empty()) {
    VQ_THROW(VQException("Attempting to append data to node '" + path_ + "' from unspecified origin."));
  }
  VQ_THROW(
      VQException("Attempting to append data from node `" + std::string(eventPath) + "' to node '" + path_ + "'."));
}

// The clone takes over time base and flags but no path, so it accepts data from any origin until
// setPath is called.
VqNode::Ptr VqNodeNone::cloneEmpty() const {
  auto clone = std::make_shared<VqNodeNone>();
  copyFlagsTo(*clone);
  return clone;
}

void VqNodeNone::growBy(std::size_t) { VQ_THROW(VQException("vqNodeNone cannot grow.")); }
// Operations that would touch a chunk throw, whereas the null node's inline readers answer with
// zeros or a fresh default header and its timestamp setters do nothing.
void VqNodeNone::setLastChunkHeader(std::shared_ptr<ChunkHeader>) { throwNoChunks("setLastChunkHeader"); }
void VqNodeNone::setLastContinuousTime(const ContinuousTime&) { throwNoChunks("setLastContinuousTime"); }
void VqNodeNone::shiftBuffer() { throwNoChunks("shiftBuffer"); }
void VqNodeNone::clearLastBuffer() { throwNoChunks("clearLastBuffer"); }
void VqNodeNone::split(std::vector<Ptr>&, const std::vector<SplitPoint>&, const std::string&) const {
  throwNoChunks("split");
}
void VqNodeNone::copyTo(const Ptr&, std::size_t) const { throwNoChunks("copyTo"); }
void VqNodeNone::copySelectedTo(const Ptr&, std::size_t) const { throwNoChunks("copySelectedTo"); }
void VqNodeNone::transfer(const Ptr&, std::size_t) { throwNoChunks("transfer"); }
void VqNodeNone::transferRecycle(const Ptr&, std::size_t) { throwNoChunks("transferRecycle"); }
void VqNodeNone::transferAndClear(const Ptr&, std::size_t) { throwNoChunks("transferAndClear"); }
void VqNodeNone::moveFirstChunkData(const Ptr&) { throwNoChunks("moveFirstChunkData"); }
void VqNodeNone::removeEmptyChunks() { throwNoChunks("removeEmptyChunks"); }
void VqNodeNone::removeUnfinishedChunks() { throwNoChunks("removeUnfinishedChunks"); }
bool VqNodeNone::removeChunk(std::uint64_t) { throwNoChunks("removeChunk"); }
bool VqNodeNone::makeDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
  throwNoChunks("makeDataChunk");
}
bool VqNodeNone::makeDataChunkResampled(const VqNode*, GridBuffers&, std::uint64_t, std::uint64_t, std::uint64_t,
                                        std::size_t, int, bool, bool, std::size_t, std::size_t, int) {
  throwNoChunks("makeDataChunkResampled");
}
bool VqNodeNone::appendToDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
  throwNoChunks("appendToDataChunk");
}

// Throws VQAPIException, not the VQException used by the null node, so a handler must name the
// right type.
void throwLastDataChunkNotFound() { VQ_THROW(VQAPIException("Accessing last data chunk on empty data.")); }

void throwExceptionIllegalIndex(std::uint64_t index) {
  VQ_THROW(VQAPIException("Illegal signal index " + std::to_string(index) + "."));
}

}  // namespace vantrel
