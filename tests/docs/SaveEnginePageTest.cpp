// What docs/modules/saveEngine.md says of the streaming save module,
// checked through the exports against the simulated data server: created on
// its own it reports its four read-only parameters and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "docs/ModulePage.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

class SaveEnginePage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
    create("saveEngine");
  }

  // The path and value type of every entry of a read of `path`.
  std::vector<std::pair<std::string, std::uint32_t>> walk(const char* path) {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    EXPECT_EQ(vqAPIModRead(handle_, module_, path), 0u) << lastError();
    char name[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    while (vqAPIModNextNode(handle_, module_, name, sizeof name, &valueType, &chunks) == 0) {
      entries.emplace_back(name, valueType);
    }
    return entries;
  }
};

using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

TEST_F(SaveEnginePage, ItsFourParametersOnlyReport) {
  for (const char* path : {"directory", "fileformat", "queuedchunks", "savedbytes"}) {
    EXPECT_EQ(vqAPIModSetIntegerData(handle_, module_, path, 1), VQ_RESULT_ERROR) << path;
    EXPECT_NE(lastError().find("read-only"), std::string::npos) << lastError();
  }
  EXPECT_NE(getText("directory"), "");
  EXPECT_EQ(getInt("fileformat"), 0);
  EXPECT_EQ(getInt("queuedchunks"), 0);
  EXPECT_EQ(getInt("savedbytes"), 0);
}

// A read of "*" or of one parameter gives the parameters (value types 7 and
// 2), and so does a read of results: the engine has none. Run on its own it
// has nothing to write.
TEST_F(SaveEnginePage, AReadGivesTheParametersAndNoResults) {
  const Entries all = {{"/directory", 7}, {"/fileformat", 2}, {"/queuedchunks", 2}, {"/savedbytes", 2}};
  EXPECT_EQ(walk("*"), all);
  EXPECT_EQ(walk("directory"), (Entries{{"/directory", 7}}));
  execute();
  EXPECT_EQ(walk(""), all);
  EXPECT_EQ(getInt("queuedchunks"), 0);
  EXPECT_EQ(getInt("savedbytes"), 0);
}

}  // namespace
}  // namespace vantrel::docs
