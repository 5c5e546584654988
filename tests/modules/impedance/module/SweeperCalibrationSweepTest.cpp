// The compensation sweep that drives a sweeper module: the settings it
// writes, the subscriptions, the poll loop and the result it reads back. The
// sweeper is a stand-in module with the sweeper's parameters that answers
// every execute with one sweep of the subscribed paths.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "api/common/VQException.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/impedance/module/CalibrationSweep.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"

namespace vantrel {
namespace {

// The module that runs the sweep, while it is not asked to stop.
bool running() { return false; }

// The module thread calls run() while the test thread calls sweeps() and subscribed(), so the
// count and the path set are shared under resultMutex_. finished_ carries the state of a sweep:
// false means one is still owed, and run() sets it once the sweep is counted.
class StandInSweeper : public BasicCoreModule, public SharedMaker<StandInSweeper> {
 public:
  StandInSweeper(threading::ExceptionCarrier& carrier, ClientSession& session)
      : BasicCoreModule("sweep", carrier, session, "", "") {
    ModuleParamFactory f = paramFactory();
    for (const char* name : {"device", "gridnode"}) f.makeParam<ModuleParamString>(name, std::string());
    for (const char* name : {"start", "stop", "bandwidth", "maxbandwidth", "omegasuppression", "settling/time",
                             "settling/inaccuracy", "averaging/tc", "averaging/time"}) {
      // The test expects no setting to read back as -1, so a value that matches shows that
      // configure() wrote it.
      f.makeParam<ModuleParamDouble>(name, -1.0);
    }
    for (const char* name : {"samplecount", "loopcount", "xmapping", "scan", "bandwidthoverlap", "averaging/sample"}) {
      f.makeParam<ModuleParamInt>(name, std::int64_t{-1});
    }
  }
  // The thread has to end here, while the mutex, the path set and this class's overrides still
  // exist; a stop left to the base destructor would come after they are gone.
  ~StandInSweeper() override { stop(); }
  int sweeps() {
    std::lock_guard lock(resultMutex_);
    return sweeps_;
  }
  std::set<std::string> subscribed() {
    std::lock_guard lock(resultMutex_);
    return subscribed_;
  }
  // The next step fails, which ends the module thread.
  std::atomic<bool> failNextStep{false};

 protected:
  void run() override {
    // The exchange clears the flag as it reads it, so a single step fails and a restarted thread
    // runs normally. The throw comes before the sweep count is touched.
    if (failNextStep.exchange(false)) throw VQException("sweeper step failed");
    processCommands();
    if (!finished_.load()) {
      std::lock_guard lock(resultMutex_);
      // The count goes up before finished_ is set, so a caller that sees progress 1.0 also finds
      // this sweep in sweeps().
      ++sweeps_;
      finished_ = true;
    }
    std::this_thread::yield();
  }
  double doProgress() override { return finished_.load() ? 1.0 : 0.5; }
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int) override {
    std::lock_guard lock(resultMutex_);
    subscribed_.insert(signal.nodePath());
    // The optional holds a null pointer, which is not the same as an empty optional: the
    // subscription is answered, with no signal info attached.
    return std::shared_ptr<ModuleSigInfo>();
  }
  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>&, int) override {
    std::lock_guard lock(resultMutex_);
    // A path removed here is missing from the next readSpecifics(), which is how the test gets an
    // incomplete result.
    subscribed_.erase(signal.nodePath());
  }
  // The data is built from the subscriptions at the time of the read, not at the time of the
  // sweep.
  void readSpecifics(CoreNodeTree& nodes) override {
    std::lock_guard lock(resultMutex_);
    for (const std::string& path : subscribed_) {
      auto node = std::make_shared<vqData<CoreSweeperWave>>(true);
      node->resize(2);  // an older sweep, then the newest
      CoreSweeperWave wave;
      wave.signals()["grid"] = {100.0, 1000.0};
      // An impedance path such as /dev1234/imps/0/sample yields realz, imagz and flags, while
      // /dev1234/demods/0/sample yields x and y with the same numbers. The search is
      // case-sensitive and relies on lower-case paths.
      const bool impedance = path.find("/imps/") != std::string::npos;
      wave.signals()[impedance ? "realz" : "x"] = {1.0, 2.0};
      wave.signals()[impedance ? "imagz" : "y"] = {3.0, 4.0};
      if (impedance) wave.headers()["flags"] = {64, 0};
      node->chunks().back()->samples.push_back(wave);
      // The older chunk gets a wave with no grid or signals, so a reader that took the front chunk
      // instead of the back one would fail the checks on the values.
      node->chunks().front()->samples.push_back(CoreSweeperWave());
      nodes[path] = node;
    }
  }

