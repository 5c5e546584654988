// SXM files: exact bytes after the header, the image order and the two fills,
// the header lines that carry chunk-header values, file numbering, and which
// nodes and chunks give no file.
#include <gtest/gtest.h>

#include <time.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/sxm/SxmInterface.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// 5 March 2026 12:00:00 UTC.
std::int64_t sxmTestClock() { return 1772712000; }

// Layout that gridNode copies into every chunk header. Direction 0 gives a backward image mirrored
// from the forward one, and direction 2 sends alternate rows to the two images.
struct Grid {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t direction = 0;
};

// Each inner vector becomes one chunk, and its samples are moved out of the parameter. Nothing
// makes the sample count match cols times rows, which the tests use for incomplete grids.
template <class T>
std::shared_ptr<vqData<T>> gridNode(std::vector<std::vector<T>> chunks, Grid grid) {
  auto node = std::make_shared<vqData<T>>(true);
  node->resize(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    node->chunks()[k]->samples = std::move(chunks[k]);
    node->chunks()[k]->header->gridcols = grid.cols;
    node->chunks()[k]->header->gridrows = grid.rows;
    node->chunks()[k]->header->griddirection = grid.direction;
  }
  return node;
}

// Both ends are included, so 1 to 6 gives six samples. Values that count up make the order of an
// image readable straight from the expected numbers.
std::vector<CoreDouble> doubles(int from, int to) {
  std::vector<CoreDouble> values;
  for (int v = from; v <= to; ++v) values.emplace_back(static_cast<std::uint64_t>(v), v);
  return values;
}

// Takes the bits from the highest byte down by shifting, so the result does not depend on the byte
// order of the host: 1.0 gives 3F 80 00 00.
std::string bigEndian(std::initializer_list<float> values) {
  std::string bytes;
  for (float v : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((bits >> shift) & 0xFF);
  }
  return bytes;
}

// A file without the end line yields a text that no expected image equals, so the comparison fails
// with a readable value instead of an exception from substr.
std::string afterHeader(const std::string& file) {
  const std::string end = ":SCANIT_END:\n";
  const auto at = file.find(end);
  return at == std::string::npos ? std::string("<no end>") : file.substr(at + end.size());
}

class SxmWriter : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  std::string file(const std::string& name, const std::string& folder = "scan_000") const {
    return testing::readFile(dir_.path() / folder / name);
  }
  std::uint64_t save(const CoreNodeTree& nodes, std::uint64_t first = 0) {
    // A new writer for each call, so file numbers start at first every time. The clock is replaced
    // before saving because the header carries the date.
    SxmInterface context(dir(), "scan", 0, first);
    context.setClock(&sxmTestClock);
    return context.save(nodes);
  }
  testing::TempDir dir_;
};

TEST_F(SxmWriter, MirroredGridGivesMarkerForwardAndMirroredBackwardImage) {
  CoreNodeTree nodes;
  nodes["/dev1/pids/0/value"] = gridNode<CoreDouble>({doubles(1, 6)}, {3, 2, 0});
  EXPECT_EQ(save(nodes), 1u);
  // Two marker bytes come first, then the rows 1 2 3 and 4 5 6 as recorded, then the same rows
  // each reversed: 3 2 1 and 6 5 4.
  EXPECT_EQ(afterHeader(file("dev1_pids_0_value_00000.sxm")),
            std::string("\x1A\x04", 2) + bigEndian({1, 2, 3, 4, 5, 6}) + bigEndian({3, 2, 1, 6, 5, 4}));
}

TEST_F(SxmWriter, BidirectionalGridAlternatesRowsAndHalvesTheRowCount) {
  CoreNodeTree nodes;
  nodes["/dev1/pids/0/value"] = gridNode<CoreDouble>({doubles(1, 12)}, {3, 4, 2});
  save(nodes);
  const std::string text = file("dev1_pids_0_value_00000.sxm");
  // Of the four recorded rows the first and third form the forward image, the second and fourth
  // the backward one. The backward rows keep their recorded order, and the header gives 4 / 2 = 2
  // rows.
  EXPECT_EQ(afterHeader(text),
            std::string("\x1A\x04", 2) + bigEndian({1, 2, 3, 7, 8, 9}) + bigEndian({4, 5, 6, 10, 11, 12}));
  EXPECT_NE(text.find(":SCAN_PIXELS:\n3\t2\n"), std::string::npos);
  EXPECT_NE(text.find(":Grid>Rows:\n2\n"), std::string::npos);
  EXPECT_NE(text.find(":Grid>Scan direction:\nbidirectional\n"), std::string::npos);
}

