/*
 * Adapts the link interface to a client session by passing each call straight to the one
 * ClientSession it owns. The build decides the transport: with Cap'n Proto a factory picks the
 * connection automatically, otherwise a binmsg connection is created directly. The two shorter
 * constructors delegate step by step to the one that takes a finished connection, so session
 * creation happens in one place. A factory function wraps construction and can be installed as the
 * default for new links.
 */
#include "api/c/ClientSessionLink.hpp"

#include <utility>

#include "vqInterface/vqCore/session/ClientSession.hpp"
#if VQ_HAVE_CAPNP
#include "io/protocol/session/client/factory/MainClientConnectionFactory.hpp"
#else
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#endif

namespace vantrel {

namespace {

#if VQ_HAVE_CAPNP
constexpr std::chrono::milliseconds kLinkBrokerTimeout = BlockingConnectionAdapter::kDefaultTimeout;
#else
constexpr std::chrono::milliseconds kLinkBrokerTimeout{0};  // there is no broker connection
#endif

// Binmsg first, the broker over Cap'n Proto when binmsg is refused.
std::unique_ptr<ClientConnection> makeSessionConnection(std::chrono::milliseconds brokerTimeout) {
#if VQ_HAVE_CAPNP
  MainClientConnectionFactory factory(brokerTimeout);
  return factory.makeClientConnection(ServerKind::Automatic);
#else
  (void)brokerTimeout;
  // This build has no second protocol to fall back to, so the timeout has nothing to bound.
  return std::make_unique<BinmsgConnection>();
#endif
}

}  // namespace

ClientSessionLink::ClientSessionLink(const ApiLinkParameters& parameters)
    : ClientSessionLink(parameters, kLinkBrokerTimeout) {}

ClientSessionLink::ClientSessionLink(const ApiLinkParameters& parameters, std::chrono::milliseconds brokerTimeout)
    : ClientSessionLink(parameters, makeSessionConnection(brokerTimeout)) {}

ClientSessionLink::ClientSessionLink(const ApiLinkParameters& parameters, std::unique_ptr<ClientConnection> connection)
    : session_(std::make_unique<ClientSession>(parameters.host, parameters.port, std::move(connection),
                                               parameters.apiLevel)) {
  // Every constructor ends up here, so no session is left without its log, whichever constructor
  // the caller chose.
  session_->setCommandLog(&commandLog_);
}

// The session goes first (it disconnects its connection when it had connected
// it); only then the stream it wrote into.
ClientSessionLink::~ClientSessionLink() { session_.reset(); }

void ClientSessionLink::connect() { session_->connect(); }

void ClientSessionLink::disconnect() { session_->disconnect(); }

bool ClientSessionLink::isServerRevisionAvailable() { return session_->isServerRevisionAvailable(); }

std::int32_t ClientSessionLink::connectionApiLevel() {
  return static_cast<std::int32_t>(session_->connectionApiLevel());
}

std::int64_t ClientSessionLink::getInt(const NodePath& path) { return session_->getInt(path); }

std::unique_ptr<ApiServerLink> makeClientSessionLink(const ApiLinkParameters& parameters) {
  return std::make_unique<ClientSessionLink>(parameters);
}

// Hands over the function itself; no link is built until the factory is called.
void installClientSessionLink() { setDefaultServerLinkFactory(&makeClientSessionLink); }

}  // namespace vantrel
