// Save templates: the split into header and row, and the default file that is
// made once and then left to the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "vqInterface/vqCore/save/SaveTemplate.hpp"

namespace vantrel {
namespace {

TEST(SaveTemplate, LastLineIsTheRowAndTheOthersTheHeader) {
  struct Case {
    const char* text;
    const char* header;
    const char* row;
  };
  const Case cases[] = {
      {"A\r\nB\nrow ${x}\n", "A\r\nB\n", "row ${x}\n"},
      {"only", "", "only\n"},
      {"", "", ""},
      {"\n", "", "\n"},
      {"h\nr\n\n", "h\nr\n", "\n"},
      {"\n\n", "\n", "\n"},
      {"h\n\nr", "h\n\n", "r\n"},
  };
  for (const Case& c : cases) {
    const SaveTemplate t = templateFromText(c.text);
    EXPECT_EQ(t.headerTemplate, c.header) << c.text;
    EXPECT_EQ(t.rowTemplate, c.row) << c.text;
  }
}

// A template of many short lines, from a file: split the same way.
TEST(SaveTemplate, AFileOfManyShortLinesSplitsAtItsLastLine) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "lines.txt").string();
  const std::string header(1 << 20, '\n');
  std::ofstream(path, std::ios::binary) << header << "row ${x}";
  const SaveTemplate t = createDefaultSaveTemplate("unused\n", path, true);
  EXPECT_TRUE(t.headerTemplate == header) << t.headerTemplate.size();
  EXPECT_EQ(t.rowTemplate, "row ${x}\n");
}

TEST(SaveTemplate, DefaultFileIsMadeOnceAndUserEditsStay) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "WebServer" / "nested" / "savefile_template.txt").string();
  SaveTemplate t = createDefaultSaveTemplate("head\n${row}\n", path, false);
  EXPECT_EQ(t.headerTemplate, "head\n");
  EXPECT_EQ(t.rowTemplate, "${row}\n");
  std::ofstream(path, std::ios::trunc) << "mine\n";
  t = createDefaultSaveTemplate("head\n${row}\n", path, false);
  EXPECT_EQ(t.headerTemplate, "");
  EXPECT_EQ(t.rowTemplate, "mine\n");

  // A folder where the file should be: nothing can be read, nothing is replaced.
  std::filesystem::create_directories(dir.path() / "taken");
  t = createDefaultSaveTemplate("x\n", (dir.path() / "taken").string(), false);
  EXPECT_TRUE(t.rowTemplate.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken"));
}

TEST(SaveTemplate, FileThatCannotBeCreatedThrows) {
  testing::TempDir dir;
  // A name longer than any file system allows: its folder exists, the file cannot.
  const std::string path = (dir.path() / std::string(300, 'n')).string();
  try {
    createDefaultSaveTemplate("x\n", path, true);
    FAIL() << "no exception";
  } catch (const VQException& e) {
    EXPECT_EQ(std::string(e.what()), "Could not create default save template " + path);
  }
}

}  // namespace
}  // namespace vantrel
