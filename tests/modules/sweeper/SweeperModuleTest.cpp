// The sweeper module against the simulated data server: the facade's choice
// of implementation, the parameters and their correction rules, and sweeps of
// the simulated RC low-pass.
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/sweeper/Sweeper.hpp"
#include "sim/SimServer.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

using testing::thrownMessage;

constexpr const char* kNoDevice =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module to "
    "work.";

sim::SimConfig simConfig(std::vector<sim::DeviceSetup> devices, bool model) {
  sim::SimConfig config;
  config.devices = std::move(devices);
  config.deviceModel.enabled = model;
  config.deviceModel.testDevice.kind = sim::TestDevice::Kind::RcLowPass;
  config.deviceModel.testDevice.cornerHz = 10e3;
  return config;
}

class SweeperWithServer : public ::testing::Test {
 protected:
  explicit SweeperWithServer(sim::SimConfig config = simConfig({{"dev1234", "VRXDT", {}}}, true))
      : server(std::move(config)) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    module = makeModule(kModuleSweep, carrier, *session, "", "");
  }
  ~SweeperWithServer() override {
    module->stop();
    module.reset();
    session.reset();
    server.stop();
  }

  // Runs a set and the calls that wait for it and collect its outcome.
  template <class F>
  void applied(F&& set) {
    set();
    module->getString("device");
    module->getString("device");
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<CoreModule> module;
};

class SweeperFacade : public SweeperWithServer {
 protected:
  SweeperFacade()
      : SweeperWithServer(simConfig({{"dev1", "VRXDT", {}},
                                     {"dev2", "XLSDT", {}},
                                     {"dev3", "CQRTQ", {}},
                                     {"dev4", "VRXDT", {}},
                                     {"dev5", "ZADUDO", {}}},
                                    false)) {}
};

TEST_F(SweeperFacade, RefusesEverythingButListingUntilADeviceIsChosen) {
  EXPECT_EQ(thrownMessage([&] { module->setDouble("sweep/start", 5.0); }), kNoDevice);
  EXPECT_EQ(thrownMessage([&] { module->execute(); }), kNoDevice);
  const auto paths = module->listNodes("sweep/*", 1);
  EXPECT_EQ(paths.size(), 35u);
  const std::string json = module->listNodesJson("sweep/remainingtime", 0);
  EXPECT_NE(json.find("Read"), std::string::npos) << json;
  EXPECT_EQ(json.find("Write"), std::string::npos) << json;
  EXPECT_EQ(thrownMessage([&] { module->setString("gridnode", "oscs/0/freq"); }), kNoDevice);
}

TEST_F(SweeperFacade, RefusedDeviceChoicesLeaveTheModuleUsable) {
  EXPECT_EQ(thrownMessage([&] { module->setString("device", "dev1,dev2"); }),
            "The sweep cannot sweep simultaneously a set of {VRX,XLS} devices.");
  EXPECT_EQ(thrownMessage([&] { module->setString("device", "dev3"); }), "The sweep cannot sweep CQRT devices.");
  for (const char* bad : {"", "dev1,,dev2"}) {
    EXPECT_EQ(thrownMessage([&] { module->setString("device", bad); }),
              std::string("One or more device serials in device list '") + bad + "' is ill-formed");
  }
  EXPECT_EQ(thrownMessage([&] { module->subscribe("/*/nothing/here"); }), "Ill-formed path: /*/nothing/here.");
  EXPECT_EQ(thrownMessage([&] { module->setString("device", "dev2"); }),
            "The sweep for {XLS} devices is not available in this build.");
  module->setString("device", "dev1,dev4,dev5");
  EXPECT_EQ(module->getString("device"), "dev1,dev4,dev5");
  EXPECT_TRUE(module->isThreadActive());
  // The implementation refuses another family itself (reported by a later
  // call, as every failing set) and keeps its devices.
  EXPECT_EQ(thrownMessage([&] { applied([&] { module->setString("device", "dev2"); }); }),
            "The sweep does not support changing the set of device families from {VRX,ZADUDO} to {XLS}. A new "
            "sweep must be instantiated.");
  module->setString("device", "dev1");
  EXPECT_EQ(module->getString("device"), "dev1");
}

