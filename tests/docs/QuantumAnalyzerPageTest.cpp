// docs/modules/quantumAnalyzerModule.md run as it says, with records the
// simulated server pushes for a subscribed vector node: each value shifted,
// rotated and scaled, a record of another element type unchanged, a new
// chunk per record and a transform change added to the open one, what a
// read hands over while running and once finished, the history length,
// "clearhistory", the first run's fetch of current values, a finished
// module taking in nothing, and vqAPIModGetChunk leaving a vector record
// alone. The
// values are read from the results saved as CSV, as the page tells a C
// caller to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "docs/PageRun.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::complex<double>>;

constexpr const char* kRecordNode = "/dev1234/awgs/0/waveform/waves/0";
constexpr const char* kRecordFile = "dev1234_awgs_0_waveform_waves_0_00000.csv";

// One saved record: its chunk number and its values as written.
struct SavedRecord {
  int chunk = -1;
  std::vector<std::string> values;
};

// "(re,im)" as a complex number.
std::complex<double> complexOf(const std::string& text) {
  std::complex<double> value;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> value;
  return value;
}

bool near(std::complex<double> a, std::complex<double> b) { return std::abs(a - b) <= 1e-5 * (1.0 + std::abs(b)); }

class QuantumAnalyzerPage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    connectToNewServer();
    module_ = create("quantumAnalyzerModule");
    setString(module_, "save/directory", folder_.path().string());
    setInt(module_, "save/fileformat", 1);  // CSV
    ASSERT_EQ(vqAPIModSubscribe(handle_, module_, kRecordNode), 0u) << lastError();
  }

  void record(const Values& values) {
    ASSERT_EQ(vqAPISetVector(handle_, kRecordNode, values.data(), VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, values.size()),
              0u)
        << lastError();
  }

  // Saves the results and returns the records of the saved file (none when
  // the save wrote no file of the node).
  std::vector<SavedRecord> saved() {
    setInt(module_, "save/save", 1);
    EXPECT_TRUE(waitForInt(module_, "save/save", 0));
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().filename().string().rfind("quantumAnalyzerModule_", 0) == 0 && entry.path() > newest) {
        newest = entry.path();
      }
    }
    std::vector<SavedRecord> records;
    if (newest.empty() || newest == lastSave_) return records;
    lastSave_ = newest;
    std::istringstream lines(docs::contentOf(newest / kRecordFile));
    std::string line;
    std::getline(lines, line);  // chunk;timestamp;size;vector
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
      if (fields.size() < 3) {
        ADD_FAILURE() << line;
        continue;
      }
      SavedRecord saved;
      saved.chunk = std::atoi(fields[0].c_str());
      saved.values.assign(fields.begin() + 3, fields.end());
      records.push_back(std::move(saved));
    }
    return records;
  }

  // Saves until the saved records hold one whose first value is `first`.
  std::vector<SavedRecord> savedWith(std::complex<double> first) {
    std::vector<SavedRecord> records;
    EXPECT_TRUE(testing::eventually([&] {
      records = saved();
      return std::any_of(records.begin(), records.end(), [&](const SavedRecord& r) {
        return !r.values.empty() && near(complexOf(r.values.front()), first);
      });
    }));
    return records;
  }

  // The chunks of the record node in a read of results (0 when the walk
  // has no entry of it).
  std::uint64_t chunksRead() {
    const auto entries = read(module_, "");
    const docs::WalkedEntry* entry = find(entries, kRecordNode);
    if (entry == nullptr) return 0;
    EXPECT_EQ(entry->valueType, 67u);
    return entry->chunks;
  }

  testing::TempDir folder_;
  fs::path lastSave_;
  std::uint64_t module_ = 0;
};

