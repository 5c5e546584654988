// The data acquisition module against the simulated data server: its
// parameter rules, subscriptions and their messages, the trigger node check,
// a restart by a demodulator rate change, and a triggered acquisition of
// grids from start to the read.
#include "modules/daq/DataAcquisitionModule.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/daq/DemodVectorSplitter.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "sim/SimServer.hpp"
#include "support/EventBuilder.hpp"
#include "support/Eventually.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

constexpr const char* kDaqSample = "/dev1/demods/0/sample";

// Bound of the waits for the module thread.
constexpr auto kDaqBound = std::chrono::seconds(60);
// Device time per wall time of the tests that let it run ahead.
constexpr int kCompressedSpeed = 2;
// As a speed: device time moves only when the test advances it.
constexpr int kManualClock = 0;

// speed: device time per wall time (kCompressedSpeed: about 3400
// demodulator samples per second of the test), or kManualClock. The
// simulated device computes every sample, in this sanitizer build; streams
// faster than it can compute on a loaded machine hold its replies back beyond
// the request time-outs. Device time starts at 0 when the server is made.
sim::SimConfig daqSimConfig(int speed) {
  sim::SimConfig config;
  config.devices = {sim::DeviceSetup::parse("dev1:VRXDT")};
  config.deviceModel.enabled = true;
  config.manualClock = speed == kManualClock;
  config.speedFactor = config.manualClock ? 1.0 : speed;
  return config;
}

template <int Speed>
class DaqFixture : public ::testing::Test {
 protected:
  DaqFixture() : server(daqSimConfig(Speed)) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    module = DataAcquisitionModule::create(carrier, *session, "", "");
    module->start();
  }
  ~DaqFixture() override {
    module->stop();
    module.reset();
    session.reset();
    server.stop();
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<DataAcquisitionModule> module;

  // A set is applied on the module thread; its failure reaches the caller
  // with the next command that waits for the module (here a harmless
  // unsubscribe of a node never subscribed).
  template <class Set>
  std::string failureOfSet(Set&& set) {
    set();
    try {
      module->unsubscribe("/dev1/demods/7/sample");
    } catch (const VQAPIException& e) {
      return e.what();
    }
    return std::string();
  }

  // The node of x in a read tree, or null when the read holds none.
  static vqData<CoreDouble>* sampleX(CoreNodeTree& tree) {
    const auto found = tree.find("/dev1/demods/0/sample.x");
    return found == tree.end() ? nullptr : dynamic_cast<vqData<CoreDouble>*>(found->second.get());
  }

  // A square wave on x (a rising edge every 0.05 s of device time), x
  // subscribed and chosen as the trigger node. False when the server refused
  // the script.
  bool squareWaveOnX() {
    const std::uint64_t period = static_cast<std::uint64_t>(0.05 * server.config().clockbase);
    if (!server.scriptSignal(kDaqSample, sim::ScriptedSignal::square(-10.0, 10.0, period))) return false;
    module->subscribe("/dev1/demods/0/sample.x");
    module->setString("/triggernode", "/dev1/demods/0/sample.x");
    return true;
  }
};

using DaqWithServer = DaqFixture<kCompressedSpeed>;

// The first wait of a read runs out at once, with the lock still held (as
// when the module thread is busy for longer than the read waits); later waits
// are real.
class FirstReadTimesOut final : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    if (!expired_.exchange(true)) return done();
    return threading::steadyBoundedWait().waitFor(condition, lock, limit, done);
  }

 private:
  std::atomic<bool> expired_{false};
};
// Continuous acquisition keeps the newest triggers of a few buffers (of wall
// time) only, so its device time must run in step with the wall clock.
using DaqInRealTime = DaqFixture<1>;
// Device time from tick 0 on, moved by the test only, so that a scripted
// signal's edges fall where the test puts them whatever the machine's speed.
using DaqOnManualClock = DaqFixture<kManualClock>;

// The module's reads, the first of which runs out at once. The fixture stops
// the module before the session and the server go, also after a failed
// assertion.
class DaqReads : public DaqWithServer {
 protected:
  DaqReads() { module->useReadWait(firstReadTimesOut); }
  // The module may be read no more: the default wait is back before this
  // fixture's wait goes.
  ~DaqReads() override { module->useReadWait(threading::steadyBoundedWait()); }

  FirstReadTimesOut firstReadTimesOut;
};

