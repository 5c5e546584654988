// The quantum analyzer module against the simulated data server: made by
// name, its parameters, and the read hand-over (also when the caller gives
// up waiting).
#include "modules/quantum-analyzer/QuantumAnalyzerModule.hpp"

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "sim/SimServer.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

// A wait whose limit has always passed already.
class ExpiredWait : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds,
               const std::function<bool()>& done) override {
    return done();
  }
};

class QuantumAnalyzerWithServer : public ::testing::Test {
 protected:
  QuantumAnalyzerWithServer() {
    server_.start();
    session_ = testing::makeModuleSession(server_.port());
    session_->connect();
  }
  ~QuantumAnalyzerWithServer() override {
    if (module_) module_->stop();
    module_.reset();
    session_.reset();
    server_.stop();
  }
  void make() {
    auto made = makeModule(moduleTypeFromName("quantumAnalyzerModule"), carrier_, *session_, dir_.path().string(),
                           std::string());
    module_ = std::dynamic_pointer_cast<QuantumAnalyzerModule>(made);
    ASSERT_NE(module_, nullptr);
  }

  testing::TempDir dir_;
  sim::SimServer server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<QuantumAnalyzerModule> module_;
};

TEST_F(QuantumAnalyzerWithServer, ParametersAndReads) {
  make();
  EXPECT_EQ(module_->getInt("/historylength"), 10);
  EXPECT_EQ(module_->getDouble("/scalingi"), 1.0);
  EXPECT_EQ(module_->getDouble("/rotation"), 0.0);
  // Any value is taken, saturated to the unsigned 32-bit range.
  module_->setInt("/historylength", -5);
  EXPECT_EQ(module_->getInt("/historylength"), 0);
  module_->setInt("/historylength", 5000000);
  EXPECT_EQ(module_->getInt("/historylength"), 5000000);
  // While finished, "clearhistory" only returns to 0.
  module_->setInt("/clearhistory", 1);
  EXPECT_TRUE(testing::waitFor([&] { return module_->getInt("/clearhistory") == 0; }));

  module_->subscribe("/dev1234/demods/0/sample");
  module_->execute();
  module_->setDouble("/rotation", 90.0);
  CoreNodeTree nodes;
  module_->readNodes(nodes);
  module_->finish();
  module_->readNodes(nodes);
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(QuantumAnalyzerWithServer, AReadGivenUpLeavesNothingBehind) {
  ExpiredWait expired;
  auto module = QuantumAnalyzerModule::create(carrier_, *session_, dir_.path().string(), std::string());
  module->useReadWait(expired);
  {
    // The thread is not running yet: nobody serves the read.
    CoreNodeTree nodes;
    EXPECT_NE(testing::thrownMessage([&] {
                module->readNodes(nodes);
              }).find("Timeout during read in quantumAnalyzerModule module."),
              std::string::npos);
  }
  // The module thread now runs steps; a stale target would be written here.
  module->start();
  module->execute();
  module->finish();
  module->stop();
  EXPECT_EQ(carrier_.pop(), nullptr);
}

}  // namespace
}  // namespace vantrel
