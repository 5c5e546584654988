// The scope module against the simulated data server: scope shots in
// pass-through with a bounded history, XLS scope vectors averaged, the
// parameters' own rules, reads while running and after finish, and the
// devices' time nodes over old API levels.
#include "modules/scope/ScopeModule.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "sim/ScopeGenerator.hpp"
#include "sim/SimServer.hpp"
#include "support/ScopeShots.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace testing {
// Runs a ScopeModule end to end: the fixture starts a simulated server, connects a session to it
// and creates a module whose record observer counts completed records. Tests set parameters,
// subscribe, execute, push shots or vectors through the server, and wait for the count to rise
// before they read the node tree, because records complete asynchronously. Reading also takes
// records out of the module, so several tests read twice to see what stays behind.
std::unique_ptr<ClientSession> makeScopeSession(std::uint16_t port, std::int32_t apiLevel);
}  // namespace testing
namespace {

constexpr const char* kWave = "/dev1234/scopes/0/wave";
// An upper limit for a wait, not a delay: the waits return as soon as their condition holds.
constexpr auto kBound = std::chrono::seconds(60);

using ScopeNodeT = vqData<CoreScopeWave>;

// The observer captures the fixture and uses mutex, changed and records. Those members are
// declared after module and would be destroyed before it, so the destructor has to stop and
// release the module itself.
class ScopeWithServer : public ::testing::Test {
 protected:
  // Call this first in a test: the other helpers use the server and the module it creates. The
  // server starts before its port is asked for, and the observer is set before the module starts,
  // so that no record goes uncounted.
  void startWith(std::int32_t apiLevel, const std::string& deviceType = "VRXDT") {
    sim::SimConfig config;
    config.devices = {sim::DeviceSetup{"dev1234", deviceType, {}, true}};
    server = std::make_unique<sim::SimServer>(config);
    server->start();
    session = testing::makeScopeSession(server->port(), apiLevel);
    session->connect();
    module = ScopeModule::create(carrier, *session, "", "");
    module->setRecordObserver([this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++records;
      changed.notify_all();
    });
    module->start();
  }
  // Tears down in reverse order of use: the module was created with a reference to the session,
  // and the session talks to the server. The null checks cover a test that ends before startWith
  // has created them.
  ~ScopeWithServer() override {
    if (module) module->stop();
    module.reset();
    session.reset();
    if (server) server->stop();
  }
  // The count runs from the start of the test, so n is a total, not a number of new records.
  // Checking the predicate first means that a record completed before this call is not missed.
  bool waitForRecords(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return records >= n; });
  }
  // Pushes a shot and waits until the module completed it.
  void pushShot(std::uint32_t sequence) {
    sim::ScopeShotParams params = test::twoChannelShot();
    params.sequence = sequence;
    // A seed of its own gives the shot its own samples, and lets a test generate the same shot
    // again for comparison.
    params.seed = sequence;
    // Taken before the push: a record completed right after it would otherwise be part of the
    // count, and the wait would ask for one more. A failed ASSERT below leaves only this helper,
    // not the calling test.
    const std::size_t before = recordCount();
    ASSERT_TRUE(server->pushScopeShot(kWave, sim::generateScopeShot(params)));
    ASSERT_TRUE(waitForRecords(before + 1));
  }
  std::size_t recordCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  // The tree also holds the module's own parameters, so only paths that begin with "/dev" are
  // counted.
  static std::size_t deviceNodes(const CoreNodeTree& tree) {
    std::size_t n = 0;
    for (const auto& entry : tree) n += entry.first.rfind("/dev", 0) == 0 ? 1 : 0;
    return n;
  }
  // Gives null both for a missing path and for a node of another type. The tree owns the node, so
  // the pointer must not be used after the tree is gone.
  static ScopeNodeT* scopeNode(CoreNodeTree& tree, const std::string& path) {
    auto found = tree.find(path);
    return found == tree.end() ? nullptr : dynamic_cast<ScopeNodeT*>(found->second.get());
  }

  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<ScopeModule> module;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t records = 0;
};

TEST_F(ScopeWithServer, PassThroughKeepsTheLastHistoryLengthShots) {
  startWith(5);
  module->setInt("/mode", 0);
  module->setInt("/historylength", 3);
  module->subscribe(kWave);
  module->execute();
  // Sequences 10 to 14 go in; with a history of 3 the shots 12, 13 and 14 stay, so the newest is
  // compared with a shot generated from 14.
  for (std::uint32_t i = 0; i < 5; ++i) pushShot(10 + i);
  CoreNodeTree tree;
  module->readNodes(tree);
  ScopeNodeT* node = scopeNode(tree, kWave);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 3u);
  const sim::ScopeShot expected = sim::generateScopeShot([] {
    sim::ScopeShotParams p = test::twoChannelShot();
    p.sequence = 14;
    p.seed = 14;
    return p;
  }());
  const CoreScopeWave& shot = node->chunks().back()->samples.back();
  EXPECT_EQ(shot.sequencenumber, 14u);
  ASSERT_EQ(shot.totalsamples, 2000u);
  EXPECT_EQ(shot.sampleformat, 0);
  ASSERT_EQ(shot.int16Data.size(), 4000u);
  // Channel 0 then channel 1, de-interleaved.
  EXPECT_EQ(shot.int16Data[1], static_cast<std::int16_t>(expected.decoded(2)));
  // Sample 1 of channel 1 is value 2 * 1 + 1 = 3 in the interleaved shot, and value 2000 + 1 in
  // the record.
  EXPECT_EQ(shot.int16Data[2000 + 1], static_cast<std::int16_t>(expected.decoded(3)));
  for (const auto& chunk : node->chunks()) EXPECT_TRUE(chunk->header->isFinished());
  // Published one module step after it changed.
  EXPECT_TRUE(testing::waitFor([&] { return module->getInt("/records") == 5; }, kBound));
  EXPECT_EQ(module->progress(), 1.0);

  // The read took every complete record.
  CoreNodeTree again;
  module->readNodes(again);
  ScopeNodeT* drained = scopeNode(again, kWave);
  // A missing node and a node without chunks both mean that nothing was left to read.
  EXPECT_TRUE(drained == nullptr || drained->chunkCount() == 0);
  EXPECT_EQ(carrier.pop(), nullptr);
}

