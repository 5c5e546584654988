// The engine behind one C API handle: the connection bundle to one data
// server (its link and the module registry) and the carrier into which the
// module threads report their failures.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/c/ModuleManager.hpp"
#include "api/c/ServerLink.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {

class ClientSession;
class CoreModule;
struct CoreVectorData;
struct CoreDemodSample;
struct CoreDioSample;
struct CoreAuxInSample;
struct VQEvent;

}  // namespace vantrel

struct VQModuleEvent;

namespace vantrel {

// The entry a module's result walk selected (ApiSession::moduleNextNode).
struct SelectedModuleNode {
  std::string path;
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
};

// Everything made for one connect; replaced whole by the next connect.
// Members are destroyed in reverse order: the module registry (with the
// modules and their sessions) first, then the link.
struct ApiSessionConnection {
  std::unique_ptr<ApiServerLink> session;
  ModuleManager modules;

  ApiSessionConnection(std::unique_ptr<ApiServerLink> link, const ApiLinkParameters& parameters,
                       const std::string& connectText, std::shared_ptr<threading::ExceptionCarrier> carrier,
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
  // Stops every module and disconnects. A module whose thread did not end
  // within its stop limit is given up (ModuleManager::clear) and its
  // JoinTimeoutException raised once the link is disconnected.
  void disconnect();
  // Destroys the bundle, if any (modules, then the link).
  void closeConnection() noexcept;
  // Logs the oldest queued module-thread failure, then clears the registry
  // (raising what ModuleManager::clear raises).
  void logChildThreadException();

  std::int32_t connectionApiLevel();

  // True once a connect has completed, until the next disconnect.
  bool isConnected() const noexcept { return connected_; }
  bool hasConnection() const noexcept { return connection_ != nullptr; }
  // The link and the registry of the current bundle; raise
  // ApiConnectionException (kConnectionInvalid) when there is none.
  ApiServerLink& clientSession();
  ModuleManager& modules();

  // Node forwarding: each builds the node path (or path list) from the text
  // and calls the client session of the current bundle. Without a bundle, or
  // over a link that carries no client session, they raise
  // ApiConnectionException (kConnectionInvalid).
  std::vector<std::string> listNodes(const std::string& paths, std::uint32_t flags);
  std::string listNodesJson(const std::string& paths, std::uint32_t flags);
  void updateDevices();
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters);
  void disconnectDevice(const std::string& serial);
  void sync();
  void echoDevice(const std::string& serial);

