// The registry of the modules created on one connection of an ApiSession:
// each module by its handle, and the session of each module under the same
// handle. Modules report their thread failures into the ApiSession's carrier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/c/ServerLink.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/Runnable.hpp"

namespace vantrel {

class ModuleManager {
 public:
  ModuleManager(std::string host, std::uint16_t port, std::int32_t apiLevel, std::string connectText,
                threading::ExceptionCarrier& carrier, ApiServerLinkFactory connectionFactory);
  // Stops (blocking) and releases every module still registered, then
  // destroys the module sessions, then the connection factory.
  ~ModuleManager();
  ModuleManager(const ModuleManager&) = delete;
  ModuleManager& operator=(const ModuleManager&) = delete;

  // Registers a module and its own session under a handle; refuses a handle
  // that is taken.
  void registerModule(std::uint64_t handle, std::shared_ptr<threading::Runnable> module,
                      std::unique_ptr<ApiServerLink> session);
  // Asks every module to stop without waiting.
  void requestStopAll();
  // Stops every module (blocking), releases them, then destroys their
  // sessions. No module stays registered, even when a stop fails.
  void clear();

  std::size_t moduleCount() const noexcept { return modules_.size(); }
  bool contains(std::uint64_t handle) const { return modules_.count(handle) != 0; }

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return static_cast<std::uint16_t>(port_); }
  std::int32_t apiLevel() const noexcept { return apiLevel_; }
  const std::string& connectText() const noexcept { return connectText_; }
  threading::ExceptionCarrier& exceptionCarrier() const noexcept { return *exceptionCarrier_; }
  const ApiServerLinkFactory& connectionFactory() const noexcept { return connectionFactory_; }

 private:
  std::unordered_map<std::uint64_t, std::shared_ptr<threading::Runnable>> modules_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ApiServerLink>> sessions_;
  std::string host_;
  std::uint32_t port_;
  std::int32_t apiLevel_;
  std::string connectText_;
  threading::ExceptionCarrier* exceptionCarrier_;
  ApiServerLinkFactory connectionFactory_;
};

}  // namespace vantrel
