// Measurement modules on one handle when their data server goes away: every
// call that needs a module's session says so, naming the module and the lost
// connection, no read hands back a record it delivered before, and a save
// during the outage says in save/error that nothing was written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

// "/dev" and digits: a device node, as measurement records are named.
bool isDevicePath(const char* path) {
  return (std::strncmp(path, "/dev", 4) == 0 || std::strncmp(path, "/DEV", 4) == 0) && path[4] >= '0' && path[4] <= '9';
}
constexpr const char* kDevice = "dev1234";

// What identifies one delivered record: path, creation and change stamps,
// trigger number and sample count.
using RecordId = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>;

struct ModuleUnderTest {
  const char* type;
  std::uint64_t handle = 0;
  std::set<RecordId> delivered;
};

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

  // Reads the module's results; every record delivered is remembered, and
  // one delivered before fails the test. Returns the read's result code.
  VQResult_enum readRecords(ModuleUnderTest& m, std::size_t& fresh) {
    const VQResult_enum result = vqAPIModRead(handle_, m.handle, "");
    if (result != 0) return result;
    char node[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    while (vqAPIModNextNode(handle_, m.handle, node, sizeof node, &valueType, &chunks) == 0) {
      for (std::uint64_t i = 0; i < chunks; ++i) {
        VQModuleEvent* event = nullptr;
        if (vqAPIModGetChunk(handle_, m.handle, i, &event) != 0 || event == nullptr) continue;
        // Parameters read back are no records of the measurement.
        if (isDevicePath(event->path)) {
          const RecordId id{event->path, event->header->createdtimestamp, event->header->changedtimestamp,
                            event->header->triggernumber, event->count};
          EXPECT_TRUE(m.delivered.insert(id).second)
              << m.type << " delivered " << event->path << " created " << event->header->createdtimestamp << " again";
          ++fresh;
        }
        EXPECT_EQ(vqAPIModEventDeallocate(handle_, m.handle, event), 0u);
      }
    }
    return result;
  }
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
  for (int round = 0; round < 3; ++round) {
    for (auto& m : modules) {
      SCOPED_TRACE(std::string(m.type) + " round " + std::to_string(round));
      const std::string name = std::strcmp(m.type, "record") == 0 ? "trigger" : m.type;
      // A module's thread marks itself stopped a moment before its one report
      // reaches the connection, and that report surfaces on whichever module
      // call comes next: on a loaded machine the first round may meet another
      // module's report. From the second round on, each text is the module's own.
      const auto namesAModule = [&](const std::string& text) {
        for (const auto& other : modules) {
          const std::string otherName = std::strcmp(other.type, "record") == 0 ? "trigger" : other.type;
          if (text.find("The " + otherName + " module") != std::string::npos) return true;
        }
        return false;
      };
      const auto expectLoss = [&](VQResult_enum result, const char* call) {
        EXPECT_NE(result, 0u) << call;
        const std::string text = lastError();
        if (round == 0) {
          EXPECT_TRUE(namesAModule(text)) << call << ": " << text;
        } else {
          EXPECT_NE(text.find(name), std::string::npos) << call << ": " << text;
        }
        EXPECT_NE(text.find("lost its connection to the data server"), std::string::npos) << call << ": " << text;
      };
      double progress = 0.0;
      std::int64_t finished = 0;
      std::size_t fresh = 0;
      expectLoss(vqAPIModProgress(handle_, m.handle, &progress), "progress");
      expectLoss(vqAPIModFinished(handle_, m.handle, &finished), "finished");
      expectLoss(readRecords(m, fresh), "read");
      EXPECT_EQ(fresh, 0u);
      expectLoss(vqAPIModExecute(handle_, m.handle), "execute");
      expectLoss(vqAPIModSubscribe(handle_, m.handle, path("/demods/1/sample").c_str()), "subscribe");
      expectLoss(vqAPIModFinish(handle_, m.handle), "finish");

      // A save cannot happen: the call says so, and so does save/error.
      expectLoss(vqAPIModSave(handle_, m.handle, "outage"), "save");
      char error[1024] = {0};
      std::int32_t length = 0;
      ASSERT_EQ(vqAPIModGetString(handle_, m.handle, "/save/error", error, &length, sizeof error), 0u) << lastError();
      EXPECT_NE(std::string(error).find("lost its connection to the data server"), std::string::npos) << error;
      std::int64_t saving = 0;
      ASSERT_EQ(vqAPIModGetInteger(handle_, m.handle, "/save/save", &saving), 0u) << lastError();
      EXPECT_EQ(saving, -1);
      expectLoss(vqAPIModSetIntegerData(handle_, m.handle, "/save/save", 1), "save/save");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Clearing a lost module works as ever.
  for (auto& m : modules) EXPECT_EQ(vqAPIModClear(handle_, m.handle), 0u) << lastError();
}

}  // namespace
}  // namespace vantrel