  double getDouble(const std::string& path);
  std::int64_t getInteger(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  CoreDemodSample getDemodSample(const std::string& path);
  CoreDioSample getDioSample(const std::string& path);
  CoreAuxInSample getAuxInSample(const std::string& path);
  std::vector<std::uint8_t> getBytes(const std::string& path);
  std::string getString(const std::string& path);

  void setDouble(const std::string& path, double value);
  void setInteger(const std::string& path, std::int64_t value);
  void setComplex(const std::string& path, const std::complex<double>& value);
  void setBytes(const std::string& path, const std::vector<std::uint8_t>& value);
  void setString(const std::string& path, const std::string& value);
  double syncSetDouble(const std::string& path, double value);
  std::int64_t syncSetInteger(const std::string& path, std::int64_t value);
  void syncSetBytes(const std::string& path, const std::vector<std::uint8_t>& value);
  void syncSetString(const std::string& path, const std::string& value);
  void asyncSetDouble(const std::string& path, double value);
  void asyncSetInteger(const std::string& path, std::int64_t value);
  void asyncSetBytes(const std::string& path, const std::vector<std::uint8_t>& value);
  void asyncSetString(const std::string& path, const std::string& value);

  // Refuses a path with "*" (VQInternalException, kServerCommandFailed) before anything else.
  void setVector(const std::string& path, const void* data, std::uint8_t elementType, std::uint64_t count);
  void beginTransaction();
  void endTransaction();
  void transactionalSetDouble(const std::string& path, double value);
  void transactionalSetComplex(const std::string& path, const std::complex<double>& value);
  void transactionalSetInteger(const std::string& path, std::int64_t value);
  void transactionalSetBytes(const std::string& path, const std::vector<std::uint8_t>& value);
  void transactionalSetVector(const std::string& path, const void* data, std::uint8_t elementType, std::uint64_t count);
  // Subscriptions and polling. The poll hands the caller's record to the
  // session, which fills it with at most one block of one path.
  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  void poll(VQEvent& event, std::chrono::milliseconds timeout);
  void getAsEvent(const std::string& path);
  void asyncSubscribe(const std::string& path, std::uint32_t tag);
  void asyncUnsubscribe(const std::string& path, std::uint32_t tag);
  void asyncGetAsEvent(const std::string& path, std::uint32_t tag);

  // --- modules (ApiSessionModules.cpp) ---------------------------------
  // Every module operation needs the connection bundle (else
  // ApiConnectionException). A module command does its own work first and
  // only then reports the oldest failure a thread of the module queued (one
  // per call; see moduleCommand): a call that reports an earlier failure has
  // still done what it was asked, and its outputs are delivered.
  //
  // The lookup of a command: refuses a handle that names no live module
  // (VQException kNoModuleForHandleText), reporting a failure queued in the
  // session's own carrier first; reports nothing queued for a live module.
  CoreModule& getModuleByHandle(std::uint64_t handle);
  // Runs work(CoreModule&) on the module under the handle, then rethrows the
  // oldest failure queued for that module, if any. When the work fails as
  // well, the queued failure is the one reported (the caller has not heard of
  // it, and the work's failure is mostly its consequence: a thread that
  // ended cannot serve) and the work's own failure is logged at error
  // severity; with nothing queued the work's failure passes unchanged.
  // The work is taken by reference (as exceptionBarrier takes its work):
  // wrapping it takes no memory.
  using ModuleWork = std::function<void(CoreModule&)>;
  void moduleCommand(std::uint64_t handle, const ModuleWork& work);
  template <class Work>
  requires(!std::is_same_v<std::decay_t<Work>, ModuleWork>) void moduleCommand(std::uint64_t handle, Work&& work) {
    moduleCommand(handle, ModuleWork(std::ref(work)));
  }
  // The factory's type of a name; an unknown name raises ApiNotFoundException
  // with the name.
  std::uint32_t getModuleType(const std::string& name);
  // Makes a module with a session of its own; does not look at the queued
  // module-thread failures.
  std::uint64_t createModule(const std::string& name);
  // Setters look the handle up without the failure check, then set the value
  // as moduleCommand runs a command's work.
  void setModuleParameter(std::uint64_t handle, const std::string& path, double value);
  void setModuleParameter(std::uint64_t handle, const std::string& path, std::int64_t value);
  void setModuleParameter(std::uint64_t handle, const std::string& path, const std::string& value);
  void setModuleParameter(std::uint64_t handle, const std::string& path, const CoreVectorData& value);
  // Starts the module thread again when its loop is finishing (a failure
  // ended it, and it is not a lost session), then executes; a failure still
  // queued from the thread that ended is reported after that.
  void moduleExecute(std::uint64_t handle);
  void moduleTrigger(std::uint64_t handle);
  void moduleFinish(std::uint64_t handle);
  void moduleSubscribe(std::uint64_t handle, const std::string& path);
  void moduleUnsubscribe(std::uint64_t handle, const std::string& path);
  void moduleSave(std::uint64_t handle, const std::string& fileName);
  void moduleRead(std::uint64_t handle, const std::string& path);
  // The queries below hand their answer over in the optional out-parameter as
  // soon as the module gave it, before a queued failure is reported: an
  // engaged output is the module's answer whatever the call raises.
  void moduleFinished(std::uint64_t handle, std::optional<bool>& finished);
  void moduleProgress(std::uint64_t handle, std::optional<double>& progress);
  void moduleNextNode(std::uint64_t handle, std::optional<SelectedModuleNode>& selected);
  void moduleGetInteger(std::uint64_t handle, const std::string& path, std::optional<std::int64_t>& value);
  void moduleGetDouble(std::uint64_t handle, const std::string& path, std::optional<double>& value);
  void moduleGetString(std::uint64_t handle, const std::string& path, std::optional<std::string>& value);
  void getVector(std::uint64_t handle, const std::string& path, std::optional<CoreVectorData>& value);
  void listModuleNodes(std::uint64_t handle, const std::string& path, std::uint32_t flags,
                       std::optional<std::vector<std::string>>& paths);
  void listModuleNodesJson(std::uint64_t handle, const std::string& path, std::uint32_t flags,
                           std::optional<std::string>& json);
  // Removes the module; its handle is invalid afterwards. A queued failure
  // is reported after the removal.
  void moduleClear(std::uint64_t handle);
  // Converts chunk `index` of the selected entry of the module's last read
  // into the caller's record (see ModuleEvents.hpp); gives a record back to
  // the module's record repository.
  void getChunk(std::uint64_t handle, std::uint64_t index, VQModuleEvent** event);
  void deallocateModuleEvent(std::uint64_t handle, VQModuleEvent* event);

  threading::ExceptionCarrier& exceptionCarrier() noexcept { return *carrier_; }

 private:
  ApiSessionConnection& requireConnection();
  // Removes and returns the oldest failure queued for the module under the
  // handle (in the session's carrier, then in the module's own); empty when
  // none. Takes no memory.
  std::exception_ptr popModuleFailure(std::uint64_t handle);
  // Rethrows what popModuleFailure takes, if anything (one per call).
  void rethrowModuleFailure(std::uint64_t handle);
  // A command's work failed with `own`: rethrows the failure queued for the
  // module (logging `own`), or `own` when none is queued.
  [[noreturn]] void reportQueuedOver(std::uint64_t handle, std::exception_ptr own);
  // The body of moduleCommand, for a module already looked up.
  void runThenReport(std::uint64_t handle, CoreModule& module, const ModuleWork& work);
  ClientSession& requireClientSession();

  ApiServerLinkFactory linkFactory_;
  // Declared before the bundle so that it outlives it: module threads report
  // into it until the registry has stopped them. Shared with the registry,
  // which keeps it alive for the modules it gives up while they still run.
  std::shared_ptr<threading::ExceptionCarrier> carrier_ =
      std::make_shared<threading::ExceptionCarrier>(kCarrierCapacity);
  std::unique_ptr<ApiSessionConnection> connection_;
  bool connected_ = false;
};

}  // namespace vantrel
