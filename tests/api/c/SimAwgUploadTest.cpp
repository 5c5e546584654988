// The AWG module's upload of images from elsewhere, through the exports
// against the simulated data server: an image of many headers that each
// cover the whole file uploads whole, with no more resident memory than a
// plain image of its size; an image longer than the device's memory is
// refused from its length, without a byte of it read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/awg/module/ElfChecksum.hpp"
#include "sim/SimServer.hpp"
#include "support/ElfImages.hpp"
#include "support/Eventually.hpp"
#include "support/FailingFileReads.hpp"
#include "support/ResidentMemory.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {
namespace awg_upload {

namespace fs = std::filesystem;

constexpr const char* kDevice = "dev2000";
constexpr std::uint64_t kDeviceBytes = 0x10000000;  // the memory of its AWG core

class SimAwgUpload : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    sim::SimConfig config;
    config.devices = {{kDevice, "VRXGEN", {}}};
    connectToNewServer(config);
    ASSERT_EQ(vqAPIModCreate(handle_, &module_, "awgModule"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, module_, "/directory", dir_.path().c_str()), 0u) << lastError();
    fs::create_directories(elfFolder());
    ASSERT_EQ(vqAPIModSetString(handle_, module_, "/device", kDevice), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  }
  void TearDown() override {
    EXPECT_EQ(vqAPIModClear(handle_, module_), 0u) << lastError();
    SimHandle::TearDown();
  }

  fs::path elfFolder() const { return dir_.path() / "awg" / "elf"; }
  fs::path imagePath(const std::string& name) const { return elfFolder() / (std::string(kDevice) + "_0_" + name); }
  void writeImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(imagePath(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::int64_t integer(const char* path) {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIModGetInteger(handle_, module_, path, &value), 0u) << lastError();
    return value;
  }
  std::string status() {
    std::vector<char> text(1 << 16);
    std::int32_t length = 0;
    EXPECT_EQ(vqAPIModGetString(handle_, module_, "/compiler/statusstring", text.data(), &length,
                                static_cast<std::uint32_t>(text.size())),
              0u)
        << lastError();
    return text.data();
  }
  // Uploads the image and waits until the module has ended the upload.
  void upload(const std::string& name) {
    ASSERT_EQ(vqAPIModSetString(handle_, module_, "/elf/file", name.c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, module_, "/elf/upload", 1), 0u) << lastError();
    ASSERT_TRUE(testing::eventually([&] {
      const std::int64_t elfStatus = integer("/elf/status");
      return integer("/elf/upload") == 0 && elfStatus != 2 && elfStatus != -1;
    })) << status();
  }
  // The growth of the resident peak over the upload, or nothing where the
  // peak cannot be started anew.
  std::optional<std::uint64_t> uploadResidentPeak(const std::string& name) {
    const std::uint64_t before = testing::statusBytes("VmRSS");
    if (!testing::resetResidentPeak()) return std::nullopt;
    upload(name);
    const std::uint64_t peak = testing::statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
  }
  // What the device got in its last write of the image node.
  std::string lastImageWrite() {
    std::string bytes;
    for (const auto& w : server_->writeLog().entries()) {
      if (w.path == std::string("/") + kDevice + "/awgs/0/elf/data") bytes = w.bytes;
    }
    return bytes;
  }

  testing::TempDir dir_;
  std::uint64_t module_ = 0;
};

TEST_F(SimAwgUpload, AnImageOfOverlappingHeadersUploadsWholeInTheMemoryOfAPlainOne) {
  constexpr std::size_t kWave = 1 << 20;
  constexpr std::uint32_t kExtraHeaders = 250;
  const std::vector<std::uint8_t> plain = testing::plainElfImage(kWave);
  const std::vector<std::uint8_t> overlapping = testing::withOverlappingHeaders(plain, kExtraHeaders);
  writeImage("plain.elf", plain);
  writeImage("overlapping.elf", overlapping);

  // The first upload also makes what every later one reuses.
  upload("plain.elf");
  ASSERT_EQ(integer("/elf/status"), 0) << status();
  const std::optional<std::uint64_t> plainPeak = uploadResidentPeak("plain.elf");
  ASSERT_EQ(integer("/elf/status"), 0) << status();
  const std::optional<std::uint64_t> overlappingPeak = uploadResidentPeak("overlapping.elf");

  EXPECT_EQ(integer("/elf/status"), 0) << status();
  EXPECT_TRUE(status().ends_with("Uploading ELF file to device dev2000\nFile successfully uploaded")) << status();
  EXPECT_EQ(integer("/elf/checksum"), elfChecksum(overlapping.data(), overlapping.size()));
  EXPECT_TRUE(lastImageWrite() == std::string(overlapping.begin(), overlapping.end()));
  if (!plainPeak || !overlappingPeak) GTEST_SKIP() << "the resident peak cannot be started anew here";
  // A copy per header would add the file 250 times over.
  EXPECT_LE(*overlappingPeak, 2 * *plainPeak + 4 * overlapping.size())
      << "resident peak of the plain image's upload " << *plainPeak << " bytes, of the overlapping one's "
      << *overlappingPeak << ", file " << overlapping.size();
}

TEST_F(SimAwgUpload, AnImageLargerThanTheDeviceTakesIsRefusedFromItsLength) {
  // A valid header, then a hole up to one word past the device's memory:
  // on disk it is a few kB.
  writeImage("big.elf", testing::plainElfImage(64));
  fs::resize_file(imagePath("big.elf"), kDeviceBytes + 4);
  const testing::FailingFileReads counted({testing::ReadFault::failing, "big.elf", ~std::uint64_t{0}});
  upload("big.elf");
  EXPECT_EQ(counted.reads(), 0u) << "the image was read";
  EXPECT_EQ(integer("/elf/status"), 1);
  EXPECT_TRUE(status().ends_with("Uploading ELF file to device dev2000\nError: ELF file too big for device memory."))
      << status();
  EXPECT_EQ(status().find("Elf upload failed"), std::string::npos) << status();
  EXPECT_TRUE(lastImageWrite().empty());
}

}  // namespace awg_upload
}  // namespace
}  // namespace vantrel
