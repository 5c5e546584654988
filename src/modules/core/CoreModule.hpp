// The handle of every measurement module. Callers (the C API, the LabVIEW
// readers, modules that drive an inner module) reach a module only through
// the public operations below: each takes the module's recursive operation
// lock, calls one protected virtual operation and releases the lock on every
// path, exceptions included. The lock is recursive because default
// implementations call public operations of their own module again.
//
// A module is also a Runnable: it owns one thread, the module thread, whose
// loop calls run() again and again. The module thread never takes its own
// module's operation lock; work for it is handed over through the command
// channels and the set queue of BasicCoreModule.
#pragma once

#include <complex>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "threading/Runnable.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

class PointerRepository;
class DeviceType;
// The explicit settings of one save request; defined by module saving.
struct ModuleSaveSettings;

// What a caller asks of a module, for the check of whether the module can
// still serve it (see CoreModule::requireService).
enum class ModuleUse {
  kCommand,  // execute, trigger, finish, state queries, subscriptions, sets
  kRead,     // a read of the module's results
  kSave,     // a save, or a set of save/save
};

class CoreModule : public threading::Runnable {
 public:
  // One entry of a module's read result: path and node.
  using ReadEntry = CoreNodeTree::value_type;
  // Time allowed to the module thread to end when the module is stopped.
  // A thread still running then is reported with a warning and waited for
  // until it has ended, up to kStopLimitMs: the module's owners free the
  // session and handler it uses once stop() returns.
  static constexpr std::uint64_t kJoinTimeoutMs = 10000;
  // The bound of a whole stop (the join time-out and the stops of inner
  // modules and worker threads included; a call that stops several modules
  // opens one threading::StopDeadlineScope for all). A step blocked in a
  // system call (a save to a stalled share, a server that never answers)
  // may never end: past this bound stop() raises JoinTimeoutException, and
  // the owner must keep the module, its session and its handler alive while
  // hasLiveThreads() says a thread of it still runs.
  static constexpr std::uint64_t kStopLimitMs = 60000;

  // name: the module's own name ("sweep", "trigger" ...), also the thread's.
  // handler: receives exceptions that end the module thread; must outlive
  // the module.
  CoreModule(std::string name, threading::ExceptionHandler& handler);
  ~CoreModule() override;

  // The module thread is running and has not been asked to stop.
  virtual bool isRunning();
  // Caller's thread, once a failure of a step ended the module thread (one
  // that requireService does not refuse): stops the module, bounded as
  // stop(), with every child its failure asked to stop (save thread, worker
  // threads, inner modules), and starts it again, so that the whole module
  // serves again as a fresh start would. A plain start() does nothing once
  // the module was asked to stop. The module's session, when a failure on
  // this side closed it, is opened again first (reopenSession). A thread
  // start the system refuses raises as raiseRefusedStart does; the module
  // then stays stopped, and the next restart tries again.
  virtual void restartThread();
  // Caller's thread, with no thread of the module running: connects the
  // module's session again when a failure of this process closed it (its
  // stream out of step), and makes again at the server what the module had
  // made there (its subscriptions). Raises as a connect does; the module
  // then stays stopped and the next restart tries again. Default: nothing.
  virtual void reopenSession() {}
  // Caller's thread: parameter writes are queued for the module thread, which
  // has not applied them all yet (and still can: a module that stopped never
  // will); a write the module thread is applying counts. Does not wait, not
  // even for that write. Default: none.
  virtual bool hasQueuedWrites() { return false; }
  // Caller's thread, before a stop request: waits until the queued parameter
  // writes are applied, bounded by the set-queue limit and the open
  // StopDeadlineScope also while a write is being applied; raises the set
  // time-out when they were not. Default: nothing to wait for.
  virtual void flushQueuedWrites() {}
  const std::string& moduleName() const noexcept { return name(); }

