// The PID advisor module against the simulated server's PID and PLL units:
// advise, the response waves, To Device, tune, and the device binding.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/pid-advisor/PidAdvisorModule.hpp"
#include "modules/pid-advisor/PidSimConfig.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/ParamWriteGate.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Bound of the waits for the module thread.
constexpr auto kPidBound = std::chrono::seconds(60);

double simSpread(double p, double i) { return 1.0 + std::pow((p - 2.0) / 2.0, 2) + std::pow((i - 20.0) / 20.0, 2); }

class PidAdvisorSimTest : public ::testing::Test {
 protected:
  explicit PidAdvisorSimTest(const std::string& type = "VRXDT") : server_(config(type)) {
    server_.start();
    session_ = testing::makeModuleSession(server_.port());
    session_->connect();
    module_ = std::dynamic_pointer_cast<PidAdvisorModule>(
        makeModule(moduleTypeFromName("pidAdvisor"), carrier_, *session_, "", ""));
  }
  ~PidAdvisorSimTest() override {
    if (module_) module_->stop();
    module_.reset();
    session_.reset();
    server_.stop();
  }
  static sim::SimConfig config(const std::string& type) {
    sim::SimConfig c = testing::pidTuneServerConfig();
    c.devices = {sim::DeviceSetup::parse("dev1234:" + type)};
    return c;
  }
  void run(const std::string& device = "dev1234") {
    module_->start();
    module_->setString("/device", device);
    module_->execute();
  }
  std::vector<sim::WriteRecord> writesUnder(const std::string& prefix) {
    std::vector<sim::WriteRecord> out;
    for (auto& w : server_.writeLog().entries())
      if (w.path.compare(0, prefix.size(), prefix) == 0) out.push_back(w);
    return out;
  }
  CoreAdvisorWave wave(const char* name) {
    CoreNodeTree nodes = module_->getNodes(name);
    auto* node = dynamic_cast<vqData<CoreAdvisorWave>*>(nodes.find(name)->second.get());
    return node != nullptr ? node->lastChunk().samples.at(0) : CoreAdvisorWave();
  }

  testing::LogCapture log_;
  sim::SimServer server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<PidAdvisorModule> module_;
};

TEST_F(PidAdvisorSimTest, AdviseChoosesRateAndDemodulatorForTheTarget) {
  ASSERT_NE(module_, nullptr);
  module_->setInt("/auto", 0);
  module_->setDouble("/pid/targetbw", 100.0);
  run();
  module_->setInt("/calculate", 1);
  // Rate and time constant are chosen before the fit starts.
  ASSERT_TRUE(testing::eventually([&] { return module_->getDouble("/pid/rate") == 1757812.5; }, kPidBound));
  EXPECT_EQ(module_->getDouble("/demod/timeconstant"), advisedDemodTimeConstant(4, 1e-7, 100.0));
  // A set during the fit interrupts it; the choices stay, the command is reset.
  const std::size_t interrupted = log_.count("PID Advisor: calculation interrupted");
  module_->setInt("/calculate", 0);
  ASSERT_TRUE(
      testing::eventually([&] { return log_.count("PID Advisor: calculation interrupted") > interrupted; }, kPidBound));
  EXPECT_EQ(module_->getDouble("/pid/rate"), 1757812.5);
}

TEST_F(PidAdvisorSimTest, ResponseWavesOverFrequencyAndTime) {
  module_->setInt("/auto", 0);
  run();
  module_->setInt("/response", 1);
  ASSERT_TRUE(testing::eventually([&] { return module_->getInt("/response") == 0; }, kPidBound));
  const CoreAdvisorWave bode = wave("/bode");
  EXPECT_EQ(bode.getSignal("grid").size(), 500u);
  EXPECT_EQ(bode.getSignal("x").size(), 500u);
  EXPECT_EQ(bode.header().sampleformat, 0);
  EXPECT_EQ(bode.getSignal("grid").front(), module_->getDouble("/display/freqstart"));
  const CoreAdvisorWave step = wave("/step");
  EXPECT_EQ(step.getSignal("grid").size(), 250u);
  EXPECT_EQ(step.header().sampleformat, 1);
  EXPECT_EQ(step.getSignal("y"), std::vector<double>(250, 0.0));
  EXPECT_EQ(step.getSignal("grid").back(), module_->getDouble("/display/timestop"));
  EXPECT_GT(module_->getDouble("/bw"), 0.0);
  EXPECT_EQ(wave("/impulse").getSignal("grid").size(), 0u);
}

