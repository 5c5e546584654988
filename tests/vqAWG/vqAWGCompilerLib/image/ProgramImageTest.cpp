// Program images: section order and contents, waveform placement, and
// binutils' readelf reading what is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"
#include "vqAWG/vqAWGCompilerLib/image/ProgramImage.hpp"

namespace vantrel {
namespace {

// Copies the bytes one for one, so the comparisons below also catch a missing line feed or a stray
// trailing byte.
std::string textOf(const ElfSection& s) { return {s.bytes.begin(), s.bytes.end()}; }

class ImageTest : public ::testing::Test {
 protected:
  // Derived fixtures pass another device kind, which must be settled here because the constants
  // and the wavetable are built from it before a test body runs.
  explicit ImageTest(AwgDeviceKind kind = awgkind::morzan)
      : constants(getDeviceConstants(kind)), table(&constants, 0x10000) {
    program.machineCode = {0x10000001u, 0x20000002u};
    program.sourceText = "playWave(w);";
    program.listing = "0: nop";
    // Eight 32-bit values, which is where the 32 bytes expected of .linenr come from.
    program.lineNumbers = {0, 0, 1, 1, 1, 1, 2, 1};
    program.channels = {3, 0};
  }

  // Writes into memory, so the name is only data that ends up in the image and no such file is
  // created. The check on the result is non-fatal, so a refused write still returns whatever bytes
  // were produced.
  std::vector<std::uint8_t> write(const std::string& name = "out.elf") {
    std::ostringstream out;
    EXPECT_TRUE(writeProgramImage(out, name, program, constants, table));
    const std::string s = out.str();
    return {s.begin(), s.end()};
  }

  // Must stay declared in front of the table: members are constructed in this order, and the table
  // is given the address of the constants.
  DeviceConstants constants;
  Wavetable table;
  ProgramImage program;
};

TEST_F(ImageTest, ProgramWithoutWaveforms) {
  const auto image = write("dir/sub/out.elf");
  EXPECT_EQ(image.size() % 4, 0u);
  const ElfReader r(image.data(), image.size(), "image");
  std::vector<std::string> names;
  for (const auto& s : r.sections()) names.emplace_back(s.name);
  // The unnamed first entry is the null section that ELF reserves at index 0. The list is compared
  // as a whole, so adding, dropping or moving a section fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".text", ".filename", ".c", ".asm", ".linenr", ".nodes",
                                             ".channels", ".timing", ".waveforms", ".arguments", ".version_json",
                                             ".version_bin"}));
  // With no waveforms the machine code is the only thing to load, so there is a single segment and
  // both the entry point and .text sit at 0x10000.
  ASSERT_EQ(r.segments().size(), 1u);
  EXPECT_EQ(r.entry(), 0x10000u);
  EXPECT_EQ(r.getSection(".text").address, 0x10000u);
  // Only the last path component is kept here, while .arguments below holds the full destination
  // with its slashes escaped.
  EXPECT_EQ(textOf(r.getSection(".filename")), "out.elf");
  EXPECT_EQ(textOf(r.getSection(".c")), program.sourceText);
  EXPECT_EQ(r.getSection(".linenr").size(), 32u);
  // Each channel value takes four bytes, low byte first: 3 becomes 3, 0, 0, 0.
  EXPECT_EQ(r.getSection(".channels").bytes, (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
  // An empty timing text still gets its section, with size 0, unlike the sample rate, whose
  // section is absent altogether.
  EXPECT_EQ(r.getSection(".timing").size(), 0u);
  // An empty list comes out as an empty JSON string rather than as [], and the text ends with a
  // line feed.
  EXPECT_EQ(textOf(r.getSection(".waveforms")), "{\"waveforms\":\"\"}\n");
  EXPECT_EQ(textOf(r.getSection(".arguments")), "{\"destination\":\"dir\\/sub\\/out.elf\",\"waves\":\"\"}\n");
  EXPECT_EQ(textOf(r.getSection(".version_json")),
            "{\"compiler\":\"386048378\",\"target\":\"morzan\",\"bitstream\":\"68841\"}\n");
  EXPECT_EQ(r.getSection(".version_bin").bytes, (std::vector<std::uint8_t>{0x7A, 0xA1, 0x02, 0x17, 0x6D, 0x6F, 0x72,
                                                                           0x7A, 0xE9, 0x0C, 0x01, 0x00, 0, 0, 0, 0}));
  // A lookup of an absent section throws, which is how these tests prove that a section was left
  // out.
  EXPECT_THROW(r.getSection(".required_sample_rate"), ElfException);
}

TEST_F(ImageTest, OptionalAndJsonSections) {
  program.sampleRate = 2.4e9;
  program.needsSampleRate = true;
  program.sourceFileName = "/src/prog.zarmo";
  // The same file twice: duplicates are kept, so the JSON array has two entries.
  program.waveFiles = {"sine.csv", "sine.csv"};
  program.externalTrigger = 2;
  // Given as RTR, ME but expected as ME, RTR, so the output does not follow the order of insertion
  // here.
  program.requiredOptions = {"RTR", "ME"};
  program.timing = "{}";
  const auto image = write();
  const ElfReader r(image.data(), image.size(), "image");
  // The rate is stored as a 32-bit float, low byte first: 2.4e9 is 0x4F0F0D18.
  EXPECT_EQ(r.getSection(".required_sample_rate").bytes, (std::vector<std::uint8_t>{0x18, 0x0D, 0x0F, 0x4F}));
  EXPECT_EQ(textOf(r.getSection(".arguments")),
            "{\"destination\":\"out.elf\",\"source\":\"\\/src\\/prog.zarmo\",\"waves\":[\"sine.csv\",\"sine.csv\"]}\n");
  EXPECT_EQ(textOf(r.getSection(".version_json")),
            "{\"compiler\":\"386048378\",\"target\":\"morzan\",\"bitstream\":\"68841\",\"external_triggering\":"
            "\"qsync\",\"required_options\":[\"ME\",\"RTR\"]}\n");
  EXPECT_EQ(textOf(r.getSection(".timing")), "{}");
  // Without a configured rate the section is left out even when the program reads it.
  program.sampleRate = std::nan("");
  const auto none = write();
  const ElfReader n(none.data(), none.size(), "image");
  EXPECT_THROW(n.getSection(".required_sample_rate"), ElfException);
}

TEST_F(ImageTest, CompressedSources) {
  program.compressSources = true;
  const auto image = write();
  const ElfReader r(image.data(), image.size(), "image");
  const auto& c = r.getSection(".c").bytes;
  ASSERT_GE(c.size(), 2u);
  // 0x78 opens a zlib stream with the usual 32 KiB window, and 0xDA as second byte marks the
  // highest compression level. Another level would still inflate correctly but would change the
  // image.
  EXPECT_EQ(c[0], 0x78);
  EXPECT_EQ(c[1], 0xDA);
  std::vector<std::uint8_t> inflated(256);
  // Goes in as the capacity of the buffer and comes back as the number of bytes inflated, so only
  // that prefix is compared. The source has 12 characters, far below 256.
  uLongf length = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &length, c.data(), c.size()), Z_OK);
  EXPECT_EQ(std::string(inflated.begin(), inflated.begin() + static_cast<long>(length)), program.sourceText);
  // Empty input still gives a complete zlib stream: 2 header bytes, 2 for an empty block and 4 for
  // the checksum.
  EXPECT_EQ(compressSection("", "x").size(), 8u);
}

