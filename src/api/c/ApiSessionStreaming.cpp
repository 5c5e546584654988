// The subscription and polling operations of ApiSession: forwarding to the
// client session of the current connection bundle.
#include <string>

#include "api/c/ApiSession.hpp"
#include "api/common/NodePath.hpp"
#include "event/VQEvent.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

// The session is looked up before the path is parsed: a handle without a
// connection answers kConnectionInvalid whatever the path.
void ApiSession::subscribe(const std::string& path) {
  ClientSession& session = requireClientSession();
  session.subscribe(NodePath(path));
}

void ApiSession::unsubscribe(const std::string& path) {
  ClientSession& session = requireClientSession();
  session.unsubscribe(NodePath(path));
}

void ApiSession::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  requireClientSession().poll(event, timeout);
}

void ApiSession::getAsEvent(const std::string& path) {
  ClientSession& session = requireClientSession();
  session.getAsEvent(NodePath(path));
}

void ApiSession::asyncSubscribe(const std::string& path, std::uint32_t tag) {
  ClientSession& session = requireClientSession();
  session.asyncSubscribe(NodePath(path), tag);
}

void ApiSession::asyncUnsubscribe(const std::string& path, std::uint32_t tag) {
  ClientSession& session = requireClientSession();
  session.asyncUnsubscribe(NodePath(path), tag);
}

void ApiSession::asyncGetAsEvent(const std::string& path, std::uint32_t tag) {
  ClientSession& session = requireClientSession();
  session.asyncGetAsEvent(NodePath(path), tag);
}

}  // namespace vantrel
