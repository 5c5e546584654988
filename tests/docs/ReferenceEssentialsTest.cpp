// What docs/README.md and the header tell a caller beside the module pages:
// the named listing flags do what their names say (through vqAPIListNodes
// against the simulated data server; the listing is in lower case), a path
// may hold wildcards or be a list of paths, the module calls take a
// parameter path in the forms the reference names and refuse the others,
// the header names every module vqAPIModCreate takes, and a device
// timestamp converts with the device's timebase node where
// vqAPISecondsTimeStamp assumes 210 MHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "docs/ModuleReference.hpp"
#include "docs/PageRun.hpp"
#include "vqResultCodes.h"

namespace vantrel {
namespace {

class ReferenceEssentials : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    sim::SimConfig config;
    config.clockbase = 60e6;
    connectToNewServer(std::move(config));
  }

  std::vector<std::string> list(const char* path, std::uint32_t flags) {
    std::vector<char> buffer(1 << 20);
    EXPECT_EQ(vqAPIListNodes(handle_, path, buffer.data(), static_cast<std::uint32_t>(buffer.size()), flags), 0u)
        << lastError();
    std::vector<std::string> lines;
    std::istringstream in(buffer.data());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + " ";
  return text;
}

TEST_F(ReferenceEssentials, ListingFlagsDoWhatTheirNamesSay) {
  const auto plain = list("/dev1234", VQ_LIST_NODES_NONE);
  EXPECT_TRUE(has(plain, "oscs")) << listed(plain);
  EXPECT_FALSE(has(plain, "/dev1234/oscs/0/freq")) << listed(plain);

  const auto absolute = list("/dev1234", VQ_LIST_NODES_ABSOLUTE);
  EXPECT_TRUE(has(absolute, "/dev1234/oscs")) << listed(absolute);

  const std::uint32_t all = VQ_LIST_NODES_RECURSIVE | VQ_LIST_NODES_ABSOLUTE | VQ_LIST_NODES_LEAVES_ONLY;
  const auto leaves = list("/dev1234", all);
  EXPECT_TRUE(has(leaves, "/dev1234/oscs/0/freq")) << listed(leaves);
  EXPECT_TRUE(has(leaves, "/dev1234/demods/0/sample")) << listed(leaves);
  EXPECT_FALSE(has(leaves, "/dev1234/oscs")) << listed(leaves);

  const auto settings = list("/dev1234", all | VQ_LIST_NODES_SETTINGS_ONLY);
  EXPECT_TRUE(has(settings, "/dev1234/oscs/0/freq")) << listed(settings);
  EXPECT_FALSE(has(settings, "/dev1234/demods/0/sample")) << listed(settings);
  EXPECT_FALSE(has(settings, "/dev1234/system/properties/timebase")) << listed(settings);

  const auto streams = list("/dev1234", all | VQ_LIST_NODES_STREAMING_ONLY);
  EXPECT_TRUE(has(streams, "/dev1234/demods/0/sample")) << listed(streams);
  EXPECT_FALSE(has(streams, "/dev1234/oscs/0/freq")) << listed(streams);

  const auto noStreams = list("/dev1234", all | VQ_LIST_NODES_EXCLUDE_STREAMING);
  EXPECT_TRUE(has(noStreams, "/dev1234/oscs/0/freq")) << listed(noStreams);
  EXPECT_FALSE(has(noStreams, "/dev1234/demods/0/sample")) << listed(noStreams);

  EXPECT_TRUE(list("/dev1234", all | VQ_LIST_NODES_SUBSCRIBED_ONLY).empty());
  ASSERT_EQ(vqAPISubscribe(handle_, "/dev1234/demods/0/sample"), 0u) << lastError();
  EXPECT_EQ(list("/dev1234", all | VQ_LIST_NODES_SUBSCRIBED_ONLY),
            std::vector<std::string>{"/dev1234/demods/0/sample"});
}

// A wildcard stands for one level; a list separated by "," lists the paths
// below each of its elements in one text.
TEST_F(ReferenceEssentials, ListingTakesWildcardsAndPathLists) {
  const std::uint32_t all = VQ_LIST_NODES_RECURSIVE | VQ_LIST_NODES_ABSOLUTE | VQ_LIST_NODES_LEAVES_ONLY;
  const auto rates = list("/dev1234/demods/*/rate", all);
  EXPECT_TRUE(has(rates, "/dev1234/demods/0/rate")) << listed(rates);
  EXPECT_TRUE(has(rates, "/dev1234/demods/1/rate")) << listed(rates);
  EXPECT_FALSE(has(rates, "/dev1234/demods/0/order")) << listed(rates);

  const auto both = list("/dev1234/oscs/0,/DEV1234/demods/0", all);
  EXPECT_TRUE(has(both, "/dev1234/oscs/0/freq")) << listed(both);
  EXPECT_TRUE(has(both, "/dev1234/demods/0/rate")) << listed(both);
  EXPECT_FALSE(has(both, "/dev1234/demods/1/rate")) << listed(both);
}

// A module's calls take a parameter path with or without the module's name
// in front, the rest in any letter case; the name itself must be written as
// the module is named, so a prefix in another case names no parameter.
TEST_F(ReferenceEssentials, ModuleParameterPathForms) {
  struct Form {
    const char* module;
    const char* path;
    std::uint32_t get;  // what vqAPIModGetDouble gives
    std::uint32_t set;  // what vqAPIModSetDoubleData gives
  };
  const Form forms[] = {
      {"sweep", "sweep/start", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"sweep", "/start", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"sweep", "START", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"sweep", "sweep/START", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"sweep", "/sweep/start", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"sweep", "Sweep/start", VQ_RESULT_NOT_FOUND, VQ_RESULT_ERROR},
      {"sweep", "SWEEP/start", VQ_RESULT_NOT_FOUND, VQ_RESULT_ERROR},
      {"pllAdvisor", "pllAdvisor/TargetBW", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"pllAdvisor", "targetbw", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"pllAdvisor", "plladvisor/targetbw", VQ_RESULT_NOT_FOUND, VQ_RESULT_ERROR},
      {"pllAdvisor", "PLLADVISOR/targetbw", VQ_RESULT_NOT_FOUND, VQ_RESULT_ERROR},
      {"record", "trigger/0/duration", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"record", "0/DURATION", VQ_RESULT_SUCCESS, VQ_RESULT_SUCCESS},
      {"record", "record/0/duration", VQ_RESULT_NOT_FOUND, VQ_RESULT_ERROR},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(std::string(form.module) + " " + form.path);
    std::uint64_t module = 0;
    ASSERT_EQ(vqAPIModCreate(handle_, &module, form.module), 0u) << lastError();
    // The sweeper has its range parameters once it knows its device.
    if (std::string(form.module) == "sweep") {
      ASSERT_EQ(vqAPIModSetString(handle_, module, "device", "dev1234"), 0u) << lastError();
    }
    double value = -1;
    EXPECT_EQ(vqAPIModGetDouble(handle_, module, form.path, &value), form.get) << lastError();
    EXPECT_EQ(vqAPIModSetDoubleData(handle_, module, form.path, 12345.0), form.set) << lastError();
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
}

std::vector<std::string> pathsOf(const std::vector<docs::WalkedEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

// A read of results with an empty path: every parameter is subscribed from
// the module's creation, so the first read has them all and a later one
// those that changed, unless unsubscribed; the walk keeps what earlier such
// reads put in it, and a read with a path starts it afresh.
TEST_F(ReferenceEssentials, AReadOfResultsAndTheParametersInIt) {
  const std::uint64_t module = create("pllAdvisor");
  const auto first = read(module, "");
  for (const auto& [path, type] :
       std::vector<std::pair<std::string, std::uint32_t>>{{"/targetbw", 1}, {"/order", 2}, {"/bode", 66}}) {
    const docs::WalkedEntry* entry = find(first, path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->valueType, type) << path;
  }
  EXPECT_EQ(pathsOf(read(module, "")), pathsOf(first));

  const auto one = read(module, "targetbw");
  EXPECT_EQ(pathsOf(one), std::vector<std::string>{"/targetbw"});
  char path[256];
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
  EXPECT_EQ(vqAPIModNextNode(handle_, module, path, sizeof path, &valueType, &chunks), VQ_RESULT_NOT_FOUND);

  ASSERT_EQ(vqAPIModUnSubscribe(handle_, module, "targetbw"), 0u) << lastError();
  setDouble(module, "targetbw", 5000.0);
  setDouble(module, "q", 50.0);
  read(module, "order");
  EXPECT_EQ(pathsOf(read(module, "")), (std::vector<std::string>{"/order", "/q"}));

  ASSERT_EQ(vqAPIModSubscribe(handle_, module, "targetbw"), 0u) << lastError();
  setDouble(module, "targetbw", 6000.0);
  const auto again = read(module, "");
  const docs::WalkedEntry* target = find(again, "/targetbw");
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(target->value.size() >= sizeof(double), true);
  double value = 0;
  std::memcpy(&value, target->value.data(), sizeof value);
  EXPECT_EQ(value, 6000.0);
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

// A read with a parameter path or pattern: the parameters it names with
// their current values; a branch without "*" names none.
TEST_F(ReferenceEssentials, AReadOfParametersByPathOrPattern) {
  const std::uint64_t module = create("precompensationAdvisor");
  struct Read {
    const char* path;
    std::vector<std::pair<std::string, std::uint32_t>> entries;
  };
  const Read reads[] = {
      {"wave/input/length", {{"/wave/input/length", 2}}},
      {"samplingfreq", {{"/samplingfreq", 1}}},
      {"wave/input/statusstring", {{"/wave/input/statusstring", 7}}},
      {"fir/coefficients", {{"/fir/coefficients", 67}}},
      {"wave/output/*",
       {{"/wave/output/backwardwave", 66}, {"/wave/output/forwardwave", 66}, {"/wave/output/initialwave", 66}}},
      {"wave/output", {}},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.path);
    std::vector<std::pair<std::string, std::uint32_t>> walked;
    for (const auto& entry : read(module, r.path)) walked.emplace_back(entry.path, entry.valueType);
    EXPECT_EQ(walked, r.entries);
  }
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

// The entries of parameters, and of nodes a module hands over as the
// server sent them (device settings), carry a chunk header of zeros but for
// bit 4 of an advisor wave's flags and the changedtimestamp of plain
// doubles and integers and of advisor waves, which counts reads: 1 on
// the first read of the whole tree, n for a parameter that the n-th such
// read lists again after a change, 0 in a read of the parameter's own
// path; a plain node from the server has 1 there as well.
TEST_F(ReferenceEssentials, TheHeadersOfParametersAndOfNodesAsSent) {
  struct Header {
    std::string path;
    std::uint32_t valueType = 0;
    VQChunkHeader header{};
  };
  // The header of chunk 0 of every entry a read of `path` hands over.
  const auto headers = [&](std::uint64_t module, const char* path) {
    std::vector<Header> read;
    EXPECT_EQ(vqAPIModRead(handle_, module, path), 0u) << lastError();
    char name[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    VQModuleEvent* record = nullptr;
    while (vqAPIModNextNode(handle_, module, name, sizeof name, &valueType, &chunks) == 0) {
      if (chunks == 0 || vqAPIModGetChunk(handle_, module, 0, &record) != 0 || record == nullptr ||
          record->valueType != valueType) {
        continue;
      }
      read.push_back({name, valueType, *record->header});
    }
    if (record != nullptr) {
      EXPECT_EQ(vqAPIModEventDeallocate(handle_, module, record), 0u) << lastError();
    }
    return read;
  };
  const auto counted = [](std::uint32_t valueType) { return valueType == 1 || valueType == 2 || valueType == 66; };
  const std::uint64_t advisor = create("precompensationAdvisor");
  const std::uint64_t settings = create("deviceSettings");
  setString(settings, "device", "dev1234");
  setString(settings, "command", "read");
  ASSERT_EQ(vqAPIModExecute(handle_, settings), 0u) << lastError();
  ASSERT_TRUE(waitForInt(settings, "finished", 1));
  std::map<std::uint32_t, std::size_t> checked;
  std::size_t nodesAsSent = 0;
  for (const std::uint64_t module : {advisor, settings}) {
    for (const Header& h : headers(module, "")) {
      SCOPED_TRACE(h.path);
      VQChunkHeader expected{};
      expected.flags = h.valueType == 66 ? 0x10u : 0u;
      expected.changedtimestamp = counted(h.valueType) ? 1 : 0;
      EXPECT_EQ(std::memcmp(&h.header, &expected, sizeof expected), 0)
          << "changedtimestamp " << h.header.changedtimestamp << ", flags " << h.header.flags << ", systemtime "
          << h.header.systemtime << ", createdtimestamp " << h.header.createdtimestamp;
      ++checked[h.valueType];
      if (h.path.rfind("/dev1234/", 0) == 0 && counted(h.valueType)) ++nodesAsSent;
    }
  }
  for (const std::uint32_t valueType : {1u, 2u, 7u, 66u}) EXPECT_GT(checked[valueType], 0u) << valueType;
  EXPECT_GT(nodesAsSent, 50u);

  // A parameter listed again after a change counts the reads of the whole
  // tree; a read of its own path gives it 0.
  const std::uint64_t sweep = create("sweep");
  setString(sweep, "device", "dev1234");
  const auto changedOf = [&](const std::vector<Header>& read, const std::string& path) -> std::int64_t {
    for (const Header& h : read) {
      if (h.path == path) return static_cast<std::int64_t>(h.header.changedtimestamp);
    }
    return -1;
  };
  EXPECT_EQ(changedOf(headers(sweep, ""), "/historylength"), 1);
  headers(sweep, "");
  setInt(sweep, "historylength", 7);
  EXPECT_EQ(changedOf(headers(sweep, ""), "/historylength"), 3);
  EXPECT_EQ(changedOf(headers(sweep, "historylength"), "/historylength"), 0);
  setInt(sweep, "loopcount", 4);
  EXPECT_EQ(changedOf(headers(sweep, ""), "/loopcount"), 4) << "the read of one path counted";
  for (const std::uint64_t module : {advisor, settings, sweep}) {
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
}

// Module names are taken in their own letter case only.
TEST_F(ReferenceEssentials, ModuleNamesAreCaseSensitive) {
  for (const docs::ModuleKind& kind : docs::moduleKinds()) {
    for (std::string name : kind.names) {
      SCOPED_TRACE(name);
      std::uint64_t module = 0;
      ASSERT_EQ(vqAPIModCreate(handle_, &module, name.c_str()), 0u) << lastError();
      EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
      name.front() = name.front() == 's' ? 'S' : static_cast<char>(name.front() ^ 0x20);
      EXPECT_EQ(vqAPIModCreate(handle_, &module, name.c_str()), VQ_RESULT_NOT_FOUND) << name;
    }
  }
}

// Only the recursive bit matters to a module's listing; the JSON listing is
// always recursive.
TEST_F(ReferenceEssentials, ModuleListingsReadOnlyTheRecursiveFlag) {
  const std::uint64_t module = create("quantumAnalyzerModule");
  auto listing = [&](const char* path, std::uint32_t flags) {
    std::vector<char> buffer(1 << 16);
    EXPECT_EQ(vqAPIModListNodes(handle_, module, path, buffer.data(), static_cast<std::uint32_t>(buffer.size()), flags),
              0u)
        << lastError();
    return std::string(buffer.data());
  };
  EXPECT_EQ(listing("save", VQ_LIST_NODES_NONE), "");
  EXPECT_EQ(listing("save", VQ_LIST_NODES_ABSOLUTE | VQ_LIST_NODES_LEAVES_ONLY), "");
  const std::string recursive = listing("save", VQ_LIST_NODES_RECURSIVE);
  EXPECT_NE(recursive.find("/save/directory"), std::string::npos) << recursive;
  EXPECT_EQ(listing("save", VQ_LIST_NODES_RECURSIVE | VQ_LIST_NODES_SETTINGS_ONLY), recursive);
  std::vector<char> json(1 << 20);
  ASSERT_EQ(vqAPIModListNodesJSON(handle_, module, "save", json.data(), static_cast<std::uint32_t>(json.size()),
                                  VQ_LIST_NODES_NONE),
            0u)
      << lastError();
  EXPECT_NE(std::string(json.data()).find("save\\/directory"), std::string::npos) << json.data();
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

// Two demodulator samples one second of device time apart differ by the
// device's ticks per second, which its timebase node states; the 210 MHz
// conversion would call that second 0.286 s.
TEST_F(ReferenceEssentials, TimestampsConvertWithTheDeviceTimebase) {
  double timebase = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/system/properties/timebase", &timebase), 0u) << lastError();
  EXPECT_DOUBLE_EQ(timebase, 1.0 / 60e6);
  double clockbase = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/vq/clockbase", &clockbase), 0u) << lastError();
  EXPECT_DOUBLE_EQ(clockbase, 60e6);
  const std::uint64_t oneSecond = 60000000;
  EXPECT_NEAR(vqAPISecondsTimeStamp(oneSecond), 60.0 / 210.0, 1e-12);
}

TEST(ReferenceHeader, NamesEveryModuleThatCreateTakes) {
  std::ifstream in(VQ_INCLUDE_DIR "/vqAPI.h");
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const std::size_t create = header.find("VQ_API_EXPORT VQResult_enum vqAPIModCreate(");
  ASSERT_NE(create, std::string::npos);
  const std::size_t comment = header.rfind("/*", create);
  const std::string createComment = header.substr(comment, create - comment);
  for (const docs::ModuleKind& kind : docs::moduleKinds()) {
    for (const std::string& name : kind.names) {
      EXPECT_NE(createComment.find("\"" + name + "\""), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace vantrel
