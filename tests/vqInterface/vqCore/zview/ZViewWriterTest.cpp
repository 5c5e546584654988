// ZView files: the built-in template file and its exact bytes, header and row
// texts of sweeps and impedance samples, the size split of an impedance
// series, appending contexts, user templates and the save's chunk count.
#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/zview/ZViewInterface.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Builds small node trees in memory, saves them through a ZViewInterface into a temporary
// directory and compares the files read back with exact texts. The fixture redirects HOME and sets
// the time zone, which fixes both the place of the template file and the header times. A user
// template has to be written before the save that should use it. A context kept over several saves
// continues its series, so files, counters and times carry on from the earlier call.
constexpr std::uint64_t kMarch5th090705 = 1772701625;  // 2026-03-05 09:07:05 UTC

// A final CR LF adds no empty line, while trailing text without one counts as a line. A lone LF
// does not split, so wrong line ends show up as a wrong line count.
std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// An empty frequency list gives a record without points, used to test a header with no rows below
// it.
CoreSweeperWave impedanceSweep(std::vector<double> frequency) {
  CoreSweeperWave wave(2, frequency.size(), 0, 0, 0);
  for (std::size_t i = 0; i < frequency.size(); ++i) {
    wave.setSignalValue("frequency", i, frequency[i]);
    wave.setSignalValue("realz", i, 10.0 * static_cast<double>(i + 1));
    wave.setSignalValue("imagz", i, -1.0);
    wave.setSignalValue("drive", i, 0.5);
    wave.setSignalValue("bias", i, 0.0);
    // Points lie 100 ticks apart, which is 1 s at the 0.01 s timebase that nodeOf sets.
    wave.setHeaderValue("nexttimestamp", i, 1000 + 100 * i);
  }
  return wave;
}

// Each inner vector becomes one chunk, and all chunks get the same system time. The node must be
// resized first, since the loop fills chunks that already exist.
template <class T>
std::shared_ptr<vqData<T>> nodeOf(std::vector<std::vector<T>> chunks, std::uint64_t systemtime = kMarch5th090705) {
  auto node = std::make_shared<vqData<T>>(true);
  node->resize(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    node->chunks()[k]->samples = std::move(chunks[k]);
    node->chunks()[k]->header->systemtime = systemtime;
  }
  node->setTimeBase(0.01);
  return node;
}

// The parts 3 and 4 give an absolute value of exactly 5.
CoreImpedanceSample impedance(std::uint64_t timestamp, double frequency) {
  CoreImpedanceSample s;
  s.timestamp = timestamp;
  s.frequency = frequency;
  s.realz = 3;
  s.imagz = 4;
  s.drive = 1;
  s.bias = 0;
  return s;
}

class ZViewWriter : public ::testing::Test {
 protected:
  // The C library reads TZ again on tzset, so header times come out in UTC whatever the zone of
  // the machine.
  ZViewWriter() : home_("HOME", (dir_.path() / "home").string().c_str()), tz_("TZ", "UTC") { ::tzset(); }
  ~ZViewWriter() override { ::tzset(); }

  std::string dir() const { return (dir_.path() / "out").string(); }
  std::string file(const std::string& name, const std::string& folder = "z_000") const {
    return testing::readFile(dir_.path() / "out" / folder / name);
  }
  // Binary mode keeps the LF line ends as given, so the expected file texts hold on every
  // platform.
  void writeUserTemplate(const std::string& text) {
    fs::create_directories(fs::path(zviewTemplatePath()).parent_path());
    std::ofstream(zviewTemplatePath(), std::ios::binary) << text;
  }

  // Must stay declared before home_, whose initializer uses the path; members are constructed in
  // the order of declaration.
  testing::TempDir dir_;
  testing::ScopedEnv home_;
  testing::ScopedEnv tz_;
};

