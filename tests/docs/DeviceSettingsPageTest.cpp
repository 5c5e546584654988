// docs/modules/deviceSettings.md run as it says: what a read command hands
// over (the nodes in the value types the data server sent them, one chunk
// each), that a save hands them over as well and a load does not, when
// "finished" reads 0 and 1, that every execute runs the command again and
// only the three command words run anything, which file is used, which
// device entry a load takes, and what "throwonerror" does with a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "docs/PageRun.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "support/ParamWriteGate.hpp"
#include "vqResultCodes.h"

namespace vantrel {
namespace {

constexpr const char* kFreq = "/dev1234/oscs/0/freq";

sim::SimConfig twoDevices() {
  sim::SimConfig config;
  for (const char* serial : {"dev1234", "dev77"}) {
    sim::DeviceSetup device;
    device.serial = serial;
    device.type = "VRXDT";
    config.devices.push_back(device);
  }
  return config;
}

class DeviceSettingsPage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    connectToNewServer(twoDevices());
    module_ = create("deviceSettings");
    setString(module_, "path", folder_.path().string());
    setString(module_, "filename", "page");
  }

  std::filesystem::path file() const { return folder_.path() / "page.xml"; }

  // Sets "device" and "command", executes and waits until "finished" is 1.
  void run(const std::string& devices, const std::string& command) {
    setString(module_, "device", devices);
    setString(module_, "command", command);
    ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
    ASSERT_TRUE(waitForInt(module_, "finished", 1)) << command;
  }

  // Waits until a failure the module thread raised has reached a call
  // (during the wait for "finished" or after it); its text is in failures_.
  void awaitFailure() {
    EXPECT_TRUE(testing::eventually([&] {
      std::int64_t value = 0;
      if (vqAPIModGetInteger(handle_, module_, "finished", &value) != VQ_RESULT_SUCCESS) {
        failures_.push_back(lastError());
      }
      return !failures_.empty();
    }));
  }

  // The device nodes a read of results hands over.
  std::vector<docs::WalkedEntry> deviceNodes() {
    std::vector<docs::WalkedEntry> nodes;
    for (auto& entry : read(module_, "")) {
      if (entry.path.rfind("/dev1234/", 0) == 0) nodes.push_back(std::move(entry));
    }
    return nodes;
  }

  testing::TempDir folder_;
  std::uint64_t module_ = 0;
};

// Each node comes in the value type the data server sent it in: plain and
// timestamped values side by side, and the same node in another type from a
// server that sends it timestamped.
struct TypedNode {
  const char* path;
  std::uint32_t valueType;
};
struct ServerTypes {
  bool deviceModel;
  std::vector<TypedNode> nodes;
};

class DeviceSettingsReadTypes : public docs::PageRun, public ::testing::WithParamInterface<ServerTypes> {};