TEST_F(DaqWithServer, FreshParametersAndBufferRules) {
  testing::LogCapture capture;
  EXPECT_EQ(module->getInt("/grid/mode"), 0);
  EXPECT_EQ(module->getDouble("/buffersize"), 1.0);
  EXPECT_EQ(module->getInt("/buffercount"), 2);
  EXPECT_EQ(module->getInt("/flags"), 8);
  EXPECT_EQ(module->getInt("/historylength"), 100000);
  EXPECT_EQ(module->getInt("/spectrum/overlapped"), 1);
  EXPECT_EQ(module->getInt("/fft/window"), 1);
  EXPECT_EQ(module->getInt("/type"), 1);
  EXPECT_EQ(module->getDouble("/holdoff/time"), 0.2);
  EXPECT_EQ(module->getDouble("/delay"), -0.001);
  EXPECT_EQ(module->getDouble("/duration"), 0.01);
  EXPECT_EQ(module->getDouble("/spectrum/frequencyspan"), 13000.0);
  EXPECT_EQ(module->getInt("/grid/cols"), 512);
  EXPECT_TRUE(module->finished());
  EXPECT_EQ(module->progress(), 0.0);

  module->setDouble("/refreshrate", 1000.0);
  EXPECT_EQ(module->getDouble("/refreshrate"), 200.0);
  EXPECT_EQ(capture.count("A refresh rate larger than 200.0 Hz is not beneficial due to large processing load. "
                          "Will clamp refresh rate."),
            1u);
  module->setDouble("/refreshrate", 0.05);
  EXPECT_EQ(module->getDouble("/refreshrate"), 0.1);
  EXPECT_EQ(capture.count("A refresh rate smaller than 0.1 Hz is not beneficial due to long refresh times."), 1u);

  module->setDouble("/refreshrate", 5.0);
  module->setDouble("/duration", 1.0);
  EXPECT_DOUBLE_EQ(module->getDouble("/buffersize"), 0.2);
  EXPECT_EQ(module->getInt("/buffercount"), 7);
  module->setDouble("/delay", -2.0);
  EXPECT_NEAR(module->getDouble("/delay"), -1.1, 1e-12);
  module->setDouble("/delay", 1.0);
  EXPECT_NEAR(module->getDouble("/delay"), 0.1, 1e-12);
  EXPECT_EQ(module->getDouble("/duration"), 1.0);
  EXPECT_GE(capture.count("Readjustment of duration "), 1u);

  module->setInt("/flags", 3);
  EXPECT_EQ(module->getInt("/flags"), 11);
  EXPECT_EQ(capture.count("Flag 'align' (2) is not supported by dataAcquisitionModule and will be ignored."), 2u);
  EXPECT_EQ(capture.count("Flag 'fill' (1) is not supported by dataAcquisitionModule and will be ignored."), 2u);
  module->setInt("/flags", 0);
  EXPECT_EQ(module->getInt("/flags"), 8);

  module->setInt("/grid/waterfall", 1);
  EXPECT_EQ(module->getInt("/grid/rowrepetition"), 1);
  module->setInt("/grid/rowrepetition", 0);
  EXPECT_EQ(module->getInt("/grid/rowrepetition"), 1);
  module->setInt("/forcetrigger", 1);
  EXPECT_EQ(module->getInt("/forcetrigger"), 0);
  module->setInt("/bitmask", -1);
  EXPECT_EQ(module->getInt("/bitmask"), 0);
  // Every unsigned setting saturates to the 32-bit range, the 64-bit trigger
  // settings as the 32-bit grid sizes.
  for (const char* path : {"/grid/repetitions", "/count", "/holdoff/count", "/bits", "/eventcount/mode"}) {
    module->setInt(path, 5000000000);
    EXPECT_EQ(module->getInt(path), 4294967295) << path;
  }
  EXPECT_EQ(module->triggerSettings().count, 4294967295u);

  module->setDouble("/spectrum/frequencyspan", 4.0);
  EXPECT_EQ(module->getDouble("/refreshrate"), 2.0);
  EXPECT_DOUBLE_EQ(module->getDouble("/buffersize"), 0.2);  // not recomputed

  EXPECT_NE(failureOfSet([&] { module->setString("/device", "foo"); }).find("Device serial 'foo' is ill formed"),
            std::string::npos);
  module->setString("/device", "DEV1");
  EXPECT_EQ(module->triggerSettings().gridCols, 512u);
}

