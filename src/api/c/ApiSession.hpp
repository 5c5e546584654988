// The engine behind one C API handle: the connection bundle to one data
// server (its link and the module registry) and the carrier into which the
// module threads report their failures.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/c/ModuleManager.hpp"
#include "api/c/ServerLink.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

class ClientSession;
class CoreModule;
class PointerRepository;
struct CoreVectorData;
struct CoreDemodSample;
struct CoreDioSample;
struct CoreAuxInSample;
struct VQEvent;

}  // namespace vantrel

struct VQModuleEvent;

namespace vantrel {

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
  // ApiConnectionException). The threads of every module of the session
  // report their failures into the session's one carrier; each module call
  // reports the oldest of them, one per call, whichever module it belongs to.
  //
  // The lookup of every module operation but create and the setters: it
  // rethrows the oldest queued failure before anything else (the call then
  // has done nothing and may be made again), and refuses a handle that names
  // no live module (VQException kNoModuleForHandleText).
  CoreModule& getModuleByHandle(std::uint64_t handle);
  // The factory's type of a name; an unknown name raises ApiNotFoundException
  // with the name.
  std::uint32_t getModuleType(const std::string& name);
  // Makes a module with a session of its own; does not look at the queued
  // module-thread failures.
  std::uint64_t createModule(const std::string& name);
  // Setters look the handle up without the failure check, set the value and
  // only then rethrow a queued module-thread failure.
  void setModuleParameter(std::uint64_t handle, const std::string& path, double value);
  void setModuleParameter(std::uint64_t handle, const std::string& path, std::int64_t value);
  void setModuleParameter(std::uint64_t handle, const std::string& path, const std::string& value);
  void setModuleParameter(std::uint64_t handle, const std::string& path, const CoreVectorData& value);
  // Starts the module thread again when its loop is finishing, then executes.
  // A thread that ends while the execute waits for it: the failure that ended
  // it is reported in place of the refused command.
  void moduleExecute(std::uint64_t handle);
  void moduleTrigger(std::uint64_t handle);
  void moduleFinish(std::uint64_t handle);
  bool moduleFinished(std::uint64_t handle);
  double moduleProgress(std::uint64_t handle);
  void moduleSubscribe(std::uint64_t handle, const std::string& path);
  void moduleUnsubscribe(std::uint64_t handle, const std::string& path);
  void moduleSave(std::uint64_t handle, const std::string& fileName);
  // A read whose module thread ended meanwhile (it returns without results)
  // reports the failure that ended it.
  void moduleRead(std::uint64_t handle, const std::string& path);
  // path: in, the text a failure names; out, the selected entry's path.
  void moduleNextNode(std::uint64_t handle, std::string& path, std::uint32_t& valueType, std::uint64_t& chunks);
  std::int64_t moduleGetInteger(std::uint64_t handle, const std::string& path);
  double moduleGetDouble(std::uint64_t handle, const std::string& path);
  std::string moduleGetString(std::uint64_t handle, const std::string& path);
  CoreVectorData getVector(std::uint64_t handle, const std::string& path);
  std::vector<std::string> listModuleNodes(std::uint64_t handle, const std::string& path, std::uint32_t flags);
  std::string listModuleNodesJson(std::uint64_t handle, const std::string& path, std::uint32_t flags);
  // Removes the module; its handle is invalid afterwards. A clear that
  // reports a queued failure has removed nothing.
  void moduleClear(std::uint64_t handle);
  // The selected entry of the module's last read (valid until its next read)
  // and the module's record repository.
  CoreNodeTree::value_type& moduleResultNode(std::uint64_t handle);
  PointerRepository& moduleEventRepository(std::uint64_t handle);
  // Converts chunk `index` of the selected entry into the caller's record
  // (see ModuleEvents.hpp); gives a record back to the module.
  void getChunk(std::uint64_t handle, std::uint64_t index, VQModuleEvent** event);
  void deallocateModuleEvent(std::uint64_t handle, VQModuleEvent* event);

  threading::ExceptionCarrier& exceptionCarrier() noexcept { return *carrier_; }

 private:
  ApiSessionConnection& requireConnection();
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