TEST_F(SweeperFacade, AGridNodeOrASubscriptionChoosesTheDevice) {
  module->setString("gridnode", "/DEV4/oscs/1/freq");
  EXPECT_EQ(module->getString("device"), "dev4");
  EXPECT_EQ(module->getString("gridnode"), "/DEV4/oscs/1/freq");
  const std::string refused = thrownMessage([&] { applied([&] { module->setString("gridnode", "oscs/0/freq!"); }); });
  EXPECT_NE(refused.find("Value or node not found. Extended information: Path 'oscs/0/freq!'."), std::string::npos)
      << refused;
}

TEST_F(SweeperWithServer, ParameterRulesCorrectInconsistentSettings) {
  testing::LogCapture capture;
  module->subscribe("/dev1234/demods/0/sample");
  EXPECT_EQ(module->getString("device"), "dev1234");
  module->setInt("samplecount", 1);
  EXPECT_EQ(module->getInt("samplecount"), 2);
  module->setInt("order", 9);
  EXPECT_EQ(module->getInt("order"), 8);
  module->setDouble("settling/inaccuracy", 1.0);
  EXPECT_DOUBLE_EQ(module->getDouble("settling/inaccuracy"), 0.1);
  module->setDouble("settling/tc", 5.0);
  EXPECT_NEAR(module->getDouble("settling/inaccuracy"), 0.006737947, 1e-9);
  EXPECT_EQ(capture.count("Deprecated usage of tc settling time specification"), 1u);
  module->setDouble("start", 2000000.0);
  EXPECT_DOUBLE_EQ(module->getDouble("stop"), 2000000.01);
  EXPECT_EQ(capture.count("Sweep start value greater than or equal to stop value. Will adjust stop value."), 1u);
  EXPECT_EQ(thrownMessage([&] { module->setDouble("remainingtime", 1.0); }), "Path remainingtime is read-only.");
  EXPECT_TRUE(std::isnan(module->getDouble("remainingtime")));

  // Start below the device's minimum frequency goes to that minimum.
  module->setDouble("start", -5.0);
  EXPECT_EQ(module->getDouble("start"), -5.0);  // negative frequencies are allowed here
  module->setDouble("start", 1000.0);
  module->setInt("bandwidthcontrol", 1);
  module->setDouble("bandwidth", 0.0);
  EXPECT_EQ(module->getInt("bandwidthcontrol"), 2);
  EXPECT_EQ(capture.count("Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode."), 1u);
  module->setInt("bandwidthcontrol", 1);
  EXPECT_EQ(module->getDouble("bandwidth"), 10.0);
  module->setInt("xmapping", 1);
  module->setDouble("start", 0.0);
  EXPECT_EQ(module->getInt("xmapping"), 0);
}

TEST_F(SweeperWithServer, StartBelowTheMinimumGoesToTheDevicesMinimum) {
  ASSERT_TRUE(server.setInteger("/dev1234/system/properties/negativefreq", 0));
  ASSERT_TRUE(server.setDouble("/dev1234/system/properties/minfreq", 100.0));
  module->setString("device", "dev1234");
  module->setDouble("start", 50.0);
  EXPECT_EQ(module->getDouble("start"), 100.0);
  module->setDouble("stop", -20.0);
  EXPECT_EQ(module->getDouble("stop"), 100.01);
  EXPECT_EQ(module->getDouble("start"), 100.0);
}

TEST_F(SweeperWithServer, FixedModeOrderChangeKeepsTheTimeConstant) {
  module->setString("device", "dev1234");
  module->setInt("bandwidthcontrol", 1);
  module->setDouble("bandwidth", 100.0);
  module->setInt("order", 4);
  module->setInt("order", 8);
  // NEP factors of orders 4 and 8 over one time constant.
  EXPECT_NEAR(module->getDouble("bandwidth"), 100.0 * 0.329039104803442 / 0.490873852123405, 1e-9);
}

}  // namespace
}  // namespace vantrel