// A single duration (or delay) value used to size the record buffers without
// bound: 2^31 buffers for INT64_MAX, gigabytes for 1e8 s. The window is now
// clamped with the warning and the buffers stay within their documented count.
TEST_F(DaqWithServer, HugeOrNonFiniteDurationsKeepTheBuffersBounded) {
  module->subscribe(kDaqSample);
  module->setDouble("/refreshrate", 200.0);  // the shortest buffer, 0.1 s
  struct Case {
    const char* path;
    double value;
    bool asInteger;
  };
  // The first case is cheap without the bound (a million buffers); the
  // later ones would allocate gigabytes.
  const Case cases[] = {{"/duration", 1e5, false},
                        {"/duration", 1e8, false},
                        {"/duration", 9223372036854775807.0, true},
                        {"/duration", std::numeric_limits<double>::infinity(), false},
                        {"/delay", -1e12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.value));
    module->setDouble("/duration", 0.01);
    module->setDouble("/delay", -0.001);
    testing::LogCapture capture;
    if (c.asInteger) {
      module->setInt(c.path, std::numeric_limits<std::int64_t>::max());
    } else {
      module->setDouble(c.path, c.value);
    }
    ASSERT_LE(module->getInt("/buffercount"), DataAcquisitionModule::kMaxBufferCount);
    ASSERT_LE(module->bufferCount(), DataAcquisitionModule::kMaxBufferCount);
    const double window = module->getDouble("/duration") + std::fabs(module->getDouble("/delay"));
    EXPECT_LE(window, static_cast<double>(module->bufferCount() - 1) * module->bufferSize());
    EXPECT_GE(capture.count("Module parameter " + std::string(c.path) + " clamped from"), 1u) << capture.all();
  }
  // NaN keeps the held window.
  module->setDouble("/duration", 2.0);
  const double delay = module->getDouble("/delay");
  module->setDouble("/duration", std::numeric_limits<double>::quiet_NaN());
  module->setDouble("/delay", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(module->getDouble("/duration"), 2.0);
  EXPECT_EQ(module->getDouble("/delay"), delay);
  EXPECT_FALSE(std::isnan(delay));
  EXPECT_EQ(module->triggerSettings().duration, 2.0);
}

// The longest duration the parameter allows keeps its whole window: a day at
// a 10 Hz refresh needs 864003 buffers of 0.1 s (a fixed count of 100000
// used to cut it to about 10000 s). Nothing is subscribed, so the buffers
// are counted, not allocated.
TEST_F(DaqWithServer, ADayOfDurationKeepsItsWholeHistory) {
  module->setDouble("/refreshrate", 10.0);
  module->setDouble("/duration", 86400.0);
  EXPECT_EQ(module->getDouble("/duration"), 86400.0);
  EXPECT_EQ(module->getDouble("/delay"), -0.001);
  EXPECT_DOUBLE_EQ(module->bufferSize(), 0.1);
  const auto needed = static_cast<std::int64_t>(std::ceil((0.001 + 86400.0 + 0.1) / 0.1));
  EXPECT_EQ(module->bufferCount(), needed + 1);
  EXPECT_EQ(module->getInt("/buffercount"), needed + 1);
  // The longest delay before it still fits.
  module->setDouble("/delay", -86400.0);
  EXPECT_EQ(module->getDouble("/delay"), -86400.0);
  module->setDouble("/duration", 86399.0);
  EXPECT_EQ(module->getDouble("/duration"), 86399.0);
  EXPECT_EQ(module->getDouble("/delay"), -86400.0);
  EXPECT_LE(module->bufferCount(), DataAcquisitionModule::kMaxBufferCount);
}

