// The engine behind one C API handle: the connection bundle to one data
// server (its link and the module registry) and the carrier into which the
// module threads report their failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/c/ModuleManager.hpp"
#include "api/c/ServerLink.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {

// Everything made for one connect; replaced whole by the next connect.
// Members are destroyed in reverse order: the module registry (with the
// modules and their sessions) first, then the link.
struct ApiSessionConnection {
  std::unique_ptr<ApiServerLink> session;
  ModuleManager modules;

  ApiSessionConnection(std::unique_ptr<ApiServerLink> link, const ApiLinkParameters& parameters,
                       const std::string& connectText, threading::ExceptionCarrier& carrier,
                       ApiServerLinkFactory factory);
};

class ApiSession {
 public:
  static constexpr std::uint64_t kCarrierCapacity = 1024;

  // No connection yet; connects through the default link factory.
  ApiSession();
  explicit ApiSession(ApiServerLinkFactory linkFactory);
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  // The body of both connect calls (a null host is an empty text).
  void connectWithLevel(const char* host, std::uint16_t port, std::int32_t apiLevel);
  // Builds and installs a new bundle, then connects it and checks the server.
  void connect(const std::string& host, std::uint16_t port, std::int32_t apiLevel, const std::string& extra);
  // Reopens the carrier and completes the connect.
  void afterConnect();
  // Refuses data servers older than the minimum revision.
  void checkServerRevision();
  void disconnect();
  // Destroys the bundle, if any (modules, then the link).
  void closeConnection() noexcept;
  // Logs the oldest queued module-thread failure, then clears the registry.
  void logChildThreadException();

  std::int32_t connectionApiLevel();

  // True once a connect has completed, until the next disconnect.
  bool isConnected() const noexcept { return connected_; }
  bool hasConnection() const noexcept { return connection_ != nullptr; }
  // The link and the registry of the current bundle; raise
  // ApiConnectionException (0x800C) when there is none.
  ApiServerLink& clientSession();
  ModuleManager& modules();
  threading::ExceptionCarrier& exceptionCarrier() noexcept { return carrier_; }

 private:
  ApiSessionConnection& requireConnection();

  ApiServerLinkFactory linkFactory_;
  // Declared before the bundle so that it outlives it: module threads report
  // into it until the registry has stopped them.
  threading::ExceptionCarrier carrier_{kCarrierCapacity};
  std::unique_ptr<ApiSessionConnection> connection_;
  bool connected_ = false;
};

}  // namespace vantrel
