// The wavetable's files, play order, index space, setWaveDIO sizes and the
// file digest helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {
namespace {

class WavetableTest : public ::testing::Test {
 protected:
  WavetableTest() : constants(getDeviceConstants(awgkind::morzan)), table(&constants) {}
  DeviceConstants constants;
  Wavetable table;
};

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const WavetableException& e) {
    return e.what();
  }
  return "no exception";
}

TEST_F(WavetableTest, FilesWithTheSameStemAreBothFlagged) {
  const auto first = table.addWaveformFile("wave", "/a/wave.csv", WaveformKind::textFile);
  const auto second = table.addWaveformWithSamples("wave", Signal({0.5}, 1), "/b/wave.bin", WaveformKind::binaryFile);
  EXPECT_TRUE(first->nameNotUnique);
  EXPECT_TRUE(second->nameNotUnique);
  EXPECT_EQ(table.getWaveform("wave"), first);
  EXPECT_EQ(second->file->path, "/b/wave.bin");
  EXPECT_EQ(second->signal.samples, (std::vector<double>{0.5}));
  EXPECT_EQ(table.allWaveforms().size(), 2u);
}

TEST_F(WavetableTest, PlaceholderTextWaveformIsZeroFilledNotParsed) {
  const auto w = table.addWaveformFile("p", "/does/not/exist.csv", WaveformKind::textFile);
  w->signal = Signal::makePlaceholder(3, {0, 0});
  table.loadWaveformFile(*w);
  EXPECT_EQ(w->signal.samples.size(), 6u);
  EXPECT_TRUE(w->signal.placeholder);
  // Other kinds are left alone.
  const auto g = table.newWaveform(Signal::makePlaceholder(3, {0}), "placeholder", {});
  table.loadWaveformFile(*g);
  EXPECT_TRUE(g->signal.samples.empty());
}

TEST_F(WavetableTest, IndicesAndTheirConflicts) {
  const auto a = table.newWaveform(Signal({0.0}, 1), "a", {});
  const auto b = table.newWaveform(Signal({0.0}, 1), "b", {});
  table.assignWaveIndex(*a, 3);
  EXPECT_EQ(a->index, 3);
  table.assignWaveIndex(*a, 3);  // unchanged: no error
  EXPECT_EQ(thrown([&] { table.assignWaveIndex(*a, 4); }), "waveform " + a->name + " has already assigned index");
  EXPECT_EQ(thrown([&] { table.assignWaveIndex(*b, 3); }), "waveform index already used");
  EXPECT_EQ(thrown([&] { table.assignWaveIndex(*b, 16000); }), "waveform index exceeds wavetable size");
  EXPECT_EQ(b->index, -1);
  EXPECT_EQ(table.indexSet.nextFree, 0);
}

TEST_F(WavetableTest, ForEachWaveformOrders) {
  const auto a = table.newWaveform(Signal({0.0}, 1), "a", {});
  const auto b = table.newWaveform(Signal({0.0}, 1), "b", {});
  const auto c = table.newWaveform(Signal({0.0}, 1), "c", {});
  a->index = 2;
  b->index = -1;
  c->index = 1;
  a->address = 0x80000000u;  // unsigned comparison
  b->address = 64;
  c->address = 64;
  table.setPlayOrder({a, b, c});
  const auto order = [&](std::int32_t mode) {
    std::string names;
    table.forEachWaveform([&](const std::shared_ptr<Waveform>& w) { names += w->generator; }, mode);
    return names;
  };
  EXPECT_EQ(order(Wavetable::kInListOrder), "abc");
  EXPECT_EQ(order(Wavetable::kByIndex), "bca");
  EXPECT_EQ(order(Wavetable::kByAddress), "bca");
  EXPECT_EQ(table.playOrder[0], a);  // the play order itself is not sorted
  EXPECT_THROW(table.forEachWaveform(Wavetable::Visitor(), 0), std::bad_function_call);
}

TEST_F(WavetableTest, WaveDioSizesStayStrictlyBelowTheCache) {
  EXPECT_TRUE(table.setWaveDIO(1, constants.waveMemorySize - 64));
  EXPECT_FALSE(table.setWaveDIO(2, 64));          // exactly the cache size
  EXPECT_TRUE(table.setWaveDIO(2, 32));           // replaces the size of key 2
  EXPECT_FALSE(table.setWaveDIO(3, UINT64_MAX));  // no wrap-around
}

TEST_F(WavetableTest, JsonIndexListsPlayedWaveformsByIndex) {
  EXPECT_EQ(table.getJsonIndex(0), "{\"waveforms\":\"\"}\n");
  const auto w1 =
      table.newWaveform(Signal(std::vector<double>(2048, 0.0), std::vector<std::uint8_t>(2048, 0), {1, 0}), "w", {});
  w1->name = "w1";
  w1->markedForLoad = true;
  w1->index = 5;
  const auto file = table.addWaveformFile("f", "/tmp/\xE9w.csv", WaveformKind::textFile);
  file->signal = Signal({0.5}, 1);
  file->markedForLoad = true;
  file->index = 2;
  file->playConfig = 7;
  const auto unmarked = table.newWaveform(Signal({0.5}, 1), "u", {});
  const auto empty = table.newWaveform(Signal(), "e", {});
  empty->markedForLoad = true;
  table.setPlayOrder({w1, file, unmarked, empty});
  const std::string expected =
      "{\"waveforms\":["
      "{\"name\":\"f\",\"filename\":\"\\/tmp\\/\\u00E9w.csv\",\"function\":\"\",\"channels\":\"1\","
      "\"marker_bits\":\"0\",\"length\":\"1\",\"timestamp\":\"0000000000000000\",\"play_config\":\"7\"},"
      "{\"name\":\"w1\",\"filename\":\"\",\"function\":\"\",\"channels\":\"2\",\"marker_bits\":\"1;1\","
      "\"length\":\"1024\",\"timestamp\":\"0000000000000000\",\"play_config\":\"0\"}]}\n";
  EXPECT_EQ(table.getJsonIndex(0), expected);
  EXPECT_EQ(table.getJsonIndex(1), expected);
  w1->signal.channelMarkers = {2, 0};
  EXPECT_NE(table.getJsonIndex(0).find("\"marker_bits\":\"2;2\""), std::string::npos);
}

TEST(FileDigest, Sha1OfTheFileBytes) {
  EXPECT_EQ(digestToHex(fileDigest("/no/such/file")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_digest_abc.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << "abc";
  }
  EXPECT_EQ(digestToHex(fileDigest(path)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digestToHex({0x1u, 0xABCDEF00u}), "00000001abcdef00");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vantrel
