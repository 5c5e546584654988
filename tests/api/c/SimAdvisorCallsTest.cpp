// The PLL advisor through the exports: a coefficient search asked for with
// "calculate" runs whenever the request arrives, also while the module is
// busy with the response of an edit.
#include <gtest/gtest.h>

#include <cstdint>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/SimFixture.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "support/Eventually.hpp"
#include "support/ParamWriteGate.hpp"

namespace vantrel {
namespace {

class AdvisorCalls : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
  }

  std::int64_t getInt(std::uint64_t module, const char* path) {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIModGetInteger(handle_, module, path, &value), 0u) << lastError();
    return value;
  }
  double getDouble(std::uint64_t module, const char* path) {
    double value = -1.0;
    EXPECT_EQ(vqAPIModGetDouble(handle_, module, path, &value), 0u) << lastError();
    return value;
  }
};

// Every execute starts with the response of the coefficients as they stand;
// a caller who asks for a search right after the execute (here held to land
// while that response is under way) gets the search, and "calculate" is
// back at 0 only once its results are published.
TEST_F(AdvisorCalls, PllCalculateRightAfterExecuteRunsTheSearch) {
  std::uint64_t module = 0;
  ASSERT_EQ(vqAPIModCreate(handle_, &module, "pllAdvisor"), 0u) << lastError();
  auto* advisor = dynamic_cast<BasicCoreModule*>(handle_->session->modules().find(module));
  ASSERT_NE(advisor, nullptr);
  {
    // The first write of "rate" is the change detection's quantised rate:
    // the module thread is held between the detection and its response.
    testing::ParamWriteGate gate(advisor->params().at("/rate"), [] { return true; });
    ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
    ASSERT_TRUE(gate.waitUntilHeld());
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, module, "/calculate", 1), 0u) << lastError();
    gate.open();
  }
  ASSERT_TRUE(testing::eventually([&] { return getInt(module, "/calculate") == 0; }));
  // The search's choice, not the defaults that the first response keeps.
  EXPECT_NE(getDouble(module, "/demodbw"), 20000.0);
  EXPECT_NE(getDouble(module, "/rate"), 14062500.0);
  EXPECT_NE(getDouble(module, "/p"), 1.0);
  EXPECT_EQ(getInt(module, "/targetfail"), getDouble(module, "/targetbw") > getDouble(module, "/pllbw") ? 1 : 0);
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

}  // namespace
}  // namespace vantrel
