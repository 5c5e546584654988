// The server link of the C API over a real client session: a ClientSession
// on a binmsg connection, together with the command-log stream the session
// writes into. The stream is declared first so that it outlives the session
// that borrows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "api/c/ServerLink.hpp"
#include "vqInterface/vqCore/session/ApiCommandLog.hpp"

namespace vantrel {

class ClientConnection;

class ClientSessionLink final : public ApiServerLink {
 public:
  // No network traffic; the command-log stream stays unopened (the C API has
  // no call that opens it) but is installed in the session.
  explicit ClientSessionLink(const ApiLinkParameters& parameters);
  // The same with another bound on each operation of a broker connection
  // (the Cap'n Proto attempt after a refused binmsg hello waits that long on
  // a server that speaks only binmsg); for tests.
  ClientSessionLink(const ApiLinkParameters& parameters, std::chrono::milliseconds brokerTimeout);
  // The same over a connection of the caller's own (for tests: one on a
  // clock of their own); not null.
  ClientSessionLink(const ApiLinkParameters& parameters, std::unique_ptr<ClientConnection> connection);
  ~ClientSessionLink() override;
  ClientSessionLink(const ClientSessionLink&) = delete;
  ClientSessionLink& operator=(const ClientSessionLink&) = delete;

  void connect() override;
  void disconnect() override;
  bool isServerRevisionAvailable() override;
  std::int32_t connectionApiLevel() override;
  std::int64_t getInt(const NodePath& path) override;
  ClientSession* clientSession() noexcept override { return session_.get(); }

 private:
  ApiCommandLogFileStream commandLog_;
  std::unique_ptr<ClientSession> session_;
};

// The factory of the library's links.
std::unique_ptr<ApiServerLink> makeClientSessionLink(const ApiLinkParameters& parameters);

// Installs makeClientSessionLink as the default link factory of new
// ApiSessions. Runs while the library loads; calling it again is harmless.
void installClientSessionLink();

}  // namespace vantrel