  // --- public operations (any thread; serialised by the operation lock) ---
  void execute();
  void trigger();
  void finish();
  bool finished();
  double progress();
  // lastSeen: the caller's last seen counter, updated.
  bool hasUpdates(std::uint64_t& lastSeen);
  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  std::vector<std::string> listNodes(const std::string& path, std::uint32_t flags);
  std::string listNodesJson(const std::string& path, std::uint32_t flags);
  void setString(const std::string& path, const std::string& value);
  void setInt(const std::string& path, std::int64_t value);
  void setDouble(const std::string& path, double value);
  void setComplex(const std::string& path, std::complex<double> value);
  void setVector(const std::string& path, const CoreVectorData& value);
  CoreNodeTree getNodes(const std::string& path);
  std::int64_t getInt(const std::string& path);
  double getDouble(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::string getString(const std::string& path);
  CoreVectorData getVector(const std::string& path);
  void save(const std::string& fileName);
  void saveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                 const DeviceType& deviceType);
  void readNodes(CoreNodeTree& nodes);
  // path empty: the module's results; otherwise the parameters it names.
  void read(const std::string& path);
  // path: in, the text a failure names; out, the next entry's path.
  void selectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount);
  // The selected entry of the read result; valid until the next read.
  ReadEntry& currentNode();
  // Records handed to C callers; used under the caller's own serialisation.
  PointerRepository& eventRepository();
  // Throws when the module can no longer serve `use` (its thread ended on a
  // failure, such as the loss of its session); the operations above that
  // need the module thread check this themselves. Parameter reads, listings
  // and the walk of records already delivered never need it.
  void requireService(ModuleUse use);

 protected:
  virtual void doExecute() = 0;
  virtual void doTrigger() = 0;
  virtual void doFinish() = 0;
  virtual bool doFinished() = 0;
  virtual double doProgress() = 0;
  virtual bool doHasUpdates(std::uint64_t& lastSeen) = 0;
  virtual void doSubscribe(const std::string& path) = 0;
  virtual void doUnsubscribe(const std::string& path) = 0;
  virtual std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) = 0;
  virtual std::string doListNodesJson(const std::string& path, std::uint32_t flags) = 0;
  virtual void doSet(const std::string& path, const std::string& value) = 0;
  virtual void doSet(const std::string& path, std::int64_t value) = 0;
  virtual void doSet(const std::string& path, double value) = 0;
  virtual void doSet(const std::string& path, std::complex<double> value) = 0;
  virtual void doSet(const std::string& path, const CoreVectorData& value) = 0;
  virtual CoreNodeTree doGetNodes(const std::string& path) = 0;
  virtual std::int64_t doGetInt(const std::string& path) = 0;
  virtual double doGetDouble(const std::string& path) = 0;
  virtual std::complex<double> doGetComplex(const std::string& path) = 0;
  virtual std::string doGetString(const std::string& path) = 0;
  virtual CoreVectorData doGetVector(const std::string& path) = 0;
  virtual void doSave(const std::string& fileName) = 0;
  virtual void doSaveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                           const DeviceType& deviceType) = 0;
  virtual void doReadNodes(CoreNodeTree& nodes) = 0;
  virtual void doRead(const std::string& path) = 0;
  virtual void doSelectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) = 0;
  virtual ReadEntry& doCurrentNode() = 0;
  virtual PointerRepository& doGetEventRepository() = 0;
  // Under the operation lock: throws when `use` cannot be served. Default: always served.
  virtual void doRequireService(ModuleUse use) {}
  // A start of a thread of this module (its own or one below it, named
  // `thread`) that the system refused, raised as the system error it is:
  // VQException with code kError, its text naming the module and the thread
  // and saying that the next execute starts the module again.
  [[noreturn]] void raiseRefusedStart(const std::string& thread, const std::system_error& refusal) const;

 private:
  std::recursive_mutex operationMutex_;
};

}  // namespace vantrel
