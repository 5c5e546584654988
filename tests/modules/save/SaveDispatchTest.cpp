// The save dispatch: folder numbering, reservation, name sanitising, writer
// choice and the autosave series, without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "device/types/DeviceType.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::demodNode;
using testing::entriesOf;

// Each test gets its own temporary directory and calls the save functions directly. Folder and
// file numbering carries over between calls only through the SaveState that the test holds and
// through the folders already on disk.
class SaveDispatch : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  void makeFolders(std::initializer_list<const char*> names) {
    for (const char* name : names) fs::create_directories(dir_.path() / name);
  }
  // Builds a new one-node tree for each call, so a save holds exactly the given number of chunks
  // and whatever continues from an earlier call comes from the state.
  SaveResult saveDemod(SaveState& state, const std::string& name, std::uint32_t format, std::uint32_t mode,
                       std::size_t chunks = 1) {
    CoreNodeTree nodes;
    nodes["/dev1/demods/0/sample"] = demodNode(chunks, 4);
    SaveSettings settings;
    settings.fileFormat = format;
    settings.mode = mode;
    settings.directory = dir();
    return save(state, nodes, dir(), name, settings, "DAQ", DeviceType());
  }

  testing::TempDir dir_;
};

TEST_F(SaveDispatch, NextFreeIndexCountsOnlyFoldersNamedExactlyNameUnderscoreDigits) {
  // The neighbours are chosen to be mistaken for a match: a longer name, a name that is only a
  // suffix, digits followed by a letter, and characters special in patterns. The last number has
  // twenty digits and exceeds the 64-bit maximum, so it is ignored and "x" still starts at 0.
  makeFolders({"daq_000", "daq_002", "daq_autosave_007", "mysweep_005", "daq_12x", "a.b_004", "a+b_001",
               "x_99999999999999999999"});
  // If plain files counted, the expected index for "daq" would be 51 instead of 3.
  std::ofstream(dir_.path() / "daq_050") << "a file, not a folder";
  SaveState state;
  // nextFreeIndex scans the directory recorded in the state, so this must be set before the calls.
  state.lastDirectory = dir();
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"daq", 3}, {"daq_autosave", 8}, {"sweep", 0}, {"mysweep", 6}, {"a.b", 5},
      {"a", 0},   {"a+b", 2},          {"a*b", 0},   {"x", 0},       {"daq_1", 0},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(nextFreeIndex(state, name), expected) << name;
  // A link counts by what it points to: a folder counts, a link to nothing not.
  fs::create_directory_symlink(dir_.path() / "daq_000", dir_.path() / "linked_007");
  // If the dangling link counted, the result would be 21; the link to a real folder gives 7 + 1 =
  // 8.
  fs::create_directory_symlink(dir_.path() / "gone", dir_.path() / "linked_020");
  EXPECT_EQ(nextFreeIndex(state, "linked"), 8u);
  // A directory that does not exist gives index 0 instead of an exception.
  state.lastDirectory = (dir_.path() / "missing").string();
  EXPECT_EQ(nextFreeIndex(state, "daq"), 0u);
}

TEST_F(SaveDispatch, OrdinarySavesTakeTheNextFolderEachTime) {
  makeFolders({"daq_000", "daq_002", "daq_autosave_007"});
  SaveState state;
  // The index is one above the highest folder, 002, so the gap at 001 stays unfilled.
  ASSERT_TRUE(saveDemod(state, "daq", 0, 0).ok);
  EXPECT_TRUE(fs::exists(dir_.path() / "daq_003" / "daq_00000.mat"));
  ASSERT_TRUE(saveDemod(state, "daq", 0, 0).ok);
  EXPECT_TRUE(fs::exists(dir_.path() / "daq_004" / "daq_00000.mat"));
  // Still 1 after two one-chunk saves: an ordinary save restarts its file numbering in each new
  // folder.
  EXPECT_EQ(state.sequenceOffset, 1u);
}

TEST_F(SaveDispatch, AutosaveSeriesContinuesItsFolderAndNumbering) {
  SaveState state;
  // Mode 3 opens a series and mode 2 continues it. The files run 0 and 1 here, then 2 and 3 from
  // the two calls that follow, all in folder 000.
  ASSERT_TRUE(saveDemod(state, "rec", 0, 3, 2).ok);  // two chunks: two files
  ASSERT_TRUE(saveDemod(state, "rec", 0, 2).ok);
  ASSERT_TRUE(saveDemod(state, "rec", 0, 2).ok);
  EXPECT_EQ(entriesOf(dir_.path()), std::set<std::string>{"rec_autosave_000"});
  EXPECT_EQ(entriesOf(dir_.path() / "rec_autosave_000"),
            (std::set<std::string>{"rec_autosave_00000.mat", "rec_autosave_00001.mat", "rec_autosave_00002.mat",
                                   "rec_autosave_00003.mat"}));
  ASSERT_TRUE(saveDemod(state, "rec", 0, 3).ok);  // a new series
  EXPECT_TRUE(fs::exists(dir_.path() / "rec_autosave_001" / "rec_autosave_00000.mat"));
  EXPECT_EQ(state.autosaveFolderIndex, 1u);
}

