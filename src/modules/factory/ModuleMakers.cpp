// The makers of the module types that are part of this build. A module's
// library adds its maker here (and itself to this library's dependencies):
//
//   std::shared_ptr<CoreModule> makeScope(ExceptionCarrier& c, ClientSession& s,
//                                         const std::string& d, const std::string& e) {
//     return ScopeModule::create(c, s, d, e);
//   }
//
// and puts makeScope into its row of the table. A row left null makes the
// factory refuse the type as not available. The recorder ("trigger" and
// "record") is made with the integer 1 and the number 0.0 as well:
// RecorderModule::create(c, s, 1, d, e, 0.0).
#include <array>

#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveEngine.hpp"
#include "modules/zoom-fft/ZoomFFTModule.hpp"

namespace vantrel::detail {

namespace {

std::shared_ptr<CoreModule> makeSaveEngine(threading::ExceptionCarrier& c, ClientSession& s, const std::string& d,
                                           const std::string& e) {
  return SaveEngine::create(c, s, d, e);
}

std::shared_ptr<CoreModule> makeZoomFFT(threading::ExceptionCarrier& c, ClientSession& s, const std::string& d,
                                        const std::string& e) {
  return ZoomFFTModule::create(c, s, d, e);
}

}  // namespace

ModuleMaker moduleMaker(std::uint32_t type) noexcept {
  static constexpr std::array<ModuleMaker, kLastModuleType + 1> kMakers = {
      nullptr,  // 0 sweep
      makeZoomFFT,  // 1 zoomFFT
      nullptr,  // 2 trigger, record
      nullptr,  // 3 pllAdvisor
      nullptr,  // 4 pidAdvisor
      nullptr,  // 5 deviceSettings
      nullptr,  // 6 precompensationAdvisor
      makeSaveEngine,  // 7 saveEngine
      nullptr,  // 8 awgModule
      nullptr,  // 9 impedanceModule
      nullptr,  // 10 multiDeviceSyncModule
      nullptr,  // 11 scopeModule
      nullptr,  // 12 dataAcquisitionModule
      nullptr,  // 13 quantumAnalyzerModule
  };
  return type < kMakers.size() ? kMakers[type] : nullptr;
}

}  // namespace vantrel::detail
