#include "api/c/ModuleManager.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

ModuleManager::ModuleManager(std::string host, std::uint16_t port, std::int32_t apiLevel, std::string connectText,
                             threading::ExceptionCarrier& carrier, ApiServerLinkFactory connectionFactory)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      connectText_(std::move(connectText)),
      exceptionCarrier_(&carrier),
      connectionFactory_(std::move(connectionFactory)) {
  modules_.max_load_factor(1.0f);
  sessions_.max_load_factor(1.0f);
}

ModuleManager::~ModuleManager() {
  try {
    clear();
  } catch (...) {
    // clear() reports its own failures; a destructor must not throw.
  }
}

void ModuleManager::registerModule(std::uint64_t handle, std::shared_ptr<threading::Runnable> module,
                                   std::unique_ptr<ApiServerLink> session) {
  if (!module) VQ_THROW(VQException("Cannot register an empty module."));
  if (modules_.count(handle) != 0 || sessions_.count(handle) != 0) {
    VQ_THROW(VQException("A module with handle " + std::to_string(handle) + " is already registered."));
  }
  modules_.emplace(handle, std::move(module));
  if (session) sessions_.emplace(handle, std::move(session));
}

void ModuleManager::requestStopAll() {
  for (auto& [handle, module] : modules_) {
    try {
      module->requestStop();
    } catch (const std::exception& e) {
      LogRecord(logging::error) << "Failed to ask module " << handle << " to stop: " << e.what();
    }
  }
}

void ModuleManager::clear() {
  // Every module is stopped before any session goes: a module keeps a
  // reference to its session until its thread has ended.
  std::vector<std::uint64_t> stillRunning;
  for (auto& [handle, module] : modules_) {
    try {
      module->stop();
    } catch (const std::exception& e) {
      LogRecord(logging::error) << "Failed to stop module " << handle << ": " << e.what();
      stillRunning.push_back(handle);
    } catch (...) {
      LogRecord(logging::error) << "Failed to stop module " << handle << ".";
      stillRunning.push_back(handle);
    }
  }
  modules_.clear();
  // A module whose thread did not end may still use its session: that
  // session is left alive (leaked) rather than freed under the thread.
  for (const std::uint64_t handle : stillRunning) {
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) continue;
    (void)found->second.release();
    LogRecord(logging::error) << "The session of module " << handle
                              << " is left open because the module's thread did not end.";
  }
  sessions_.clear();
}

}  // namespace vantrel
