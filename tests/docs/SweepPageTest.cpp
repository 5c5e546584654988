// What docs/modules/sweep.md says of the sweeper, checked through the
// exports against the simulated data server: the device that must come
// first, what chooses it, the clamps, one record per sweep with its points,
// header and layout, the points of each scan order (bidirectional: one
// record up and down), a running sweep's points to come, endless sweeps and
// saving.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "docs/ModulePage.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

constexpr char kSweptSample[] = "/dev1234/demods/0/sample";
constexpr std::size_t kDemodSlots = 29;

// One point of a sweep wave of demodulator points (format 1).
struct DemodPoint {
  double slot[kDemodSlots];
  double grid() const { return slot[0]; }
  std::uint64_t count() const { return bits(2); }
  std::uint64_t settimestamp() const { return bits(6); }
  std::uint64_t nexttimestamp() const { return bits(7); }
  std::uint64_t bits(std::size_t s) const {
    std::uint64_t value = 0;
    std::memcpy(&value, &slot[s], sizeof value);
    return value;
  }
};

struct SweepWave {
  std::uint64_t points = 0;
  std::uint8_t flags = 0;
  std::uint8_t format = 0;
  std::uint8_t scan = 0;
  std::vector<DemodPoint> demod;  // format 1 only
};

SweepWave waveOf(const VQModuleEvent* chunk) {
  const auto* bytes = static_cast<const std::uint8_t*>(chunk->value);
  SweepWave wave;
  std::memcpy(&wave.points, bytes + 8, 8);
  wave.flags = bytes[16];
  wave.format = bytes[17];
  wave.scan = bytes[18];
  if (wave.format == 1) {
    wave.demod.resize(wave.points);
    std::memcpy(wave.demod.data(), bytes + 32, wave.points * sizeof(DemodPoint));
  }
  return wave;
}

class SweepPage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(false);
    create("sweep");
  }

  // A sweep of demodulator 0 over `points` frequencies from 1 kHz to 100 kHz.
  void sweepOf(std::int64_t points, const char* mapping = "linear") {
    setText("device", "dev1234");
    setDouble("start", 1e3);
    setDouble("stop", 1e5);
    setInt("samplecount", points);
    setText("xmapping", mapping);
    subscribe(kSweptSample);
  }
  // Executes, waits for the end and reads; the records of demodulator 0.
  std::vector<VQModuleEvent*> sweptRecords(ModuleResults*& read) {
    execute();
    EXPECT_TRUE(testing::eventually([&] { return finished(); }));
    return readChunks(kSweptSample, read);
  }
};

// Until the sweeper has its device every other write and read fails; a
// device written, a whole grid-node path or a device subscribed chooses it.
// The listing before has no save/error.
TEST_F(SweepPage, TheDeviceComesFirst) {
  double value = 0;
  EXPECT_EQ(vqAPIModSetDoubleData(handle_, module_, "start", 10.0), VQ_RESULT_ERROR);
  EXPECT_EQ(lastError().rfind("Device has not been set.", 0), 0u) << lastError();
  EXPECT_EQ(vqAPIModGetDouble(handle_, module_, "start", &value), VQ_RESULT_ERROR);
  EXPECT_EQ(lastError().rfind("Device has not been set.", 0), 0u) << lastError();
  std::vector<char> listing(1 << 16);
  ASSERT_EQ(vqAPIModListNodes(handle_, module_, "*", listing.data(), listing.size(), VQ_LIST_NODES_RECURSIVE), 0u)
      << lastError();
  EXPECT_EQ(std::string(listing.data()).find("save/error"), std::string::npos);
  EXPECT_NE(std::string(listing.data()).find("gridnode"), std::string::npos);

  setText("gridnode", "/dev1234/oscs/0/freq");
  EXPECT_EQ(getText("device"), "dev1234");
  setDouble("start", 10.0);
  EXPECT_DOUBLE_EQ(getDouble("start"), 10.0);
  ASSERT_EQ(vqAPIModListNodes(handle_, module_, "*", listing.data(), listing.size(), VQ_LIST_NODES_RECURSIVE), 0u)
      << lastError();
  EXPECT_NE(std::string(listing.data()).find("save/error"), std::string::npos);

  std::uint64_t other = 0;
  ASSERT_EQ(vqAPIModCreate(handle_, &other, "sweep"), 0u) << lastError();
  ASSERT_EQ(vqAPIModSubscribe(handle_, other, kSweptSample), 0u) << lastError();
  char device[64] = "";
  std::int32_t length = 0;
  EXPECT_EQ(vqAPIModGetString(handle_, other, "device", device, &length, sizeof device), 0u) << lastError();
  EXPECT_STREQ(device, "dev1234");
  EXPECT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
}

