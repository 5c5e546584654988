#include "io/protocol/session/broker/client/ConnectionsIndex.hpp"

#include "io/protocol/session/broker/pathindex/PathIndexImpl.hpp"

#include <new>
#include <string>

#include "logging/Logging.hpp"

namespace vantrel {

void ConnectionsIndex::FatalErrors::taskFailed(kj::Exception&& exception) {
  kj::throwFatalException(kj::mv(exception));
}

ConnectionsIndex::ConnectionsIndex() : tasks_(kj::heap<kj::TaskSet>(errorHandler_)) {
  connections_.max_load_factor(1.0f);
}

ConnectionsIndex::~ConnectionsIndex() {
  try {
    tasks_ = nullptr;
  } catch (const std::exception& exception) {
    LogRecord(logging::debug) << "Caught unexpected exception in DestructorCatcher: " << exception.what();
  } catch (...) {}
}

AsyncClientConnection* ConnectionsIndex::find(const KernelUid& uid) const {
  auto it = connections_.find(uid);
  return it == connections_.end() ? nullptr : it->second.get();
}

std::optional<KernelUid> ConnectionsIndex::uidOf(const AsyncClientConnection* connection) const noexcept {
  for (const auto& [uid, registered] : connections_) {
    if (registered.get() == connection) return uid;
  }
  return std::nullopt;
}

AsyncClientConnection* ConnectionsIndex::findDeviceConnection(const DeviceSerial& serial) {
  auto* node = routing_.root().find(serial.toLowerString(), IncludeHidden(true), false);
  return node == nullptr ? nullptr : node->value().connection;
}

ConnectionsByUid ConnectionsIndex::serversForPath(const NodePath& path) {
  const std::string& text = path.str();
  PathTokens tokens = tokenizePath(text);
  auto& root = routing_.root();
  PathIndexNode<detail::IndexingNode>::Children candidates;
  if (tokens.empty()) {
    candidates = root.allChildren(IncludeHidden(false));
  } else {
    PathTokenView first = *tokens.begin();
    if (first->find('*') != std::string_view::npos) {
      candidates = root.wildcardMatching(first, IncludeHidden(false));
    } else if (auto* child = root.childrenNamed(first)) {
      candidates.push_back(child);
    }
  }
  ConnectionsByUid result;
  for (auto* node : candidates) {
    const auto& value = node->value();
    if (value.connection != nullptr) result.emplace(value.uid, std::ref(*value.connection));
  }
  return result;
}

std::vector<ConnectionRef> ConnectionsIndex::all() const {
  std::vector<ConnectionRef> out;
  out.reserve(connections_.size());
  for (const auto& entry : connections_) out.emplace_back(*entry.second);
  return out;
}

void ConnectionsIndex::addConnection(const KernelUid& uid, std::unique_ptr<AsyncClientConnection> connection,
                                     kj::Promise<void> ended) {
  auto [it, inserted] = connections_.try_emplace(uid, nullptr);
  if (!inserted) {
    // The wait goes before the connection it waits on.
    { auto dropped = kj::mv(ended); }
    connection.reset();
    return;
  }
  // The connection is registered only once its end is watched: memory that
  // runs out here leaves no connection that would be kept after its end.
  try {
    tasks_->add(ended.then([this, uid] { removeConnection(uid); }));
  } catch (...) {
    connections_.erase(it);
    { auto dropped = kj::mv(ended); }
    connection.reset();
    throw;
  }
  it->second = std::move(connection);
}

void ConnectionsIndex::addRoute(std::string_view element, const KernelUid& uid) {
  AsyncClientConnection* connection = find(uid);
  if (connection == nullptr) {
    LogRecord(logging::debug) << "Cannot route requests for " << element << " to " << toString(uid)
                              << ". There's no kernel with such id.";
    return;
  }
  auto& value = routing_.insert(element).node.value();
  value.uid = uid;
  value.connection = connection;
}

void ConnectionsIndex::addRoute(const DeviceSerial& serial, const KernelUid& uid) {
  addRoute(serial.toLowerString(), uid);
}

std::vector<std::string> ConnectionsIndex::routesTo(const KernelUid& uid) {
  std::vector<std::string> routed;
  routing_.root().visitDescendants(
      [&](PathIndexNode<detail::IndexingNode>& node) {
        if (node.value().uid == uid && node.value().connection != nullptr) routed.push_back(node.path());
        return true;
      },
      IncludeHidden(true));
  return routed;
}

void ConnectionsIndex::removeConnection(const KernelUid& uid) {
  // The route texts, for the observer's report; memory that runs out leaves
  // them out of it.
  std::vector<std::string> routed;
  try {
    routed = routesTo(uid);
  } catch (const std::bad_alloc&) {
    // Told without them.
  }
  // What must not fail, allocating nothing: no node routes to the kernel.
  routing_.root().forEachDescendant([&uid](PathIndexNode<detail::IndexingNode>& node) {
    if (node.value().uid == uid) node.value() = detail::IndexingNode{};
  });
  // Then its nodes go; when memory runs out they stay, routing nothing.
  try {
    std::vector<PathIndexNode<detail::IndexingNode>*> found;
    for (const auto& path : routed) {
      found.clear();
      routing_.root().findAll(path, found, IncludeHidden(true), false);
      for (auto* node : found) node->remove();
    }
  } catch (const std::bad_alloc&) {
    // Harmless: a later route of the element takes the node again.
  }
  auto it = connections_.find(uid);
  if (it == connections_.end()) return;
  // Unregistered before the observer hears of it, destroyed after (unless
  // the observer took it).
  std::unique_ptr<AsyncClientConnection> removed = std::move(it->second);
  connections_.erase(it);
  if (observer_) observer_(uid, removed, routed);
}

}  // namespace vantrel