// Each value: a = I + shifti, b = Q + shiftq, t the rotation in radians;
// I' = scalingi (a cos t - b sin t), Q' = scalingq (a sin t + b cos t).
TEST_F(QuantumAnalyzerPage, EveryValueIsShiftedRotatedAndScaled) {
  const double shiftI = 0.5, shiftQ = -1.0, degrees = 30.0, scaleI = 2.0, scaleQ = -3.0;
  setDouble(module_, "shifti", shiftI);
  setDouble(module_, "shiftq", shiftQ);
  setDouble(module_, "rotation", degrees);
  setDouble(module_, "scalingi", scaleI);
  setDouble(module_, "scalingq", scaleQ);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  const Values input = {{1.0, 0.0}, {0.0, 1.0}, {-2.5, 4.0}};
  record(input);
  const double t = degrees * M_PI / 180.0;
  Values expected;
  for (const auto& v : input) {
    const double a = v.real() + shiftI, b = v.imag() + shiftQ;
    expected.emplace_back(scaleI * (a * std::cos(t) - b * std::sin(t)), scaleQ * (a * std::sin(t) + b * std::cos(t)));
  }
  const auto records = savedWith(expected.front());
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records.front().values.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_TRUE(near(complexOf(records.front().values[k]), expected[k])) << records.front().values[k];
  }
}

// A record whose values are not complex doubles is handed on unchanged.
TEST_F(QuantumAnalyzerPage, ARecordOfAnotherTypeIsUnchanged) {
  setDouble(module_, "shifti", 10.0);
  setDouble(module_, "rotation", 45.0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  const std::vector<double> values = {1.5, -2.25, 3.0};
  ASSERT_EQ(vqAPISetVector(handle_, kRecordNode, values.data(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE, values.size()), 0u)
      << lastError();
  std::vector<SavedRecord> records;
  ASSERT_TRUE(testing::eventually([&] { return !(records = saved()).empty(); }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().values, (std::vector<std::string>{"1.5", "-2.25", "3"}));
}

// A new record opens a new chunk; a transform change adds the newest record,
// transformed anew, to the open chunk. A read while running hands over the
// complete chunks and copies the open one; once finished it hands over
// everything.
TEST_F(QuantumAnalyzerPage, ChunksAndWhatAReadHandsOver) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  record({{1.0, 0.0}});
  savedWith({1.0, 0.0});
  setDouble(module_, "shifti", 1.0);
  auto records = savedWith({2.0, 0.0});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].chunk, 0);
  EXPECT_EQ(records[1].chunk, 0);

  record({{5.0, 0.0}});
  records = savedWith({6.0, 0.0});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].chunk, 1);

  EXPECT_EQ(chunksRead(), 2u);  // the complete chunk and a copy of the open one
  EXPECT_EQ(chunksRead(), 1u);  // the open one again
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  EXPECT_EQ(chunksRead(), 1u);  // all of it
  EXPECT_EQ(chunksRead(), 0u);
}

// A changed transform in a run after the one that took the record, with no
// new record: the node's newest record, from the run before, is handed over
// once more, transformed with the new settings, in a chunk of its own.
TEST_F(QuantumAnalyzerPage, ARunAgainHandsTheNewestRecordOverOnceMore) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  record({{1.0, 0.0}});
  savedWith({1.0, 0.0});
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  EXPECT_EQ(chunksRead(), 1u);
  EXPECT_EQ(chunksRead(), 0u);

  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  setDouble(module_, "shifti", 0.5);
  const auto records = savedWith({1.5, 0.0});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].chunk, 0);
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  EXPECT_EQ(chunksRead(), 1u);
}

// "historylength" chunks are kept, the oldest going first; a value below 1
// keeps one.
TEST_F(QuantumAnalyzerPage, TheHistoryLength) {
  struct Length {
    std::int64_t historylength;
    std::vector<double> kept;  // the first real values of the chunks kept
  };
  const Length lengths[] = {{2, {3.0, 4.0}}, {0, {4.0}}, {-1, {4.0}}, {10, {1.0, 2.0, 3.0, 4.0}}};
  for (const Length& length : lengths) {
    SCOPED_TRACE(length.historylength);
    setInt(module_, "historylength", length.historylength);
    ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
    for (double first : {1.0, 2.0, 3.0, 4.0}) {
      record({{first, 0.0}});
      savedWith({first, 0.0});
    }
    std::vector<double> kept;
    for (const SavedRecord& r : saved()) kept.push_back(complexOf(r.values.front()).real());
    EXPECT_EQ(kept, length.kept);
    ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
    read(module_, "");  // hands everything over
  }
}