TEST_F(ImageTest, Failures) {
  std::ostringstream out;
  program.compileFailed = true;
  // A failed compilation is reported by the return value and leaves the stream untouched, whereas
  // the two cases below throw.
  EXPECT_FALSE(writeProgramImage(out, "out.elf", program, constants, table));
  EXPECT_TRUE(out.str().empty());
  // The flag is cleared again so that the empty machine code is the only thing wrong with the next
  // call.
  program.compileFailed = false;
  program.machineCode.clear();
  try {
    writeProgramImage(out, "out.elf", program, constants, table);
    FAIL();
  } catch (const VQAWGCompilerException& e) {
    EXPECT_NE(std::string(e.what()).find("nothing to write, empty input"), std::string::npos);
  }
  program.machineCode = {1};
  // No file was ever opened on this stream, so nothing can be written to it. The message must
  // quote the name passed in.
  std::ofstream closed;
  try {
    writeProgramImage(closed, "bad/name", program, constants, table);
    FAIL();
  } catch (const VQAWGCompilerException& e) {
    EXPECT_NE(std::string(e.what()).find("Could not write to file 'bad/name': invalid path or filename"),
              std::string::npos);
  }
}

TEST_F(ImageTest, MappedPlaceholderHasNoFileBytesAndImagesRepeat) {
  // 1000 samples are declared as 4000 bytes, four per sample for the two channels. The sine has
  // one channel and takes two bytes per sample, so its two samples fill 4 bytes.
  auto holder = table.newWaveform(Signal::makePlaceholder(1000, {0, 0}), "placeholder", {});
  holder->address = 0x40000;
  holder->index = 1;
  auto wave = table.newWaveform(Signal({0.5, -0.5}, 1), "sine", {});
  wave->address = 0x20000;
  wave->index = 0;
  // The play order runs against the indices, so the section order checked below shows which of the
  // two decides.
  table.setPlayOrder({holder, wave});
  const auto image = write();
  const ElfReader r(image.data(), image.size(), "image");
  ASSERT_EQ(r.segments().size(), 3u);
  // By index: the sine first.
  EXPECT_EQ(r.sections()[2].name, ".wf_" + wave->name);
  const ElfSection& hole = r.getSection(".wf_" + holder->name);
  EXPECT_EQ(hole.type, elf::kSectionNoBits);
  EXPECT_EQ(hole.declaredSize, 4000u);
  EXPECT_EQ(hole.address, 0x40000u);
  // File size 0 with memory size 4000 makes the segment reserve address space without adding bytes
  // to the image.
  EXPECT_EQ(r.segments()[1].fileSize, 0u);
  EXPECT_EQ(r.segments()[1].memorySize, 4000u);
  EXPECT_EQ(r.segments()[1].address, 0x40000u);
  EXPECT_EQ(r.getSection(".wf_" + wave->name).bytes.size(), 4u);
  // A second write must give identical bytes, so writing may neither alter the program or the
  // table nor put anything variable, such as a time, into the image.
  EXPECT_EQ(write(), image);
}