TEST_F(SxmWriter, HeaderLinesCarryTheChunkHeaderAndTheDataInfo) {
  // Only two samples for a grid of 2 by 5. The header still reports 5 rows, so that number comes
  // from the chunk header and not from the data.
  auto node = gridNode<CoreDouble>({doubles(1, 2)}, {2, 5, 0});
  node->chunks()[0]->header->bandwidth = 1000;
  node->chunks()[0]->header->gridmode = 2;
  CoreNodeTree nodes;
  nodes["/dev1/pids/0/value"] = node;
  // Pins the time zone so that the date in the header does not depend on the machine. The tzset
  // call makes the C library take up the new value.
  testing::ScopedEnv utc("TZ", "UTC");
  ::tzset();
  save(nodes);
  const std::string text = file("dev1_pids_0_value_00000.sxm");
  // The end line is 12 characters plus its newline, so 13 keeps it whole as the last line.
  const std::string header = text.substr(0, text.find(":SCANIT_END:\n") + 13);
  std::vector<std::string> lines;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The checks below use fixed line indices, so one added or removed header line shifts them. This
  // count stops the test before it reads past the end.
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines[0], ":NANONIS_VERSION:");
  EXPECT_EQ(lines[3], "FLOAT  MSBFIRST");
  EXPECT_EQ(lines[13], "2\t5");
  EXPECT_EQ(lines[15], (dir_.path() / "scan_000" / "dev1_pids_0_value_00000.sxm").string());
  EXPECT_EQ(lines[30], "-\t0\t0.0E+00\t0.0E+00\t0.0E+00");
  EXPECT_EQ(lines[33], "linear");
  EXPECT_EQ(lines[39], "5");
  EXPECT_EQ(lines[49], "1.000000E+03");
  EXPECT_EQ(lines[56], "Channel\tName\tUnit\tDirection\tCalibration\tOffset");
  EXPECT_EQ(lines[57], "0\tval\t-\tboth\t0.0E+0\t0.0E+0");
  EXPECT_EQ(lines[58], "");
  EXPECT_EQ(lines[59], ":SCANIT_END:");
  EXPECT_EQ(lines[5].size(), 10u);  // dd.mm.yyyy
  EXPECT_EQ(lines[5].substr(2, 4), ".03.");
  EXPECT_EQ(lines[5].substr(6), "2026");
}

