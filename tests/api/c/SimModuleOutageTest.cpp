// Measurement modules on one handle when their data server goes away: every
// call that needs a module's session says so, naming the module and the lost
// connection, no read hands back a record it delivered before, and a save
// during the outage says in save/error that nothing was written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ModuleOutageChecks.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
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

class CaughtLossOutage;

// Modules whose own handling of a command catches the failure of the
// command's request: the link to the data server drops in the middle of a
// reply to that module's session. The module keeps the loss all the same:
// from then on its sets and executes fail, again and again, naming the
// module and the lost connection, and no execute runs its command again.
struct CaughtLoss {
  const char* type;
  const char* name;     // as it names itself
  const char* thread;   // its thread (the first 15 characters of its name)
  const char* setting;  // an integer parameter it has
  // What the module is given before the link drops, and what makes it send
  // a request after that (a command whose request meets the cut).
  std::function<void(CaughtLossOutage&, std::uint64_t, const std::string& folder)> prepare;
  std::function<void(CaughtLossOutage&, std::uint64_t)> command;
};
void PrintTo(const CaughtLoss& c, std::ostream* os) { *os << c.type; }

class CaughtLossOutage : public ModuleOutage, public ::testing::WithParamInterface<CaughtLoss> {
 public:
  VQConnectionProxy* handle() { return handle_; }
  using ModuleOutage::lastError;
  sim::SimServer& server() { return *server_; }
};

// The requests a module's command may send first: each is cut once, in the
// middle of its reply.
constexpr std::uint16_t kCutRequests[] = {2, 4, 7, 8, 9, 35, 37};

TEST_P(CaughtLossOutage, TheModuleKeepsTheLossOfItsSession) {
  const CaughtLoss& c = GetParam();
  testing::TempDir dir;
  std::uint64_t module = 0;
  ASSERT_EQ(vqAPIModCreate(handle_, &module, c.type), 0u) << lastError();
  c.prepare(*this, module, dir.path().string());
  if (HasFatalFailure()) return;
  for (std::uint16_t request : kCutRequests) server_->faults().closeMidFrame(request);
  c.command(*this, module);
  if (HasFatalFailure()) return;
  // The module thread ends on the loss, whatever its command made of it.
  ASSERT_TRUE(testing::eventually([&] { return !testing::threadNamedRuns(c.thread); }))
      << c.type << " went on after its link dropped";
  server_->faults().clear();
  const std::string own = std::string("The ") + c.name + " module lost its connection to the data server";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_NE(vqAPIModSetIntegerData(handle_, module, c.setting, 2), 0u);
    EXPECT_NE(lastError().find(own), std::string::npos) << "set: " << lastError();
    EXPECT_NE(vqAPIModExecute(handle_, module), 0u);
    EXPECT_NE(lastError().find(own), std::string::npos) << "execute: " << lastError();
  }
  EXPECT_FALSE(testing::threadNamedRuns(c.thread)) << "an execute started the module again";
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

// Waits until the integer parameter reads `value`.
void awaitInteger(CaughtLossOutage& f, std::uint64_t module, const char* path, std::int64_t value) {
  std::int64_t read = -1;
  ASSERT_TRUE(testing::eventually([&] {
    return vqAPIModGetInteger(f.handle(), module, path, &read) == 0 && read == value;
  })) << path
      << " reads " << read << ": " << f.lastError();
}

const CaughtLoss kCaughtLosses[] = {
    {"deviceSettings", "deviceSettings", "deviceSettings", "/throwonerror",
     // A settings file saved from the device, loaded when the link drops.
     [](CaughtLossOutage& f, std::uint64_t m, const std::string& folder) {
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/device", "dev1234"), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/path", folder.c_str()), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/filename", "kept"), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModSetIntegerData(f.handle(), m, "/throwonerror", 2), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/command", "save"), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModExecute(f.handle(), m), 0u) << f.lastError();
       awaitInteger(f, m, "/finished", 1);
     },
     [](CaughtLossOutage& f, std::uint64_t m) {
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/command", "load"), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModExecute(f.handle(), m), 0u) << f.lastError();
     }},
    {"pidAdvisor", "pidAdvisor", "pidAdvisor", "/advancedmode",
     [](CaughtLossOutage& f, std::uint64_t m, const std::string&) {
       ASSERT_EQ(vqAPIModExecute(f.handle(), m), 0u) << f.lastError();
     },
     // Its coefficients written to the device (its step reads the device's
     // PID settings as well once it has a device).
     [](CaughtLossOutage& f, std::uint64_t m) {
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/device", "dev1234"), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModSetIntegerData(f.handle(), m, "/todevice", 1), 0u) << f.lastError();
     }},
    {"impedanceModule", "impedanceModule", "impedanceModul", "/freq/samplecount",
     [](CaughtLossOutage& f, std::uint64_t m, const std::string&) {
       ASSERT_EQ(vqAPIModExecute(f.handle(), m), 0u) << f.lastError();
     },
     // A user compensation loaded; every pass reads the device's inputs once
     // it has a device.
     [](CaughtLossOutage& f, std::uint64_t m) {
       ASSERT_EQ(vqAPIModSetString(f.handle(), m, "/device", "dev1234"), 0u) << f.lastError();
       ASSERT_EQ(vqAPIModSetIntegerData(f.handle(), m, "/load", 1), 0u) << f.lastError();
     }},
};

INSTANTIATE_TEST_SUITE_P(ModuleOutage, CaughtLossOutage, ::testing::ValuesIn(kCaughtLosses),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace vantrel
