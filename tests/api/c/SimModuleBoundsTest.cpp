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
#include "support/Eventually.hpp"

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
    return testing::eventually([&] {
      std::int64_t now = -1;
      return vqAPIModGetInteger(handle_, module, path, &now) == 0 && now == value;
    });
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

// Settings that size memory, time or a model, set through the exports to
// values beyond their bounds: each reads back clamped (or, for NaN, as it
// was), one row per setting and module.
TEST_F(ModuleBounds, SettingsThatSizeMemoryTimeOrAModelAreBoundedAndFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* module;
    const char* path;
    double value;
    double expected;
  };
  const Row rows[] = {
      {"dataAcquisitionModule", "/duration", nan, 0.01},
      {"dataAcquisitionModule", "/delay", nan, -0.001},
      {"dataAcquisitionModule", "/historylength", 1e12, 1000000.0},
      {"trigger", "/buffersize", 1e10, 1e10},  // any finite period, also beyond a day
      {"trigger", "/buffersize", nan, 1e10},
      {"trigger", "/buffersize", inf, std::numeric_limits<double>::max()},
      {"trigger", "/historylength", 1e12, 4294967295.0},  // the unsigned binding saturates
      {"trigger", "/0/grid/cols", 1e7, 1e7},              // bounded by the memory check, not a ceiling
      {"trigger", "/0/grid/cols", 512.0, 512.0},
      {"trigger", "/0/grid/rows", 20000.0, 20000.0},
      {"pidAdvisor", "/pid/rate", -1.0, 1.0},
      {"pidAdvisor", "/pid/rate", nan, 1.0},
      {"pidAdvisor", "/tuner/averagetime", 1e9, 3600.0},
      {"pidAdvisor", "/dut/bw", nan, 1000.0},
      {"pidAdvisor", "/demod/timeconstant", inf, 1e6},
      {"scopeModule", "/historylength", 1e12, 4294967295.0},
      {"scopeModule", "/externalscaling", nan, 1.0},
      {"quantumAnalyzerModule", "/historylength", 1e12, 4294967295.0},
      {"pllAdvisor", "/targetbw", nan, 10000.0},
      {"precompensationAdvisor", "/wave/input/samplingfreq", nan, 2.4e9},
      {"impedanceModule", "/freq/start", nan, 0.0},
      {"sweep", "/start", nan, 1000.0},
  };
  std::string module;
  std::uint64_t handle = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.module) + row.path + " " + std::to_string(row.value));
    if (module != row.module) {
      if (handle != 0) {
        EXPECT_EQ(vqAPIModClear(handle_, handle), 0u) << lastError();
      }
      module = row.module;
      handle = create(row.module);
      // The sweeper takes settings only once it has a device.
      if (module == "sweep") {
        ASSERT_EQ(vqAPIModSetString(handle_, handle, "/device", "dev1234"), 0u) << lastError();
      }
    }
    ASSERT_EQ(vqAPIModSetDoubleData(handle_, handle, row.path, row.value), 0u) << lastError();
    double held = 0.0;
    ASSERT_EQ(vqAPIModGetDouble(handle_, handle, row.path, &held), 0u) << lastError();
    EXPECT_EQ(held, row.expected);
  }
  if (handle != 0) {
    EXPECT_EQ(vqAPIModClear(handle_, handle), 0u) << lastError();
  }
}

// Integer settings bound to unsigned members, 32-bit and 64-bit alike, in
// several modules: a value beyond 0 ... 4294967295 saturates and reads back
// saturated, whatever the parameter's own limits allow; one inside stays.
TEST_F(ModuleBounds, UnsignedSettingsSaturateToThe32BitRange) {
  struct Setting {
    const char* module;
    const char* path;
  };
  const Setting settings[] = {
      {"zoomFFT", "/loopcount"},
      {"scopeModule", "/historylength"},
      {"quantumAnalyzerModule", "/historylength"},
      {"trigger", "/historylength"},
      {"trigger", "/flags"},
      {"trigger", "/0/count"},
      {"dataAcquisitionModule", "/bits"},
      {"dataAcquisitionModule", "/bitmask"},
  };
  struct Case {
    std::int64_t value;
    std::int64_t expected;
  };
  const Case cases[] = {{5000000000, 4294967295}, {-5, 0}, {123456, 123456}};
  std::string module;
  std::uint64_t handle = 0;
  for (const Setting& setting : settings) {
    if (module != setting.module) {
      if (handle != 0) {
        EXPECT_EQ(vqAPIModClear(handle_, handle), 0u) << lastError();
      }
      module = setting.module;
      handle = create(setting.module);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(module + setting.path + " " + std::to_string(c.value));
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, handle, setting.path, c.value), 0u) << lastError();
      std::int64_t held = -1;
      ASSERT_EQ(vqAPIModGetInteger(handle_, handle, setting.path, &held), 0u) << lastError();
      EXPECT_EQ(held, c.expected);
    }
  }
  if (handle != 0) {
    EXPECT_EQ(vqAPIModClear(handle_, handle), 0u) << lastError();
  }
}

}  // namespace
}  // namespace vantrel