TEST_F(SxmWriter, DemodulatorAndImpedanceFilesHoldTwoImagesPerChannelInTableOrder) {
  CoreDemodSample demod;
  demod.x = 3;
  demod.y = 4;
  demod.frequency = 10;
  demod.phase = 0.5;
  demod.auxin0 = 1;
  demod.auxin1 = 2;
  CoreImpedanceSample imp;
  imp.frequency = 1;
  imp.phase = 2;
  imp.realz = 3;
  imp.imagz = 4;
  imp.param0 = 5;
  imp.param1 = 6;
  imp.drive = 7;
  imp.bias = 8;
  CoreNodeTree nodes;
  nodes["/dev1/demods/3/sample"] = gridNode<CoreDemodSample>({{demod}}, {1, 1, 0});
  nodes["/dev1/imps/0/sample"] = gridNode<CoreImpedanceSample>({{imp}}, {1, 1, 0});
  save(nodes);
  const std::string demodFile = file("dev1_demods_3_sample_00000.sxm");
  // Calculated in double and then narrowed, so that it matches the written value bit for bit.
  const float phi = static_cast<float>(std::atan2(4.0, 3.0));
  // With one pixel, each channel shows as a pair of equal values, forward and backward. In order
  // they are both aux inputs, frequency, phase, then the angle and the length 5 derived from x = 3
  // and y = 4, then x and y.
  EXPECT_EQ(afterHeader(demodFile),
            std::string("\x1A\x04", 2) + bigEndian({1, 1, 2, 2, 10, 10, 0.5, 0.5, phi, phi, 5, 5, 3, 3, 4, 4}));
  // The leading 3 is the channel number taken from demods/3 in the node path.
  EXPECT_NE(demodFile.find("3\tauxin0\tV\tboth\t0.0E+0\t0.0E+0\n3\tauxin1\tV\tboth"), std::string::npos);
  EXPECT_NE(demodFile.find("3\ty\t-\tboth\t0.0E+0\t0.0E+0\n\n:SCANIT_END:"), std::string::npos);
  const std::string impFile = file("dev1_imps_0_sample_00000.sxm");
  const float zphi = static_cast<float>(std::atan2(4.0, 3.0));
  // The length 5 and the angle come from realz = 3 and imagz = 4 and stand between imagz and
  // param0. The second pair of fives is param0 itself.
  EXPECT_EQ(afterHeader(impFile),
            std::string("\x1A\x04", 2) + bigEndian({1, 1, 2, 2, 3, 3, 4, 4, 5, 5, zphi, zphi, 5, 5, 6, 6, 7, 7, 8, 8}));
  EXPECT_NE(impFile.find("0\timage\tohm\tboth"), std::string::npos);
}

TEST_F(SxmWriter, ScopeShotsFillForwardThenBackwardPerShot) {
  auto shot = [](std::initializer_list<float> values) {
    CoreScopeWave wave;
    wave.floatSamples().assign(values.begin(), values.end());
    return wave;
  };
  CoreScopeWave intOnly;
  intOnly.int16Samples().assign({1, 2, 3});
  CoreNodeTree nodes;
  nodes["/dev1/scopes/0/wave"] =
      gridNode<CoreScopeWave>({{shot({1, 2, 3, 4, 5, 6, 7, 8}), shot({9, 10, 11, 12})}, {intOnly}}, {4, 2, 2});
  EXPECT_EQ(save(nodes), 2u);
  // With 4 columns a shot gives its first 4 values to the forward image and the next 4 to the
  // backward one. The second shot has only 4 values, so it adds 9 to 12 forward and nothing
  // backward.
  EXPECT_EQ(afterHeader(file("dev1_scopes_0_wave_00000.sxm")),
            std::string("\x1A\x04", 2) + bigEndian({1, 2, 3, 4, 9, 10, 11, 12}) + bigEndian({5, 6, 7, 8}));
  // Only integer samples: header and marker, no image value.
  EXPECT_EQ(afterHeader(file("dev1_scopes_0_wave_00001.sxm")), std::string("\x1A\x04", 2));
}

TEST_F(SxmWriter, EncodingOfSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CoreNodeTree nodes;
  // Direction 2 with a single row leaves the backward image empty, so the data is three floats, 12
  // bytes, after the marker.
  nodes["/dev1/x"] = gridNode<CoreDouble>({{{0, 1.0}, {0, -2.0}, {0, nan}}}, {3, 1, 2});
  save(nodes);
  const std::string bytes = afterHeader(file("dev1_x_00000.sxm"));
  ASSERT_EQ(bytes.size(), 2u + 12u);
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(bytes.substr(2, 8), std::string("\x3F\x80\x00\x00\xC0\x00\x00\x00", 8));
  std::uint32_t bits = 0;
  // The exact bits of a NaN are not fixed, so the float is rebuilt and tested for being NaN. The
  // unsigned cast keeps bytes from 0x80 up from spreading their sign into the higher bits.
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | static_cast<unsigned char>(bytes[10 + i]);
  float value = 0;
  std::memcpy(&value, &bits, 4);
  EXPECT_TRUE(std::isnan(value));
}