// Grid sizes within both ranges are taken whatever their product (8192 x
// 4096 points used to be cut to 2048 rows); a grid whose memory cannot be
// had is refused when set, with the grid held before kept.
TEST_F(DaqWithServer, LargeGridsAreTakenAndOnesWithoutMemoryRefused) {
  module->setInt("/grid/cols", 8192);
  module->setInt("/grid/rows", 4096);
  EXPECT_EQ(module->getInt("/grid/cols"), 8192);
  EXPECT_EQ(module->getInt("/grid/rows"), 4096);
  EXPECT_EQ(module->triggerSettings().gridRows, 4096u);

  module->limitGridMemory(std::uint64_t{1} << 20);  // as if no more than 1 MiB could be had
  EXPECT_EQ(failureOfSet([&] { module->setInt("/grid/cols", 16384); }),
            "Not enough memory for a grid of 4096 x 16384 points per signal; the previous grid is kept. Choose "
            "fewer rows or columns.");
  EXPECT_EQ(module->getInt("/grid/cols"), 8192);
  EXPECT_EQ(module->getInt("/grid/rows"), 4096);
  EXPECT_EQ(module->triggerSettings().gridCols, 8192u);
  EXPECT_EQ(failureOfSet([&] { module->setInt("/grid/rows", 16381); }).find("Not enough memory for a grid of 16381 x "),
            0u);
  EXPECT_EQ(module->triggerSettings().gridRows, 4096u);
  // A grid within the memory is taken.
  module->setInt("/grid/rows", 2);
  EXPECT_EQ(failureOfSet([&] { module->setInt("/grid/cols", 1024); }), "");
  EXPECT_EQ(module->getInt("/grid/rows"), 2);
  EXPECT_EQ(module->triggerSettings().gridCols, 1024u);
}

TEST_F(DaqWithServer, IntegerParametersTakeTheirKeywords) {
  const std::tuple<const char*, const char*, std::int64_t> cases[] = {
      {"/type", "continuous", 0},
      {"/type", "event_count_trigger", 8},
      {"/edge", "both", 3},
      {"/grid/mode", "linear", 2},
      {"/grid/direction", "bidirectional", 2},
      {"/fft/window", "blackman_harris", 3},
      {"/fft/window", "cos_squared", 18},
      {"/eventcount/mode", "incrementing_counter", 2},
      {"/eventcount/mode", "every_sample", 1},
  };
  for (const auto& [path, keyword, value] : cases) {
    module->setString(path, keyword);
    EXPECT_EQ(module->getInt(path), value) << path << " " << keyword;
  }
  EXPECT_EQ(module->triggerSettings().eventCountMode, 1u);
  const std::string docs = module->listNodesJson("/pulse/max", 0);
  EXPECT_NE(docs.find("The maximum pulse width for a pulse trigger."), std::string::npos) << docs;
}

TEST_F(DaqWithServer, AnUnknownWindowCodeIsRefusedWhenSet) {
  module->setInt("/fft/window", 3);
  EXPECT_EQ(module->getInt("/fft/window"), 3);
  EXPECT_NE(failureOfSet([&] { module->setInt("/fft/window", 5); }).find("Unknown FFT window function."),
            std::string::npos);
  EXPECT_EQ(module->getInt("/fft/window"), 3);
}

TEST_F(DaqWithServer, SubscriptionsRejectedWithTheirReasons) {
  testing::LogCapture capture;
  module->subscribe("/dev1/demods/0/sample.x.fft");
  EXPECT_EQ(capture.count("[error] The signal selector 'fft' must be followed by a complex selector, one of 'real', "
                          "'imag', 'abs', or 'phase'. Signal ignored."),
            1u)
      << capture.all();
  EXPECT_EQ(capture.count("[warning] Subscription to /dev1/demods/0/sample.x.fft rejected by the module."), 1u);
  module->subscribe("/dev1/demods/0/sample.r.avg.std");
  EXPECT_EQ(capture.count("Unsupported signal extensions 'std'. Signal ignored."), 1u);
  EXPECT_TRUE(module->demodInfos().empty());

  module->subscribe("/dev1/demods/3/sample.x");
  module->subscribe("/dev1/demods/3/sample.y");
  const auto& infos = module->demodInfos().at("dev1");
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_TRUE(infos[3].subscribed);
  EXPECT_EQ(infos[3].order, 4);
  EXPECT_EQ(infos[3].timeConstant, server.doubleValue("/dev1/demods/3/timeconstant").value());
  EXPECT_FALSE(infos[1].subscribed);
  EXPECT_TRUE(std::isnan(infos[1].timeConstant));
  module->unsubscribe("/dev1/demods/3/sample.x");
  EXPECT_TRUE(module->demodInfos().at("dev1")[3].subscribed);
  module->unsubscribe("*");
  EXPECT_FALSE(module->demodInfos().at("dev1")[3].subscribed);
}

