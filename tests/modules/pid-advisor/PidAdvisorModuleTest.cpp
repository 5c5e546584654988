// The PID advisor module made by name: parameter rules and the PLL register
// rounding of the coefficients.
#include <gtest/gtest.h>

#include <memory>

#include "api/common/VQException.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

TEST(PidAdvisorModule, PllCoefficientsReadAsTheRegistersHoldThem) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  std::shared_ptr<CoreModule> module = makeModule(moduleTypeFromName("pidAdvisor"), carrier, *session, "", "");
  module->setDouble("/pid/p", 200.0);
  EXPECT_EQ(module->getDouble("/pid/p"), 200.0);
  module->setString("/pid/type", "PLL");
  EXPECT_EQ(module->getDouble("/pid/p"), 199.99348074102244);
  struct Case {
    double set;
    double read;
  };
  for (const Case& c : {Case{200.0, 199.99348074102244}, Case{1e-30, 0.0}, Case{1e6, 36458.06052045417},
                        Case{100.0, 100.0}, Case{0.0005, 0.0010865431629271472}}) {
    module->setDouble("/pid/p", c.set);
    EXPECT_EQ(module->getDouble("/pid/p"), c.read) << c.set;
  }
  module->setDouble("/pid/i", 1e9);
  EXPECT_EQ(module->getDouble("/pid/i"), 8198182.209104591);
  // Limits and defaults of the parameter tree.
  module->setInt("/pid/mode", 0);
  EXPECT_EQ(module->getInt("/pid/mode"), 1);
  module->setDouble("/pid/rate", 2e9);
  EXPECT_EQ(module->getDouble("/pid/rate"), 1e9);
  EXPECT_EQ(module->getInt("/auto"), 1);
  EXPECT_EQ(module->getDouble("/tuner/averagetime"), 0.05);
  EXPECT_THROW(module->setDouble("/bw", 1.0), VQException);
  EXPECT_TRUE(module->finished());
  module->stop();
}

TEST(PidAdvisorModule, RoundingOnTheRunningModuleThread) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  std::shared_ptr<CoreModule> module = makeModule(moduleTypeFromName("pidAdvisor"), carrier, *session, "", "");
  module->start();
  module->setString("/pid/type", "pll");
  module->setDouble("/pid/p", 200.0);
  EXPECT_EQ(module->getDouble("/pid/p"), 199.99348074102244);
  module->setDouble("/pid/d", 1.0);
  EXPECT_EQ(module->getDouble("/pid/d"), 1.932765261676828e-05);
  module->stop();
}

TEST(PidAdvisorModule, DeviceUnderTestModelsByKeyword) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  std::shared_ptr<CoreModule> module = makeModule(moduleTypeFromName("pidAdvisor"), carrier, *session, "", "");
  struct Case {
    const char* keyword;
    std::int64_t value;
  };
  for (const Case& c : {Case{"low_pass_1st_order", 1}, Case{"low_pass_2nd_order", 2}, Case{"resonator_frequency", 3},
                        Case{"internal_pll", 4}, Case{"vco", 5}, Case{"resonator_amplitude", 6}}) {
    module->setString("/dut/source", c.keyword);
    EXPECT_EQ(module->getInt("/dut/source"), c.value) << c.keyword;
  }
  EXPECT_THROW(module->setString("/dut/source", "pure_gain"), VQException);
  module->stop();
}

}  // namespace
}  // namespace vantrel
