// The XLS sweeper against the simulated data server: bandwidth control of
// the demodulator filters, and sweeps of the simulated XLSDT lock-in.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/NodePath.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/sweeper/DemodulatorsMastermind.hpp"
#include "modules/sweeper/XlsSweeperStatisticsSink.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel {
namespace {

using testing::thrownMessage;

constexpr const char* kXlsDevice = "dev1234";
constexpr const char* kXlsSample = "/dev1234/demods/0/sample";
constexpr const char* kXlsTimeConstant = "/dev1234/demods/0/timeconstant";
constexpr const char* kXlsFrequency = "/dev1234/oscs/0/freq";
// This is wall time, an upper bound for a whole sweep and not a delay: a wait ends as soon as its
// condition holds.
constexpr auto kXlsSweepBound = std::chrono::seconds(60);

sim::SimConfig xlsConfig() {
  sim::SimConfig config;
  config.devices = {{kXlsDevice, "XLSDT", {}}};
  config.deviceModel.enabled = true;
  // The sweeps here stop at 5e5 Hz, half the corner frequency, where an RC low-pass still passes
  // about 89 % of the amplitude. The recorded magnitudes therefore stay clearly above zero.
  config.deviceModel.testDevice.kind = sim::TestDevice::Kind::RcLowPass;
  config.deviceModel.testDevice.cornerHz = 1e6;
  config.deviceModel.xlsSamplesPerVector = 64;
  // Device time runs faster than wall time: settling and averaging take milliseconds.
  config.speedFactor = 20.0;
  return config;
}

class XlsServer : public ::testing::Test {
 protected:
  // The server has to be started before its port is handed to the session, and connect() needs it
  // running.
  XlsServer() : server(xlsConfig()) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
  }
  ~XlsServer() override {
    // The session goes first, so that it never outlives the server it is connected to.
    session.reset();
    server.stop();
  }

  // Takes the values in the order they were logged. Writes of another kind to the same path are
  // left out, so the result's size counts double writes alone.
  std::vector<double> doubleWrites(const std::string& path) {
    std::vector<double> values;
    for (const auto& w : server.writeLog().entries()) {
      if (w.path == path && w.kind == sim::WriteKind::Double) values.push_back(w.real);
    }
    return values;
  }

  sim::SimServer server;
  std::unique_ptr<ClientSession> session;
};

// The controllers alone, over the module's kind of session.
class XlsBandwidth : public XlsServer {
 protected:
  // The base class constructor has already connected the session, so the device type and timebase
  // can be queried here.
  XlsBandwidth() : configuration(*session) {
    configuration.deviceType = queryDeviceType(*session, kXlsDevice);
    configuration.gridPoints = {1000.0, 2000.0};
    // Entry i holds the node settings for gridPoints[i]. The two lists must keep the same length
    // and order.
    configuration.gridNodeSettings = {{{"oscs/0/freq", 1000.0}}, {{"oscs/0/freq", 2000.0}}};
    configuration.timebase = session->getTimeBase("/dev1234/system/properties/timebase");
  }

  // The tests and the controllers share these two objects: a test sets gridPointIndex and the
  // controllers react within that call, publishing their results in the same parameters. The
  // controllers are locals of the test bodies and so are destroyed before the objects they work
  // on.
  detail::ConstXlsSweeperParameters configuration;
  detail::XlsSweeperParameters parameters;
};

