// The registry of the modules created on one connection of an ApiSession:
// each module by its handle, and the session of each module under the same
// handle. Modules report their thread failures into the ApiSession's carrier.
//
// Module handles are numbers drawn from one process-wide counter, never
// addresses: a handle that was cleared (or belonged to an earlier connection)
// can never name a module made later, it only fails the lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/c/ServerLink.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/Runnable.hpp"

namespace vantrel {

class CoreModule;

// The failure of a lookup with a handle that names no live module.
inline constexpr const char* kNoModuleForHandleText = "No module found for the handle specified.";

class ModuleManager {
 public:
  // carrier: receives the failures of the module threads (not null).
  ModuleManager(std::string host, std::uint16_t port, std::int32_t apiLevel, std::string connectText,
                std::shared_ptr<threading::ExceptionCarrier> carrier, ApiServerLinkFactory connectionFactory);
  // Stops (blocking, bounded) and releases every module still registered,
  // then destroys the module sessions, then the connection factory. Never
  // raises: a module that did not stop is given up as clear() says.
  ~ModuleManager();
  ModuleManager(const ModuleManager&) = delete;
  ModuleManager& operator=(const ModuleManager&) = delete;

  // Registers a module and its own session under a handle; refuses a handle
  // that is taken.
  void registerModule(std::uint64_t handle, std::shared_ptr<threading::Runnable> module,
                      std::unique_ptr<ApiServerLink> session);
  // Makes a module of the type (factory type number) with a new session of
  // its own to the registry's host and port (API level 0 taken as 1),
  // connected before the module is built; the factory starts the module's
  // thread. Returns the module's new handle. On any failure nothing is
  // registered, a module already built is stopped and the new session is
  // destroyed.
  std::uint64_t create(std::uint32_t type);
  // Asks the module to stop, stops it (blocking: a module's stop returns once
  // its threads have ended, past its join limit too, but not past its stop
  // limit), forgets it and then destroys its session. An unknown handle
  // raises VQException kNoModuleForHandleText. The handle is gone afterwards
  // even when stopping failed; the failure (a JoinTimeoutException when the
  // thread did not end) is then raised after the removal, and the module is
  // given up: kept alive, with its session and the carrier, for the rest of
  // the process, since its thread may still use them.
  void remove(std::uint64_t handle);
  // The module registered under the handle, or null (also for a registered
  // runnable that is no module).
  CoreModule* find(std::uint64_t handle) const;
  // Asks every module to stop without waiting.
  void requestStopAll();
  // Stops every module (blocking, bounded), releases them, then destroys
  // their sessions. No module stays registered, even when a stop fails: such
  // a module is given up as in remove(), and once everything is cleared the
  // first failure is raised.
  void clear();
  // How many modules of the process were given up so far (for diagnostics
  // and tests); they stay alive until the process ends.
  static std::size_t abandonedModuleCount() noexcept;

  std::size_t moduleCount() const noexcept { return modules_.size(); }
  bool contains(std::uint64_t handle) const { return modules_.count(handle) != 0; }

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return static_cast<std::uint16_t>(port_); }
  std::int32_t apiLevel() const noexcept { return apiLevel_; }
  const std::string& connectText() const noexcept { return connectText_; }
  threading::ExceptionCarrier& exceptionCarrier() const noexcept { return *exceptionCarrier_; }
  const ApiServerLinkFactory& connectionFactory() const noexcept { return connectionFactory_; }

 private:
  std::unordered_map<std::uint64_t, std::shared_ptr<threading::Runnable>> modules_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ApiServerLink>> sessions_;
  std::string host_;
  std::uint32_t port_;
  std::int32_t apiLevel_;
  std::string connectText_;
  std::shared_ptr<threading::ExceptionCarrier> exceptionCarrier_;
  ApiServerLinkFactory connectionFactory_;
};

}  // namespace vantrel