// Values outside a parameter's range are clamped; settling/tc becomes an
// inaccuracy of exp(-tc); an AWG sweep trigger as grid node turns awgcontrol
// on; remainingtime is NaN before the first execute.
TEST_F(SweepPage, ParametersAreClampedAndConverted) {
  vantrel::testing::LogCapture log;
  setText("device", "dev1234");
  EXPECT_TRUE(std::isnan(getDouble("remainingtime")));
  struct Clamp {
    const char* path;
    double set;
    double read;
  };
  const Clamp clamps[] = {{"samplecount", 1, 2},
                          {"samplecount", 200000, 100000},
                          {"order", 9, 8},
                          {"loopcount", 2000, 1000},
                          {"historylength", 2e6, 1e6},
                          {"settling/inaccuracy", 1, 0.1},
                          {"settling/inaccuracy", 0, 1e-15}};
  for (const Clamp& c : clamps) {
    if (std::string(c.path) == "settling/inaccuracy") {
      setDouble(c.path, c.set);
      EXPECT_DOUBLE_EQ(getDouble(c.path), c.read) << c.path << " " << c.set;
    } else {
      setInt(c.path, static_cast<std::int64_t>(c.set));
      EXPECT_EQ(getInt(c.path), static_cast<std::int64_t>(c.read)) << c.path << " " << c.set;
    }
  }
  EXPECT_GE(log.count("clamped"), std::size(clamps)) << log.all();
  setDouble("settling/tc", 3.0);
  EXPECT_NEAR(getDouble("settling/inaccuracy"), std::exp(-3.0), 1e-12);
  EXPECT_GE(log.count("Deprecated usage of tc settling"), 1u) << log.all();
  EXPECT_EQ(getInt("awgcontrol"), 0);
  setText("gridnode", "awgs/0/sweep/awgtrigs/2");
  EXPECT_EQ(getInt("awgcontrol"), 1);
}

// One record (count 1) per sweep, oldest first, of value type 64: the
// points of the grid (logarithmic here) in the demodulator layout, each
// averaging at least averaging/sample samples; the header is named, stamped
// with the settled time of the first point and marked complete. The walk
// lists the module's parameters beside the results, in the order of the
// paths.
TEST_F(SweepPage, EachSweepIsOneRecordOfItsPoints) {
  sweepOf(5, "log");
  setInt("loopcount", 2);
  setInt("averaging/sample", 12);
  ModuleResults* read = nullptr;
  const auto records = sweptRecords(read);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(read->find(kSweptSample)->valueType, 64u);
  for (std::size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(records[r]->valueType, 64u);
    EXPECT_EQ(records[r]->count, 1u);
    const SweepWave wave = waveOf(records[r]);
    ASSERT_EQ(wave.points, 5u);
    ASSERT_EQ(wave.format, 1u);
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_NEAR(wave.demod[k].grid(), std::pow(10.0, 3.0 + 0.5 * static_cast<double>(k)), 1e-6) << k;
      EXPECT_GE(wave.demod[k].count(), 12u) << k;
    }
    const VQChunkHeader& header = *records[r]->header;
    EXPECT_EQ(header.flags & 1u, 1u);
    EXPECT_EQ(header.createdtimestamp, wave.demod[0].nexttimestamp());
    EXPECT_EQ(header.changedtimestamp, wave.demod[4].nexttimestamp());
    EXPECT_EQ(std::strlen(header.name), 17u) << header.name;
  }
  EXPECT_LT(records[0]->header->createdtimestamp, records[1]->header->createdtimestamp);
  expectInPathOrder(*read);
  for (const auto& entry : read->entries()) {
    if (entry.path != kSweptSample) {
      EXPECT_TRUE(entry.valueType == 1 || entry.valueType == 2 || entry.valueType == 7)
          << entry.path << " " << entry.valueType;
    }
  }
  EXPECT_NE(read->find("/samplecount"), nullptr);
}