// The module releases a demodulator's settings nodes itself when the caller
// releases the demodulator's samples, also while the caller releases those
// very nodes: nothing of the device stays subscribed but the trigger node of
// the running acquisition, and the module serves on.
TEST_F(DaqWithServer, ReleasingSamplesWithTheirSettingsNodesLeavesOnlyTheTriggerSubscribed) {
  struct Case {
    const char* subscribed;
    const char* released;
  };
  const Case cases[] = {
      {"/dev1/demods/0/sample.x", "/dev1/demods/0/sample.x"},
      {"/dev1/demods/0/*", "/dev1/demods/0/*"},
      {"*", "/dev1/*"},
  };
  module->setString("/triggernode", "/dev1/demods/1/sample.x");
  module->execute();  // the module's own releases restart a running acquisition
  for (const Case& c : cases) {
    module->subscribe(c.subscribed);
    module->unsubscribe(c.released);
    EXPECT_TRUE(module->isThreadActive()) << c.released;
  }
  module->stop();
  EXPECT_FALSE(module->demodInfos().at("dev1")[0].subscribed);
  EXPECT_EQ(session->listNodes(NodePaths("/dev1/*"), 34), std::vector<std::string>{"/dev1/demods/1/sample"});
}

TEST_F(DaqWithServer, TheTriggerNodeMustBeAbsolute) {
  module->setString("/triggernode", "dev1/demods/0/sample.x");
  try {
    module->execute();
    FAIL() << "execute accepted a relative trigger node";
  } catch (const VQAPIException& e) {
    EXPECT_NE(std::string(e.what()).find("The parameter 'trigger/triggernode' must be an absolute path."),
              std::string::npos);
  }
  module->setString("/triggernode", "/DEV1/Demods/0/Sample.R");
  module->execute();
  EXPECT_EQ(module->getString("/device"), "dev1");
  EXPECT_EQ(module->getInt("/enable"), 1);
  module->finish();
  EXPECT_EQ(module->triggerSettings().triggerPath, "/dev1/demods/0/sample");
  EXPECT_EQ(module->triggerSettings().source, 2u);
}

// In device time as fast as wall time, and at a modest span (the rate the
// module gives the demodulator): see daqSimConfig.
TEST_F(DaqInRealTime, ADemodulatorRateUpdateRestarts) {
  testing::LogCapture capture;
  module->setInt("/spectrum/enable", 1);
  module->setDouble("/spectrum/frequencyspan", 1000.0);
  module->subscribe("/dev1/demods/0/sample.xiy.fft.abs");
  module->setInt("/grid/cols", 1000);
  module->execute();
  EXPECT_EQ(module->getInt("/grid/cols"), 512);
  EXPECT_EQ(capture.count("Found frequency domain signal. Will change column size to 512."), 1u);
  // The device runs the span it was given at its own rate step; the module
  // takes that rate over.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const double rate = server.doubleValue("/dev1/demods/0/rate").value();
        return module->getDouble("/spectrum/frequencyspan") == rate;
      },
      kDaqBound));
  auto other = testing::makeModuleSession(server.port());
  other->connect();
  other->setDouble(NodePath("/dev1/demods/0/rate"), 2000.0);
  const double applied = server.doubleValue("/dev1/demods/0/rate").value();
  ASSERT_TRUE(testing::eventually([&] { return module->getDouble("/spectrum/frequencyspan") == applied; }, kDaqBound));
  EXPECT_GE(capture.count("Received update for '/dev1/demods/0/rate' - restarting."), 1u);
  EXPECT_GE(capture.count("Detected sampling rate change on subscribed demodulator /dev1/demods/0/rate: "), 1u);
  module->finish();
}

