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

#include "api/common/NodePath.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/sweeper/Sweeper.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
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

// The placeholder has no thread to run: a restart of the facade before any
// device was chosen starts none, and the facade does not read as stopping.
TEST_F(SweeperFacade, ARestartWithoutADeviceStartsNothing) {
  module->restartThread();
  ASSERT_TRUE(testing::eventually([&] { return !module->isThreadActive(); }));
  EXPECT_FALSE(module->isStopping());
  EXPECT_EQ(thrownMessage([&] { module->execute(); }), kNoDevice);
}

// The facade is asked to stop (as a child of a module that is) when the
// first device set makes its implementation: the implementation does not
// start, and no call waits for the thread it does not have; the facade's
// next start adopts and starts it, with the settings made meanwhile.
TEST_F(SweeperWithServer, AnImplementationMadeWhileAskedToStopRunsFromTheNextStart) {
  module->requestStop();
  module->setString("device", "dev1234");
  const std::shared_ptr<CoreModule> made = dynamic_cast<Sweeper&>(*module).implementation();
  const auto began = std::chrono::steady_clock::now();
  // Not the set queue's time-out after its whole limit: a command to a
  // stopping module is refused at once (it would be neither applied nor kept).
  EXPECT_EQ(thrownMessage([&] { module->subscribe("/dev1234/demods/0/sample"); }),
            "The subscribe command was not run: the sweep module is stopping.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, BasicCoreModule::kSetQueueTimeout);
  EXPECT_FALSE(made->isThreadActive());
  module->stop();
  module->start();
  EXPECT_TRUE(testing::eventually([&] { return made->isThreadActive(); }));
  EXPECT_EQ(module->getString("device"), "dev1234");
}

// A restart asked for while the facade is asked to stop starts nothing (its
// implementation would run outside the stop); the restart after the stop
// does.
TEST_F(SweeperWithServer, ARestartWhileAskedToStopWaitsForTheStop) {
  module->setString("device", "dev1234");
  ASSERT_TRUE(module->isThreadActive());
  module->requestStop();
  ASSERT_TRUE(module->isStopping());
  module->restartThread();
  EXPECT_FALSE(module->isThreadActive());
  module->stop();
  module->restartThread();
  EXPECT_TRUE(module->isThreadActive());
  EXPECT_FALSE(module->isStopping());
  module->setDouble("start", 2000.0);
  EXPECT_EQ(module->getDouble("start"), 2000.0);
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

// Without negative frequencies a start or stop below the minimum goes to
// 10 Hz, a positive value that keeps auto bandwidth and a logarithmic grid;
// to the devices' minimum only where 10 Hz is below it.
TEST_F(SweeperWithServer, BoundsBelowTheMinimumGoTo10HzWhereTheDevicesReachIt) {
  struct Case {
    double minFrequency;
    const char* bound;
    double value;
    double expected;
  };
  const Case cases[] = {
      {0.0, "start", -5.0, 10.0}, {5.0, "start", 1.0, 10.0}, {10.0, "start", 2.0, 10.0},
      {5.0, "stop", 2.0, 10.0},   {5.0, "stop", -3.0, 10.0}, {100.0, "start", 50.0, 100.0},
  };
  ASSERT_TRUE(server.setInteger("/dev1234/system/properties/negativefreq", 0));
  for (const Case& c : cases) {
    ASSERT_TRUE(server.setDouble("/dev1234/system/properties/minfreq", c.minFrequency));
    // A sweeper reads the limits when its device is chosen.
    std::shared_ptr<CoreModule> sweeper = makeModule(kModuleSweep, carrier, *session, "", "");
    sweeper->setString("device", "dev1234");
    sweeper->setInt("xmapping", 1);
    sweeper->setInt("bandwidthcontrol", 2);
    sweeper->setDouble(c.bound, c.value);
    EXPECT_EQ(sweeper->getDouble(c.bound), c.expected) << c.bound << " " << c.value << " min " << c.minFrequency;
    EXPECT_EQ(sweeper->getInt("xmapping"), 1) << c.bound << " " << c.value;
    EXPECT_EQ(sweeper->getInt("bandwidthcontrol"), 2) << c.bound << " " << c.value;
    sweeper->stop();
  }
}

// Releasing a node the sweeper also releases by itself (its grid node, the
// order node of a demodulator) leaves the module serving and nothing of the
// device streaming.
TEST_F(SweeperWithServer, ReleasingNodesTheSweeperReleasesItselfLeavesNothingSubscribed) {
  struct Case {
    const char* subscribed;
    const char* released;
  };
  const Case cases[] = {
      {"/dev1234/oscs/0/freq", "/dev1234/oscs/0/freq"},  // the default grid node
      {"/dev1234/demods/0/sample", "/dev1234/demods/0/sample"},
      {"*", "/dev1234/*"},
  };
  module->setString("device", "dev1234");
  for (const Case& c : cases) {
    module->subscribe(c.subscribed);
    module->unsubscribe(c.released);
    // The unsubscribe returns once the module thread ran it; the thread still serves.
    EXPECT_EQ(module->getString("gridnode"), "oscs/0/freq") << c.released;
    EXPECT_TRUE(module->isThreadActive()) << c.released;
  }
  module->stop();
  // The session is the module's; its thread, the session's user, has stopped.
  EXPECT_EQ(session->listNodes(NodePaths("/dev1234/*"), 34), std::vector<std::string>{});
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

// --- sweeps of the simulated RC low-pass ----------------------------------------

constexpr const char* kSample = "/dev1234/demods/0/sample";
constexpr const char* kFrequency = "/dev1234/oscs/0/freq";
constexpr auto kSweepBound = std::chrono::seconds(60);

sim::SimConfig compressedRc() {
  sim::SimConfig config = simConfig({{"dev1234", "VRXDT", {}}}, true);
  // Device time runs faster than wall time: settling and averaging take
  // milliseconds. No faster: the simulated device computes every sample in
  // this sanitizer build, and streams faster than it can compute on a loaded
  // machine hold its replies back beyond the request time-outs.
  config.speedFactor = 10.0;
  return config;
}

// One sweep record as a read returns it.
struct Record {
  std::vector<double> grid, r, phase;
  std::vector<std::uint64_t> count;
  bool complete = false;
};

class RcSweep : public SweeperWithServer {
 protected:
  explicit RcSweep(sim::SimConfig config = compressedRc()) : SweeperWithServer(std::move(config)) {
    rc = server.config().deviceModel.testDevice;
    // A modest stream: at the compressed time a full-rate stream could
    // outrun a sanitizer build on a loaded machine while the module idles.
    auto writer = testing::makeModuleSession(server.port());
    writer->connect();
    writer->setDouble(NodePath("/dev1234/demods/0/rate"), 400.0);
  }

  // The subscription comes last: a finished module does not poll, so its
  // streams should start only just before the execute.
  void configure(std::int64_t points, double start, double stop) {
    module->setString("device", "dev1234");
    module->setDouble("start", start);
    module->setDouble("stop", stop);
    module->setInt("samplecount", points);
    module->setInt("averaging/sample", 50);
    module->subscribe(kSample);
  }

  // Bounded wait for the module to finish.
  bool waitFinished() {
    return testing::eventually([&] { return module->finished(); }, kSweepBound);
  }

  // The records of the sample node from a read.
  std::vector<Record> read() {
    CoreNodeTree nodes;
    module->readNodes(nodes);
    std::vector<Record> records;
    auto it = nodes.find(kSample);
    if (it == nodes.end()) return records;
    auto& node = dynamic_cast<vqData<CoreSweeperWave>&>(*it->second);
    for (const auto& chunk : node.chunks()) {
      Record record;
      record.complete = chunk->header->isFinished();
      if (!chunk->samples.empty()) {
        const CoreSweeperWave& wave = chunk->samples.back();
        record.grid = wave.signals().at("grid");
        record.r = wave.signals().at("r");
        record.phase = wave.signals().at("phase");
        record.count = wave.headers().at("count");
      }
      records.push_back(record);
    }
    return records;
  }

  std::vector<double> frequencyWrites() {
    std::vector<double> values;
    for (const auto& w : server.writeLog().entries()) {
      if (w.path == kFrequency && w.kind == sim::WriteKind::Double) values.push_back(w.real);
    }
    return values;
  }

  sim::TestDevice rc;
};

TEST_F(RcSweep, MeasuresTheTransferFunctionAtEveryPoint) {
  configure(20, 1000.0, 100000.0);
  module->execute();
  ASSERT_TRUE(waitFinished());
  EXPECT_EQ(module->progress(), 1.0);
  const auto records = read();
  ASSERT_EQ(records.size(), 1u);
  const Record& record = records.front();
  EXPECT_TRUE(record.complete);
  ASSERT_EQ(record.grid.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const std::complex<double> h = rc.response(record.grid[i]);
    EXPECT_NEAR(record.r[i] / std::abs(h), 1.0, 0.01) << "point " << i << " at " << record.grid[i] << " Hz";
    EXPECT_NEAR(record.phase[i], std::arg(h), 0.02) << "point " << i;
    EXPECT_EQ(record.count[i], 50u) << "point " << i;
  }
  // A read after the finish moves everything out.
  EXPECT_TRUE(read().empty());
}

TEST_F(RcSweep, BinaryScanVisitsPointsCoarseToFine) {
  configure(8, 1000.0, 8000.0);
  module->setInt("scan", 1);
  module->setInt("averaging/sample", 5);
  server.writeLog().clear();
  module->execute();
  ASSERT_TRUE(waitFinished());
  EXPECT_EQ(frequencyWrites(), (std::vector<double>{8000, 4000, 2000, 6000, 1000, 3000, 5000, 7000}));
}

TEST_F(RcSweep, LoopsGiveOneCompleteRecordEachAndAReadMidSweepGivesThePartialOne) {
  configure(6, 1000.0, 6000.0);
  module->setInt("loopcount", 2);
  // About half a second of real time a point: the read below comes after the
  // first point and must find the sweep still running even when a loaded
  // machine leaves this thread unscheduled for seconds (200 samples a point
  // finished the whole sweep before the read under the pinned stress run).
  module->setInt("averaging/sample", 2000);
  module->execute();
  // Wait until the first loop has some points, then read while it runs.
  const auto deadline = std::chrono::steady_clock::now() + kSweepBound;
  while (module->progress() <= 0.0 && !module->finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<Record> partial = read();
  ASSERT_FALSE(module->finished()) << "the sweep ended before the read";
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_FALSE(partial.front().complete);
  const auto measured =
      std::count_if(partial.front().r.begin(), partial.front().r.end(), [](double r) { return !std::isnan(r); });
  EXPECT_GE(measured, 1);
  EXPECT_LT(measured, 6 * 2);
  ASSERT_TRUE(waitFinished());
  const auto records = read();
  // The partial record is read again, now complete, and the second loop follows.
  ASSERT_EQ(records.size(), 2u);
  for (const Record& record : records) {
    EXPECT_TRUE(record.complete);
    EXPECT_EQ(std::count_if(record.r.begin(), record.r.end(), [](double r) { return !std::isnan(r); }), 6);
  }
}

TEST_F(RcSweep, ASignalThatCannotBeAveragedDoesNotHoldTheSweep) {
  testing::LogCapture capture;
  configure(10, 1000.0, 10000.0);
  module->subscribe("/dev1234/system/label");
  module->execute();
  // A text event reaches the sweep while it runs (written through a session
  // of the test's own).
  auto writer = testing::makeModuleSession(server.port());
  writer->connect();
  writer->setString(NodePath("/dev1234/system/label"), "sweeping");
  ASSERT_TRUE(waitFinished());
  EXPECT_EQ(capture.count("The sweep cannot average the data of /dev1234/system/label into sweep points"), 1u);
  const auto records = read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records.front().complete);
}

TEST_F(RcSweep, ManualBandwidthShowsTheSettlingFactorWithoutTighteningTheInaccuracy) {
  configure(3, 1000.0, 3000.0);
  module->setInt("averaging/sample", 5);
  module->setInt("bandwidthcontrol", 0);
  for (int run = 0; run < 2; ++run) {
    module->execute();
    ASSERT_TRUE(waitFinished()) << run;
    EXPECT_DOUBLE_EQ(module->getDouble("settling/inaccuracy"), 0.01) << run;
    // The order-4 settling time of the device's own filter, in time constants.
    EXPECT_NEAR(module->getDouble("settling/tc"), 9.0, 2.0) << run;
  }
}

TEST_F(RcSweep, FourDemodulatorsOnTheSweptOscillatorEachGetTheirRecord) {
  auto writer = testing::makeModuleSession(server.port());
  writer->connect();
  for (int k = 0; k < 4; ++k) {
    const std::string base = "/dev1234/demods/" + std::to_string(k) + "/";
    writer->setInt(NodePath(base + "enable"), 1);
    writer->setInt(NodePath(base + "oscselect"), 0);
    // Four streams at the compressed time: the simulated device computes
    // every sample in this sanitizer build, and streams faster than it can
    // compute on a loaded machine hold its replies back beyond the request
    // time-outs. 50 per second each still give every point its 10 samples.
    writer->setDouble(NodePath(base + "rate"), 50.0);
    module->subscribe(base + "sample");
  }
  configure(5, 1000.0, 5000.0);
  module->setInt("averaging/sample", 10);
  module->execute();
  ASSERT_TRUE(waitFinished());
  CoreNodeTree nodes;
  module->readNodes(nodes);
  for (int k = 0; k < 4; ++k) {
    const std::string path = "/dev1234/demods/" + std::to_string(k) + "/sample";
    ASSERT_NE(nodes.find(path), nodes.end()) << path;
    const auto& node = dynamic_cast<vqData<CoreSweeperWave>&>(*nodes.find(path)->second);
    const CoreSweeperWave& wave = node.lastChunk().samples.back();
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(wave.signals().at("r")[i] / std::abs(rc.response(wave.signals().at("grid")[i])), 1.0, 0.01)
          << path << " point " << i;
    }
  }
}

TEST_F(RcSweep, AnAwgSteppedSweepCompletes) {
  configure(5, 1000.0, 5000.0);
  module->setInt("averaging/sample", 5);
  module->setInt("awgcontrol", 1);
  module->execute();
  ASSERT_TRUE(waitFinished());
  const auto records = read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records.front().complete);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(records.front().count.at(i), 5u) << i;
    EXPECT_NEAR(records.front().r.at(i) / std::abs(rc.response(records.front().grid.at(i))), 1.0, 0.01) << i;
  }
  // The sweep unit stepped the oscillator to every grid value.
  bool wroteValues = false;
  for (const auto& w : server.writeLog().entries()) {
    wroteValues = wroteValues || w.path == "/dev1234/raw/awgs/0/sweeps/0/value";
  }
  EXPECT_TRUE(wroteValues);
}

