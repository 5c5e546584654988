// What an ApiSession needs of its connection to one data server. The client
// session implements it (wrapping a ClientSession together with its
// command-log stream); tests implement it with fakes. Keeping the C API
// behind this small interface lets the handle, the barriers and the connect
// logic stand on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/common/NodePath.hpp"

namespace vantrel {

class ClientSession;

// One connection to one data server. Making one causes no network traffic.
// Destroying it disconnects it when it is connected, then frees everything it
// owns (the client session before its command-log stream).
class ApiServerLink {
 public:
  virtual ~ApiServerLink() = default;

  // Connects to the host, port and API level given at creation; returns at
  // once when already connected. Failures raise VQAPIException.
  virtual void connect() = 0;
  // Disconnects when connect was called; otherwise does nothing.
  virtual void disconnect() = 0;
  // Whether the server's revision can be read over this connection.
  virtual bool isServerRevisionAvailable() = 0;
  // The API level the connection actually uses.
  virtual std::int32_t connectionApiLevel() = 0;
  // Reads an integer node.
  virtual std::int64_t getInt(const NodePath& path) = 0;
  // The client session behind the link, through which the node calls travel;
  // null for links that carry no client session (they answer node calls with
  // kConnectionInvalid).
  virtual ClientSession* clientSession() noexcept { return nullptr; }
};

// Where and how a link connects.
struct ApiLinkParameters {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t apiLevel = 0;
};

// Makes a link (no traffic yet). Used for the connection of an ApiSession and
// for the session of every module created on it.
using ApiServerLinkFactory = std::function<std::unique_ptr<ApiServerLink>(const ApiLinkParameters&)>;

// The factory a new ApiSession uses unless it is given one. The load-time
// initialiser installs the client-session link (ClientSessionLink.hpp); while
// none is installed a connect fails with a clear message.
ApiServerLinkFactory defaultServerLinkFactory();
void setDefaultServerLinkFactory(ApiServerLinkFactory factory);

}  // namespace vantrel
