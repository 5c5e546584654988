// docs/modules/awgModule.md run as it says, against a simulated device with
// one AWG core: a program from text compiled and uploaded at once, one from
// a file compiled on "compiler/start" and uploaded on "elf/upload", the
// statuses of failed and warned compilations, the waveform files a
// compilation loads, the folders below "directory" with the image's name
// and checksum, the sequencers following "awg/enable" and the device, what
// a read hands over, and a multi-device group programmed together.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "docs/PageRun.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram =
    "var i = 0;\n"
    "while (i < 4) {\n"
    "  setTrigger(i & 1);\n"
    "  wait(100);\n"
    "  i += 1;\n"
    "}\n";

// CRC-16 with the polynomial 0x1021, initial value 0xFFFF, no reflection and
// no final XOR, bit by bit.
std::uint16_t crc16(const std::string& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

class AwgModulePage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    connectToNewServer();
    module_ = create("awgModule");
    setString(module_, "directory", folder_.path().string());
    setString(module_, "device", "dev1234");
    setInt(module_, "index", 0);
    ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  }

  fs::path awg() const { return folder_.path() / "awg"; }

  // Waits until the action that a write started has ended: the module sets
  // the command it took back ("compiler/sourcestring" to "", the flags to 0)
  // once the compilation and any upload are over.
  void waitForTheAction() {
    ASSERT_TRUE(testing::eventually([&] {
      return getString(module_, "compiler/sourcestring").empty() && getInt(module_, "compiler/start") == 0 &&
             getInt(module_, "elf/upload") == 0 && getInt(module_, "elf/status") != 2;
    }));
  }
  void compileString(const std::string& program) {
    setString(module_, "compiler/sourcestring", program);
    waitForTheAction();
  }
  std::string status() { return getString(module_, "compiler/statusstring"); }

  // What the device's core got in its last image write.
  std::string uploaded() {
    std::string bytes;
    for (const auto& write : server_->writeLog().entries()) {
      if (write.path == "/dev1234/awgs/0/elf/data") bytes = write.bytes;
    }
    return bytes;
  }

  testing::TempDir folder_;
  std::uint64_t module_ = 0;
};

// "directory" holds awg/src, awg/waves and awg/elf.
TEST_F(AwgModulePage, TheFoldersBelowTheDirectory) {
  for (const char* folder : {"src", "waves", "elf"}) EXPECT_TRUE(fs::is_directory(awg() / folder)) << folder;
}