// "clearhistory" 1 drops the results of a running module and goes back to
// 0; on a finished module it only goes back to 0.
TEST_F(QuantumAnalyzerPage, ClearHistory) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  record({{1.0, 0.0}});
  savedWith({1.0, 0.0});
  setInt(module_, "clearhistory", 1);
  EXPECT_EQ(getInt(module_, "clearhistory"), 0);
  EXPECT_TRUE(saved().empty());

  record({{2.0, 0.0}});
  savedWith({2.0, 0.0});
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  setInt(module_, "clearhistory", 1);
  EXPECT_EQ(getInt(module_, "clearhistory"), 0);
  EXPECT_EQ(chunksRead(), 1u);
}

// The first run asks the server for the current values of the nodes
// subscribed so far; a subscription may hold wildcards.
TEST_F(QuantumAnalyzerPage, TheFirstRunFetchesTheCurrentValuesOfWildcardSubscriptions) {
  record({{3.0, 0.0}});
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  savedWith({3.0, 0.0});

  const Values other = {{8.0, 1.0}};
  ASSERT_EQ(vqAPISetVector(handle_, "/dev1234/awgs/0/waveform/waves/1", other.data(),
                           VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, other.size()),
            0u)
      << lastError();
  const std::uint64_t wildcard = create("quantumAnalyzerModule");
  ASSERT_EQ(vqAPIModSubscribe(handle_, wildcard, "/dev1234/awgs/0/waveform/waves/*"), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, wildcard), 0u) << lastError();
  EXPECT_TRUE(testing::eventually([&] {
    const auto entries = read(wildcard, "");
    return find(entries, "/dev1234/awgs/0/waveform/waves/1") != nullptr && find(entries, kRecordNode) != nullptr;
  }));
}

// A record that arrives while the module is finished is not taken in.
TEST_F(QuantumAnalyzerPage, AFinishedModuleTakesInNoRecord) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  record({{1.0, 0.0}});
  savedWith({1.0, 0.0});
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  record({{7.0, 0.0}});
  ASSERT_EQ(vqAPISync(handle_), 0u) << lastError();
  const auto records = saved();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(near(complexOf(records.front().values.front()), {1.0, 0.0}));
}

// The chunk headers of the results (docs/README.md): the host time in whole
// seconds when the chunk was made, bits 3 to 5 of the flags on every chunk
// and bit 0 once it is finished. Read from the saved header file.
TEST_F(QuantumAnalyzerPage, TheChunkHeadersOfTheResults) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  record({{1.0, 0.0}});
  savedWith({1.0, 0.0});
  record({{2.0, 0.0}});
  savedWith({2.0, 0.0});
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  std::istringstream lines(docs::contentOf(lastSave_ / "dev1234_awgs_0_waveform_waves_0_header_00000.csv"));
  const auto fieldsOf = [](const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
    return fields;
  };
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const std::vector<std::string> names = fieldsOf(line);
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::size_t systemTime = column("system_time");
  const std::size_t flags = column("flags");
  ASSERT_LT(std::max(systemTime, flags), names.size()) << line;
  std::vector<std::uint64_t> flagsOfChunks;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = fieldsOf(line);
    ASSERT_EQ(fields.size(), names.size()) << line;
    const std::uint64_t made = std::strtoull(fields[systemTime].c_str(), nullptr, 10);
    EXPECT_GE(made, before);
    EXPECT_LE(made, after);
    flagsOfChunks.push_back(std::strtoull(fields[flags].c_str(), nullptr, 10));
  }
  ASSERT_EQ(flagsOfChunks.size(), 2u);
  EXPECT_EQ(flagsOfChunks[0] & 0x39u, 0x39u);  // finished
  EXPECT_EQ(flagsOfChunks[1] & 0x39u, 0x38u);  // open
}

// vqAPIModGetChunk converts no vector: it returns 0 and leaves the record
// as it was.
TEST_F(QuantumAnalyzerPage, GetChunkLeavesAVectorRecordAlone) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  record({{1.0, 0.0}});
  ASSERT_TRUE(testing::eventually([&] {
    if (vqAPIModRead(handle_, module_, "") != 0) return false;
    char path[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    while (vqAPIModNextNode(handle_, module_, path, sizeof path, &valueType, &chunks) == 0) {
      if (std::string(path) == kRecordNode && chunks > 0) return true;
    }
    return false;
  }));
  VQModuleEvent* event = nullptr;
  EXPECT_EQ(vqAPIModGetChunk(handle_, module_, 0, &event), 0u) << lastError();
  EXPECT_EQ(event, nullptr);
}

}  // namespace
}  // namespace vantrel
