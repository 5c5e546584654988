// Folder and file naming of the file writers, and the grid-setting words.
#include <gtest/gtest.h>

#include <string>

#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {
namespace {

TEST(FileNames, PathsFoldersAndFiles) {
  // The leading slash is dropped and the inner ones become underscores. In the next case dots are
  // replaced too, and runs of outer slashes vanish.
  EXPECT_EQ(pathToFileName("/dev1234/demods/0/sample"), "dev1234_demods_0_sample");
  EXPECT_EQ(pathToFileName("///x.y///"), "x_y");
  EXPECT_EQ(pathToFileName("///"), "");

  struct Case {
    std::string name;
    std::uint64_t index;
    std::string folder;
    std::string file;
  };
  // Indexes are padded to three digits for folders and five for files, and longer ones are kept
  // whole. A bare ampersand is escaped, while the numeric reference is decoded to its UTF-8
  // character first.
  for (const Case& c :
       {Case{"data", 7, "data_007", "data_00007.h5"}, Case{"data", 1234, "data_1234", "data_01234.h5"},
        Case{"stream", 123456, "stream_123456", "stream_123456.h5"}, Case{"a&b", 0, "a&amp;b_000", "a&amp;b_00000.h5"},
        Case{"&#937;<x>", 3, "\xCE\xA9&lt;x&gt;_003", "\xCE\xA9&lt;x&gt;_00003.h5"}}) {
    std::string folderName = c.name;
    EXPECT_EQ(appendIndexSuffix(folderName, c.index), c.folder);
    std::string fileName = c.name;
    EXPECT_EQ(makeIndexedFileName(fileName, c.index, "h5"), c.file);
  }
}

TEST(FileNames, GridWords) {
  EXPECT_EQ(gridModeName(0), "off");
  EXPECT_EQ(gridModeName(4), "exact");
  EXPECT_EQ(gridModeName(7), "nearest");
  EXPECT_EQ(gridOperationName(2), "stdev");
  // A number outside the usual range still yields a word and does not throw.
  EXPECT_EQ(gridOperationName(-1), "replace");
  EXPECT_EQ(gridDirectionName(2), "bidirectional");
  EXPECT_EQ(gridDirectionName(3), "forward");
}

}  // namespace
}  // namespace vantrel
