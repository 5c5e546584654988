/*
 * Runs the folder functions against the real environment and file system: finding a base folder by
 * type, composing a path under it, creating and probing directories, and reading XML. The fixture
 * gives each test its own temporary directory and puts HOME back afterwards, so a test may change
 * HOME freely. Failures reported as VQException are compared by message, those of making
 * directories by code as well.
 */
#include "utils/filesystem/Folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Restores HOME when a test is done with it.
class HomeGuard {
 public:
  HomeGuard() {
    // The value is copied because getenv points into the environment, which a later setenv may
    // change; an unset HOME leaves saved_ empty and is unset again at the end.
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Only one test makes this folder; the error_code overload keeps its absence in the others
    // from throwing. Write permission is given back because entries inside a folder cannot be
    // removed without it.
    fs::permissions(dir_ / "readonly", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so HOME is restored even
  // when an assertion ends the test early.
  HomeGuard home_;
  fs::path dir_;
};

TEST_F(FoldersTest, DataAndSettingsFoldersUnderHome) {
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(vqFolder(FolderType::data), "/home/u");
  EXPECT_EQ(vqFolder(FolderType::settings), "/home/u");
  EXPECT_EQ(composeFolderPath(vqFolder(FolderType::data), "WebServer", ""),
            "/home/u/Vantrel Vozarovidiv/Talvex/WebServer");
  EXPECT_EQ(composeFolderPath(vqFolder(FolderType::settings), "WebServer", "setting"),
            "/home/u/Vantrel Vozarovidiv/Talvex/WebServer/setting");
  EXPECT_FALSE(isPackagedInstallation());
}

TEST_F(FoldersTest, ComposeFolderPathEdgeBases) {
  // The bases /data and /settings are followed directly by Talvex, while a home folder gets one
  // more level in between. An empty base yields a relative path, and a base ending in a slash
  // gains no second one.
  EXPECT_EQ(composeFolderPath("/data", "WebServer", ""), "/data/Talvex/WebServer");
  EXPECT_EQ(composeFolderPath("/settings", "WebServer", "setting"), "/settings/Talvex/WebServer/setting");
  EXPECT_EQ(composeFolderPath("", "WebServer", ""), "Vantrel Vozarovidiv/Talvex/WebServer");
  EXPECT_EQ(composeFolderPath("/home/u/", "WebServer", ""), "/home/u/Vantrel Vozarovidiv/Talvex/WebServer");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(composeFolderPath(vqFolder(FolderType::data), "WebServer", ""), "Vantrel Vozarovidiv/Talvex/WebServer");
}

TEST_F(FoldersTest, UnsetHomeUsesPasswordDatabase) {
  ::unsetenv("HOME");
  try {
    const std::string home = vqFolder(FolderType::data);
    EXPECT_FALSE(home.empty());
  } catch (const VQException& e) {
    // Only a user without a password entry may fail, and with this text.
    EXPECT_EQ(std::string(e.what()),
              "Could not identify the user directory. Explicit definition of the paths is needed.");
  }
}

TEST_F(FoldersTest, InstallationFolderIsTwoLevelsAboveTheProgram) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // The link gives the running program's absolute path: for /b/bin/prog the expected folder is /b.
  EXPECT_EQ(vqFolder(FolderType::installation), exe.parent_path().parent_path().string());
}

TEST_F(FoldersTest, UnknownFolderType) {
  ::setenv("HOME", "/home/u", 1);
  try {
    vqFolder(3);
    FAIL() << "type 3 must be rejected";
  } catch (const VQException& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown directory type.");
  }
}

TEST_F(FoldersTest, MakeDirectoriesCreatesAndLeavesNoProbe) {
  const fs::path target = dir_ / "a" / "b" / "c";
  makeDirectories(target.string());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target / "Info.txt"));
  makeDirectories(target.string());  // existing directory: no error
  EXPECT_TRUE(isDirectoryWritable(target.string()));
  // A missing directory is answered with false, not with an exception.
  EXPECT_FALSE(isDirectoryWritable((dir_ / "missing").string()));
}

TEST_F(FoldersTest, ProbeNeverTouchesAUsersInfoFile) {
  std::ofstream(dir_ / "Info.txt") << "keep me";
  EXPECT_TRUE(isDirectoryWritable(dir_.string()));
  std::ifstream in(dir_ / "Info.txt");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  // The count of 1 shows that the probe leaves nothing behind under any other name either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FoldersTest, ReadOnlyDirectoryIsReported) {
  // Root writes into any mode-protected directory, but not into /proc.
  fs::path ro = "/proc";
  if (::geteuid() != 0) {
    ro = dir_ / "readonly";
    fs::create_directory(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  }
  try {
    // The directory already exists, so nothing has to be created and the failure comes from the
    // write check.
    makeDirectories(ro.string());
    FAIL() << "a read-only directory must be rejected";
  } catch (const VQException& e) {
    EXPECT_EQ(e.getCode(), 0x8011);
    EXPECT_EQ(std::string(e.what()), "Could not access directory '\"" + ro.string() + "\"'.");
  }
}

TEST_F(FoldersTest, CreationFailureIsReported) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  try {
    // A regular file in the middle of a path stops root as well, so the user needs no separate
    // case here.
    makeDirectories((file / "sub").string());
    FAIL() << "a directory below a file cannot be made";
  } catch (const VQException& e) {
    EXPECT_EQ(e.getCode(), 0x8011);
    const std::string prefix = "Could not create directory '\"" + (file / "sub").string() + "\"'. ";
    // Only the fixed start is compared, as the text after it may vary; the size check demands that
    // something follows.
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
  }
}

TEST_F(FoldersTest, ReadXml) {
  const fs::path file = dir_ / "s.xml";
  std::ofstream(file) << "<root><a>1</a><b x=\"2\"/></root>";
  const auto tree = readXml(file.string());
  EXPECT_EQ(tree.get<std::string>("root.a"), "1");
  EXPECT_EQ(tree.get<std::string>("root.b.<xmlattr>.x"), "2");

  try {
    readXml((dir_ / "none.xml").string());
    FAIL() << "a missing file must be rejected";
  } catch (const VQException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file '" + (dir_ / "none.xml").string() + "' for reading.");
  }
  std::ofstream(dir_ / "bad.xml") << "<root><a>";
  // Malformed content surfaces as the property tree's own xml_parser_error, whereas a file that
  // cannot be opened gives a VQException.
  EXPECT_THROW(readXml((dir_ / "bad.xml").string()), boost::property_tree::xml_parser_error);
}

}  // namespace
}  // namespace vantrel