class AbsoluteImageTest : public ImageTest {
 protected:
  AbsoluteImageTest() : ImageTest(awgkind::velmar) {}
};

TEST_F(AbsoluteImageTest, ZeroFillCoversTheGapRoundedToTheAlignment) {
  // The data area begins exactly where the first waveform is placed, so nothing has to be filled
  // in front of it and it gets no .dd_ section.
  table.dataBase = 0x1000;
  auto first = table.newWaveform(Signal(std::vector<double>(64, 0.25), 1), "a", {});  // 0x80 bytes
  first->address = 0x1000;
  first->alignment = 32;
  first->markedForLoad = true;
  auto second = table.newWaveform(Signal(std::vector<double>(16, 0.5), 1), "b", {});
  second->address = 0x1100;
  second->alignment = 32;
  second->markedForLoad = true;
  // Has an address and a place in the play order but is not marked for loading, so it gets no
  // section. The waveforms of the previous test were not marked either and still got theirs, so
  // the mark matters only for some devices.
  auto unused = table.newWaveform(Signal(std::vector<double>(16, 0.5), 1), "c", {});
  unused->address = 0x2000;
  // The gap has to be found by address, not by play order, which names the later waveform first.
  table.setPlayOrder({second, unused, first});
  const auto image = write();
  const ElfReader r(image.data(), image.size(), "image");
  EXPECT_THROW(r.getSection(".dd_" + first->name), ElfException);
  // The first waveform has 64 samples of two bytes and ends at 0x1080. The second starts at
  // 0x1100, so the fill is 0x80 bytes, already a multiple of the alignment 32.
  EXPECT_EQ(r.getSection(".dd_" + second->name).size(), 0x80u);
  EXPECT_THROW(r.getSection(".wf_" + unused->name), ElfException);
  ASSERT_EQ(r.segments().size(), 3u);
  // The segment begins with the fill at 0x1080, not at the second waveform's own address.
  EXPECT_EQ(r.segments()[1].address, 0x1080u);
  EXPECT_EQ(r.getSection(".wf_" + second->name).address, 0x1100u);
  EXPECT_NE(textOf(r.getSection(".version_json")).find("\"target\":\"velmar\""), std::string::npos);
}

TEST_F(ImageTest, ReadelfAcceptsAProgramImage) {
  std::array<char, 4096> buffer{};
  if (std::system("readelf --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "readelf not installed";
  auto wave = table.newWaveform(Signal({0.5, -0.5}, 1), "sine", {});
  wave->address = 0x20000;
  auto holder = table.newWaveform(Signal::makePlaceholder(1000, {0, 0}), "placeholder", {});
  holder->address = 0x40000;
  table.setPlayOrder({wave, holder});
  const auto image = write();
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_program_image.elf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before readelf opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
  // The error output is merged into the pipe because the search for warnings below can only see
  // what arrives there.
  FILE* pipe = popen(("readelf -W -h -S -l " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) text += buffer.data();
  EXPECT_EQ(pclose(pipe), 0) << text;
  EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
  // Waveform sections come before the code. A missing .wf_ name fails too, since the position
  // returned for "not found" is the largest possible value.
  EXPECT_LT(text.find(".wf_"), text.find(".text"));
  EXPECT_LT(text.find(".version_json"), text.find(".version_bin"));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vantrel
