// A stop of the impedance module while a compensation step runs, with the
// real sweeper against the simulated device. The module thread is held where
// the step configures its sweep until the test has made the stop's first
// move (a stop request, as a clear, a disconnect and the end of a connection
// make before they wait; a stop that gave the module up; a plain stop, as
// the destruction of a module does), then let go: the sweeper is not started
// again, nothing of it reaches the device from then on, the stop does not
// wait on a sweeper thread that never runs, every thread ends, the module's
// next start brings the sweeper back, and the module's session closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/NodePath.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/impedance/module/CalibrationSweep.hpp"
#include "modules/impedance/module/ImpedanceModule.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/JoinTimeoutException.hpp"
#include "threading/Runnable.hpp"

namespace vantrel {
namespace {

constexpr const char* kDevice = "dev1234";
constexpr const char* kGridNode = "/dev1234/oscs/0/freq";  // what a sweep writes first
constexpr const char* kInterrupted = "Calibration interrupted.";

// Holds the module thread at the configuration of a step's sweep while armed.
class ConfigureGate {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    reached_ = false;
  }
  // Module thread: waits, while armed, until opened (bounded: a test that
  // failed before opening must not hold the thread for ever).
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, testing::kEventBound, [&] { return !armed_; });
  }
  bool waitUntilReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kEventBound, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
};

class GatedSweep final : public CalibrationSweep {
 public:
  GatedSweep(std::unique_ptr<CalibrationSweep> sweep, std::shared_ptr<ConfigureGate> gate)
      : sweep_(std::move(sweep)), gate_(std::move(gate)) {}
  std::shared_ptr<threading::Runnable> runnable() override { return sweep_->runnable(); }
  void configure(const CalibrationSweepSettings& settings, const std::function<bool()>& ownerStopping) override {
    gate_->pass();
    sweep_->configure(settings, ownerStopping);
  }
  std::optional<CalibrationSweepResult> measure(const CalibrationSweepPoll& poll) override {
    return sweep_->measure(poll);
  }
  void finish() noexcept override { sweep_->finish(); }

 private:
  std::unique_ptr<CalibrationSweep> sweep_;
  std::shared_ptr<ConfigureGate> gate_;
};

// How the stop begins while the module thread is held.
enum class StopMove {
  kAskedFirst,  // requestStop, then stop
  kGivenUp,     // requestStop, then a stop out of time: it gives the module up
  kPlainStop,   // stop alone, on a thread of its own
};

struct StopCase {
  const char* name;
  bool laterStep;  // a step after a completed one: the sweeper exists and ran
  StopMove move;
};

class StopDuringStep : public ::testing::TestWithParam<StopCase> {
 protected:
  StopDuringStep() : server_(serverConfig()) {
    server_.start();
    session_ = testing::makeModuleSession(server_.port());
    session_->connect();
    // Modest streams: the compressed device time would flood the connection.
    for (const char* demod : {"/dev1234/demods/0/rate", "/dev1234/demods/1/rate"}) {
      session_->setDouble(NodePath(demod), 100.0);
    }
    ImpedanceModuleSeams seams;
    seams.makeSweep = [this](threading::ExceptionCarrier& carrier, ClientSession& inner, const std::string& directory,
                             const std::string& extraText) {
      sweeper_ = makeSweeperFacade(carrier, inner, directory, extraText);
      // Paces the step's poll of the sweep's progress, as the module's own
      // pause does; no check rests on it.
      auto poll = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
      return std::make_unique<GatedSweep>(makeSweeperCalibrationSweep(sweeper_, poll), gate_);
    };
    // Settling waits shrink to a short polling wait; the sweep runs in device time.
    seams.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    module_ = ImpedanceModule::create(carrier_, *session_, dir_.path().string(), std::string(), std::move(seams));
    module_->start();
    module_->execute();
    module_->setString("/device", kDevice);
    module_->setDouble("/freq/start", 100e3);
    module_->setDouble("/freq/stop", 1e6);
    module_->setInt("/freq/samplecount", 5);
    module_->setInt("/mode", 5);  // short, then load
  }
  ~StopDuringStep() override {
    if (module_) module_->stop();
    module_.reset();
    sweeper_.reset();
    session_.reset();
    server_.stop();
  }

  static sim::SimConfig serverConfig() {
    sim::SimConfig config;
    config.speedFactor = 20.0;
    config.deviceModel.enabled = true;
    config.deviceModel.testDevice.kind = sim::TestDevice::Kind::Through;
    config.deviceModel.testDevice.resistance = 0.5;
    config.devices = {sim::DeviceSetup::parse(std::string(kDevice) + ":NKDT")};
    return config;
  }