// An impedance unit's samples confirm a swept frequency only through its
// current demodulator; one that runs on another oscillator cannot, and the
// sweep says so and goes on in the synchronous mode instead of waiting.
TEST_F(RcSweep, AnImpedanceUnitOffTheSweptOscillatorIsNamedAndDoesNotStallTheSweep) {
  constexpr const char* kImpedance = "/dev1234/imps/0/sample";
  const std::string offGrid =
      "Impedance unit 0 of dev1234 cannot confirm the swept frequency: its current demodulator 1 runs on "
      "oscillator 1, the sweep steps oscillator 0.";
  struct Case {
    std::int64_t unitOscillator;
    std::int64_t currentDemodOscillator;
    std::size_t offGridWarnings;
  };
  // The last case: unit and demodulator agree with each other, not with the sweep.
  for (const Case& c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{1, 1, 1}}) {
    testing::LogCapture capture;
    auto writer = testing::makeModuleSession(server.port());
    writer->connect();
    writer->setInt(NodePath("/dev1234/imps/0/demod/oscselect"), c.unitOscillator);
    writer->setInt(NodePath("/dev1234/imps/0/current/demodselect"), 1);
    writer->setInt(NodePath("/dev1234/demods/1/oscselect"), c.currentDemodOscillator);
    writer->setDouble(NodePath("/dev1234/demods/1/rate"), 400.0);
    module->setString("device", "dev1234");
    module->setString("gridnode", "oscs/0/freq");
    module->setDouble("start", 1000.0);
    module->setDouble("stop", 3000.0);
    module->setInt("samplecount", 3);
    module->setInt("averaging/sample", 5);
    module->subscribe(kImpedance);
    module->execute();
    ASSERT_TRUE(waitFinished()) << "current demodulator on oscillator " << c.currentDemodOscillator;
    EXPECT_EQ(capture.count(offGrid), c.offGridWarnings) << c.currentDemodOscillator;
    CoreNodeTree nodes;
    module->readNodes(nodes);
    auto it = nodes.find(kImpedance);
    ASSERT_NE(it, nodes.end()) << c.currentDemodOscillator;
    const auto& node = dynamic_cast<vqData<CoreSweeperWave>&>(*it->second);
    const std::vector<std::uint64_t> count = node.lastChunk().samples.back().headers().at("count");
    ASSERT_EQ(count.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(count[i], 5u) << c.currentDemodOscillator << " point " << i;
    module->unsubscribe(kImpedance);
  }
}