TEST_F(ZViewWriter, FirstSaveCreatesTheBuiltInTemplateFile) {
  CoreNodeTree nodes;
  nodes["/dev1/sweeps/0/sample"] = nodeOf<CoreSweeperWave>({{impedanceSweep({1000})}});
  ZViewInterface context(dir(), "z", 0, true);
  context.save(nodes);
  const fs::path path = zviewTemplatePath();
  EXPECT_EQ(path.filename(), "savefile_template.txt");
  EXPECT_EQ(path.parent_path().filename(), "WebServer");
  // The path has to begin with the redirected home, so the test cannot touch the template of the
  // user who runs it.
  EXPECT_EQ(path.string().rfind((dir_.path() / "home").string(), 0), 0u);
  const std::string text = testing::readFile(path);
  EXPECT_EQ(text.size(), 1000u);
  EXPECT_EQ(text.rfind("ZPLOT2 ASCII\r\n", 0), 0u);
  EXPECT_EQ(text, zviewTemplateText());
  // The template has 24 header lines and one row line, the basis of the line counts in the other
  // tests.
  EXPECT_EQ(crlfLines(text).size(), 25u);
}

TEST_F(ZViewWriter, SweepRecordGivesTheHeaderAndOneRowPerPoint) {
  CoreNodeTree nodes;
  nodes["/dev1/sweeps/0/sample"] = nodeOf<CoreSweeperWave>({{impedanceSweep({1000, 2000, 4000})}});
  ZViewInterface context(dir(), "z", 0, true);
  EXPECT_EQ(context.save(nodes), 1u);
  const auto lines = crlfLines(file("dev1_sweeps_0_sample_00000.txt"));
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "ZPLOT2 ASCII");
  EXPECT_EQ(lines[3], "  Date:                       03-05-2026");
  EXPECT_EQ(lines[4], "  Time:                       09:07:05");
  EXPECT_EQ(lines[21], "  Data Points:                3");
  // The label holds no 3 of its own, so this pins the column in which the value starts.
  EXPECT_EQ(lines[21].find('3'), 30u);
  EXPECT_EQ(lines[23], "End Comments");
  EXPECT_EQ(lines[24],
            "1.000000000000e+03\t5.000000e-01\t0.000000e+00\t0.000000e+00\t1.000000e+01\t-1.000000e+00"
            "\t0.0000E+00\t0\t0");
  // The fourth column is the time since the first point: (1200 - 1000) ticks * 0.01 s = 2 s.
  EXPECT_EQ(lines[26],
            "4.000000000000e+03\t5.000000e-01\t0.000000e+00\t2.000000e+00\t3.000000e+01\t-1.000000e+00"
            "\t0.0000E+00\t0\t0");
}

TEST_F(ZViewWriter, TwoRecordsInAChunkGiveTwoHeaderBlocks) {
  CoreNodeTree nodes;
  nodes["/dev1/sweeps/0/sample"] = nodeOf<CoreSweeperWave>({{impedanceSweep({1}), impedanceSweep({})}});
  ZViewInterface context(dir(), "z", 0, true);
  context.save(nodes);
  const auto lines = crlfLines(file("dev1_sweeps_0_sample_00000.txt"));
  ASSERT_EQ(lines.size(), 24u + 1u + 24u);
  EXPECT_EQ(lines[25], "ZPLOT2 ASCII");
  EXPECT_EQ(lines[46], "  Data Points:                0");
}

TEST_F(ZViewWriter, UserTemplateRowsCountAndTimeImpedanceSamples) {
  // The first line is written once as the header and the second is repeated for each sample. The
  // year placeholder is not a known one and must remain in the output as it is.
  writeUserTemplate("${month_str} ${numpoints} ${filename}\n${counter} ${time_sec} ${absz} ${flags} ${year}\n");
  CoreNodeTree nodes;
  nodes["/dev1/imps/0/sample"] =
      nodeOf<CoreImpedanceSample>({{impedance(500, 1), impedance(600, 2)}, {impedance(700, 3)}});
  ZViewInterface context(dir(), "z", 0, true);
  EXPECT_EQ(context.save(nodes), 2u);
  const std::string path = (dir_.path() / "out" / "z_000" / "dev1_imps_0_sample_00000.txt").string();
  // The counter runs on across the two chunks, and time counts from the first sample: (700 - 500)
  // * 0.01 = 2 s. The point count reads 0 for impedance samples although three rows follow.
  EXPECT_EQ(file("dev1_imps_0_sample_00000.txt"), "Mar 0 " + path + "\n" +
                                                      "0 0.000000e+00 5.000000e+00 0 ${year}\n"
                                                      "1 1.000000e+00 5.000000e+00 0 ${year}\n"
                                                      "2 2.000000e+00 5.000000e+00 0 ${year}\n");
}