  // Listings made since `from` of the streams a compensation sweep subscribes.
  std::vector<std::string> sweepListingsSince(std::size_t from) const {
    std::vector<std::string> out;
    const std::vector<std::string> listed = server_.listedPaths();
    for (std::size_t i = from; i < listed.size(); ++i) {
      if (listed[i].find("/sample") != std::string::npos) out.push_back(listed[i]);
    }
    return out;
  }
  std::size_t gridWritesSince(std::size_t from) {
    const std::vector<sim::WriteRecord> log = server_.writeLog().entries();
    return static_cast<std::size_t>(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())),
                                                  log.end(),
                                                  [](const sim::WriteRecord& w) { return w.path == kGridNode; }));
  }
  bool messagesContain(const std::string& text) const {
    const auto& entries = module_->messages().entries;
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.second == text; });
  }
  bool messageTextContains(const std::string& text) const { return messageText().find(text) != std::string::npos; }
  std::string messageText() const {
    std::string out;
    for (const auto& e : module_->messages().entries) out += e.second + "\n";
    return out;
  }

  testing::TempDir dir_;
  sim::SimServer server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<ConfigureGate> gate_ = std::make_shared<ConfigureGate>();
  std::shared_ptr<CoreModule> sweeper_;
  std::shared_ptr<ImpedanceModule> module_;
};

TEST_P(StopDuringStep, StartsNoSweeperAndKeepsNothingWaiting) {
  const StopCase c = GetParam();
  if (c.laterStep) {
    module_->setInt("/calibrate", 1);
    ASSERT_TRUE(testing::eventually([&] { return module_->getInt("/calibrate") == 0; }));
    ASSERT_EQ(module_->getInt("/status"), 1) << module_->getString("/message");
    ASSERT_TRUE(sweeper_->isThreadActive());
  }
  gate_->arm();
  module_->setInt("/calibrate", 1);
  ASSERT_TRUE(gate_->waitUntilReached());
  const std::size_t listed = server_.listedPaths().size();
  const std::size_t written = server_.writeLog().size();

  switch (c.move) {
    case StopMove::kAskedFirst:
      module_->requestStop();
      gate_->open();
      module_->stop();
      break;
    case StopMove::kGivenUp: {
      module_->requestStop();
      {
        // The call's time is up: the stop joins nothing and gives up.
        const threading::StopDeadlineScope outOfTime(std::chrono::steady_clock::now());
        EXPECT_THROW(module_->stop(), threading::JoinTimeoutException);
      }
      gate_->open();
      module_->stop();  // waits until the given-up thread has ended
      break;
    }
    case StopMove::kPlainStop: {
      std::thread stopper([&] { module_->stop(); });
      EXPECT_TRUE(testing::eventually([&] { return module_->isStopping(); }));
      gate_->open();
      stopper.join();
      break;
    }
  }

  // The stop did not wait out the set queue of a sweeper that never ran (a
  // setting of the step would then fail with the queue's time-out), nor for
  // a sweep started after it began.
  EXPECT_FALSE(messageTextContains(module_texts::setTimeout("sweep"))) << messageText();
  EXPECT_EQ(sweepListingsSince(listed), std::vector<std::string>{}) << "subscribed after the stop began";
  EXPECT_EQ(gridWritesSince(written), 0u) << "a sweep ran after the stop began";
  EXPECT_TRUE(messagesContain(kInterrupted)) << messageText();
  EXPECT_FALSE(module_->hasLiveThreads());
  EXPECT_TRUE(testing::eventually([&] { return !sweeper_->isThreadActive() && !sweeper_->hasLiveThreads(); }));

  // The sweeper's restart belongs to the module's next start (as the next
  // execute of the C API makes it): then it sweeps again.
  module_->restartThread();
  module_->execute();
  const std::size_t restarted = server_.writeLog().size();
  module_->setInt("/step", 0);
  module_->setInt("/calibrate", 1);
  ASSERT_TRUE(testing::eventually([&] { return module_->getInt("/calibrate") == 0; }));
  EXPECT_NE(module_->getString("/message").find("Calibration step SHORT successfully finished."), std::string::npos)
      << module_->getString("/message");
  EXPECT_GT(gridWritesSince(restarted), 0u);
  module_->stop();

  // The module's own session to the server (its sweeper's) closes with it.
  module_.reset();
  sweeper_.reset();
  EXPECT_TRUE(testing::eventually([&] { return server_.sessionCount() == 1; })) << server_.sessionCount();
}

INSTANTIATE_TEST_SUITE_P(Moments, StopDuringStep,
                         ::testing::Values(StopCase{"FirstStepAskedFirst", false, StopMove::kAskedFirst},
                                           StopCase{"FirstStepGivenUp", false, StopMove::kGivenUp},
                                           StopCase{"FirstStepPlainStop", false, StopMove::kPlainStop},
                                           StopCase{"LaterStepAskedFirst", true, StopMove::kAskedFirst},
                                           StopCase{"LaterStepGivenUp", true, StopMove::kGivenUp},
                                           StopCase{"LaterStepPlainStop", true, StopMove::kPlainStop}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