TEST_F(XlsBandwidth, AutoModeWritesTheOmegaSuppressionTimeConstantPerPoint) {
  detail::DemodulatorsMastermind demodulators(*session, configuration, parameters);
  detail::SettlingTimeMastermind settling(parameters);
  EXPECT_TRUE(demodulators.setOrder(4));
  EXPECT_TRUE(demodulators.setBandwidthOverlap(true));
  demodulators.addDemodulator(DeviceSerial(kXlsDevice), 0);
  // Adding the demodulator may already write to the device. From here the log holds just what the
  // grid point index triggers.
  server.writeLog().clear();
  parameters.gridPointIndex.set(0);
  const auto writes = doubleWrites(kXlsTimeConstant);
  ASSERT_EQ(writes.size(), 1u);
  // The suppression rule gives sqrt(10^1.5 - 1) / (2 pi * 1000 Hz) = 5.534 / 6283 = 8.807e-4 s for
  // 60 dB at order 4.
  EXPECT_NEAR(writes.front(), 8.807e-4, 1e-7);
  const auto& published = parameters.demodulatorProperties.get();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.begin()->second.order, 4u);
  // Order 4 settles to 1 % in 4.5 time constants or more.
  EXPECT_GT(parameters.settlingTime.get(), 4 * writes.front());
  // The time constant is inversely proportional to the frequency, so 2000 Hz needs half of the
  // value for 1000 Hz. The log was not cleared, hence two writes in total.
  parameters.gridPointIndex.set(1);
  ASSERT_EQ(doubleWrites(kXlsTimeConstant).size(), 2u);
  EXPECT_NEAR(doubleWrites(kXlsTimeConstant).back(), 8.807e-4 / 2, 1e-7);
  // Past the last point nothing is written.
  parameters.gridPointIndex.set(2);
  EXPECT_EQ(doubleWrites(kXlsTimeConstant).size(), 2u);
}

TEST_F(XlsBandwidth, WithoutOverlapTheSpacingOfThePointsCapsTheBandwidth) {
  detail::DemodulatorsMastermind demodulators(*session, configuration, parameters);
  demodulators.setOrder(4);
  // With the filter this wide, a bandwidth of 500 Hz can come from the spacing limit alone.
  demodulators.setOmegaSuppression(0.0);  // the device minimum time constant, the widest filter
  demodulators.addDemodulator(DeviceSerial(kXlsDevice), 0);
  parameters.gridPointIndex.set(0);
  // 1000 Hz and 2000 Hz leave each point 500 Hz.
  EXPECT_NEAR(parameters.demodulatorProperties.get().begin()->second.bandwidth, 500.0, 1e-9);
}

TEST_F(XlsBandwidth, FixedModeWritesAtOnceManualModeOnlyReads) {
  detail::DemodulatorsMastermind demodulators(*session, configuration, parameters);
  demodulators.addDemodulator(DeviceSerial(kXlsDevice), 0);
  server.writeLog().clear();
  // Mode 0 is the manual mode: reaching a point publishes the filter's properties without writing
  // to the device.
  demodulators.setMode(0);
  parameters.gridPointIndex.set(0);
  EXPECT_TRUE(server.writeLog().entries().empty());
  ASSERT_EQ(parameters.demodulatorProperties.get().size(), 1u);
  // The order is set before the fixed mode is entered, because the time constant written on entry
  // depends on it.
  demodulators.setOrder(4);
  demodulators.setMode(1);
  const auto writes = doubleWrites(kXlsTimeConstant);
  ASSERT_EQ(writes.size(), 1u);
  // No bandwidth has been set yet, so the initial 100 Hz applies: 0.4909 / 628.3 = 7.81e-4 s. The
  // first factor belongs to order 4.
  EXPECT_NEAR(writes.front(), 0.490873852123405 / (2 * M_PI * 100.0), 1e-12);
  EXPECT_EQ(thrownMessage([&] { demodulators.setMode(3); }), "Unsupported bandwidth mode.");
  // The fixed mode stays and reacts to a new bandwidth.
  EXPECT_TRUE(demodulators.setBandwidth(200.0));
  // The second write since the log was cleared comes from the new bandwidth itself, with no move
  // to another grid point.
  EXPECT_EQ(doubleWrites(kXlsTimeConstant).size(), 2u);
}