TEST_F(SxmWriter, NumbersFilesFromTheFirstNumberAndSkipsNonGridChunks) {
  // Chunk 2 has no samples, and chunks 3 and 4 lose their columns and rows below. Only chunks 0
  // and 1 and the one appended later can give a file.
  auto node = gridNode<CoreDouble>({doubles(1, 2), doubles(1, 2), {}, doubles(1, 2), doubles(1, 2)}, {2, 1, 0});
  node->chunks()[3]->header->gridcols = 0;
  node->chunks()[4]->header->gridrows = 0;
  auto third = std::make_shared<ChunkHeader>();
  third->gridcols = 2;
  third->gridrows = 1;
  node->chunks().push_back(std::make_shared<vqDataChunk<CoreDouble>>());
  node->chunks().back()->samples = doubles(5, 6);
  node->chunks().back()->header = third;
  auto integer = std::make_shared<vqData<CoreInteger>>(true);
  // Nine chunks of integers give no file at all.
  integer->resize(9);
  CoreNodeTree nodes;
  nodes["/dev1/a.b"] = node;
  nodes["/dev1/count"] = integer;
  // The result is not the last file number, as a single file numbered 0 returns 1 in the first
  // test. The 9 fits the chunk count of the integer node, the larger of the two.
  EXPECT_EQ(save(nodes, 7), 9u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "scan_000")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // Skipped chunks use up no number, so the appended chunk gets 9, right after 7 and 8. The dot in
  // the node name becomes an underscore, like the slashes.
  EXPECT_EQ(names, (std::vector<std::string>{"dev1_a_b_00007.sxm", "dev1_a_b_00008.sxm", "dev1_a_b_00009.sxm"}));
}

TEST_F(SxmWriter, ChannelNumberComesFromTheFourthPathPart) {
  // The leading slash makes an empty first part, so the fourth part is the one after demods.
  // Repeated slashes count as one, text that is no number gives 0, and so does a number with no
  // part behind it.
  struct Case {
    const char* key;
    std::int64_t channel;
  } cases[] = {{"/dev2345/demods/3/sample", 3},
               {"/dev2345/scope", 0},
               {"/dev2345/demods/x1/sample", 0},
               {"//dev2345//demods/007/sample", 7},
               {"/dev2345/demods/3", 0}};
  for (const Case& c : cases) {
    detail::SxmFile file(c.key, dir(), "scan");
    EXPECT_EQ(file.channel, c.channel) << c.key;
  }
  // Too large for 64 bits, which throws instead of falling back to 0 as x1 does.
  EXPECT_ANY_THROW(detail::SxmFile("/dev2345/demods/99999999999999999999/sample", dir(), "scan"));
}

TEST_F(SxmWriter, MirroringLeavesAnIncompleteLastRowInPlace) {
  CoreNodeTree nodes;
  nodes["/dev1/x"] = gridNode<CoreDouble>({doubles(1, 5)}, {3, 2, 0});
  save(nodes);
  // Five values fill one row of three and part of a second. The full row is reversed to 3 2 1,
  // while 4 and 5 stay as they are, so no missing pixel is made up.
  EXPECT_EQ(afterHeader(file("dev1_x_00000.sxm")),
            std::string("\x1A\x04", 2) + bigEndian({1, 2, 3, 4, 5}) + bigEndian({3, 2, 1, 4, 5}));
}

TEST_F(SxmWriter, DispatchWritesFormatThreeIntoTheNumberedFolder) {
  CoreNodeTree nodes;
  nodes["/dev1/x"] = gridNode<CoreDouble>({doubles(1, 2)}, {2, 1, 0});
  SaveState state;
  SaveSettings settings;
  settings.fileFormat = 3;
  // Qualified because the fixture has a member named save that would hide the free function.
  ASSERT_TRUE(vantrel::save(state, nodes, dir(), "grid", settings, "DAQ", DeviceType()).ok);
  // With a fresh save state the folder number starts at 000.
  EXPECT_EQ(afterHeader(file("dev1_x_00000.sxm", "grid_000")),
            std::string("\x1A\x04", 2) + bigEndian({1, 2}) + bigEndian({2, 1}));
}

}  // namespace
}  // namespace vantrel
