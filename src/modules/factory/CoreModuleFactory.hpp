// Makes measurement modules by name. The C API's module registry looks the
// name up (moduleTypeFromName), gives the module a session of its own and
// calls makeModule, which constructs the module under shared ownership and
// starts its thread.
//
// A module type is available once its maker is in the table of
// ModuleMakers.cpp; until then makeModule refuses it with a clear
// "not available" error instead of handing out a placeholder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

class CoreModule;
class ClientSession;
namespace threading {
class ExceptionCarrier;
}

// Module type numbers 0 to 13.
enum ModuleType : std::uint32_t {
  kModuleSweep = 0,
  kModuleZoomFFT = 1,
  kModuleRecorder = 2,  // "trigger" and "record"
  kModulePllAdvisor = 3,
  kModulePidAdvisor = 4,
  kModuleDeviceSettings = 5,
  kModulePrecompAdvisor = 6,
  kModuleSaveEngine = 7,
  kModuleAwg = 8,
  kModuleImpedance = 9,
  kModuleMultiDeviceSync = 10,
  kModuleScope = 11,
  kModuleDataAcquisition = 12,
  kModuleQuantumAnalyzer = 13,
};
inline constexpr std::uint32_t kLastModuleType = kModuleQuantumAnalyzer;

// The 15 names and their types, in table order (for listings and tests).
const std::vector<std::pair<std::string, std::uint32_t>>& moduleNameTable();

// The first name of a type in the table, which is also the name its module
// gives itself in messages; the number for a type without one.
std::string moduleTypeName(std::uint32_t type);

// The type of a name (exact, case-sensitive). Unknown names raise
// VQException "Unknown module type requested (" + name + ").".
std::uint32_t moduleTypeFromName(const std::string& name);

// Constructs the module of the type around the carrier and the session (both
// must outlive it), starts its thread and returns its owner. A type above 13
// raises "Unknown module type requested (" + number + ")."; a type whose
// module is not part of this build raises VQAPIException with a text saying
// so. Construction or start failures pass to the caller; nothing is left
// running.
std::shared_ptr<CoreModule> makeModule(std::uint32_t type, threading::ExceptionCarrier& carrier, ClientSession& session,
                                       const std::string& directory, const std::string& extraText);

// The sweeper alone, thread not started (the impedance module starts it when
// it needs it).
std::shared_ptr<CoreModule> makeSweeperFacade(threading::ExceptionCarrier& carrier, ClientSession& session,
                                              const std::string& directory, const std::string& extraText);

[[noreturn]] void throwUnknownModule(std::uint32_t type);
[[noreturn]] void throwUnknownModule(const std::string& name);

namespace detail {

// Makes an unstarted module of one type under shared ownership.
using ModuleMaker = std::shared_ptr<CoreModule> (*)(threading::ExceptionCarrier& carrier, ClientSession& session,
                                                    const std::string& directory, const std::string& extraText);
// The maker of a type (0 to 13), or null while the type is not available.
ModuleMaker moduleMaker(std::uint32_t type) noexcept;

}  // namespace detail

}  // namespace vantrel
