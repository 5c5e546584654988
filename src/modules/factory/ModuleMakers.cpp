// The makers of the module types that are part of this build. A module's
// library puts `make<ItsModule>` into its row of the table (and itself into
// this library's dependencies); a row left null makes the factory refuse the
// type as not available. The recorder ("trigger" and "record") is made with
// the integer 1 and the number 0.0 as well, so it gets a maker of its own:
// RecorderModule::create(carrier, session, 1, directory, extraText, 0.0).
#include <array>

#include "modules/advisors/pll/PllAdvisor.hpp"
#include "modules/advisors/precomp/PrecompAdvisor.hpp"
#include "modules/awg/module/AwgModule.hpp"
#include "modules/daq/DataAcquisitionModule.hpp"
#include "modules/device-settings/DeviceSettingsSave.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/impedance/module/ImpedanceModule.hpp"
#include "modules/pid-advisor/PidAdvisorModule.hpp"
#include "modules/quantum-analyzer/QuantumAnalyzerModule.hpp"
#include "modules/recorder/RecorderModule.hpp"
#include "modules/save/SaveEngine.hpp"
#include "modules/scope/ScopeModule.hpp"
#include "modules/sweeper/Sweeper.hpp"
#include "modules/sync/MultiDeviceSyncModule.hpp"
#include "modules/zoom-fft/ZoomFFTModule.hpp"

namespace vantrel::detail {

namespace {

// Every module type but the recorder is created from the maker's own
// arguments: carrier, session, directory and extra text.
template <class Module>
std::shared_ptr<CoreModule> make(threading::ExceptionCarrier& carrier, ClientSession& session,
                                 const std::string& directory, const std::string& extraText) {
  return Module::create(carrier, session, directory, extraText);
}

// The recorder starts with flags 1 and the minimum buffer size seed.
std::shared_ptr<CoreModule> makeRecorder(threading::ExceptionCarrier& carrier, ClientSession& session,
                                         const std::string& directory, const std::string& extraText) {
  return RecorderModule::create(carrier, session, std::uint32_t{1}, directory, extraText, 0.0);
}

// The impedance module runs its compensation sweeps on a sweeper that this
// factory makes, when the build has one.
std::shared_ptr<CoreModule> makeImpedance(threading::ExceptionCarrier& carrier, ClientSession& session,
                                          const std::string& directory, const std::string& extraText) {
  ImpedanceModuleSeams seams;
  if (moduleMaker(kModuleSweep) != nullptr) seams.makeSweeper = makeSweeperFacade;
  return ImpedanceModule::create(carrier, session, directory, extraText, std::move(seams));
}

}  // namespace

ModuleMaker moduleMaker(std::uint32_t type) noexcept {
  static constexpr std::array<ModuleMaker, kLastModuleType + 1> kMakers = {
      make<Sweeper>,                // 0 sweep
      make<ZoomFFTModule>,          // 1 zoomFFT
      makeRecorder,                 // 2 trigger, record
      make<PllAdvisor>,             // 3 pllAdvisor
      make<PidAdvisorModule>,       // 4 pidAdvisor
      make<DeviceSettingsSave>,     // 5 deviceSettings
      make<PrecompAdvisor>,         // 6 precompensationAdvisor
      make<SaveEngine>,             // 7 saveEngine
      make<AwgModule>,              // 8 awgModule
      makeImpedance,                // 9 impedanceModule
      make<MultiDeviceSyncModule>,  // 10 multiDeviceSyncModule
      make<ScopeModule>,            // 11 scopeModule
      make<DataAcquisitionModule>,  // 12 dataAcquisitionModule
      make<QuantumAnalyzerModule>,  // 13 quantumAnalyzerModule
  };
  return type < kMakers.size() ? kMakers[type] : nullptr;
}

}  // namespace vantrel::detail