TEST_F(SaveDispatch, EmptyMapWritesNothingAndTakesNoIndex) {
  testing::LogCapture log;
  SaveState state;
  CoreNodeTree nodes;
  SaveSettings settings;
  EXPECT_TRUE(save(state, nodes, dir(), "sweep", settings, "sweeper", DeviceType()).ok);
  EXPECT_TRUE(entriesOf(dir_.path()).empty());
  // The directory is recorded even though nothing was written to it.
  EXPECT_EQ(state.lastDirectory, dir());
  EXPECT_EQ(log.count("Error"), 0u);
}

TEST_F(SaveDispatch, UnknownFormatIsLoggedAndReportedAsFailure) {
  testing::LogCapture log;
  SaveState state;
  // A bad format comes back in the result and is logged once; it does not throw, unlike a
  // directory that cannot be created.
  const SaveResult result = saveDemod(state, "sweep", 5, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Invalid file format: 5.");
  EXPECT_EQ(log.count("Error: "), 1u);
  EXPECT_EQ(log.count("Invalid file format: 5."), 1u);
}

TEST_F(SaveDispatch, NamesNeverLeaveTheSaveDirectory) {
  SaveState state;
  for (const char* name : {"../escape", "....//escape", "../../../../tmp/escape", "/abs/escape", "..\\escape",
                           "a/../../escape", "&#46;&#46;/escape"}) {
    const SaveResult result = saveDemod(state, name, 0, 0);
    // Either written inside the directory or refused; never outside it.
    (void)result;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    const auto relative = entry.path().lexically_relative(dir_.path());
    ASSERT_FALSE(relative.empty());
    EXPECT_NE(*relative.begin(), "..");
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape_000"));
  // Character entities are decoded before parent steps are removed, while a literal "<" is turned
  // into an entity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "x"}, {"&#46;&#46;/x", "x"}, {"a<b", "a&lt;b"}, {"plain", "plain"}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(sanitiseSaveName(given), expected) << given;
  // Removing "../" once is not enough: taking it out of the middle of "....//x" leaves "../x". The
  // result must hold no parent step after all removals.
  for (const char* given : {"....//x", "a/../../x", "..././x", "/../x", "..\\..\\x", ".."}) {
    const std::string clean = sanitiseSaveName(given);
    EXPECT_EQ(clean.find("../"), std::string::npos) << given;
    EXPECT_EQ(clean.find("..\\"), std::string::npos) << given;
    EXPECT_NE(clean, "..") << given;
    // A name may be reduced to nothing, and front() on an empty string is undefined.
    if (!clean.empty()) {
      // Appending a path with a leading slash to a std::filesystem path replaces the directory
      // instead of extending it.
      EXPECT_NE(clean.front(), '/') << given;
    }
  }
}

TEST_F(SaveDispatch, ConcurrentReservationsNeverShareAFolder) {
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::vector<std::uint64_t> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Called outside the lock so that the reservations really race; the mutex guards only the
        // vector.
        const std::uint64_t index = reserveSaveFolder(dir(), "shared", 0);
        std::lock_guard<std::mutex> lock(mutex);
        taken.push_back(index);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(taken.begin(), taken.end());
  // After sorting, equal indices would be neighbours, so finding none proves all 40 differ. The
  // folder count below shows that each reservation also created its folder.
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  EXPECT_EQ(entriesOf(dir_.path()).size(), taken.size());
}

TEST_F(SaveDispatch, TwoStatesSavingUnderOneNameUseTwoFolders) {
  SaveState first;
  SaveState second;
  ASSERT_TRUE(saveDemod(first, "daq", 0, 0).ok);
  ASSERT_TRUE(saveDemod(second, "daq", 0, 3).ok);
  // The second state has not made an ordinary save yet, but it finds daq_000 from the first state
  // on disk and takes 001. Its autosave folder is numbered separately.
  ASSERT_TRUE(saveDemod(second, "daq", 0, 0).ok);
  EXPECT_EQ(entriesOf(dir_.path()), (std::set<std::string>{"daq_000", "daq_001", "daq_autosave_000"}));
}

TEST_F(SaveDispatch, DirectoryThatCannotBeCreatedThrows) {
  SaveState state;
  const std::string bad = testing::unwritableDirectory(dir_.path());
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(1, 1);
  EXPECT_THROW(save(state, nodes, bad, "x", SaveSettings{}, "", DeviceType()), VQException);
  // A failed save leaves the recorded directory unchanged.
  EXPECT_TRUE(state.lastDirectory.empty());
}

TEST(SaveHelpers, DevicePathsAndStepCounts) {
  // A match needs the leading slash, digits after "dev" and a further path part; letter case does
  // not matter.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/dev12/demods/0/sample", true},
      {"/DEV12/demods/0/sample", true},
      {"/dev/x", false},
      {"/sweep/result", false},
      {"/dev12", false},
      {"dev12/x", false},
      {"/device1/x", false},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(isDeviceNodePath(path), expected) << path;
  EXPECT_TRUE(tooManySteps(1e-7, 1));
  // The limit lies between 999 and 1000 steps, taking the second argument divided by the first: 1
  // / 0.001 is refused, 0.999 / 0.001 passes.
  EXPECT_TRUE(tooManySteps(0.001, 1));
  EXPECT_FALSE(tooManySteps(0.001, 0.999));
  EXPECT_FALSE(tooManySteps(0.002, 1));
  // Negative and NaN inputs count as too many. NaN makes every ordered comparison false, so a
  // plain "greater than limit" test would let it through.
  EXPECT_TRUE(tooManySteps(1.0, -5.0));
  EXPECT_TRUE(tooManySteps(1.0, std::nan("")));
}

}  // namespace
}  // namespace vantrel
