// Module settings that a careless caller gives through the exports: values
// that would make a model meaningless or a buffer unbounded are clamped at
// set time, every call returns, and clearing or destroying ends the module's
// threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"

namespace vantrel {
namespace {

class ModuleBounds : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
  }

  std::uint64_t create(const char* name) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, name), 0u) << lastError();
    return module;
  }

  // Polls an integer parameter until it holds `value`; false after 30 s.
  bool waitForInteger(std::uint64_t module, const char* path, std::int64_t value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::int64_t now = -1;
      if (vqAPIModGetInteger(handle_, module, path, &now) == 0 && now == value) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// A PID rate that is negative, zero or vanishing used to spin the module
// thread for ever in the root search of the loop margins; clear then timed
// out and the thread outlived the module and the handle.
TEST_F(ModuleBounds, APidRateWithoutMeaningIsClampedAndTheResponseIsComputed) {
  for (const bool destroy : {false, true}) {
    for (const double rate : {-1.0, 0.0, 1e-300, std::numeric_limits<double>::quiet_NaN()}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + (destroy ? " destroy" : " clear"));
      if (handle_ == nullptr) {
        ASSERT_EQ(vqAPIInit(&handle_), 0u);
        ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
      }
      const std::size_t before = testing::processThreadCount();
      const std::uint64_t module = create("pidAdvisor");
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, module, "/auto", 0), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetString(handle_, module, "/device", "dev1234"), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, module, "/pid/rate", rate), 0u) << lastError();
      ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
      double held = 0.0;
      ASSERT_EQ(vqAPIModGetDouble(handle_, module, "/pid/rate", &held), 0u) << lastError();
      EXPECT_GE(held, 1.0);
      // The response request is answered (reset to 0) once the calculation ended.
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, module, "/response", 1), 0u) << lastError();
      EXPECT_TRUE(waitForInteger(module, "/response", 0)) << "the response calculation did not end";
      if (destroy) {
        EXPECT_EQ(vqAPIDestroy(handle_), 0u);
        handle_ = nullptr;
      } else {
        EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
      }
      EXPECT_TRUE(testing::waitForThreadCountAtMost(before))
          << testing::processThreadCount() << " threads left, " << before << " before the module";
    }
  }
}

}  // namespace
}  // namespace vantrel