 private:
  std::mutex resultMutex_;
  int sweeps_ = 0;
  std::set<std::string> subscribed_;
};

// A simulated server with an NK device, a module session to it and a
// stand-in sweeper on that session; members go in reverse order.
struct SweeperOnNkServer {
  // The body runs after the member initialisers below, so the sweeper is already built on the
  // session when connect() is called.
  SweeperOnNkServer() { session->connect(); }

  // The server comes first and is started inside the initialiser because the session's initialiser
  // asks it for its port.
  std::unique_ptr<sim::SimServer> server = [] {
    sim::SimConfig config;
    config.deviceModel.enabled = true;
    config.devices = {sim::DeviceSetup::parse("dev1234:NKDT")};
    auto started = std::make_unique<sim::SimServer>(config);
    started->start();
    return started;
  }();
  std::unique_ptr<ClientSession> session = testing::makeModuleSession(server->port());
  threading::ExceptionCarrier carrier{1024};
  std::shared_ptr<StandInSweeper> sweeper = StandInSweeper::create(carrier, *session);
};

TEST(SweeperCalibrationSweep, ConfiguresRunsAndReadsTheSweeper) {
  SweeperOnNkServer bench;
  // The names bind by position, so they must follow the member order of SweeperOnNkServer. They
  // refer to the members themselves: session.reset() below empties the one in bench.
  auto& [server, session, carrier, sweeper] = bench;
  int waits = 0;
  std::unique_ptr<CalibrationSweep> sweep = makeSweeperCalibrationSweep(sweeper, [&] { ++waits; });
  EXPECT_EQ(sweep->runnable(), sweeper);

  CalibrationSweepSettings s;
  s.device = "dev1234";
  s.start = 80;
  s.stop = 5e6;
  s.sampleCount = 21;
  s.highPrecision = true;
  s.impedancePath = "/DEV1234/imps/0/sample";  // the results are keyed in lower case
  s.voltageDemodPath = "/dev1234/demods/0/sample";
  s.currentDemodPath = "/dev1234/demods/1/sample";
  // The impedance module starts the sweeper as its child.
  sweeper->start();
  sweep->configure(s, running);
  EXPECT_EQ(sweeper->getString("/device"), "dev1234");
  // The grid node is expected relative to the device, without the /dev1234 prefix.
  EXPECT_EQ(sweeper->getString("/gridnode"), "oscs/0/freq");
  EXPECT_EQ(sweeper->getDouble("/stop"), 5e6);
  EXPECT_EQ(sweeper->getInt("/samplecount"), 21);
  EXPECT_EQ(sweeper->getInt("/loopcount"), 1);
  EXPECT_EQ(sweeper->getInt("/xmapping"), 1);
  EXPECT_EQ(sweeper->getInt("/scan"), 0);
  EXPECT_EQ(sweeper->getDouble("/bandwidth"), 0.0);
  EXPECT_EQ(sweeper->getDouble("/maxbandwidth"), 2.0);
  EXPECT_EQ(sweeper->getDouble("/omegasuppression"), 200.0);
  EXPECT_EQ(sweeper->getDouble("/settling/time"), 0.001);
  EXPECT_EQ(sweeper->getDouble("/settling/inaccuracy"), 4.5e-6);
  EXPECT_EQ(sweeper->getDouble("/averaging/tc"), 50.0);
  EXPECT_EQ(sweeper->getInt("/averaging/sample"), 20);
  EXPECT_EQ(sweeper->getDouble("/averaging/time"), 0.5);
  EXPECT_EQ(sweeper->subscribed(),
            (std::set<std::string>{"/dev1234/imps/0/sample", s.voltageDemodPath, s.currentDemodPath}));
  // The same sweep is configured again without a finish() between. Dropping high precision loosens
  // the settings: the inaccuracy goes from 4.5e-6 to 4.5e-5 and the averaging time from 0.5 to
  // 0.1.
  s.highPrecision = false;
  sweep->configure(s, running);
  EXPECT_EQ(sweeper->getDouble("/maxbandwidth"), 10.0);
  EXPECT_EQ(sweeper->getDouble("/omegasuppression"), 160.0);
  EXPECT_EQ(sweeper->getDouble("/settling/inaccuracy"), 4.5e-5);
  EXPECT_EQ(sweeper->getDouble("/averaging/tc"), 20.0);
  EXPECT_EQ(sweeper->getDouble("/averaging/time"), 0.1);

  int before = 0, after = 0;
  const std::optional<CalibrationSweepResult> r = sweep->measure(CalibrationSweepPoll{[&] { ++before; },
                                                                                      [&](double p) {
                                                                                        ++after;
                                                                                        EXPECT_GE(p, 0.0);
                                                                                        EXPECT_LE(p, 1.0);
                                                                                      }});
  ASSERT_TRUE(r.has_value());
  // Two configures and one measure give one sweep, so configuring alone must not run the sweeper.
  EXPECT_EQ(sweeper->sweeps(), 1);
  // How many poll rounds happen depends on thread timing, so the test fixes no number and only
  // requires that both callbacks ran as often as the wait.
  EXPECT_EQ(before, waits);
  EXPECT_EQ(after, waits);
  EXPECT_EQ(r->grid, (std::vector<double>{100.0, 1000.0}));
  EXPECT_EQ(r->realz, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(r->imagz, (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(r->flags, (std::vector<std::uint64_t>{64, 0}));
  EXPECT_EQ(r->currentX, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(r->voltageY, (std::vector<double>{3.0, 4.0}));

  // A sweep without one of the three streams is incomplete.
  sweeper->unsubscribe(s.currentDemodPath);
  // The sweep itself still runs, as the count of 2 shows; the missing current stream makes
  // measure() return an empty optional rather than throw.
  EXPECT_FALSE(sweep->measure(CalibrationSweepPoll{}).has_value());
  EXPECT_EQ(sweeper->sweeps(), 2);
  sweep->finish();
  // The sweeper was built on this session, so its thread is stopped before the session goes, and
  // the session goes before the server.
  sweeper->stop();
  session.reset();
  server->stop();
}

// A sweeper whose step failed runs again when the next compensation sweep
// is configured, before any setting reaches it, and measures.
TEST(SweeperCalibrationSweep, ASweeperWhoseStepFailedRunsAgainForTheNextSweep) {
  SweeperOnNkServer bench;
  auto& [server, session, carrier, sweeper] = bench;
  std::unique_ptr<CalibrationSweep> sweep = makeSweeperCalibrationSweep(sweeper, [] {});
  // Set before start(), so the first pass of run() throws.
  sweeper->failNextStep = true;
  sweeper->start();
  ASSERT_TRUE(testing::eventually([&] { return !sweeper->isThreadActive(); }));
  // After the failure the module reports itself as stopping although nobody called stop();
  // configure() has to bring it out of this state.
  ASSERT_TRUE(sweeper->isStopping());
  EXPECT_TRUE(carrier.pop()) << "the failure was not reported";

  CalibrationSweepSettings s;
  s.device = "dev1234";
  s.sampleCount = 21;
  s.impedancePath = "/dev1234/imps/0/sample";
  s.voltageDemodPath = "/dev1234/demods/0/sample";
  s.currentDemodPath = "/dev1234/demods/1/sample";
  // The test makes no second start() call, so the restart has to come from configure() itself.
  sweep->configure(s, running);
  EXPECT_FALSE(sweeper->isStopping());
  EXPECT_EQ(sweeper->getInt("/samplecount"), 21);
  EXPECT_TRUE(sweep->measure(CalibrationSweepPoll{}).has_value());
  // The failed step threw before counting, so the one sweep is the one measure() asked for.
  EXPECT_EQ(sweeper->sweeps(), 1);
  sweep->finish();
  sweeper->stop();
  session.reset();
  server->stop();
}

// Both configure() and measure() throw the text given at creation, and the null runnable leaves
// the owner no child to start.
TEST(SweeperCalibrationSweep, WithoutASweeperEveryTraceFails) {
  std::unique_ptr<CalibrationSweep> sweep = makeUnavailableCalibrationSweep("No sweeper here.");
  EXPECT_EQ(sweep->runnable(), nullptr);
  EXPECT_EQ(testing::thrownMessage([&] { sweep->configure(CalibrationSweepSettings{}, running); }), "No sweeper here.");
  EXPECT_EQ(testing::thrownMessage([&] { sweep->measure(CalibrationSweepPoll{}); }), "No sweeper here.");
  // Called bare, so an exception from finish() would fail the test: cleaning up has to work even
  // where no sweep was possible.
  sweep->finish();
}

}  // namespace
}  // namespace vantrel