TEST_F(ScopeWithServer, XlsVectorsAreAveragedRecordByRecord) {
  startWith(5, "XLSDT");
  module->subscribe(kWave);
  module->setInt("/lastreplace", 1);
  module->execute();
  sim::XlsScopeVector v;
  v.timestamp = 1000;
  v.interval = 16;
  v.segmentCount = 2;
  v.words.assign(8, 1);
  ASSERT_TRUE(server->pushXlsScopeVector(kWave, v));
  // The first vector has to be complete before the second is pushed, as the average depends on
  // their order.
  ASSERT_TRUE(waitForRecords(1));
  v.words.assign(8, 0);
  v.timestamp = 2000;
  ASSERT_TRUE(server->pushXlsScopeVector(kWave, v));
  ASSERT_TRUE(waitForRecords(2));
  CoreNodeTree tree;
  module->readNodes(tree);
  ScopeNodeT* node = scopeNode(tree, kWave);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 2u);
  const CoreScopeWave& w = node->chunks().back()->samples.back();
  EXPECT_EQ(w.totalsegments, 2u);
  EXPECT_EQ(w.totalsamples, 8u);
  EXPECT_EQ(w.channelenable[0], 1);
  // 0.818181813 is 9/11 as a float: the ones of the first vector keep a share of 9/11, and the
  // zeros of the second take 2/11.
  for (float x : w.floatData) EXPECT_EQ(x, 0.818181813f);
  // 8 words in 2 segments make 4 columns.
  EXPECT_EQ(node->chunks().back()->header->gridcols, 4u);

  // With "lastreplace" the newest complete record stays in the module.
  CoreNodeTree again;
  module->readNodes(again);
  ScopeNodeT* kept = scopeNode(again, kWave);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->chunkCount(), 1u);
}

TEST_F(ScopeWithServer, ParameterRules) {
  startWith(5);
  module->setInt("/mode", 2);
  // Setting mode 2 is accepted, and it is execute that refuses it; the value stays as set.
  EXPECT_EQ(testing::thrownMessage([&] { module->execute(); }), scope_texts::kUnsupportedMode);
  EXPECT_EQ(module->getInt("/mode"), 2);
  for (std::int64_t refused : {7, -1}) {
    // Set again on each pass, so that both refused values, 7 and -1, meet a known mode that they
    // must leave unchanged.
    module->setInt("/mode", 3);
    module->setInt("/mode", refused);
    EXPECT_EQ(module->getInt("/mode"), 3) << refused;
  }
  module->setInt("/fft/window", 19);
  EXPECT_EQ(module->getInt("/fft/window"), 0);
  module->setInt("/fft/window", 5);
  EXPECT_EQ(module->getInt("/fft/window"), 5);
  module->setInt("/averager/resamplingmode", 2);
  EXPECT_EQ(module->getInt("/averager/resamplingmode"), 0);
  module->setInt("/clearhistory", 1);
  // Reads back as 0 right after being set to 1, so it works as a trigger rather than a stored
  // setting.
  EXPECT_EQ(module->getInt("/clearhistory"), 0);
  EXPECT_EQ(testing::thrownMessage([&] { module->setInt("/records", 3); }), "Path /records is read-only.");
}

TEST_F(ScopeWithServer, OldApiLevelTimesShotsWithTheDeviceClock) {
  startWith(1);
  module->setInt("/mode", 0);
  module->subscribe(kWave);
  module->execute();
  pushShot(3);
  // The time node is the module's own: progress is the scope path's alone
  // (computed after the record, so waited for).
  EXPECT_TRUE(testing::waitFor([&] { return module->progress() == 1.0; }, kBound));
  module->finish();
  CoreNodeTree tree;
  module->readNodes(tree);
  // Besides the module's parameters, only the scope path.
  EXPECT_EQ(deviceNodes(tree), 1u);
  EXPECT_EQ(tree.find("/dev1234/status/time"), tree.end());
  ScopeNodeT* node = scopeNode(tree, kWave);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 1u);
  const CoreScopeWave& shot = node->chunks().back()->samples.back();
  EXPECT_NE(shot.timestamp, 0u);
  CoreNodeTree after;
  module->readNodes(after);
  // The first read after finish took the record, and this one no longer lists the scope path at
  // all.
  EXPECT_EQ(deviceNodes(after), 0u);
}

// Checks the lookup alone: number 11 must have a maker, but no module is created.
TEST(ScopeFactory, CreatesTheScopeModuleByName) { EXPECT_NE(detail::moduleMaker(11), nullptr); }

}  // namespace
}  // namespace vantrel
