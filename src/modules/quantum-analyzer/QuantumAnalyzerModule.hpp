// The quantum analyzer module ("quantumAnalyzerModule"): collects the
// readout records that quantum analyzers stream as vector data, transforms
// their I/Q values ("shifti", "shiftq", "rotation", "scalingi", "scalingq")
// and publishes them as results, keeping "historylength" chunks per path.
//
// Threads: everything runs on the module thread; a caller's read hands a
// pointer to its result tree over under the read mutex and waits, bounded,
// until the module thread filled it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/types/DeviceType.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/quantum-analyzer/QaRecords.hpp"
#include "modules/save/ModuleSave.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

struct VQEvent;

class QuantumAnalyzerModule : public BasicCoreModule, public SharedMaker<QuantumAnalyzerModule> {
 public:
  static constexpr const char* kModuleName = "quantumAnalyzerModule";
  static constexpr std::chrono::nanoseconds kReadTimeout = std::chrono::seconds(5);

  QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                        const std::string& extraText);
  ~QuantumAnalyzerModule() override;

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return 0.0; }
  bool doHasUpdates(std::uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& nodes) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override;
  // A path no longer subscribed lets its stored record go, and its events
  // still on the way are dropped until it is subscribed again.
  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) override;
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override;
  // Module thread: takes in one polled event (tests feed events here).
  void takeInEvent(const VQEvent& event);
  // Module thread: serves a waiting read.
  void serveRead();

 private:
  void onChangeClearHistory();
  void onChangeTransform();
  void onChangeHistoryLength();

  std::uint64_t historyLength_ = 10;  // 0: one chunk is kept
  bool clearHistory_ = false;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<VQEvent> pollEvent_;
  QaRecords records_;
  std::atomic<std::uint64_t> newestTime_{0};
  std::atomic<bool> resultsUpdated_{false};
  std::vector<std::string> pendingSubscriptions_;
  // Paths unsubscribed (lower-cased) and not subscribed again.
  std::set<std::string> released_;
  bool fetchOnce_ = true;
  DeviceType deviceType_;
  ModuleSave save_;
};

}  // namespace vantrel