TEST_F(XlsBandwidth, TheStatisticsSinkPlacesPointsWithTheirFilterAndTiming) {
  configuration.gridPoints = {0, 4, 2, 1, 3};  // binary order of 0 .. 4
  configuration.gridNodeSettings.assign(5, {});
  configuration.scan = 1;
  configuration.timebase = 1 / 210e6;
  // These values stand in for a running sweep. The sink takes the position, timing and filter of
  // the accepted statistics from them.
  parameters.gridPointIndex.set(2);
  parameters.settlingTime.set(0.01);
  parameters.dataStartTimestamp.set(1000);
  parameters.dataEndTimestamp.set(5000000);
  const detail::DemodulatorKey key{DeviceSerial(kXlsDevice), detail::DemodulatorIndex(1)};
  // The properties are time constant, bandwidth and order. The key must name demodulator 1, as in
  // the sample path below, for the sink to find them.
  parameters.demodulatorProperties.set({{key, {1e-3, 100, 4}}});
  detail::XlsSweeperStatisticsSink sink(configuration, parameters, std::make_shared<ChunkNameGenerator>());
  ComplexVectorStatistics statistics;
  const std::int64_t sample[2] = {3, 4};
  statistics.add(1.0, sample);
  const std::string demod = "/dev1234/demods/1/sample";
  sink.accept(demod, SampleStatistics(std::in_place_type<ComplexVectorStatistics>, statistics));
  RunningStatistics plain;
  plain.add(1.0);
  // An auxiliary input has no demodulator filter. Its point gets NaN as bandwidth and no time
  // constant signal at all.
  sink.accept("/dev1234/auxins/0/sample", SampleStatistics(plain));
  CoreNodeTree nodes;
  sink.tree().moveTo(nodes, false);
  const auto wave = [&](const std::string& path) {
    // Casting to a reference throws std::bad_cast if the node holds another type. The wave is
    // returned by value, so the references taken from the named copies below stay valid.
    return dynamic_cast<vqData<CoreSweeperWave>&>(*nodes.find(path)->second).chunks().back()->samples.back();
  };
  const auto demodWave = wave(demod);
  const auto& signals = demodWave.signals();
  // Value 2 sits at position 2 of the ascending grid.
  EXPECT_EQ(signals.at("grid")[2], 2.0);
  EXPECT_EQ(signals.at("bandwidth")[2], 100.0);
  EXPECT_EQ(signals.at("tc")[2], 1e-3);
  // The settling time in ticks is 0.01 s * 210e6 = 2100000, added to the data start of 1000.
  EXPECT_EQ(demodWave.headers().at("nexttimestamp")[2], 1000u + 2100000u);
  // An XLSDT device reports the centre frequency, NaN until a point sets one.
  ASSERT_TRUE(signals.count("centerfrequency"));
  const auto auxWave = wave("/dev1234/auxins/0/sample");
  EXPECT_TRUE(std::isnan(auxWave.signals().at("bandwidth")[2]));
  EXPECT_FALSE(auxWave.signals().count("tc"));
}

// The module through the factory and the facade.
class XlsSweep : public XlsServer {
 protected:
  XlsSweep() {
    // Modest streams: the module takes one polled vector list per step, and
    // at the compressed time full-rate streams could outrun a sanitizer build
    // on a loaded machine.
    for (const char* rate : {"/dev1234/demods/0/rate", "/dev1234/demods/1/rate"}) {
      session->setDouble(NodePath(rate), 1000.0);
    }
    module = makeModule(kModuleSweep, carrier, *session, "", "");
  }
  // The module works on the session, which the base class destroys afterwards, so it has to be
  // stopped and released here.
  ~XlsSweep() override {
    module->stop();
    module.reset();
  }

  void configure(std::int64_t points, double start, double stop) {
    module->setString("device", kXlsDevice);
    module->setDouble("start", start);
    module->setDouble("stop", stop);
    module->setInt("samplecount", points);
    // With the averaging time at zero, the sample count decides when a point has enough data.
    // Tests that need a longer sweep raise it after this call and before execute().
    module->setInt("averaging/sample", 16);
    module->setDouble("averaging/time", 0.0);
    module->subscribe(kXlsSample);
  }

  template <class Done>
  bool waitUntil(Done done) {
    return testing::eventually(done, kXlsSweepBound);
  }

  // Returns the latest wave of each non-empty chunk, which is one per sweep record. Reading
  // consumes finished records, so a second call after the finish gives an empty result.
  std::vector<CoreSweeperWave> read() {
    CoreNodeTree nodes;
    module->readNodes(nodes);
    std::vector<CoreSweeperWave> waves;
    auto it = nodes.find(kXlsSample);
    if (it == nodes.end()) return waves;
    auto& node = dynamic_cast<vqData<CoreSweeperWave>&>(*it->second);
    for (const auto& chunk : node.chunks()) {
      if (!chunk->samples.empty()) waves.push_back(chunk->samples.back());
    }
    return waves;
  }

