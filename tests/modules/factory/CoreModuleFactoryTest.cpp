#include "modules/factory/CoreModuleFactory.hpp"

#include <gtest/gtest.h>

#include <set>

#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "sim/SimServer.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

using testing::thrownMessage;

TEST(ModuleFactory, TheNameTableHoldsExactlyTheFifteenNames) {
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"sweep", 0},
      {"zoomFFT", 1},
      {"trigger", 2},
      {"record", 2},
      {"pllAdvisor", 3},
      {"pidAdvisor", 4},
      {"deviceSettings", 5},
      {"precompensationAdvisor", 6},
      {"saveEngine", 7},
      {"awgModule", 8},
      {"impedanceModule", 9},
      {"multiDeviceSyncModule", 10},
      {"scopeModule", 11},
      {"dataAcquisitionModule", 12},
      {"quantumAnalyzerModule", 13},
  };
  EXPECT_EQ(moduleNameTable(), expected);
  for (const auto& [name, type] : expected) EXPECT_EQ(moduleTypeFromName(name), type) << name;
}

TEST(ModuleFactory, NamesAreLookedUpExactly) {
  for (const std::string name : {"Record", "SWEEP", "", "sweep ", "scopemodule"}) {
    EXPECT_EQ(thrownMessage([&] { moduleTypeFromName(name); }), "Unknown module type requested (" + name + ").");
  }
}

TEST(ModuleFactory, TypesBeyondTheTableAndTypesNotInThisBuildAreRefused) {
  threading::ExceptionCarrier carrier(1024);
  // A connected session: the module threads that poll it keep running (on a
  // session that is never connected they end with the connection's failure,
  // at a moment of their own).
  sim::SimServer server;
  server.start();
  auto session = testing::makeModuleSession(server.port());
  session->connect();
  EXPECT_EQ(thrownMessage([&] { makeModule(14, carrier, *session, "", ""); }), "Unknown module type requested (14).");
  EXPECT_EQ(thrownMessage([&] { makeModule(0xFFFFFFFFu, carrier, *session, "", ""); }),
            "Unknown module type requested (4294967295).");

  std::set<std::uint32_t> seen;
  for (const auto& [name, type] : moduleNameTable()) {
    if (!seen.insert(type).second) continue;
    if (detail::moduleMaker(type) == nullptr) {
      // "record" and "trigger" share a type; the message names the first.
      EXPECT_EQ(thrownMessage([&] { makeModule(type, carrier, *session, "", ""); }),
                "The module type '" + name + "' is not available in this build.");
      continue;
    }
    // A module that is part of the build comes back running; the sweeper's
    // facade reports the thread of its implementation, which exists only
    // once a device is chosen.
    std::shared_ptr<CoreModule> module = makeModule(type, carrier, *session, "", "");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->isThreadActive(), type != kModuleSweep) << name;
    module->stop();
    EXPECT_FALSE(carrier.pop()) << name << ": the module thread failed";
  }
}

}  // namespace
}  // namespace vantrel
