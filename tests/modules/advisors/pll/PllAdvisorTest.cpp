// The PLL advisor module: the response published after execute, a
// coefficient search through "calculate", and the rate quantisation of an
// edit.
#include "modules/advisors/pll/PllAdvisor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "support/Eventually.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

constexpr auto kPllBound = std::chrono::seconds(120);

TEST(PllAdvisorModule, ExecuteCalculateAndEdit) {
  threading::ExceptionCarrier carrier{64};
  auto session = testing::makeModuleSession(0);
  std::shared_ptr<CoreModule> module = makeModule(moduleTypeFromName("pllAdvisor"), carrier, *session, "", "");
  ASSERT_NE(dynamic_cast<PllAdvisor*>(module.get()), nullptr);
  EXPECT_EQ(module->getDouble("/rate"), 0.0);

  // Executed fresh: the response of the default coefficients at the fastest rate.
  module->execute();
  ASSERT_TRUE(testing::eventually([&] { return module->getDouble("/rate") == 14062500.0; }, kPllBound));
  ASSERT_TRUE(testing::eventually([&] { return module->getDouble("/pllbw") != 0.0; }, kPllBound));
  EXPECT_EQ(module->getDouble("/p"), 1.0);
  EXPECT_EQ(module->getDouble("/demodbw"), 20000.0);

  module->setDouble("/targetbw", 10000.0);
  module->setInt("/order", 1);
  module->setInt("/calculate", 1);
  ASSERT_TRUE(testing::eventually([&] { return module->getInt("/calculate") == 0; }, kPllBound));
  EXPECT_NEAR(module->getDouble("/demodbw"), 17367.758484, 1e-6);
  EXPECT_EQ(module->getDouble("/rate"), 3515625.0);
  EXPECT_EQ(module->getDouble("/d"), 0.0);
  EXPECT_EQ(module->getInt("/targetfail"), module->getDouble("/targetbw") > module->getDouble("/pllbw") ? 1 : 0);
  EXPECT_EQ(module->getInt("/stable"), module->getDouble("/pm") >= 60.0 ? 1 : 0);
  CoreNodeTree nodes = module->getNodes("/bode");
  auto* bode = dynamic_cast<vqData<CoreAdvisorWave>*>(nodes.find("/bode")->second.get());
  ASSERT_NE(bode, nullptr);
  EXPECT_EQ(bode->lastChunk().samples.at(0).getSignal("grid").size(), 250u);

  module->setDouble("/rate", 100000.0);
  EXPECT_TRUE(testing::eventually([&] { return module->getDouble("/rate") == 109863.28125; }, kPllBound));
  module->stop();
  EXPECT_EQ(carrier.pop(), nullptr);
}

}  // namespace
}  // namespace vantrel
