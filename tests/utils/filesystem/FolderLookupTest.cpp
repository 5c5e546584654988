// The macOS folder lookup, run on any platform through fake providers.
#include "utils/filesystem/FolderLookup.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "api/common/VQException.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Providers with a scripted environment, password entry and executable path;
// counts how often the password database is consulted.
struct FakeSystem {
  // A name missing here is an unset variable; a name mapped to "" is set but empty.
  std::map<std::string, std::string> env;
  std::optional<std::string> passwordHome;
  std::optional<std::string> exe;
  int passwordLookups = 0;

  // The closures hold a pointer to this object and read its fields when called, so it must outlive
  // the returned providers, and a test may change env or exe between lookups.
  FolderProviders providers() {
    FolderProviders p;
    p.environment = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.passwordHome = [this] {
      ++passwordLookups;
      return passwordHome;
    };
    p.executablePath = [this] { return exe; };
    return p;
  }
};

using testing::thrownMessage;

// Types 0 and 1 give the same folder: HOME if it is set, even when empty, otherwise the password
// entry. The last case expects 2 lookups because the count covers both calls, each consulting the
// password database once.
TEST(DarwinFolderTest, HomeDirectoryForDataAndSettings) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> password;
    std::string expected;
    int lookups;
  };
  const Case cases[] = {
      {"/Users/a", "/Users/pw", "/Users/a", 0},
      {"/Users/a/", std::nullopt, "/Users/a/", 0},  // trailing slash stays
      {"", "/Users/pw", "", 0},                     // empty HOME is an answer
      {std::nullopt, "/Users/pw", "/Users/pw", 2},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    if (c.home) sys.env["HOME"] = *c.home;
    sys.passwordHome = c.password;
    EXPECT_EQ(darwinFolder(0, sys.providers()), c.expected);
    EXPECT_EQ(darwinFolder(1, sys.providers()), c.expected);
    EXPECT_EQ(sys.passwordLookups, c.lookups);
  }
}

TEST(DarwinFolderTest, Failures) {
  FakeSystem sys;  // no HOME, no password entry
  const std::string noUser = "Could not identify the user directory. Explicit definition of the paths is needed.";
  EXPECT_EQ(thrownMessage([&] { darwinFolder(0, sys.providers()); }), noUser);
  // Type 2 falls back to the home lookup, so it ends in the same error.
  EXPECT_EQ(thrownMessage([&] { darwinFolder(2, sys.providers()); }), noUser);  // no executable either
  sys.env["HOME"] = "/Users/a";
  // HOME is set by now, so the error can only come from the type itself.
  EXPECT_EQ(thrownMessage([&] { darwinFolder(3, sys.providers()); }), "Unknown directory type.");
  EXPECT_EQ(thrownMessage([&] { darwinFolder(0xffffffffu, sys.providers()); }), "Unknown directory type.");
}

// Builds a real bundle tree on disk, since the lookup resolves the executable's path in the file
// system. HOME names a folder outside that tree, so a result tells whether it came from the
// executable or from the fallback.
class DarwinExecutableFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "darwin-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // canonical() of the temporary directory itself, so expectations hold
    // where the temporary directory is reached through a link.
    root_ = fs::canonical(tmpl);
    bundle_ = root_ / "Applications" / "Host.app" / "Contents";
    fs::create_directories(bundle_ / "MacOS");
    std::ofstream(bundle_ / "MacOS" / "Host") << "x";
    sys_.env["HOME"] = "/Users/a";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path bundle_;
  FakeSystem sys_;
};

TEST_F(DarwinExecutableFolderTest, TwoLevelsAboveTheExecutable) {
  sys_.exe = (bundle_ / "MacOS" / "Host").string();
  EXPECT_EQ(darwinFolder(2, sys_.providers()), bundle_.string());
  // "." and ".." parts are resolved before the levels are taken.
  sys_.exe = (bundle_ / "MacOS" / ".." / "MacOS" / "." / "Host").string();
  EXPECT_EQ(darwinFolder(2, sys_.providers()), bundle_.string());
}

// Counted from the link itself, two levels up would be usr/local; expecting bundle_ shows that the
// link's target is what counts.
TEST_F(DarwinExecutableFolderTest, LinkIsResolvedFirst) {
  fs::create_directories(root_ / "usr" / "local" / "bin");
  const fs::path link = root_ / "usr" / "local" / "bin" / "host";
  fs::create_symlink(bundle_ / "MacOS" / "Host", link);
  sys_.exe = link.string();
  EXPECT_EQ(darwinFolder(2, sys_.providers()), bundle_.string());
}

TEST_F(DarwinExecutableFolderTest, RelativePathAgainstWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(bundle_);
  sys_.exe = "MacOS/Host";
  // The result is kept and the working directory put back before the check, because that directory
  // belongs to the whole process and TearDown removes the tree it points into.
  const std::string result = darwinFolder(2, sys_.providers());
  fs::current_path(saved);
  EXPECT_EQ(result, bundle_.string());
}

TEST_F(DarwinExecutableFolderTest, FallsBackToHome) {
  sys_.exe = std::nullopt;  // the path did not fit the loader's buffer
  EXPECT_EQ(darwinFolder(2, sys_.providers()), "/Users/a");
  sys_.exe = "/";  // no parent at all
  EXPECT_EQ(darwinFolder(2, sys_.providers()), "/Users/a");
  // Directly under the root: P is "/", Q is empty.
  const fs::path top = fs::canonical("/tmp");
  // Where /tmp is a link to a deeper folder, its canonical path is not directly under the root and
  // the case does not apply.
  if (top.parent_path() == "/") {
    sys_.exe = top.string();
    EXPECT_EQ(darwinFolder(2, sys_.providers()), "/Users/a");
  }
}

// A path that is given but does not exist is an error, not a reason to fall back to HOME, and the
// exception is Boost's type rather than that of std::filesystem.
TEST_F(DarwinExecutableFolderTest, MissingExecutableRaisesTheFilesystemError) {
  sys_.exe = (root_ / "gone" / "Host").string();
  EXPECT_THROW(darwinFolder(2, sys_.providers()), boost::filesystem::filesystem_error);
}

TEST(SystemFolderProvidersTest, ReadTheProcessEnvironment) {
  const FolderProviders p = systemFolderProviders();
  ASSERT_TRUE(p.environment);
  ASSERT_TRUE(p.passwordHome);
  EXPECT_FALSE(p.executablePath);
  ::setenv("VQ_FOLDER_LOOKUP_PROBE", "x y", 1);
  EXPECT_EQ(p.environment("VQ_FOLDER_LOOKUP_PROBE"), std::optional<std::string>("x y"));
  ::unsetenv("VQ_FOLDER_LOOKUP_PROBE");
  // The same provider object sees the variable gone, so the environment is read at each call.
  EXPECT_EQ(p.environment("VQ_FOLDER_LOOKUP_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace vantrel
