// The sweeper module ("sweep", module type 0) as the module factory makes
// it: a facade that forwards every operation to an implementation chosen by
// the family of the swept devices. It starts with a placeholder that only
// lists the parameters; the first "device" set, "gridnode" set naming a
// device, or subscription builds the implementation exactly once and makes
// it a child thread of the facade. A refused choice leaves the placeholder.
//
// Threads: caller threads enter through CoreModule's operation lock; the
// choice also takes the swap mutex, then the implementation's own lock. The
// implementation pointer itself is read and replaced under a small mutex of
// its own, so the unlocked state queries never race with the swap.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "modules/core/CoreModule.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

class ClientSession;

// Where the device list comes from: a node path (a subscription or a grid
// node) or the text of the "device" parameter.
struct SweeperPathSelector {
  std::string path;
};
struct SweeperDeviceSelector {
  std::string devices;
};
using ImplementationSelector = std::variant<SweeperPathSelector, SweeperDeviceSelector>;

// The implementation for a list of device serials: the general sweeper, the
// family-specific one, or VQAPIException for families no sweeper serves.
std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& devices, const std::string& name,
                                              threading::ExceptionCarrier& carrier, ClientSession& session,
                                              const std::string& directory, const std::string& extraText);

class Sweeper : public CoreModule, public SharedMaker<Sweeper> {
 public:
  ~Sweeper() override;

  // Unlocked queries, forwarded to the current implementation.
  bool isRunning() override;
  bool isStopping() override;
  bool isThreadActive() override;
  // Whether a failure ended the implementation's thread (its start refused does not).
  bool hasThrown() override;

  // The current implementation (the placeholder until a device is chosen).
  std::shared_ptr<CoreModule> implementation() const;
  // Restarts the implementation before returning, so that the caller's next
  // command goes straight to it: adopted as this module's child first, and
  // not started while this module is asked to stop by its parent or a caller
  // (its next start does). A failure of this module's own thread (its set-up
  // adopts the implementation) asks it to stop too: then the whole module is
  // stopped and started again first, as CoreModule::restartThread does, and
  // the call raises as that one does.
  void restartThread() override;
  // The implementation's session (this module's is the same).
  void reopenSession() override;
  // The caller's parameter writes wait in the implementation's queue: they
  // are applied (bounded as there) before the implementation is asked to
  // stop with this module, which is asked all the same when they are not.
  void requestStop() override;
  bool hasQueuedWrites() override;
  void flushQueuedWrites() override;

 protected:
  // carrier and session must outlive the module.
  Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session, std::string directory, std::string extraText);
  friend class SharedMaker<Sweeper>;

  // A start of this facade marks the implementation for adoption by the
  // start's thread (setup), unless a caller adopts it first, and clears the
  // mark of a set-up that failed.
  void prepareStart() override;
  // The facade's thread: adopts the implementation when its start is the
  // one that must (a restart through a parent, an implementation made while
  // this facade was asked to stop). A thread that the system runs only after
  // a caller adopted the implementation leaves it alone: that one may have
  // ended since, and only the caller's next execute restarts it.
  void setup() override;

  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() override;
  double doProgress() override;
  bool doHasUpdates(std::uint64_t& lastSeen) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) override;
  std::string doListNodesJson(const std::string& path, std::uint32_t flags) override;
  void doSet(const std::string& path, const std::string& value) override;
  void doSet(const std::string& path, std::int64_t value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, std::complex<double> value) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  CoreNodeTree doGetNodes(const std::string& path) override;
  std::int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override;
  void doSaveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                   const DeviceType& deviceType) override;
  void doReadNodes(CoreNodeTree& nodes) override;
  void doRead(const std::string& path) override;
  void doSelectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) override;
  ReadEntry& doCurrentNode() override;
  PointerRepository& doGetEventRepository() override;
  void doRequireService(ModuleUse use) override;

 private:
  void ensureImplementation(const ImplementationSelector& selector);
  // Makes the chosen implementation this module's child, which starts it,
  // unless its thread runs already; while this module is asked to stop, the
  // implementation is left stopped instead. adoptLocked: swapMutex_ held.
  void adoptImplementation();
  // Whether the real implementation replaced the placeholder; takes no lock.
  bool implementationInstalled();
  void adoptLocked();

  mutable std::mutex pointerMutex_;  // guards implementation_ only, held briefly
  std::shared_ptr<CoreModule> implementation_;
  bool implementationPending_ = true;  // under swapMutex_
  // Set with implementationPending_ cleared; read without the swap lock,
  // which is held across the server queries that make the implementation.
  std::atomic<bool> implementationMade_{false};
  // This module's own thread failed in its set-up since its last start.
  std::atomic<bool> setupFailed_{false};
  std::mutex swapMutex_;
  // Set by prepareStart, cleared by every adoption (adoptLocked).
  std::atomic<bool> adoptOnSetup_{false};
  threading::ExceptionCarrier& carrier_;
  ClientSession& session_;
  std::string directory_;
  std::string extraText_;
};

}  // namespace vantrel