  // Receives exceptions from the module. The tests rethrow from it when a wait times out, so that
  // the cause appears in the failure text. It is declared before the module and thus destroyed
  // after it.
  threading::ExceptionCarrier carrier{1024};
  std::shared_ptr<CoreModule> module;
};

TEST_F(XlsSweep, AFivePointSweepRecordsEveryPointWithItsCentreFrequency) {
  configure(5, 1e5, 5e5);
  server.writeLog().clear();
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  EXPECT_EQ(module->progress(), 1.0);
  // The step is 4e5 / 4 = 1e5. Comparing the whole list also shows that no point was written
  // twice.
  EXPECT_EQ(doubleWrites(kXlsFrequency), (std::vector<double>{1e5, 2e5, 3e5, 4e5, 5e5}));
  const auto waves = read();
  ASSERT_EQ(waves.size(), 1u);
  const auto& signals = waves.front().signals();
  ASSERT_TRUE(signals.count("centerfrequency"));
  EXPECT_EQ(signals.at("grid"), (std::vector<double>{1e5, 2e5, 3e5, 4e5, 5e5}));
  const auto& r = signals.at("r");
  ASSERT_EQ(r.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GT(r[i], 0.0) << "point " << i;
    EXPECT_GE(waves.front().headers().at("count")[i], 16u) << "point " << i;
  }
  // A read after the finish leaves nothing behind.
  EXPECT_TRUE(read().empty());
}

TEST_F(XlsSweep, ChangingStartMidSweepRestartsAtPointZero) {
  configure(40, 1e5, 4e5);
  module->setInt("averaging/sample", 64);
  module->execute();
  // Progress of 0.05 over 40 points means about two points are done, which leaves most of the
  // sweep for the change to interrupt.
  ASSERT_TRUE(waitUntil([&] { return module->progress() > 0.05; }));
  ASSERT_FALSE(module->finished());
  // Marks where the log stood before the change, so the search below skips the earlier writes.
  const std::size_t before = doubleWrites(kXlsFrequency).size();
  module->setDouble("start", 2e5);
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  const auto writes = doubleWrites(kXlsFrequency);
  // Writes after the change begin again at the (new) first point.
  const auto restart = std::find(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end(), 2e5);
  ASSERT_NE(restart, writes.end());
  // A full pass of 40 points follows the restart: points measured with the old start do not count
  // towards the new sweep.
  EXPECT_EQ(writes.end() - restart, 40);
  const auto waves = read();
  // The interrupted record does not show up as a second wave.
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_EQ(waves.front().signals().at("grid").front(), 2e5);
}

TEST_F(XlsSweep, LoopsCloseOneCompleteRecordEach) {
  configure(4, 1e5, 4e5);
  module->setInt("loopcount", 3);
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  // Progress covers all loops together and ends at 1, not at the number of loops.
  EXPECT_EQ(module->progress(), 1.0);
  const auto waves = read();
  ASSERT_EQ(waves.size(), 3u);
  for (const auto& wave : waves) {
    EXPECT_EQ(wave.signals().at("grid"), (std::vector<double>{1e5, 2e5, 3e5, 4e5}));
    for (const auto count : wave.headers().at("count")) EXPECT_GE(count, 16u);
  }
}

TEST_F(XlsSweep, AModuleStoppedAndDestroyedMidSweepReleasesItsDataPath) {
  configure(40, 1e5, 4e5);
  module->setInt("averaging/sample", 64);
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->progress() > 0.05; }));
  module->stop();
  // The fixture's destructor calls stop() through this pointer, so a new module has to be in place
  // before the test ends. No fatal assertion may come in between.
  module.reset();
  // The stop ended the sweep quietly, and the session serves a new sweeper.
  EXPECT_EQ(carrier.pop(), nullptr);
  module = makeModule(kModuleSweep, carrier, *session, "", "");
  configure(2, 1e5, 2e5);
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  EXPECT_EQ(read().size(), 1u);
}

