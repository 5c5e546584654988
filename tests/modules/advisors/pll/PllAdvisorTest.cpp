// The PLL advisor module: the response published after execute, a
// coefficient search through "calculate" (whose results are all in place
// once "calculate" is back at 0), and the rate quantisation of an edit.
#include "modules/advisors/pll/PllAdvisor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "support/Eventually.hpp"
#include "support/ParamWriteGate.hpp"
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

// A PLL advisor on the session, reporting to `carrier`; null when the
// factory made another kind.
template <class Session>
std::shared_ptr<PllAdvisor> makePllAdvisor(threading::ExceptionCarrier& carrier, Session& session) {
  return std::dynamic_pointer_cast<PllAdvisor>(makeModule(moduleTypeFromName("pllAdvisor"), carrier, session, "", ""));
}

CoreAdvisorWave bodeOf(CoreModule& module) {
  CoreNodeTree nodes = module.getNodes("/bode");
  auto* bode = dynamic_cast<vqData<CoreAdvisorWave>*>(nodes.find("/bode")->second.get());
  return bode != nullptr ? bode->lastChunk().samples.at(0) : CoreAdvisorWave();
}

// A caller polls "calculate" until it is back at 0 and then reads the
// search's results: the module thread is held right after it lowered the
// flag, and the caller reads the search's response and its verdict.
TEST(PllAdvisorModule, CalculateDropsOnlyOnceEveryResultIsPublished) {
  threading::ExceptionCarrier carrier{64};
  auto session = testing::makeModuleSession(0);
  const auto module = makePllAdvisor(carrier, *session);
  ASSERT_NE(module, nullptr);
  module->execute();
  ASSERT_TRUE(testing::eventually([&] { return module->getDouble("/pllbw") != 0.0; }, kPllBound));
  // Applied at the start of the next step: the first publication has ended.
  module->setDouble("/center", 2e7);
  const std::vector<double> before = bodeOf(*module).getSignal("x");
  ASSERT_FALSE(before.empty());
  const std::int64_t targetFailBefore = module->getInt("/targetfail");

  module->setDouble("/targetbw", 10000.0);
  const std::shared_ptr<ModuleParam> flag = module->params().at("/calculate");
  testing::ParamWriteGate gate(flag, [&flag] { return static_cast<ModuleParamInt&>(*flag).get() == 0; });
  module->setInt("/calculate", 1);
  ASSERT_TRUE(gate.waitUntilHeld());
  // The search's response, not the one of the default coefficients.
  EXPECT_NE(bodeOf(*module).getSignal("x"), before);
  const std::int64_t targetFail = module->getDouble("/targetbw") > module->getDouble("/pllbw") ? 1 : 0;
  EXPECT_EQ(module->getInt("/targetfail"), targetFail);
  EXPECT_NE(targetFail, targetFailBefore);  // the verdict changed with the search
  gate.open();
  module->stop();
  EXPECT_EQ(carrier.pop(), nullptr);
}

// A "calculate" that arrives while the response of an edit is being
// computed (here the default coefficients' response that every execute
// starts with) is a request no search has answered yet: the publication of
// that response leaves it at 1, and the next idle step runs the search.
TEST(PllAdvisorModule, ACalculateDuringAnEditsResponseStillRunsTheSearch) {
  threading::ExceptionCarrier carrier{64};
  auto session = testing::makeModuleSession(0);
  const auto module = makePllAdvisor(carrier, *session);
  ASSERT_NE(module, nullptr);
  {
    // The first write of "rate" is the change detection's quantised rate:
    // the module thread is held there, between the detection and the
    // response it starts.
    testing::ParamWriteGate gate(module->params().at("/rate"), [] { return true; });
    module->execute();
    ASSERT_TRUE(gate.waitUntilHeld());
    module->setInt("/calculate", 1);
    gate.open();
  }
  ASSERT_TRUE(testing::eventually([&] { return module->getInt("/calculate") == 0; }, kPllBound));
  // The search's choice, not the defaults that the edit's response keeps.
  EXPECT_NE(module->getDouble("/demodbw"), 20000.0);
  EXPECT_NE(module->getDouble("/rate"), 14062500.0);
  EXPECT_NE(module->getDouble("/p"), 1.0);
  EXPECT_EQ(module->getDouble("/d"), 0.0);
  module->stop();
  EXPECT_EQ(carrier.pop(), nullptr);
}

}  // namespace
}  // namespace vantrel
