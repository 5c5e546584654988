// The sweeper of the XLS-type lock-ins (XLSDT, ZRGDT). The module only
// orchestrates: on its thread it applies commands, (re)starts or stops the
// sweep strategy, runs one queued poll task per step (which drives the whole
// data chain, Xlsdt*), saves on request and serves reads. Every accepted
// parameter change restarts the running sweep from its first point.
//
// Threads: everything but the read request and the progress and update
// queries runs on the module thread. A read posts its tree to the module
// thread through the base's transfer hand-over and waits at most 8 s;
// progress and the newest data timestamp cross as atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/ModuleSave.hpp"
#include "modules/sweeper/XlsObservable.hpp"
#include "modules/sweeper/XlsdtSweepStrategy.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel::detail {

class XlsSweeperNodes;
class XlsSweeperStatisticsSink;

class XlsSweeper : public BasicCoreModule, public SharedMaker<XlsSweeper> {
 public:
  ~XlsSweeper() override;

  // Module-thread observers for tests (read while the thread is stopped).
  const XlsSweeperNodes& nodes() const noexcept { return *nodes_; }
  std::uint64_t completedSweeps() const noexcept { return completedSweeps_; }

 protected:
  XlsSweeper(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& extraText);
  friend class SharedMaker<XlsSweeper>;

  void setup() override;
  void run() override;
  double doProgress() override { return progress_.load(); }
  bool doHasUpdates(std::uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& nodes) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override;
  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) override;
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override;

 private:
  void stepStrategy();
  void serveRead();
  void drainSession();
  void onGridPointIndex(std::uint64_t index);

  std::unique_ptr<XlsSweeperNodes> nodes_;
  std::unique_ptr<XlsSweeperStatisticsSink> sink_;
  bool restartRequested_ = true;
  std::uint64_t completedSweeps_ = 0;
  PollTaskQueue pollTasks_;
  std::unique_ptr<XlsSweepStrategy> strategy_;
  std::atomic<double> progress_{0.0};
  std::atomic<std::uint64_t> lastTimestamp_{0};
  SignalConnection progressConnection_;
  SignalConnection timestampConnection_;
  SignalConnection gridPointConnection_;
  ModuleSave save_;
};

}  // namespace vantrel::detail