TEST_F(ZViewWriter, ImpedanceSeriesMovesOnPastTheByteLimit) {
  writeUserTemplate("H\n${counter} ${time_sec}\n");
  CoreNodeTree nodes;
  nodes["/dev1/imps/0/sample"] = nodeOf<CoreImpedanceSample>({{impedance(100, 1)}});
  ZViewInterface context(dir(), "z", 0, false);
  context.save(nodes);
  // The entry for the node is there only after a first save, so the limit cannot be lowered
  // earlier.
  context.files().at("/dev1/imps/0/sample")->maxBytes = 20;
  nodes["/dev1/imps/0/sample"] = nodeOf<CoreImpedanceSample>({{impedance(200, 1), impedance(300, 1)}});
  context.save(nodes);
  // Second call appends without a header until the file is above 20 bytes.
  EXPECT_EQ(file("dev1_imps_0_sample_00000.txt"), "H\n0 0.000000e+00\n1 1.000000e+00\n");
  // The first save leaves 2 + 15 = 17 bytes, so one more row still fits the rule and brings the
  // file to 32. The next row opens a new file, where the counter restarts at 0 but time still
  // counts from tick 100.
  EXPECT_EQ(file("dev1_imps_0_sample_00001.txt"), "H\n0 2.000000e+00\n");
  EXPECT_EQ(context.totalBytes(), 32u + 17u);
}

TEST_F(ZViewWriter, OnlySweepAndImpedanceNodesGiveFilesButAllCount) {
  auto integer = std::make_shared<vqData<CoreInteger>>(true);
  integer->resize(5);
  CoreNodeTree nodes;
  nodes["/dev1/count"] = integer;
  nodes["/dev1/sweeps/0/sample"] = nodeOf<CoreSweeperWave>({{impedanceSweep({1})}, {}});
  ZViewInterface context(dir(), "z", 0, true);
  // The result is the larger chunk count, 5 against 2, not the sum, and it includes the integer
  // node that gives no file.
  EXPECT_EQ(context.save(nodes), 5u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "out" / "z_000")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"dev1_sweeps_0_sample_00000.txt"});
  ZViewInterface empty(dir(), "e", 0, true);
  // Neither constructing a context nor saving an empty tree may create the folder.
  EXPECT_EQ(empty.save(CoreNodeTree()), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "e_000"));
}

TEST_F(ZViewWriter, DispatchWritesFormatTwo) {
  CoreNodeTree nodes;
  nodes["/dev1/imps/0/sample"] = nodeOf<CoreImpedanceSample>({{impedance(100, 1000)}});
  SaveState state;
  SaveSettings settings;
  settings.fileFormat = 2;
  ASSERT_TRUE(save(state, nodes, dir(), "imp", settings, "Impedance", DeviceType()).ok);
  const auto lines = crlfLines(file("dev1_imps_0_sample_00000.txt", "imp_000"));
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[21], "  Data Points:                0");
  // Impedance rows print the frequency with 6 decimals where sweep rows use 12. Only the start of
  // the row is compared, which leaves the columns after the sixth open.
  EXPECT_EQ(lines[24].rfind("1.000000e+03\t1.000000e+00\t0.000000e+00\t0.000000e+00\t3.000000e+00\t4.000000e+00", 0),
            0u);
}

}  // namespace
}  // namespace vantrel
