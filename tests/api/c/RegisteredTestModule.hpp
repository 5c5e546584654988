// A test module registered in a handle's module registry as the factory
// registers a module: with a session of its own to the data server and a
// carrier of the registry for its failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "api/c/ApiSession.hpp"
#include "api/c/ClientSessionLink.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "modules/core/TestModule.hpp"

namespace vantrel::testing {

// `before` configures the module (with its carrier and session) before its
// thread starts. The registry owns the module, its session and its carrier.
inline std::shared_ptr<TestModule> registerTestModule(
    VQConnectionProxy& proxy, std::uint16_t port, std::uint64_t handle,
    const std::function<void(TestModule&, threading::ExceptionCarrier&, ClientSession&)>& before) {
  auto link = makeClientSessionLink(ApiLinkParameters{"127.0.0.1", port, 6});
  link->connect();
  ClientSession& session = *link->clientSession();
  ModuleManager& registry = proxy.session->modules();
  auto carrier = registry.makeModuleCarrier();
  auto module = TestModule::create(*carrier, session);
  before(*module, *carrier, session);
  module->start();
  registry.registerModule(handle, module, std::move(link), std::move(carrier));
  return module;
}

}  // namespace vantrel::testing
