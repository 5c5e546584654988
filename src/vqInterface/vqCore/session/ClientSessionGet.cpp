// The whole-tree read of ClientSession: the server's bulk read, and its
// emulation for servers without one (listing, tagged reads as poll data, and
// polling bounded by an overall and an idle time-out).
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "event/VqValueType.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "utils/AsciiText.hpp"
#include "utils/RawBytes.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kAsyncReplySize = 24;
constexpr std::size_t kRequestsBeforeDraining = 10;
constexpr std::chrono::milliseconds kWaitingPoll{100};

// Paths a TQ2 server cannot deliver as poll data.
constexpr std::array<std::string_view, 5> kTq2Exclusions = {"scopes/0/wave", "status/echowrite", "cpus/0/output",
                                                            "/vq/trees", "/vq/mds/groups/0/keepalive"};

// Splits at "," and newlines, trims white space, keeps the non-empty pieces.
std::vector<std::string> splitPathList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n", start);
    if (end == std::string::npos) end = text.size();
    std::size_t a = start;
    std::size_t b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    if (b > a) pieces.emplace_back(text.substr(a, b - a));
    start = end + 1;
  }
  return pieces;
}

bool excludedOnTq2(const std::string& path) {
  for (auto exclusion : kTq2Exclusions)
    if (path.find(exclusion) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<std::unique_ptr<VqNode>> ClientSession::bulkGet(const NodePaths& paths, std::uint32_t flags) {
  auto events = connection_->getNodes(paths, flags);
  std::vector<std::unique_ptr<VqNode>> result;
  std::string lastPath;
  VQEvent& event = eventBuffer();
  for (auto& lazy : events) {
    if (!lazy) continue;
    do {
      lazy->fill(event);
      const std::string path = lowerCaseEventPath(event);
      if (result.empty() || path != lastPath) {
        auto node = makeEmptyNode(event, apiLevel_);
        node->setPath(path);
        node->setTimeBase(getTimeBase(path));
        result.push_back(std::move(node));
        lastPath = path;
      }
      result.back()->appendData(event);
    } while (lazy->hasMoreValues());
  }
  for (auto& node : result)
    if (!node->isTimestamped()) node->setLastTimestamp(deviceTimestamps_->syntheticTimestamp(node->path()));
  return result;
}

// The state of one emulated get: the listed leaves, the requests not yet
// answered, the leaves still waiting for a value, the values received, and
// the event buffer the replies arrive in.
struct ClientSession::EmulatedGet {
  EmulatedGet(VQEvent& buffer, std::vector<std::string> listed) : leaves(std::move(listed)), event(buffer) {}
  std::vector<std::string> leaves;
  AsyncRequestTracker requests;
  std::set<std::string> pending;
  std::map<std::string, std::unique_ptr<VqNode>> values;
  VQEvent& event;
};

std::vector<std::unique_ptr<VqNode>> ClientSession::emulatedGet(const NodePaths& paths, std::uint32_t flags) {
  std::vector<std::string> leaves = listGetLeaves(paths, flags);
  if (leaves.empty()) return {};
  EmulatedGet get(eventBuffer(), std::move(leaves));
  sendGetRequests(get);
  awaitGetValues(get);
  reportUnansweredLeaves(get);
  return takeGetResult(get);
}

// The leaves below every requested path, in lower case; on a TQ2 server
// without those it cannot deliver as poll data.
std::vector<std::string> ClientSession::listGetLeaves(const NodePaths& paths, std::uint32_t flags) {
  std::vector<std::string> leaves;
  for (const auto& requested : splitPathList(paths.toString())) {
    for (auto& leaf : connection_->listNodes(NodePaths(NodePath(requested)), flags | 7u)) {
      leaves.push_back(toAsciiLower(std::move(leaf)));
    }
  }
  if (connection_->isTq2Server()) std::erase_if(leaves, excludedOnTq2);
  return leaves;
}

// One tagged poll-data request per leaf; after the first few, each request
// is followed by one look at what has arrived.
void ClientSession::sendGetRequests(EmulatedGet& get) {
  std::size_t sent = 0;
  for (const auto& leaf : get.leaves) {
    ++sent;
    const std::uint32_t tag = nextAsyncTag();
    if (connection_->asyncGetValueAsPollData(NodePath(leaf), tag))
      get.requests.track(*timeTracker_, kGetAsPollDataCommand, leaf, tag);
    get.pending.insert(leaf);
    if (sent > kRequestsBeforeDraining) {
      clearEvent(get.event);
      connection_->poll(get.event, std::chrono::milliseconds(0));
      if (isEventFilled(get.event)) handleGetEvent(get);
    }
  }
}

// Polls until every leaf has its value and every request its reply, or the
// overall or the idle time-out passes.
void ClientSession::awaitGetValues(EmulatedGet& get) {
  auto clock = TimeTracker::create(options_.clock);
  TimeoutTracker overall(*clock, kGetOverallTimeout);
  TimeoutTracker idle(*clock, kGetIdleTimeout);
  while (!(get.pending.empty() && get.requests.empty())) {
    if (overall.isExpired() || idle.isExpired()) break;
    clearEvent(get.event);
    connection_->poll(get.event, kWaitingPoll);
    if (isEventFilled(get.event)) {
      idle.restart();
      handleGetEvent(get);
    }
    clock->update();
  }
}

void ClientSession::handleGetEvent(EmulatedGet& get) {
  if (get.event.valueType == static_cast<std::uint32_t>(VqValueType::AsyncReply)) {
    handleGetReplies(get);
  } else {
    handleGetValue(get);
  }
}

// Ends the tracking of each answered request; a refused one gives up its leaf.
void ClientSession::handleGetReplies(EmulatedGet& get) {
  const VQEvent& event = get.event;
  const std::uint8_t* entries = checkedEventValues(event, kAsyncReplySize);
  const std::string eventPath = stringFromEventPath(event);
  for (std::uint32_t k = 0; k < event.count; ++k) {
    const std::uint8_t* entry = entries + k * kAsyncReplySize;
    const auto command = loadRaw<std::uint16_t>(entry + 16);
    const auto result = loadRaw<std::uint16_t>(entry + 18);
    const auto tag = loadRaw<std::uint32_t>(entry + 20);
    const auto& request = get.requests.find(tag);
    if (request.tag == 0) {
      report(logging::error, "Get: no request tracking with tag=" + std::to_string(tag) +
                                 ", cmd=" + std::to_string(command) + " on path '" + eventPath + "'.");
      continue;
    }
    if (command != request.command)
      report(logging::error, "Get: cmd=" + std::to_string(command) + " in reply with tag=" + std::to_string(tag) +
                                 " does not match cmd=" + std::to_string(request.command) +
                                 " in the request with the same tag");
    if (result != 0) {
      report(logging::error, "Get: got error=" + std::to_string(result) + " reply for request with tag=" +
                                 std::to_string(tag) + ", cmd=" + std::to_string(command) + ", path=" + request.path);
      get.pending.erase(request.path);
    }
    get.requests.remove(tag);
  }
}

// Keeps the value of a waiting leaf; a vector's blocks gather in one node
// until one of them is not empty.
void ClientSession::handleGetValue(EmulatedGet& get) {
  const VQEvent& event = get.event;
  const std::string path = lowerCaseEventPath(event);
  if (get.pending.count(path) == 0) return;
  std::unique_ptr<VqNode> node;
  if (event.valueType == static_cast<std::uint32_t>(VqValueType::VectorData)) {
    if (auto it = get.values.find(path); it != get.values.end()) {
      node = std::move(it->second);
      get.values.erase(it);
    }
  }
  if (!node) node = makeEmptyNode(event, apiLevel_);
  node->resize(1);
  node->setTimeBase(getTimeBase(path));
  node->appendData(event);
  if (!node->isTimestamped()) node->setLastTimestamp(deviceTimestamps_->syntheticTimestamp(path));
  const bool vectorIncomplete =
      event.valueType == static_cast<std::uint32_t>(VqValueType::VectorData) && node->allChunksEmpty();
  if (!vectorIncomplete) get.pending.erase(path);
  get.values[path] = std::move(node);
}

void ClientSession::reportUnansweredLeaves(const EmulatedGet& get) const {
  if (get.pending.empty()) return;
  std::string text = "Unable to get node(s):";
  for (const auto& path : get.pending) text += "\n" + path;
  report(logging::warning, text);
}

// The nodes in the order of the listing.
std::vector<std::unique_ptr<VqNode>> ClientSession::takeGetResult(EmulatedGet& get) {
  std::vector<std::unique_ptr<VqNode>> result;
  for (const auto& leaf : get.leaves) {
    auto it = get.values.find(leaf);
    if (it == get.values.end() || !it->second) continue;  // a leaf listed twice yields its node once
    result.push_back(std::move(it->second));
  }
  return result;
}

}  // namespace vantrel