TEST_P(DeviceSettingsReadTypes, AReadHandsOverTheTypesTheServerSent) {
  if (GetParam().deviceModel) {
    connectToNewModelServer();
  } else {
    connectToNewServer();
  }
  const std::uint64_t module = create("deviceSettings");
  setString(module, "device", "dev1234");
  setString(module, "command", "read");
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  ASSERT_TRUE(waitForInt(module, "finished", 1));
  const auto entries = read(module, "");
  std::set<std::uint32_t> types;
  for (const auto& entry : entries) {
    if (entry.path.rfind("/dev1234/", 0) != 0) continue;
    types.insert(entry.valueType);
    EXPECT_EQ(entry.chunks, 1u) << entry.path;
  }
  for (const TypedNode& node : GetParam().nodes) {
    const docs::WalkedEntry* entry = find(entries, node.path);
    ASSERT_NE(entry, nullptr) << node.path;
    EXPECT_EQ(entry->valueType, node.valueType) << node.path;
  }
  // Not only plain values and vectors.
  EXPECT_EQ(types.count(32), 1u);
  EXPECT_EQ(types.count(33), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DeviceSettingsReadTypes,
    ::testing::Values(ServerTypes{false,
                                  {{"/dev1234/oscs/0/freq", 1},
                                   {"/dev1234/demods/0/rate", 1},
                                   {"/dev1234/demods/0/order", 2},
                                   {"/dev1234/features/serial", 7},
                                   {"/dev1234/sigins/0/range", 32},
                                   {"/dev1234/status/time", 33},
                                   {"/dev1234/qas/0/rotations/0", 34},
                                   {"/dev1234/system/label", 38},
                                   {"/dev1234/awgs/0/waveform/waves/0", 67}}},
                      ServerTypes{true, {{"/dev1234/demods/0/rate", 32}, {"/dev1234/demods/0/order", 33}}}));

// "read" and "save" both leave the nodes for the next read of results; it
// hands them over once. "load" leaves none, and an execute runs the command
// again.
TEST_F(DeviceSettingsPage, SaveAndReadLeaveTheNodesLoadLeavesNone) {
  run("dev1234", "save");
  ASSERT_TRUE(std::filesystem::exists(file()));
  const auto saved = deviceNodes();
  EXPECT_NE(find(saved, kFreq), nullptr);
  EXPECT_TRUE(deviceNodes().empty());

  run("dev1234", "load");
  EXPECT_EQ(getString(module_, "errortext"), "");
  EXPECT_TRUE(deviceNodes().empty());

  run("dev1234", "read");
  EXPECT_NE(find(deviceNodes(), kFreq), nullptr);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  ASSERT_TRUE(waitForInt(module_, "finished", 1));
  EXPECT_NE(find(deviceNodes(), kFreq), nullptr);
}

// While a command runs (held here where it empties the "errortext" that a
// failed command left), "finished" reads 0; once it has run, 1.
TEST_F(DeviceSettingsPage, FinishedReadsZeroUntilTheCommandHasRun) {
  setInt(module_, "throwonerror", 2);
  run("dev1234", "load");
  ASSERT_NE(getString(module_, "errortext"), "");
  auto* module = dynamic_cast<BasicCoreModule*>(handle_->session->modules().find(module_));
  ASSERT_NE(module, nullptr);
  {
    testing::ParamWriteGate gate(module->params().at("/errortext"), [] { return true; });
    setString(module_, "command", "read");
    ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
    ASSERT_TRUE(gate.waitUntilHeld());
    EXPECT_EQ(getInt(module_, "finished"), 0);
    gate.open();
  }
  EXPECT_TRUE(waitForInt(module_, "finished", 1));
  EXPECT_EQ(getString(module_, "errortext"), "");
}

// Only "save", "load" and "read", written so, run anything.
TEST_F(DeviceSettingsPage, OtherCommandTextsRunNothing) {
  for (const char* command : {"Save", "SAVE", "save ", "write", ""}) {
    SCOPED_TRACE(command);
    run("dev1234", command);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(deviceNodes().empty());
    EXPECT_EQ(getString(module_, "errortext"), "");
  }
}

// One listed device takes the file's entry for its device type, whatever
// serial it was saved from; several take the entries of their own serials.
TEST_F(DeviceSettingsPage, ALoadPicksTheEntryByTypeForOneDeviceBySerialForSeveral) {
  ASSERT_EQ(vqAPISetValueD(handle_, kFreq, 1234.0), 0u) << lastError();
  run("dev1234", "save");
  ASSERT_EQ(vqAPISetValueD(handle_, "/dev77/oscs/0/freq", 77.0), 0u) << lastError();
  run("dev77", "load");
  EXPECT_EQ(getString(module_, "errortext"), "");
  double freq = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev77/oscs/0/freq", &freq), 0u) << lastError();
  EXPECT_EQ(freq, 1234.0);

  ASSERT_EQ(vqAPISetValueD(handle_, kFreq, 99.0), 0u) << lastError();
  setInt(module_, "throwonerror", 2);
  run("dev1234,dev77", "load");
  EXPECT_EQ(getString(module_, "errortext"),
            "Settings file " + file().string() + " does not contain device settings for device dev77");
  ASSERT_EQ(vqAPIGetValueD(handle_, kFreq, &freq), 0u) << lastError();
  EXPECT_EQ(freq, 1234.0);
}

// A file that holds only user-interface settings is refused and kept;
// under "throwonerror" 1 "errortext" begins with the command's general
// failure text.
TEST_F(DeviceSettingsPage, ASaveRefusesAnOldFormatFile) {
  const std::string old = "<ui><tab>1</tab></ui>\n";
  const std::string refused =
      "Settings file " + file().string() + " is an old format file containing only ui settings.";
  for (std::int64_t mode : {2, 1}) {
    SCOPED_TRACE(mode);
    setInt(module_, "throwonerror", mode);
    std::ofstream(file()) << old;
    failures_.clear();
    run("dev1234", "save");
    if (mode == 1) awaitFailure();
    const std::string text = getString(module_, "errortext");
    if (mode == 2) {
      EXPECT_EQ(text, refused);
    } else {
      EXPECT_EQ(text.rfind("Error during saving of settings.", 0), 0u) << text;
    }
    EXPECT_EQ(docs::contentOf(file()), old);
  }
}

// A load of a missing file fails. 1 raises the failure, so that a later
// call of the module returns it ("errortext" then holds the command's
// general failure text); 0 writes it to the log at error severity; 2 leaves
// it to "errortext" alone.
TEST_F(DeviceSettingsPage, ThrowOnErrorDecidesWhatAFailureDoes) {
  const std::string missing = "Settings file " + file().string() + " does not exist.";
  for (std::int64_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    setInt(module_, "throwonerror", mode);
    testing::LogCapture capture;
    failures_.clear();
    run("dev1234", "load");
    if (mode == 1) {
      awaitFailure();
      EXPECT_EQ(getString(module_, "errortext"), "Error during loading of settings.");
      ASSERT_EQ(failures_.size(), 1u);
      EXPECT_NE(failures_.front().find(missing), std::string::npos) << failures_.front();
    } else {
      EXPECT_EQ(getString(module_, "errortext"), missing);
      // A command that succeeds after it: the module thread has passed the
      // failed step, and no call met a failure of it.
      run("dev1234", "read");
      EXPECT_EQ(getString(module_, "errortext"), "");
      std::int64_t value = 0;
      EXPECT_EQ(vqAPIModGetInteger(handle_, module_, "finished", &value), VQ_RESULT_SUCCESS) << lastError();
      EXPECT_TRUE(failures_.empty());
      EXPECT_EQ(capture.count(missing) > 0, mode == 0) << capture.all();
    }
  }
}

}  // namespace
}  // namespace vantrel