TEST_F(XlsSweep, APointCompletesOnlyWhenEverySubscribedDemodulatorDelivered) {
  configure(3, 1e5, 3e5);
  module->subscribe("/dev1234/demods/1/sample");
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  CoreNodeTree nodes;
  module->readNodes(nodes);
  for (const char* path : {"/dev1234/demods/0/sample", "/dev1234/demods/1/sample"}) {
    const auto found = nodes.find(path);
    ASSERT_NE(found, nodes.end()) << path;
    const auto& wave = dynamic_cast<vqData<CoreSweeperWave>&>(*found->second).chunks().back()->samples.back();
    // Had the sweep moved on when the first demodulator was done, the other could fall short of 16
    // samples at some point.
    for (const auto count : wave.headers().at("count")) EXPECT_GE(count, 16u) << path;
  }
  // One frequency write per point: a second subscription does not make the sweep visit points
  // again.
  EXPECT_EQ(doubleWrites(kXlsFrequency).size(), 3u);
}

TEST_F(XlsSweep, AReadDuringTheSweepKeepsTheRecordBeingFilledInTheModule) {
  configure(40, 1e5, 4e5);
  module->setInt("averaging/sample", 64);
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->progress() > 0.1; }));
  const auto partial = read();
  ASSERT_EQ(partial.size(), 1u);
  const auto& counts = partial.front().headers().at("count");
  // The first point is finished by now. Later entries of this partial record may still be zero, so
  // they are not checked.
  EXPECT_GT(counts.front(), 0u);
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  // The module went on filling its copy: the final read has the whole record.
  const auto complete = read();
  ASSERT_EQ(complete.size(), 1u);
  // If the early read had taken the record out of the module, the points measured before it would
  // be missing here.
  for (const auto count : complete.front().headers().at("count")) EXPECT_GE(count, 64u);
}

TEST_F(XlsSweep, ClearHistoryEmptiesTheRecordsOnceAndResetsItself) {
  configure(3, 1e5, 3e5);
  module->setInt("loopcount", 2);
  module->execute();
  ASSERT_TRUE(waitUntil([&] { return module->finished(); })) << thrownMessage([&] { carrier.rethrowIfAny(); });
  module->setInt("clearhistory", 1);
  // Once the set is applied (later calls wait for it), the same module step
  // consumes the request before it serves any read.
  module->getString("device");
  module->getString("device");
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(module->getInt("clearhistory"), 0);
}

TEST_F(XlsSweep, ParameterRules) {
  // Sets are applied on the module thread; later calls wait for them and
  // report their failures.
  const auto applied = [&](auto set) {
    set();
    module->getString("device");
    module->getString("device");
  };
  // The list is refused for having two entries, even though both name the same device.
  EXPECT_EQ(thrownMessage([&] { applied([&] { module->setString("device", "dev1234,dev1234"); }); }),
            "The sweep only supports a single device.");
  module->setString("gridnode", "/dev1234/multiband/sigins0/oscs1");
  EXPECT_EQ(module->getString("device"), "dev1234");
  module->setDouble("start", 0.0);
  applied([&] { module->setInt("xmapping", 1); });
  // A logarithmic axis cannot start at 0, so the mapping falls back to linear. This happens
  // without an exception.
  EXPECT_EQ(module->getInt("xmapping"), 0);
  applied([&] { module->setDouble("settling/tc", 6.0); });
  // The two settling parameters are linked: six time constants leave e^-6, an inaccuracy of about
  // 0.0025.
  EXPECT_NEAR(module->getDouble("settling/inaccuracy"), std::exp(-6.0), 1e-12);
  module->setInt("sincfilter", 1);
  EXPECT_EQ(module->getInt("sincfilter"), 1);
  applied([&] { module->setInt("bandwidthcontrol", 1); });
  EXPECT_EQ(module->getInt("bandwidthcontrol"), 1);
  // No sweep was executed in this test, so there is no remaining time to estimate.
  EXPECT_TRUE(std::isnan(module->getDouble("remainingtime")));
}

}  // namespace
}  // namespace vantrel