// The span of 13 kHz is the rate of the stream: in device time as fast as
// wall time (see daqSimConfig).
TEST_F(DaqInRealTime, AutoBandwidthForcesTheTimeConstant) {
  module->setInt("/spectrum/enable", 1);
  module->subscribe("/dev1/demods/0/sample.xiy.fft.abs");
  server.writeLog().clear();
  module->setInt("/spectrum/autobandwidth", 1);
  EXPECT_EQ(module->getInt("/spectrum/autobandwidth"), 0);
  bool found = false;
  for (const auto& record : server.writeLog().entries()) {
    if (record.path == "/dev1/demods/0/timeconstant") {
      EXPECT_NEAR(record.real, 6.763e-5, 1e-8);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(DaqWithServer, EdgeTriggeredGridsAreReadWhenComplete) {
  ASSERT_TRUE(squareWaveOnX());
  module->setInt("/type", 1);
  module->setInt("/grid/mode", 2);
  module->setInt("/grid/rows", 3);
  module->setInt("/count", 2);
  module->setDouble("/holdoff/time", 0.0);
  module->setDouble("/refreshrate", 20.0);
  module->execute();
  ASSERT_TRUE(testing::eventually([&] { return module->finished(); }, kDaqBound));
  EXPECT_EQ(module->progress(), 1.0);

  CoreNodeTree tree;
  module->readNodes(tree);
  auto* node = sampleX(tree);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ChunkHeader& header = *node->getChunkHeader(i);
    EXPECT_EQ(header.triggernumber, i);
    EXPECT_TRUE(header.isFinished());
    EXPECT_EQ(header.gridrows, 3u);
    EXPECT_EQ(header.gridcols, 512u);
    const auto& samples = node->chunks()[i]->samples;
    ASSERT_EQ(samples.size(), 3u * 512u);
    // Each row shows the edge: low before the trigger, high after it.
    for (std::size_t row = 0; row < 3; ++row) {
      EXPECT_LT(samples[row * 512 + 5].value, 0.0) << i << " " << row;
      EXPECT_GT(samples[row * 512 + 500].value, 0.0) << i << " " << row;
    }
  }
  // The grids left the module with that read.
  CoreNodeTree again;
  module->readNodes(again);
  EXPECT_EQ(again.find("/dev1/demods/0/sample.x"), again.end());
  EXPECT_EQ(carrier.pop(), nullptr);
}

// A trigger within the first half buffer margin (0.05 s) of device time, as
// on a device just started or whose timestamps were just reset, is read
// like any other. Its frame used to wait for ever (its due point wrapped
// below tick 0), and every trigger queued behind it with it.
TEST_F(DaqOnManualClock, ATriggerAtTheStartOfDeviceTimeIsRead) {
  const auto edge = static_cast<std::uint64_t>(0.02 * server.config().clockbase);
  ASSERT_TRUE(server.scriptSignal(kDaqSample, sim::ScriptedSignal::step(-10.0, 10.0, edge)));
  module->subscribe("/dev1/demods/0/sample.x");
  module->setString("/triggernode", "/dev1/demods/0/sample.x");
  module->setInt("/grid/mode", 2);
  module->setInt("/count", 1);
  module->setDouble("/holdoff/time", 0.0);
  module->setDouble("/refreshrate", 20.0);
  module->execute();
  // Device time moves 2 ms per check, so that the grid steps (paced by the
  // wall clock) see the recorded data grow.
  ASSERT_TRUE(testing::eventually(
      [&] {
        server.advanceClock(0.002);
        return module->finished();
      },
      kDaqBound));

  CoreNodeTree tree;
  module->readNodes(tree);
  auto* node = sampleX(tree);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 1u);
  EXPECT_TRUE(node->getChunkHeader(0)->isFinished());
  const auto& samples = node->chunks()[0]->samples;
  ASSERT_EQ(samples.size(), 512u);
  // The frame of that edge, recorded to its end: low before it, high after.
  EXPECT_LT(samples.front().timestamp, edge);
  EXPECT_GT(samples.back().timestamp, edge);
  EXPECT_LT(samples[5].value, 0.0);
  EXPECT_GT(samples.back().value, 0.0);
  EXPECT_EQ(carrier.pop(), nullptr);
}

// A save asked for while the acquisition runs (save/directory, then the
// module's save, which sets save/filename and save/save) writes the grids
// acquired so far, and the acquisition goes on with every trigger it had.
TEST_F(DaqWithServer, ASaveWhileRunningWritesTheGridsAndLosesNoTrigger) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  ASSERT_TRUE(squareWaveOnX());
  module->setInt("/type", 1);
  module->setInt("/grid/mode", 2);
  module->setInt("/count", 1000000);
  module->setDouble("/holdoff/time", 0.0);
  module->setDouble("/refreshrate", 20.0);
  module->execute();
  ASSERT_TRUE(testing::eventually([&] { return module->progress() >= 3.0 / 1000000.0; }, kDaqBound));

  module->setString("/save/directory", dir.path().string());
  module->setInt("/save/fileformat", 1);  // CSV
  module->save("daqrun");
  ASSERT_TRUE(testing::eventually([&] { return module->getInt("/save/save") != 1; }, kDaqBound));
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_EQ(module->getString("/save/error"), "");
  EXPECT_FALSE(module->finished());

  // Every data line of the saved files is one sample of a saved grid.
  const fs::path folder = dir.path() / "daqrun_000";
  ASSERT_TRUE(fs::is_directory(folder));
  std::size_t savedLines = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".csv") continue;
    if (entry.path().filename().string().find("header") != std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) savedLines += line.empty() ? 0 : 1;
  }
  EXPECT_GE(savedLines, 3u * 512u);

  // The grids read afterwards begin with trigger 0 and have no gap: the save
  // neither restarted the acquisition nor dropped a trigger.
  CoreNodeTree tree;
  module->readNodes(tree);
  auto* node = sampleX(tree);
  ASSERT_NE(node, nullptr);
  std::size_t finishedGrids = 0;
  for (std::size_t i = 0; i < node->chunkCount(); ++i) {
    const ChunkHeader& header = *node->getChunkHeader(i);
    EXPECT_EQ(header.triggernumber, i);
    if (header.isFinished()) ++finishedGrids;
  }
  EXPECT_GE(finishedGrids * 512u, savedLines);
  EXPECT_EQ(carrier.pop(), nullptr);
}