// The scan orders: sequential and binary keep the points in grid order
// (binary measures them coarse to fine), reverse runs from stop to start,
// and bidirectional gives one record of 2 x samplecount points, up and then
// down, the last point twice.
TEST_F(SweepPage, TheScanOrdersPlaceThePoints) {
  struct Case {
    const char* scan;
    std::vector<double> grid;           // in kHz, by position
    std::vector<std::size_t> measured;  // positions in the order measured
  };
  const Case cases[] = {
      {"sequential", {1, 25.75, 50.5, 75.25, 100}, {0, 1, 2, 3, 4}},
      {"binary", {1, 25.75, 50.5, 75.25, 100}, {3, 1, 0, 2, 4}},
      {"reverse", {100, 75.25, 50.5, 25.75, 1}, {0, 1, 2, 3, 4}},
      {"bidirectional", {1, 25.75, 50.5, 75.25, 100, 100, 75.25, 50.5, 25.75, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan);
    sweepOf(5);
    setText("scan", c.scan);
    ModuleResults* read = nullptr;
    const auto records = sweptRecords(read);
    ASSERT_EQ(records.size(), 1u);
    const SweepWave wave = waveOf(records[0]);
    ASSERT_EQ(wave.points, c.grid.size());
    for (std::size_t k = 0; k < c.grid.size(); ++k) {
      EXPECT_NEAR(wave.demod[k].grid(), c.grid[k] * 1e3, 1e-6) << k;
    }
    for (std::size_t i = 1; i < c.measured.size(); ++i) {
      EXPECT_LT(wave.demod[c.measured[i - 1]].settimestamp(), wave.demod[c.measured[i]].settimestamp())
          << "position " << c.measured[i] << " measured before position " << c.measured[i - 1];
    }
    reads_.clear();
  }
}

// A sweep still running has NaN in the points not yet measured and its
// header's bit 0 clear; an endless sweep runs until vqAPIModFinish.
TEST_F(SweepPage, ARunningSweepHasNaNInThePointsToCome) {
  sweepOf(20);
  setInt("endless", 1);
  execute();
  bool seen = false;
  std::size_t complete = 0;
  ASSERT_TRUE(testing::eventually([&] {
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    for (const VQModuleEvent* record : reads_.back()->chunksOf(kSweptSample)) {
      const SweepWave wave = waveOf(record);
      if ((record->header->flags & 1u) != 0) {
        ++complete;
      } else if (wave.points == 20 && !std::isnan(wave.demod[0].slot[14]) && std::isnan(wave.demod[19].slot[14])) {
        seen = true;
      }
    }
    return seen && complete >= 2;
  })) << "running record seen: "
      << seen << ", complete records: " << complete;
  EXPECT_FALSE(finished());
  double progress = -1;
  ASSERT_EQ(vqAPIModProgress(handle_, module_, &progress), 0u) << lastError();
  EXPECT_GE(progress, 0.0);
  EXPECT_LE(progress, 1.0);
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
}

// The point layout follows the subscribed node: 1 for a demodulator, 2 for
// an impedance unit, 0 for any other node.
TEST_F(SweepPage, ThePointLayoutFollowsTheNode) {
  struct Case {
    const char* path;
    std::uint8_t format;
  };
  const Case cases[] = {{kSweptSample, 1}, {"/dev1234/imps/0/sample", 2}, {"/dev1234/auxins/0/sample", 0}};
  sweepOf(3);
  for (const Case& c : cases) {
    if (c.path != std::string(kSweptSample)) subscribe(c.path);
  }
  execute();
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  ModuleResults read(handle_, module_);
  for (const Case& c : cases) {
    const auto records = read.chunksOf(c.path);
    ASSERT_EQ(records.size(), 1u) << c.path;
    EXPECT_EQ(read.find(c.path)->valueType, 64u) << c.path;
    EXPECT_EQ(waveOf(records[0]).format, c.format) << c.path;
    EXPECT_EQ(waveOf(records[0]).points, 3u) << c.path;
  }
}

// vqAPIModSave writes the results below save/directory, in a folder named
// after the name given with a three-digit counter; save/save reads 0 once
// done, -1 with save/error when the save failed.
TEST_F(SweepPage, SavingWritesAFolderOrReportsWhy) {
  vantrel::testing::TempDir dir;
  sweepOf(3);
  setText("save/directory", dir.path().string());
  setText("save/fileformat", "csv");
  execute();
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  ASSERT_EQ(vqAPIModSave(handle_, module_, "result"), 0u) << lastError();
  ASSERT_TRUE(testing::eventually([&] { return getInt("save/save") == 0; }));
  bool folder = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    folder = folder || (entry.is_directory() && name == "result_000");
  }
  EXPECT_TRUE(folder) << "no folder result_000 below " << dir.path();
  EXPECT_EQ(getText("save/error"), "");

  // A directory that is a file cannot be written into.
  const std::filesystem::path file = dir.path() / "file";
  { std::ofstream(file) << "x"; }
  setText("save/directory", file.string());
  ASSERT_EQ(vqAPIModSave(handle_, module_, "again"), 0u) << lastError();
  ASSERT_TRUE(testing::eventually([&] { return getInt("save/save") == -1; }));
  EXPECT_NE(getText("save/error"), "");
}