// Writing "compiler/sourcestring" compiles at once, and with
// "compiler/upload" 1 (the default) the image is uploaded: the statuses,
// the progress, the messages one a line, the image in awg/elf and its
// checksum.
TEST_F(AwgModulePage, AProgramFromTextIsCompiledAndUploaded) {
  EXPECT_EQ(getInt(module_, "compiler/upload"), 1);
  EXPECT_EQ(getInt(module_, "compiler/status"), -1);
  EXPECT_EQ(getInt(module_, "elf/status"), -1);
  compileString(kProgram);
  EXPECT_EQ(getInt(module_, "compiler/status"), 0) << status();
  EXPECT_EQ(getInt(module_, "elf/status"), 0) << status();
  EXPECT_EQ(getDouble(module_, "progress"), 1.0);
  const std::string text = status();
  EXPECT_EQ(text.rfind("Compilation started\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nCompilation successful\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nFile successfully uploaded")) << text;

  EXPECT_EQ(getString(module_, "elf/file"), "awg_default.elf");
  const fs::path image = awg() / "elf" / "dev1234_0_awg_default.elf";
  ASSERT_TRUE(fs::is_regular_file(image));
  const std::string bytes = docs::contentOf(image);
  EXPECT_EQ(bytes.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(uploaded(), bytes);
  EXPECT_EQ(getInt(module_, "elf/checksum"), crc16(bytes));
}

// A program from a file below awg/src compiles on "compiler/start" 1; with
// "compiler/upload" 0 nothing is uploaded until "elf/upload" 1 uploads the
// image "elf/file" names.
TEST_F(AwgModulePage, AProgramFromAFileAndALaterUpload) {
  std::ofstream(awg() / "src" / "blink.zarmo") << kProgram;
  setInt(module_, "compiler/upload", 0);
  setString(module_, "compiler/sourcefile", "blink.zarmo");
  setInt(module_, "compiler/start", 1);
  waitForTheAction();
  EXPECT_EQ(getInt(module_, "compiler/status"), 0) << status();
  EXPECT_EQ(getInt(module_, "elf/status"), -1) << status();
  EXPECT_TRUE(uploaded().empty());
  EXPECT_EQ(getString(module_, "elf/file"), "blink.elf");
  const fs::path image = awg() / "elf" / "dev1234_0_blink.elf";
  ASSERT_TRUE(fs::is_regular_file(image));

  setInt(module_, "elf/upload", 1);
  waitForTheAction();
  EXPECT_EQ(getInt(module_, "elf/status"), 0) << status();
  EXPECT_EQ(uploaded(), docs::contentOf(image));
  EXPECT_EQ(getDouble(module_, "progress"), 1.0);
}

// A program the compiler refuses: "compiler/status" 1, the compiler's
// messages, no upload. One it warns about: 2, and it is uploaded.
TEST_F(AwgModulePage, FailedAndWarnedCompilations) {
  compileString("var i = ;\n");
  EXPECT_EQ(getInt(module_, "compiler/status"), 1) << status();
  EXPECT_EQ(getInt(module_, "elf/status"), -1) << status();
  EXPECT_TRUE(status().ends_with("\nCompilation failed")) << status();
  EXPECT_TRUE(uploaded().empty());

  compileString("var x = AWG_INTEGRATION_ARM;\n");
  EXPECT_EQ(getInt(module_, "compiler/status"), 2) << status();
  EXPECT_NE(status().find("deprecated"), std::string::npos) << status();
  EXPECT_EQ(getInt(module_, "elf/status"), 0) << status();
}

// "compiler/waveforms" names waveform files of awg/waves, separated by
// ";", which the compilation loads instead of the whole folder; empty, it
// loads every file of the folder.
TEST_F(AwgModulePage, TheWaveformFilesACompilationLoads) {
  for (const char* name : {"w.csv", "v.csv"}) {
    std::ofstream wave(awg() / "waves" / name);
    for (int k = 0; k < 64; ++k) wave << (k % 2 == 0 ? "0.5\n" : "-0.25\n");
  }
  setInt(module_, "compiler/upload", 0);
  struct Case {
    const char* waveforms;
    std::int64_t status;
  };
  const Case cases[] = {{"", 0}, {"w.csv", 0}, {"v.csv;w.csv", 0}, {"v.csv", 1}, {"v.csv,w.csv", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waveforms);
    setString(module_, "compiler/waveforms", c.waveforms);
    compileString("playWave(\"w\");\n");
    EXPECT_EQ(getInt(module_, "compiler/status"), c.status) << status();
  }
}

// "awg/enable" starts (1) and stops (0) the sequencer, and follows the
// device's own enable node.
TEST_F(AwgModulePage, TheSequencerFollowsAwgEnableAndTheDevice) {
  const auto deviceEnable = [&] {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIGetValueI(handle_, "/dev1234/awgs/0/enable", &value), 0u) << lastError();
    return value;
  };
  setInt(module_, "awg/enable", 1);
  EXPECT_TRUE(testing::eventually([&] { return deviceEnable() == 1; }));
  setInt(module_, "awg/enable", 0);
  EXPECT_TRUE(testing::eventually([&] { return deviceEnable() == 0; }));

  ASSERT_EQ(vqAPISetValueI(handle_, "/dev1234/awgs/0/enable", 1), 0u) << lastError();
  EXPECT_TRUE(waitForInt(module_, "awg/enable", 1));
  ASSERT_EQ(vqAPISetValueI(handle_, "/dev1234/awgs/0/enable", 0), 0u) << lastError();
  EXPECT_TRUE(waitForInt(module_, "awg/enable", 0));
}

// The module has no measurement results: a read hands over parameters only.
TEST_F(AwgModulePage, AReadHandsOverParametersOnly) {
  compileString(kProgram);
  const auto entries = read(module_, "");
  EXPECT_NE(find(entries, "/compiler/status"), nullptr);
  for (const auto& entry : entries) EXPECT_EQ(entry.path.rfind("/dev1234", 0), std::string::npos) << entry.path;
}