TEST_F(DaqWithServer, TrackingTriggersDeliverTheirBaselineWhateverTheDeviceNameCase) {
  // A square wave around a slow baseline: every rising edge crosses it.
  const std::uint64_t period = static_cast<std::uint64_t>(0.05 * server.config().clockbase);
  ASSERT_TRUE(server.scriptSignal(kDaqSample, sim::ScriptedSignal::square(-10.0, 10.0, period)));
  module->setString("/device", "DEV1");
  module->subscribe("/dev1/demods/0/sample.x");
  module->setString("/triggernode", "/dev1/demods/0/sample.x");
  module->setInt("/type", 4);  // tracking edge: its low-pass baseline is a result node
  module->setDouble("/bandwidth", 1.0);
  module->setInt("/grid/mode", 2);
  module->setDouble("/holdoff/time", 0.0);
  module->setDouble("/refreshrate", 20.0);
  module->execute();
  // The baseline is read under the lower-cased path the other signals have.
  CoreNodeTree tree;
  ASSERT_TRUE(testing::eventually(
      [&] {
        module->readNodes(tree);
        return tree.find("/dev1/trigger/lowpass") != tree.end();
      },
      kDaqBound));
  EXPECT_EQ(tree.find("/DEV1/trigger/lowpass"), tree.end());
  EXPECT_EQ(carrier.pop(), nullptr);
}

TEST_F(DaqReads, AReadThatTimedOutLosesNoResults) {
  const std::uint64_t period = static_cast<std::uint64_t>(0.05 * server.config().clockbase);
  ASSERT_TRUE(server.scriptSignal(kDaqSample, sim::ScriptedSignal::square(-10.0, 10.0, period)));
  module->subscribe("/dev1/demods/0/sample.x");
  module->setString("/triggernode", "/dev1/demods/0/sample.x");
  module->setDouble("/holdoff/time", 0.0);
  module->setDouble("/refreshrate", 20.0);
  module->setInt("/count", 2);
  module->execute();
  ASSERT_TRUE(testing::eventually([&] { return module->finished(); }, kDaqBound));

  CoreNodeTree first;
  try {
    module->readNodes(first);
    FAIL() << "the first read did not time out";
  } catch (const VQAPIException& e) {
    EXPECT_NE(std::string(e.what()).find("Timeout during read."), std::string::npos);
  }
  // The grids are still with the module: the next read receives both.
  CoreNodeTree second;
  module->readNodes(second);
  const auto found = second.find("/dev1/demods/0/sample.x");
  ASSERT_NE(found, second.end());
  EXPECT_EQ(found->second->chunkCount(), 2u);
}