TEST_F(PidAdvisorSimTest, ToDeviceWritesInOrder) {
  struct Case {
    const char* type;
    const char* prefix;
    std::vector<std::string> leaves;
  };
  module_->setInt("/auto", 0);
  module_->setInt("/index", 1);
  module_->setInt("/dut/source", 4);
  module_->setDouble("/dut/fcenter", 12345.0);
  run();
  for (const Case& c : {Case{"pid",
                             "/dev1234/pids/1/",
                             {"p", "i", "d", "rate", "dlimittimeconstant", "demod/order", "demod/timeconstant",
                              "demod/harmonic", "center", "limitlower", "limitupper"}},
                        Case{"pll",
                             "/dev1234/plls/1/",
                             {"autotimeconstant", "autopid", "p", "i", "d", "timeconstant", "order", "harmonic"}}}) {
    module_->setString("/pid/type", c.type);
    const std::size_t before = server_.writeLog().size();
    module_->setInt("/todevice", 1);
    ASSERT_TRUE(server_.writeLog().waitForSize(before + c.leaves.size(), 20s)) << c.type;
    const auto all = server_.writeLog().entries();
    std::vector<std::string> leaves;
    for (std::size_t k = before; k < all.size(); ++k) {
      ASSERT_EQ(all[k].path.compare(0, std::string(c.prefix).size(), c.prefix), 0) << all[k].path;
      leaves.push_back(all[k].path.substr(std::string(c.prefix).size()));
    }
    EXPECT_EQ(leaves, c.leaves) << c.type;
  }
  const double p = module_->getDouble("/pid/p");
  EXPECT_EQ(server_.doubleValue("/dev1234/plls/1/p"), p);
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/1/center"), 12345.0);
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/1/limitupper"), 2.0 * module_->getDouble("/bw"));
  EXPECT_EQ(server_.integerValue("/dev1234/plls/1/autopid"), 0);
}

// A caller polls "todevice" until it is back at 0 and then reads the
// device: the module thread is held right after it lowered the flag, and
// every coefficient of the command has reached the device by then.
TEST_F(PidAdvisorSimTest, ToDeviceDropsOnlyOnceTheWriteHasEnded) {
  struct Case {
    const char* type;
    const char* pNode;
    std::size_t writes;  // of the command, with the defaults of the other settings
  };
  module_->setInt("/auto", 0);
  run();
  const std::shared_ptr<ModuleParam> flag = module_->params().at("/todevice");
  for (const Case& c : {Case{"pid", "/dev1234/pids/0/p", 8}, Case{"pll", "/dev1234/plls/0/p", 8}}) {
    SCOPED_TRACE(c.type);
    module_->setString("/pid/type", c.type);
    module_->setDouble("/pid/p", 3.25);
    (void)module_->getInt("/index");  // the sets are applied
    const std::size_t before = server_.writeLog().size();
    testing::ParamWriteGate gate(flag, [&flag] { return static_cast<ModuleParamInt&>(*flag).get() == 0; });
    module_->setInt("/todevice", 1);
    ASSERT_TRUE(gate.waitUntilHeld());
    // Held: nothing the module sends from now on can count here.
    EXPECT_TRUE(server_.writeLog().waitForSize(before + c.writes, 20s)) << server_.writeLog().size() - before;
    EXPECT_EQ(server_.doubleValue(c.pNode), module_->getDouble("/pid/p"));
  }
}

TEST_F(PidAdvisorSimTest, TuneKeepsTheBestMeasuredCoefficientsWhenStopped) {
  module_->setInt("/auto", 0);
  run();
  module_->setInt("/tune", 1);
  ASSERT_TRUE(testing::eventually([&] { return writesUnder("/dev1234/pids/0/i").size() >= 12; }, kPidBound));
  const std::size_t interrupted = log_.count("PID Advisor: tuning interrupted");
  module_->setInt("/tune", 0);
  ASSERT_TRUE(
      testing::eventually([&] { return log_.count("PID Advisor: tuning interrupted") > interrupted; }, kPidBound));
  // Trials are (p, i) pairs; the last write pair restored the best measured
  // one. Every trial but the interrupted last one was measured.
  const auto ps = writesUnder("/dev1234/pids/0/p");
  const auto is = writesUnder("/dev1234/pids/0/i");
  ASSERT_EQ(ps.size(), is.size());
  ASSERT_GE(ps.size(), 3u);
  const double p = ps.back().real;
  const double i = is.back().real;
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/0/p"), p);
  bool isTrial = false;
  for (std::size_t k = 0; k + 1 < ps.size(); ++k) {
    if (ps[k].real == p && is[k].real == i) isTrial = true;
    if (k + 2 < ps.size()) {
      EXPECT_LE(simSpread(p, i), simSpread(ps[k].real, is[k].real)) << k;
    }
  }
  EXPECT_TRUE(isTrial);
  EXPECT_LT(simSpread(p, i), simSpread(1.0, 10.0));
  // The parameters do not follow the device.
  EXPECT_EQ(module_->getDouble("/pid/p"), 1.0);
}

