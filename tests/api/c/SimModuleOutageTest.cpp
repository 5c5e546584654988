// Measurement modules on one handle when their data server goes away: every
// call that needs a module's session says so, naming the module and the lost
// connection, no read hands back a record it delivered before, and a save
// during the outage says in save/error that nothing was written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ModuleOutageChecks.hpp"
#include "api/c/SimFixture.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

constexpr const char* kDevice = "dev1234";
using testing::ModuleUnderTest;

class ModuleOutage : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }

  std::string path(const char* tail) { return std::string("/") + kDevice + tail; }

  std::uint64_t create(const char* type) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, type), 0u) << lastError();
    return module;
  }

  void configure(ModuleUnderTest& m) {
    const std::string sample = path("/demods/0/sample");
    ASSERT_EQ(vqAPIModSubscribe(handle_, m.handle, (sample + (std::strcmp(m.type, "sweep") == 0 ? "" : ".x")).c_str()),
              0u)
        << m.type << ": " << lastError();
    if (std::strcmp(m.type, "dataAcquisitionModule") == 0) {
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/type", 0), 0u) << lastError();  // continuous
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, m.handle, "/duration", 0.05), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/count", 1000000), 0u) << lastError();
    } else if (std::strcmp(m.type, "record") == 0) {
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/endless", 1), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/0/type", 0), 0u) << lastError();
    } else {
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, m.handle, "/start", 1000.0), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, m.handle, "/stop", 10000.0), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/samplecount", 5), 0u) << lastError();
      ASSERT_EQ(vqAPIModSetIntegerData(handle_, m.handle, "/endless", 1), 0u) << lastError();
    }
    ASSERT_EQ(vqAPIModExecute(handle_, m.handle), 0u) << m.type << ": " << lastError();
  }

  VQResult_enum readRecords(ModuleUnderTest& m, std::size_t& fresh) { return checks.readRecords(m, fresh); }

  testing::ModuleOutageChecks checks{handle_, [this] { return lastError(); }};
};

TEST_F(ModuleOutage, EveryCallOfEveryModuleReportsTheLostServerAndNoRecordComesTwice) {
  testing::TempDir dir;
  std::vector<ModuleUnderTest> modules = {{"dataAcquisitionModule", 0, {}}, {"record", 0, {}}, {"sweep", 0, {}}};
  for (auto& m : modules) {
    m.handle = create(m.type);
    configure(m);
    ASSERT_EQ(vqAPIModSetString(handle_, m.handle, "/save/directory", dir.path().c_str()), 0u) << lastError();
  }
  // Every module delivers records while the server is there.
  for (auto& m : modules) {
    std::size_t fresh = 0;
    VQResult_enum result = VQ_RESULT_SUCCESS;
    testing::eventually([&] {
      result = readRecords(m, fresh);
      return result != VQ_RESULT_SUCCESS || fresh > 0;
    });
    ASSERT_EQ(result, 0u) << m.type << ": " << lastError();
    ASSERT_GT(fresh, 0u) << m.type << " delivered nothing";
  }

  server_->stop();

  // Every module finds out (its session fails on its next poll).
  for (auto& m : modules) {
    double progress = 0.0;
    testing::eventually([&] { return vqAPIModProgress(handle_, m.handle, &progress) != VQ_RESULT_SUCCESS; });
  }
  // From now on every call that needs the session fails, again and again,
  // with a text naming the module and the lost connection.
  checks.expectEveryCallReportsTheLoss(modules, path("/demods/1/sample"), modules);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Clearing a lost module works as ever.
  for (auto& m : modules) EXPECT_EQ(vqAPIModClear(handle_, m.handle), 0u) << lastError();
}

}  // namespace
}  // namespace vantrel