TEST_F(DaqInRealTime, ContinuousGridsAverageRepeatedRows) {
  module->subscribe("/dev1/demods/0/sample.x.avg");
  module->setString("/device", "dev1");
  module->setInt("/type", 0);
  module->setInt("/grid/mode", 2);
  module->setInt("/grid/rows", 2);
  module->setInt("/grid/repetitions", 2);
  module->setInt("/grid/direction", 1);
  module->setInt("/grid/cols", 64);
  module->setDouble("/refreshrate", 20.0);
  module->setDouble("/delay", 0.0);
  module->setDouble("/duration", 0.02);
  module->execute();
  ASSERT_TRUE(testing::eventually([&] { return module->finished(); }, kDaqBound));
  EXPECT_EQ(module->progress(), 1.0);
  CoreNodeTree tree;
  module->readNodes(tree);
  const auto found = tree.find("/dev1/demods/0/sample.x.avg");
  ASSERT_NE(found, tree.end());
  auto* node = dynamic_cast<vqData<CoreDouble>*>(found->second.get());
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 1u);
  const ChunkHeader& header = *node->getChunkHeader(0);
  EXPECT_TRUE(header.isFinished());
  EXPECT_EQ(header.gridrows, 2u);
  EXPECT_EQ(header.gridcols, 64u);
  EXPECT_EQ(header.gridrepetitions, 2u);
  EXPECT_EQ(header.griddirection, 1u);
  EXPECT_NE(header.flags & 0x200u, 0u);  // the last record completed its cells
  EXPECT_NEAR(header.gridcoldelta, 0.02 / 64, 1e-6);
  const auto& samples = node->chunks()[0]->samples;
  ASSERT_EQ(samples.size(), 128u);
  for (std::size_t row = 0; row < 2; ++row) {
    // Reversed rows: the newest column comes first.
    EXPECT_GT(samples[row * 64 + 1].timestamp, samples[row * 64 + 62].timestamp) << row;
    std::size_t numbers = 0;
    for (std::size_t c = 0; c < 64; ++c) numbers += std::isnan(samples[row * 64 + c].value) ? 0 : 1;
    EXPECT_GT(numbers, 60u) << row;
  }
}

TEST(DaqVectorSplitter, LongVectorsArriveInPiecesWithoutGaps) {
  sim::SimConfig config;
  config.devices = {sim::DeviceSetup::parse("dev1:XLSDT")};
  config.deviceModel.enabled = true;
  config.deviceModel.xlsSamplesPerVector = 100000;
  // Device time moves only when the test says so: one step releases two
  // whole vectors and the start of a third.
  config.manualClock = true;
  sim::SimServer server(config);
  server.start();
  auto session = testing::makeModuleSession(server.port());
  session->connect();
  session->subscribe(NodePath(kDaqSample));
  const double rate = server.doubleValue("/dev1/demods/0/rate").value();
  server.advanceClock(250000.0 / rate);
  DemodVectorSplitter splitter(*session);
  test::EventBuffer buffer;
  VQEvent& event = *buffer;
  struct Piece {
    std::uint32_t count;
    std::uint64_t first, last;
  };
  std::vector<Piece> pieces;
  std::size_t raw = 0;
  auto take = [&] {
    ASSERT_EQ(event.valueType, 3u);
    const auto* samples = static_cast<const CoreDemodSample*>(event.value);
    pieces.push_back({event.count, samples[0].timestamp, samples[event.count - 1].timestamp});
    EXPECT_EQ(lowerCaseEventPath(event), kDaqSample);
  };
  // A whole vector of 100000 samples: a piece of 65536, then one of 34464.
  auto wholeVectorSeen = [&] {
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i].count == 65536 && pieces[i + 1].count == 34464) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!wholeVectorSeen() && std::chrono::steady_clock::now() < deadline) {
    if (splitter.emitNext(event)) {
      take();
      continue;
    }
    session->poll(event, std::chrono::milliseconds(100));
    splitter.feed(event);
    if (splitter.emitNext(event)) {
      take();
    } else if (DemodVectorSplitter::consumeRaw(event)) {
      ++raw;
      EXPECT_EQ(event.valueType, 0u);
    }
  }
  session->unsubscribe(NodePath(kDaqSample));
  ASSERT_TRUE(wholeVectorSeen());
  EXPECT_GE(raw, 1u);  // blocks are held until their vector is complete
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].count != 65536) continue;
    const std::uint64_t dt = (pieces[i].last - pieces[i].first) / 65535;
    EXPECT_GT(dt, 0u);
    EXPECT_EQ(pieces[i + 1].first, pieces[i].last + dt);
  }
  // Forgetting the path drops its half-assembled vector.
  EXPECT_EQ(splitter.entryCount(), 1u);
  splitter.removePath(PathSignalPair("/DEV1/DEMODS/0/SAMPLE.x"));
  EXPECT_EQ(splitter.entryCount(), 0u);
  session->disconnect();
  server.stop();
}

}  // namespace
}  // namespace vantrel