// The AWG runs the whole sweep by itself and reports each step by a trigger
// edge; its first edge follows the restart at once, so it arrives with the
// very event that applies the first point.
class AutonomousAwgSweep : public RcSweep {
 protected:
  static sim::SimConfig config() {
    sim::SimConfig c = compressedRc();
    c.deviceModel.awgAutonomousTrigger = 2;
    // The unit spreads its steps over 100 s of device time.
    c.speedFactor = 50.0;
    return c;
  }
  AutonomousAwgSweep() : RcSweep(config()) {
    auto writer = testing::makeModuleSession(server.port());
    writer->connect();
    writer->setDouble(NodePath("/dev1234/demods/0/rate"), 100.0);
  }
};

TEST_F(AutonomousAwgSweep, RecordsEveryPointFromTheFirstEdgeOn) {
  // Later runs find the streams flowing, which brings the first edge into
  // the applying event most often.
  for (int run = 0; run < 3; ++run) {
    configure(4, 1000.0, 4000.0);
    module->setInt("averaging/sample", 5);
    module->setString("gridnode", "awgs/0/sweep/awgtrigs/2");
    EXPECT_EQ(module->getInt("awgcontrol"), 1);
    module->execute();
    ASSERT_TRUE(waitFinished()) << run;
    const auto records = read();
    ASSERT_EQ(records.size(), 1u) << run;
    ASSERT_EQ(records.front().count.size(), 4u) << run;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_GE(records.front().count[i], 5u) << "run " << run << " point " << i;
      EXPECT_FALSE(std::isnan(records.front().r[i])) << "run " << run << " point " << i;
    }
  }
}

}  // namespace
}  // namespace vantrel