// "sequencertype" picks the kind of sequencer on a device that has several:
// the image goes to a core of that kind.
class AwgModuleSequencerTypePage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    sim::SimConfig config;
    config.devices = {sim::DeviceSetup::parse("dev4001:XLSRP")};
    connectToNewServer(std::move(config));
  }
  testing::TempDir folder_;
};

TEST_F(AwgModuleSequencerTypePage, TheSequencerTypeChoosesTheCores) {
  struct Type {
    const char* keyword;
    const char* imageNode;
  };
  for (const Type& type :
       {Type{"sg", "/dev4001/sgchannels/0/awg/elf/data"}, Type{"qa", "/dev4001/qachannels/0/generator/elf/data"}}) {
    SCOPED_TRACE(type.keyword);
    const std::uint64_t module = create("awgModule");
    setString(module, "directory", folder_.path().string());
    setString(module, "sequencertype", type.keyword);
    setString(module, "device", "dev4001");
    ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
    const std::size_t before = server_->writeLog().size();
    setString(module, "compiler/sourcestring", kProgram);
    ASSERT_TRUE(testing::eventually(
        [&] { return getString(module, "compiler/sourcestring").empty() && getInt(module, "elf/status") != 2; }));
    EXPECT_EQ(getInt(module, "elf/status"), 0) << getString(module, "compiler/statusstring");
    std::vector<std::string> images;
    const auto writes = server_->writeLog().entries();
    for (std::size_t k = before; k < writes.size(); ++k) {
      if (writes[k].path.ends_with("/elf/data")) images.push_back(writes[k].path);
    }
    EXPECT_EQ(images, std::vector<std::string>{type.imageNode});
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
}

// "mds/group" programs the devices of a synchronised multi-device group
// together: one image for every core of every device of the group; a group
// that is not synchronised is refused.
class AwgModuleGroupPage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    sim::SimConfig config;
    config.devices = {sim::DeviceSetup::parse("dev3001:KPGEN8"), sim::DeviceSetup::parse("dev3002:KPGEN8")};
    connectToNewServer(std::move(config));
  }
  testing::TempDir folder_;
};

TEST_F(AwgModuleGroupPage, AGroupIsProgrammedTogether) {
  ASSERT_EQ(vqAPISetValueString(handle_, "/vq/mds/groups/1/devices", "dev3001,dev3002"), 0u) << lastError();
  ASSERT_EQ(vqAPISetValueI(handle_, "/dev3001/system/awg/channelgrouping", -1), 0u) << lastError();
  const std::uint64_t module = create("awgModule");
  setString(module, "directory", folder_.path().string());
  setInt(module, "mds/group", 1);
  setString(module, "device", "dev3001");
  setInt(module, "compiler/upload", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  const auto compile = [&] {
    setString(module, "compiler/sourcestring", kProgram);
    EXPECT_TRUE(testing::eventually([&] { return getString(module, "compiler/sourcestring").empty(); }));
    return getString(module, "compiler/statusstring");
  };
  ASSERT_EQ(vqAPISetValueI(handle_, "/vq/mds/groups/1/status", 1), 0u) << lastError();
  std::string status = compile();
  EXPECT_EQ(getInt(module, "compiler/status"), 1) << status;
  EXPECT_NE(status.find("MDS devices not synchronized."), std::string::npos) << status;

  ASSERT_EQ(vqAPISetValueI(handle_, "/vq/mds/groups/1/status", 2), 0u) << lastError();
  status = compile();
  EXPECT_EQ(getInt(module, "compiler/status"), 0) << status;
  EXPECT_NE(status.find("Detected 2 devices with a total of 8 AWG cores."), std::string::npos) << status;
  for (const char* device : {"dev3001", "dev3002"}) {
    for (int core = 0; core < 4; ++core) {
      const std::filesystem::path image =
          folder_.path() / "awg" / "elf" / (std::string(device) + "_" + std::to_string(core) + "_awg_default.elf");
      EXPECT_TRUE(std::filesystem::is_regular_file(image)) << image;
    }
  }
}

}  // namespace
}  // namespace vantrel