// On a device of the XLS family the records hold the family's own point
// layouts, which vqAPIModGetChunk does not convert.
TEST_F(SweepPage, RecordsOfAnXlsDeviceAreNotConverted) {
  ASSERT_EQ(vqAPIModClear(handle_, module_), 0u) << lastError();
  module_ = 0;
  ASSERT_EQ(vqAPIDisconnect(handle_), 0u) << lastError();
  server_->stop();
  sim::SimConfig config;
  config.deviceModel.enabled = true;
  config.devices = {sim::DeviceSetup::parse("dev1234:XLSDT")};
  connectToNewServer(std::move(config));
  create("sweep");
  sweepOf(3);
  execute();
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  ModuleResults read(handle_, module_);
  const ModuleResults::Entry* entry = read.find(kSweptSample);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->valueType, 64u);
  ASSERT_EQ(entry->chunks.size(), 1u);
  EXPECT_EQ(entry->chunks[0], nullptr);
  EXPECT_EQ(read.chunkResult(), VQ_RESULT_ERROR);
  EXPECT_NE(read.chunkError().find("Unsupported conversion of XLS demodulator data."), std::string::npos)
      << read.chunkError();
}

// What decides the time at each point: at least settling/time of settling
// and averaging/time of samples; bandwidthcontrol fixed measures with
// bandwidth; phaseunwrap marks the record (flags bit 0).
TEST_F(SweepPage, TheTimeSpentAtEachPoint) {
  sweepOf(3);
  setDouble("settling/time", 0.05);
  setDouble("averaging/time", 0.05);
  setText("bandwidthcontrol", "fixed");
  setDouble("bandwidth", 50.0);
  setInt("phaseunwrap", 1);
  ModuleResults* read = nullptr;
  const auto records = sweptRecords(read);
  ASSERT_EQ(records.size(), 1u);
  double rate = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/demods/0/rate", &rate), 0u) << lastError();
  const SweepWave wave = waveOf(records[0]);
  EXPECT_EQ(wave.flags & 1u, 1u);
  ASSERT_EQ(wave.points, 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(wave.demod[k].slot[5], 0.05);  // settling, seconds
    EXPECT_GE(wave.demod[k].nexttimestamp() - wave.demod[k].settimestamp(), ticks(0.05));
    EXPECT_GE(static_cast<double>(wave.demod[k].count()), 0.05 * rate * 0.99);
    EXPECT_NEAR(wave.demod[k].slot[1], 50.0, 10.0);  // bandwidth, hertz
  }
}

// A wildcard subscribes every node it matches.
TEST_F(SweepPage, AWildcardSubscribesEveryNodeItMatches) {
  setText("device", "dev1234");
  setInt("samplecount", 2);
  subscribe("/dev1234/auxins/*/sample");
  execute();
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  ModuleResults read(handle_, module_);
  for (const char* path : {"/dev1234/auxins/0/sample", "/dev1234/auxins/1/sample"}) {
    const auto records = read.chunksOf(path);
    ASSERT_EQ(records.size(), 1u) << path;
    EXPECT_EQ(waveOf(records[0]).format, 0u) << path;
  }
}

// Each execute cuts the records kept to historylength, its own new record
// included (the loops of one execute all stay); clearhistory 1 drops them.
TEST_F(SweepPage, TheHistoryKeepsHistoryLengthRecords) {
  sweepOf(2);
  setInt("historylength", 2);
  for (int run = 0; run < 3; ++run) {
    execute();
    ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  }
  ModuleResults kept(handle_, module_);
  const auto records = kept.chunksOf(kSweptSample);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_LT(records[0]->header->createdtimestamp, records[1]->header->createdtimestamp);
  setInt("loopcount", 3);
  ModuleResults* read = nullptr;
  EXPECT_EQ(sweptRecords(read).size(), 3u) << "the loops of one execute were cut";
  setInt("loopcount", 1);
  execute();
  ASSERT_TRUE(testing::eventually([&] { return finished(); }));
  setInt("clearhistory", 1);
  ASSERT_TRUE(testing::eventually([&] { return getInt("clearhistory") == 0; }));
  ModuleResults cleared(handle_, module_);
  EXPECT_TRUE(cleared.chunksOf(kSweptSample).empty());
}

}  // namespace
}  // namespace vantrel::docs
