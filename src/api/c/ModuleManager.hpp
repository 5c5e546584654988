// The registry of the modules created on one connection of an ApiSession:
// each module by its handle, with the session of its own and the carrier its
// threads report failures into. A registered module's failures go on to the
// ApiSession's carrier; a module given up (its thread did not end within the
// stop's bound) keeps them to itself.
//
// Module handles are numbers drawn from one process-wide counter, never
// addresses: a handle that was cleared (or belonged to an earlier connection)
// can never name a module made later, it only fails the lookup.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/c/ServerLink.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/Runnable.hpp"

namespace vantrel {

class CoreModule;

// The failure of a lookup with a handle that names no live module.
inline constexpr const char* kNoModuleForHandleText = "No module found for the handle specified.";
// The carrier a module's threads report their failures into. While the
// module is registered, a failure goes on to the connection's carrier, where
// the next module call of that connection reports it. Once the module is
// given up, a failure stays here and is logged at error severity: nobody can
// reach that module any more, and its late failure must not fail a call on
// another module of the connection. Any thread.
class ModuleFailureCarrier final : public threading::ExceptionCarrier {
 public:
  // Failures a given-up module keeps (each one logged when it arrives).
  static constexpr std::uint64_t kGivenUpCapacity = 16;

  // connection: the carrier failures go on to until giveUp() (not null).
  // While the module is being made, its failures are held here (up to
  // kGivenUpCapacity): made() passes them on, oldest first, and notMade()
  // drops them, since the create that failed reports its own failure and
  // leaves no module behind.
  explicit ModuleFailureCarrier(std::shared_ptr<threading::ExceptionCarrier> connection);
  void handle(std::exception_ptr exception) override;
  // The module is registered: held failures go on to the connection's
  // carrier, and every later one goes straight there.
  void made() noexcept;
  // The create failed: held failures are dropped, and so is every later one
  // of the module that was not made (logged), also after giveUp().
  void notMade() noexcept;
  // From now on failures stay here; the connection's carrier is let go.
  void giveUp(std::uint64_t handle) noexcept;

 private:
  enum class Stage { kMaking, kMade, kNotMade };
  std::mutex lock_;
  std::shared_ptr<threading::ExceptionCarrier> connection_;  // null once given up
  std::uint64_t handle_ = 0;
  Stage stage_ = Stage::kMaking;
};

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

  // A carrier for a module of this registry (see ModuleFailureCarrier): hand
  // it to the module's constructor and to registerModule.
  std::shared_ptr<ModuleFailureCarrier> makeModuleCarrier() const;
  // Registers a module, its own session and the carrier it reports into
  // (one from makeModuleCarrier, whose held failures then go on; null: the
  // module reports straight into the connection's carrier, which is then
  // kept alive for it should it be given up) under a handle; refuses a
  // handle that is taken.
  void registerModule(std::uint64_t handle, std::shared_ptr<threading::Runnable> module,
                      std::unique_ptr<ApiServerLink> session, std::shared_ptr<ModuleFailureCarrier> carrier = nullptr);
  // Makes a module of the type (factory type number) with a new session of
  // its own to the registry's host and port (API level 0 taken as 1),
  // connected before the module is built; the factory starts the module's
  // thread. Returns the module's new handle. On any failure nothing is
  // registered, a module already built is stopped and the new session is
  // destroyed. A thread start the system refuses fails it with
  // VQException kError (the system error), its text naming the module and
  // the thread.
  std::uint64_t create(std::uint32_t type);
  // Asks the module to stop (as requestStopAll does: once its queued
  // writes are applied, or asked all the same when they are not within the
  // set-queue limit), stops it (blocking: a module's stop returns once
  // its threads have ended, past its join limit too, but not past its stop
  // limit), forgets it and then destroys its session. An unknown handle
  // raises VQException kNoModuleForHandleText. The handle is gone afterwards
  // even when stopping failed; the failure (a JoinTimeoutException when the
  // thread did not end) is then raised after the removal, and the module is
  // given up: kept alive, with its session and carrier, until every thread
  // of it has ended (looked at whenever a module is removed, cleared or given
  // up), since its threads may still use them.
  void remove(std::uint64_t handle);
  // The module registered under the handle, or null (also for a registered
  // runnable that is no module).
  CoreModule* find(std::uint64_t handle) const;
  // Asks, without waiting, every module not yet asked since the last
  // clear() whose queued parameter writes are applied (its stop request
  // would otherwise wait for them). The others are asked by the clear()
  // that follows, each as soon as its writes are applied, or all the same
  // once the set-queue limit has passed. Never raises.
  void requestStopAll();
  // The bound of one call that stops every module: now plus the longest stop
  // limit among them (time_point::max() when none has a stop limit). Open a
  // threading::StopDeadlineScope with it around everything such a call does.
  std::chrono::steady_clock::time_point stopDeadline() const;
  // Asks every module to stop, then stops each one (blocking, all within
  // one stopDeadline()), releases it and destroys its session, one module
  // as soon as it is ready, whatever the others do: it is asked once its
  // queued writes are applied (or the set-queue limit has passed), stopped
  // once all of its threads have ended. No module stays registered, even
  // when a stop fails: such a module is given up as in remove(), and once
  // everything is cleared the first failure is raised.
  void clear();
  // How many given-up modules of the process are still kept (for
  // diagnostics and tests).
  static std::size_t abandonedModuleCount() noexcept;
  // Frees the given-up modules whose threads have all ended (as remove(),
  // clear() and every give-up do); returns how many it freed.
  static std::size_t releaseEndedModules() noexcept;

