// What a measurement module on a handle says once its data server has gone,
// whatever the session runs over: every call that needs the module's session
// fails with a text that names the module and the lost connection, no read
// hands back a record it delivered before, and a save says in save/error
// that nothing was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vqAPI.h"

namespace vantrel::testing {

// What identifies one delivered record: path, creation and change stamps,
// trigger number and sample count.
using RecordId = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>;

struct ModuleUnderTest {
  const char* type;
  std::uint64_t handle = 0;
  std::set<RecordId> delivered;
};

// "/dev" and digits: a device node, as measurement records are named.
inline bool isDevicePath(const char* path) {
  return (std::strncmp(path, "/dev", 4) == 0 || std::strncmp(path, "/DEV", 4) == 0) && path[4] >= '0' && path[4] <= '9';
}

// The name a module gives itself in its reports.
inline std::string reportedName(const ModuleUnderTest& m) {
  return std::strcmp(m.type, "record") == 0 ? "trigger" : m.type;
}

class ModuleOutageChecks {
 public:
  // `handle` is the variable that holds the handle (set later, in the
  // fixture's SetUp); it outlives the checks.
  ModuleOutageChecks(VQConnectionProxy* const& handle, std::function<std::string()> lastError)
      : handle_(handle), lastError_(std::move(lastError)) {}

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

  // Every call of every module that needs its session fails, again and
  // again, naming the module and the lost connection; a save writes
  // nothing and says so. `others` are the modules whose reports may surface
  // on the first round (a module's one report reaches the connection on
  // whichever module call comes next).
  void expectEveryCallReportsTheLoss(std::vector<ModuleUnderTest>& modules, const std::string& otherPath,
                                     const std::vector<ModuleUnderTest>& others) {
    for (int round = 0; round < 3; ++round) {
      for (auto& m : modules) {
        SCOPED_TRACE(std::string(m.type) + " round " + std::to_string(round));
        const std::string name = reportedName(m);
        const auto namesAModule = [&](const std::string& text) {
          for (const auto& other : others) {
            if (text.find("The " + reportedName(other) + " module") != std::string::npos) return true;
          }
          return false;
        };
        const auto expectLoss = [&](VQResult_enum result, const char* call) {
          EXPECT_NE(result, 0u) << call;
          const std::string text = lastError_();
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
        expectLoss(vqAPIModSubscribe(handle_, m.handle, otherPath.c_str()), "subscribe");
        expectLoss(vqAPIModFinish(handle_, m.handle), "finish");

        // A save cannot happen: the call says so, and so does save/error.
        expectLoss(vqAPIModSave(handle_, m.handle, "outage"), "save");
        char error[1024] = {0};
        std::int32_t length = 0;
        ASSERT_EQ(vqAPIModGetString(handle_, m.handle, "/save/error", error, &length, sizeof error), 0u)
            << lastError_();
        EXPECT_NE(std::string(error).find("lost its connection to the data server"), std::string::npos) << error;
        std::int64_t saving = 0;
        ASSERT_EQ(vqAPIModGetInteger(handle_, m.handle, "/save/save", &saving), 0u) << lastError_();
        EXPECT_EQ(saving, -1);
        expectLoss(vqAPIModSetIntegerData(handle_, m.handle, "/save/save", 1), "save/save");
      }
    }
  }

 private:
  VQConnectionProxy* const& handle_;
  std::function<std::string()> lastError_;
};

}  // namespace vantrel::testing
