// The scope module ("scopeModule"): the caller subscribes scope data nodes
// of one or more devices (scope-shot nodes and the XLS family's scope
// vectors); the module polls its own session, hands each path's data to a
// per-path processor that assembles complete records and processes them by
// "mode" (pass-through, exponential moving average, FFT), and appends every
// record as one chunk to the path's result node, keeping at most
// "historylength" records between two reads.
//
// Threads: parameter callbacks, processing, restarts and serving reads run on
// the module thread; a reader on the caller's thread hands its target tree
// over through the transfer mutex and waits, bounded, until it is served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "device/types/DeviceType.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/ModuleSave.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "threading/SharedMaker.hpp"
#include "threading/TimeTracker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

class NodeData;

namespace detail {
class NodeDataProcessor;
}

class ScopeModule : public BasicCoreModule, public SharedMaker<ScopeModule> {
 public:
  static constexpr const char* kModuleName = "scopeModule";
  static constexpr std::uint64_t kPollTimeoutMs = 20;
  static constexpr std::chrono::milliseconds kIdleSleep{20};

  // Called on the module thread after a record was completed for a path.
  // Must not call the module.
  using RecordObserver = std::function<void(const std::string& path)>;

  ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
              const std::string& extraText);
  ~ScopeModule() override;

  // Before the thread starts.
  void setRecordObserver(RecordObserver observer) { observer_ = std::move(observer); }

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return progress_.load(); }
  bool doHasUpdates(std::uint64_t& lastSeen) override { return checkUpdates(lastSeen, lastUpdate_.load()); }
  void readSpecifics(CoreNodeTree& nodes) override;
  void onFinish() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override;
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override;

 private:
  void restart() { resetStateUnlessFinished(); }
  void onClearHistory();
  void onModeChanged();
  void onResamplingChanged();
  void onWindowChanged();
  // Takes a coded parameter's new value into the block, or sets the
  // parameter back when the value is not below `limit` (as unsigned).
  void takeCode(ModuleParamInt& param, std::int32_t& member, std::uint32_t limit);
  void processData(NodeData& data);
  void updateProgress();
  void serveRead();
  void serveReadInto(CoreNodeTree& target);

  std::shared_ptr<ModuleParamInt> historyParam_, clearHistoryParam_, recordsParam_, errorParam_;
  std::shared_ptr<ModuleParamDouble> externalScalingParam_;
  std::shared_ptr<ModuleParamInt> modeParam_, lastReplaceParam_, weightParam_, averagerRestartParam_;
  std::shared_ptr<ModuleParamInt> resamplingParam_, windowParam_, powerParam_, densityParam_;
  ScopeModuleParams params_;
  std::shared_ptr<TimeTracker> clock_;
  std::unordered_map<std::string, std::unique_ptr<detail::NodeDataProcessor>> processors_;
  // The devices' own "status/time" paths (API levels 0 and 1): they keep the
  // device-time map current and make no result node and no progress.
  std::set<std::string> timePaths_;
  std::unordered_map<std::string, std::unique_ptr<detail::NodeDataProcessor>> timeProcessors_;
  std::atomic<double> progress_{0.0};
  CoreNodeTree resultTree_;
  std::atomic<std::uint64_t> lastUpdate_{0};
  std::map<std::string, std::int64_t> deviceTimes_;
  RecordObserver observer_;
  ModuleSave save_;
  DeviceType deviceType_;
};

}  // namespace vantrel