  std::size_t moduleCount() const noexcept { return modules_.size(); }
  bool contains(std::uint64_t handle) const { return modules_.count(handle) != 0; }

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return static_cast<std::uint16_t>(port_); }
  std::int32_t apiLevel() const noexcept { return apiLevel_; }
  const std::string& connectText() const noexcept { return connectText_; }
  threading::ExceptionCarrier& exceptionCarrier() const noexcept { return *exceptionCarrier_; }
  const ApiServerLinkFactory& connectionFactory() const noexcept { return connectionFactory_; }

 private:
  // What the registry holds of one module.
  struct Entry {
    std::shared_ptr<threading::Runnable> module;
    std::unique_ptr<ApiServerLink> session;
    std::shared_ptr<ModuleFailureCarrier> carrier;
    bool asked = false;  // by requestStopAll
  };
  // create() but for the words of a refused thread start.
  std::uint64_t makeAndRegister(std::uint32_t type);
  // Unregisters a module: its entry leaves every map.
  Entry take(std::uint64_t handle);
  // Asks the modules taken out of the registry to stop and stops them, as
  // clear() says; returns the first failure of a stop (those modules are
  // given up). Leaves the list empty.
  std::exception_ptr retireAll(std::vector<std::pair<std::uint64_t, Entry>>& modules);
  // Stops a module taken out of the registry, then frees it and its session;
  // a module whose stop fails is given up with them instead (see remove()).
  // Returns that failure.
  std::exception_ptr retire(std::uint64_t handle, Entry entry) noexcept;
  // The module's stop request; what it reports (queued writes it could not
  // take) is logged: it has been asked all the same.
  static void askToStop(std::uint64_t handle, threading::Runnable& module) noexcept;
  // No parameter writes wait for the module's thread (it would take them),
  // nor is one being applied. Never waits, not even for a write that waits
  // on a stalled server.
  static bool writesApplied(threading::Runnable& module);

  std::unordered_map<std::uint64_t, std::shared_ptr<threading::Runnable>> modules_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ApiServerLink>> sessions_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ModuleFailureCarrier>> carriers_;
  // Modules asked by requestStopAll since the last clear().
  std::unordered_set<std::uint64_t> asked_;
  std::string host_;
  std::uint32_t port_;
  std::int32_t apiLevel_;
  std::string connectText_;
  std::shared_ptr<threading::ExceptionCarrier> exceptionCarrier_;
  ApiServerLinkFactory connectionFactory_;
};

}  // namespace vantrel