TEST_F(PidAdvisorSimTest, TunePassThatCannotMeasureClearsTheCommand) {
  // A silent error stream ends the pass after the (virtual) silence limit;
  // a tuner mode without coefficients ends it at once.
  auto virtualNow = std::make_shared<std::chrono::steady_clock::time_point>();
  TuneWaitOptions wait;
  wait.clock = [virtualNow] { return *virtualNow += 1s; };
  wait.pollTimeout = 1ms;
  module_->setTuneWait(wait);
  ASSERT_TRUE(server_.setInteger("/dev1234/pids/0/enable", 0));
  module_->setInt("/auto", 0);
  run();
  for (const std::int64_t mode : {std::int64_t{3}, std::int64_t{0}}) {
    const std::size_t aborted = log_.count("PID Advisor: calculation was incomplete - tuning aborted");
    module_->setInt("/tuner/mode", mode);
    module_->setInt("/tune", 1);
    ASSERT_TRUE(testing::eventually([&] { return log_.count("tuning aborted") == aborted + 1; }, kPidBound)) << mode;
    ASSERT_TRUE(testing::eventually([&] { return module_->getInt("/tune") == 0; }, kPidBound)) << mode;
  }
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/0/p"), 1.0);  // the start restored
}

TEST_F(PidAdvisorSimTest, SwitchingAwayFromPllForgetsItsAutoTimeConstant) {
  // Not started: a get applies the queued sets on this thread.
  module_->setString("/device", "dev1234");
  module_->setString("/pid/type", "pll");
  module_->getInt("/index");
  EXPECT_TRUE(module_->settings().pllAutoTimeConstant);  // the simulated PLL has it on
  EXPECT_EQ(module_->settings().pidInputIndex, 3);
  module_->setString("/pid/type", "pid");
  module_->getInt("/index");
  EXPECT_FALSE(module_->settings().pllAutoTimeConstant);
  EXPECT_EQ(module_->settings().pidInputIndex, 0);
}

class PidAdvisorUnknownDeviceTest : public PidAdvisorSimTest {
 protected:
  PidAdvisorUnknownDeviceTest() : PidAdvisorSimTest("XYZDT") {}
};

TEST_F(PidAdvisorUnknownDeviceTest, DeviceTypeIsReadAgainAfterAFailedFill) {
  module_->setInt("/auto", 0);
  run();
  module_->setInt("/response", 1);
  ASSERT_TRUE(testing::eventually([&] { return log_.count("Unknown device type.") >= 1; }, kPidBound));
  ASSERT_TRUE(testing::eventually([&] { return module_->getInt("/response") == 0; }, kPidBound));
  EXPECT_EQ(module_->getDouble("/bw"), 0.0);
  // The instrument now reports a known type: the next calculation uses it.
  ASSERT_TRUE(server_.setText("/dev1234/features/devtype", "VRXDT"));
  module_->setInt("/response", 1);
  ASSERT_TRUE(testing::eventually([&] { return module_->getDouble("/bw") > 0.0; }, kPidBound));
  EXPECT_EQ(log_.count("Invalid or not yet supported pid input signal index"), 0u);
}

class PidAdvisorTq2Test : public PidAdvisorSimTest {
 protected:
  PidAdvisorTq2Test() : PidAdvisorSimTest("TQ2LI") {}
  std::vector<std::string> toDeviceLeaves() {
    const std::size_t before = server_.writeLog().size();
    module_->setInt("/todevice", 1);
    EXPECT_TRUE(testing::eventually([&] { return module_->getInt("/todevice") == 0; }, kPidBound));
    // The last write of the command is the limit or range (dut/source 4).
    EXPECT_TRUE(testing::eventually(
        [&] {
          const auto all = server_.writeLog().entries();
          return all.size() > before && (all.back().path.ends_with("range") || all.back().path.ends_with("limitupper"));
        },
        kPidBound));
    std::vector<std::string> leaves;
    const auto all = server_.writeLog().entries();
    for (std::size_t k = before; k < all.size(); ++k)
      leaves.push_back(all[k].path.substr(std::string("/dev1234/pids/0/").size()));
    return leaves;
  }
};

TEST_F(PidAdvisorTq2Test, ToDeviceOnTq2AfterTheTypeIsKnown) {
  module_->setInt("/auto", 0);
  module_->setInt("/dut/source", 4);
  run();
  // Before any calculation the type is not known: rate and limits as for others.
  EXPECT_EQ(toDeviceLeaves(),
            (std::vector<std::string>{"p", "i", "d", "rate", "dlimittimeconstant", "demod/order", "demod/timeconstant",
                                      "demod/harmonic", "center", "limitlower", "limitupper"}));
  module_->setInt("/response", 1);
  ASSERT_TRUE(testing::eventually([&] { return module_->getInt("/response") == 0; }, kPidBound));
  EXPECT_EQ(toDeviceLeaves(), (std::vector<std::string>{"p", "i", "d", "demod/order", "demod/timeconstant",
                                                        "demod/harmonic", "center", "range"}));
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/0/range"), 2.0 * module_->getDouble("/bw"));
}

}  // namespace
}  // namespace vantrel
