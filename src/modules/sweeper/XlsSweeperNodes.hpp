// The parameters of the XLS sweeper: the sweeper's parameter names, limits
// and defaults with the XLS sweeper's own storage and callbacks, the sweep
// description built from them (grid, per-point settings, averaging, device),
// the run-time values, and the bandwidth and settling controllers. Every
// accepted change invalidates the remaining-time estimate and asks the module
// to restart the sweep. Callbacks run on the module thread, where the
// framework applies queued sets; their exceptions reach the caller through
// the framework's set queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modules/common/params/ModuleParam.hpp"
#include "modules/sweeper/DemodulatorsMastermind.hpp"
#include "modules/sweeper/XlsSweeperParameters.hpp"

namespace vantrel {

class ClientSession;
class NodePath;

namespace detail {

class XlsSweeperNodes {
 public:
  // Registers the parameters through factory (the module's map and mutex);
  // session outlives the object; onParametersChanged runs after every
  // accepted change (module thread).
  XlsSweeperNodes(ModuleParamFactory factory, std::string moduleName, ClientSession& session,
                  std::function<void()> onParametersChanged);
  ~XlsSweeperNodes();
  XlsSweeperNodes(const XlsSweeperNodes&) = delete;
  XlsSweeperNodes& operator=(const XlsSweeperNodes&) = delete;

  XlsSweeperParameters& parameters() noexcept { return parameters_; }
  const ConstXlsSweeperParameters& constParameters() const noexcept { return configuration_; }
  DemodulatorsMastermind& demodulators() noexcept { return *demodulators_; }

  std::uint64_t loopCount() const noexcept { return loopCount_; }
  bool endless() const noexcept { return endless_; }
  std::uint64_t historyLength() const noexcept { return historyLength_; }
  // True once per "clearhistory" request (the parameter goes back to 0).
  bool consumeClearHistory();

  // Subscription hooks of the module: register the path (and its device and
  // demodulator) for the sweep.
  void onSubscribe(const std::string& path);
  void onUnsubscribe(const std::string& path);
  void unsubscribeAll();

 private:
  void registerParameters(ModuleParamFactory& factory);
  void notifyParametersChanged();
  void onSettlingTime();
  void onSettlingTc();
  // The deprecated settling time constant shown for the filter order and
  // inaccuracy (order 0 leaves it).
  void showSettlingFactor();
  void onSettlingInaccuracy();
  void onOrder();
  void onBandwidthSetting(bool changesSettings);
  void onBandwidthControl();
  void onPhaseUnwrap();
  void updateGrid();
  void onGridNodeChanged();
  void onDeviceChanged();
  void tryOnChangeDevice();
  void onUnsupported(const std::string& name);
  void estimateRemainingTime(std::uint64_t index);

  XlsSweeperParameters parameters_;
  ConstXlsSweeperParameters configuration_;
  std::function<void()> onParametersChanged_;
  std::string moduleName_;
  std::string gridNode_;
  std::int64_t sweepStart_ = 0;  // steady clock, ns
  std::uint64_t loopCount_ = 1;
  std::uint64_t historyLength_ = 100000;
  bool endless_ = false;
  std::unique_ptr<DemodulatorsMastermind> demodulators_;
  std::unique_ptr<SettlingTimeMastermind> settling_;
  std::shared_ptr<ModuleParamString> device_, gridNodeParam_;
  std::shared_ptr<ModuleParamDouble> start_, stop_, settlingTime_, settlingTc_, settlingInaccuracy_, bandwidth_,
      maxBandwidth_, omegaSuppression_, remainingTime_;
  std::shared_ptr<ModuleParamInt> sampleCount_, xmapping_, phaseUnwrap_, bandwidthControl_, order_, bandwidthOverlap_,
      clearHistory_;
  SignalConnection remainingTimeConnection_;
};

}  // namespace detail
}  // namespace vantrel
