/*
 * Turns a module name or a type number into a module object. moduleNameTable is the one source of
 * names: lookup by name uses an index built from it, and message texts search it by number. Both
 * ways of making a module go through makeUnstarted, which refuses unknown and unavailable types
 * before a constructor runs. makeModule then starts the module, while makeSweeperFacade leaves
 * that to its caller.
 */
#include "modules/factory/CoreModuleFactory.hpp"

#include <unordered_map>

#include "api/common/VQException.hpp"
#include "modules/core/CoreModule.hpp"

namespace vantrel {

namespace {

// Built on first use from moduleNameTable, so a new table row is found by name without a second
// edit. The map is never freed, which keeps the reference valid during static destruction.
const std::unordered_map<std::string, std::uint32_t>& moduleTypesByName() {
  static const auto& table = *new const std::unordered_map<std::string, std::uint32_t>([] {
    std::unordered_map<std::string, std::uint32_t> byName;
    byName.max_load_factor(1.0f);
    for (const auto& [name, type] : moduleNameTable()) byName.emplace(name, type);
    return byName;
  }());
  return table;
}

}  // namespace

std::string moduleTypeName(std::uint32_t type) {
  // The first match wins, so row order matters: type 2 gives "trigger", not "record". A number
  // without a row, such as 20, comes back as "20".
  for (const auto& [name, number] : moduleNameTable()) {
    if (number == type) return name;
  }
  return std::to_string(type);
}

const std::vector<std::pair<std::string, std::uint32_t>>& moduleNameTable() {
  static const auto& table = *new const std::vector<std::pair<std::string, std::uint32_t>>{
      {"sweep", kModuleSweep},
      {"zoomFFT", kModuleZoomFFT},
      {"trigger", kModuleRecorder},
      {"record", kModuleRecorder},
      {"pllAdvisor", kModulePllAdvisor},
      {"pidAdvisor", kModulePidAdvisor},
      {"deviceSettings", kModuleDeviceSettings},
      {"precompensationAdvisor", kModulePrecompAdvisor},
      {"saveEngine", kModuleSaveEngine},
      {"awgModule", kModuleAwg},
      {"impedanceModule", kModuleImpedance},
      {"multiDeviceSyncModule", kModuleMultiDeviceSync},
      {"scopeModule", kModuleScope},
      {"dataAcquisitionModule", kModuleDataAcquisition},
      {"quantumAnalyzerModule", kModuleQuantumAnalyzer},
  };
  return table;
}

void throwUnknownModule(std::uint32_t type) {
  VQ_THROW(VQException("Unknown module type requested (" + std::to_string(type) + ")."));
}

void throwUnknownModule(const std::string& name) {
  VQ_THROW(VQException("Unknown module type requested (" + name + ")."));
}

std::uint32_t moduleTypeFromName(const std::string& name) {
  const auto& table = moduleTypesByName();
  auto it = table.find(name);
  // throwUnknownModule does not return, so the end iterator is never dereferenced below.
  if (it == table.end()) throwUnknownModule(name);
  return it->second;
}

namespace {

std::shared_ptr<CoreModule> makeUnstarted(std::uint32_t type, threading::ExceptionCarrier& carrier,
                                          ClientSession& session, const std::string& directory,
                                          const std::string& extraText) {
  // Tested before the maker lookup, which also gives null past its table: 14 must be reported as
  // unknown, not as unavailable.
  if (type > kLastModuleType) throwUnknownModule(type);
  detail::ModuleMaker maker = detail::moduleMaker(type);
  if (maker == nullptr) {
    VQ_THROW(VQAPIException("The module type '" + moduleTypeName(type) + "' is not available in this build."));
  }
  return maker(carrier, session, directory, extraText);
}

}  // namespace

std::shared_ptr<CoreModule> makeSweeperFacade(threading::ExceptionCarrier& carrier, ClientSession& session,
                                              const std::string& directory, const std::string& extraText) {
  return makeUnstarted(kModuleSweep, carrier, session, std::string(directory), std::string(extraText));
}

std::shared_ptr<CoreModule> makeModule(std::uint32_t type, threading::ExceptionCarrier& carrier, ClientSession& session,
                                       const std::string& directory, const std::string& extraText) {
  // Outside the try block, because a failed construction leaves no module to stop.
  std::shared_ptr<CoreModule> module = makeUnstarted(type, carrier, session, directory, extraText);
  try {
    module->start();
  } catch (...) {
    // The module must not keep running unowned: stop what may have started.
    try {
      // An exception from stop() is swallowed so that the caller gets the one from start(), which
      // the throw below passes on.
      module->stop();
    } catch (...) {}
    throw;
  }
  return module;
}

}  // namespace vantrel
