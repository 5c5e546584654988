// A save whose files meet a full or broken disk at chosen points, for every
// file format: before the first byte (the open), in the header, in the data,
// at the last byte (what is written when the file is closed) and at the
// close itself, for the format's data files only and for every file of the
// save. Each point is checked for: the save fails with the file's name and
// the system's reason, no file is left cut short (every file left is one
// that a save without faults writes, of the same size), and the next save is
// whole. The faults come through the library's file write calls
// (FailingFileWrites), so no root and no small file system are needed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "modules/save/SaveTexts.hpp"
#include "support/FailingFileWrites.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileWrites;
using testing::FileFault;

// File name -> size of the regular files below a folder (relative names).
std::map<std::string, std::uintmax_t> filesBelow(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = entry.file_size();
  }
  return files;
}

std::uintmax_t totalOf(const std::map<std::string, std::uintmax_t>& files) {
  std::uintmax_t total = 0;
  for (const auto& [name, size] : files) total += size;
  return total;
}

struct Format {
  const char* name;
  std::uint32_t format;
  const char* dataFiles;  // the text in the names of its data files
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

const Format kFormats[] = {{"Mat", save_format::kMat, ".mat"},
                           {"Csv", save_format::kCsv, ".csv"},
                           {"ZView", save_format::kZView, ".txt"},
                           {"Sxm", save_format::kSxm, ".sxm"},
                           {"Hdf5", save_format::kHdf5, ".h5"}};

class SaveFaultPoints : public ::testing::TestWithParam<Format> {
 protected:
  SaveFaultPoints() : home_("HOME", home_dir_.path().c_str()) {}

  // Three chunks that every format writes: impedance samples on a grid
  // (ZView and SXM files, one SXM file per chunk) and demodulator samples.
  CoreNodeTree nodes() const {
    CoreNodeTree tree;
    auto impedance = testing::impedanceNode(3, 1500);
    for (const auto& chunk : impedance->chunks()) {
      chunk->header->gridcols = 1500;
      chunk->header->gridrows = 1;
    }
    tree["/dev1/imps/0/sample"] = impedance;
    if (GetParam().format != save_format::kZView && GetParam().format != save_format::kSxm) {
      tree["/dev1/demods/0/sample"] = testing::demodNode(3, 1500);
    }
    return tree;
  }

  // One save under the name "s": the folder s_<index> it went to.
  SaveResult saveOnce() {
    CoreNodeTree tree = nodes();
    SaveSettings settings;
    settings.fileFormat = GetParam().format;
    settings.directory = dir_.path().string();
    try {
      return save(state_, tree, settings.directory, "s", settings, "DAQ", DeviceType());
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
  }
  fs::path folder(int index) const {
    char name[16];
    std::snprintf(name, sizeof name, "s_%03d", index);
    return dir_.path() / name;
  }

  testing::TempDir home_dir_;
  testing::ScopedEnv home_;
  testing::TempDir dir_;
  SaveState state_;
};

TEST_P(SaveFaultPoints, EachPointFailsTheSaveWithItsCauseLeavesNoCutFileAndTheNextSaveIsWhole) {
  ASSERT_TRUE(saveOnce().ok);
  const auto whole = filesBelow(folder(0));
  ASSERT_FALSE(whole.empty());
  const std::uint64_t total = totalOf(whole);

  struct Point {
    const char* name;
    FileFault fault;
    const char* reason;
  };
  const std::string data = GetParam().dataFiles;
  const std::string all = dir_.path().string();
  const Point points[] = {
      {"open of a data file", {FileFault::atOpen, data, 0, ENOSPC}, "No space left on device"},
      {"first byte of a data file", {FileFault::afterBytes, data, 0, ENOSPC}, "No space left on device"},
      {"header of a data file", {FileFault::afterBytes, data, 100, ENOSPC}, "No space left on device"},
      {"data of a data file", {FileFault::afterBytes, data, total / 2, ENOSPC}, "No space left on device"},
      {"data files with EIO", {FileFault::afterBytes, data, total / 3, EIO}, "Input/output error"},
      {"close of a data file", {FileFault::atClose, data, 0, EIO}, "Input/output error"},
      {"disk full at once", {FileFault::afterBytes, all, 0, ENOSPC}, "No space left on device"},
      {"disk with one page", {FileFault::afterBytes, all, 4096, ENOSPC}, "No space left on device"},
      {"disk with half the save", {FileFault::afterBytes, all, total / 2, ENOSPC}, "No space left on device"},
      {"disk one byte short", {FileFault::afterBytes, all, total - 1, ENOSPC}, "No space left on device"},
  };
  int index = 1;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    SaveResult result;
    {
      FailingFileWrites faults(point.fault);
      result = saveOnce();
      EXPECT_GT(faults.failures(), 0u) << "the save never met the fault";
    }
    EXPECT_FALSE(result.ok) << "a save that met a failing disk reads as saved";
    EXPECT_NE(result.error.find(point.reason), std::string::npos) << result.error;
    EXPECT_NE(result.error.find(folder(index).string()), std::string::npos) << "no file named: " << result.error;
    for (const auto& [name, size] : filesBelow(folder(index))) {
      const auto same = whole.find(name);
      EXPECT_TRUE(same != whole.end() && same->second == size) << "cut file left: " << name << " of " << size;
    }
    for (const auto& entry : fs::directory_iterator(folder(index))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    // The disk has room again: the next save is whole.
    const SaveResult next = saveOnce();
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(filesBelow(folder(index + 1)), whole);
    index += 2;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveFaultPoints, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return info.param.name; });

// A format that holds none of the save's nodes writes nothing: the save
// fails with a text saying why, instead of reading as saved.
TEST(SaveFormatThatDoesNotApply, IsAFailureThatSaysWhy) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  testing::TempDir dir;
  const std::pair<std::uint32_t, const char*> cases[] = {{save_format::kZView, save_texts::kZViewHoldsNothing},
                                                         {save_format::kSxm, save_texts::kSxmHoldsNothing}};
  for (const auto& [format, text] : cases) {
    SaveState state;
    CoreNodeTree tree;
    // A recorder's result: demodulator samples, not on a grid.
    tree["/dev1/demods/0/sample"] = testing::demodNode(2, 10);
    SaveSettings settings;
    settings.fileFormat = format;
    settings.directory = dir.path().string();
    const SaveResult result = save(state, tree, settings.directory, "r", settings, "Recorder", DeviceType());
    EXPECT_FALSE(result.ok) << format;
    EXPECT_EQ(result.error, text);
  }
}

}  // namespace
}  // namespace vantrel
