// The ELF32 writer's layout, checked with binutils' readelf and read back,
// and the reader's checks on damaged and foreign files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "logging/LogTestSupport.hpp"
#include "support/ElfImages.hpp"
#include "support/HeapInUse.hpp"
#include "support/NonRegularFiles.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfWriter.hpp"

namespace vantrel {
namespace {

// Per process: two runs of the suite side by side must not share a file.
std::string tempPath(const std::string& name) { return ::testing::TempDir() + std::to_string(::getpid()) + "_" + name; }

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Output of a command with its exit status (stderr folded in).
std::pair<int, std::string> run(const std::string& command) {
  std::string text;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, text};
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) text += buffer.data();
  return {pclose(pipe), text};
}

// An image shaped like a program: a waveform with zero fill in front, a
// placeholder without file bytes, the code and two metadata sections.
ElfWriter sampleImage() {
  ElfWriter w(elf::kTypeExec);
  {
    const std::size_t seg = w.addSegment(elf::kSegmentLoad, elf::kSegmentRead, 0x1000 - 128, 64);
    ElfWriter::Section fill;
    fill.name = ".dd_a";
    fill.flags = elf::kFlagAlloc;
    fill.alignment = 64;
    fill.data.assign(128, 0);
    w.addSectionToSegment(seg, w.addSection(std::move(fill)));
    ElfWriter::Section wave;
    wave.name = ".wf_a";
    wave.flags = elf::kFlagAlloc;
    wave.alignment = 64;
    wave.data.assign(100, 0x5A);
    w.addSectionToSegment(seg, w.addSection(std::move(wave)));
  }
  {
    const std::size_t seg = w.addSegment(elf::kSegmentLoad, elf::kSegmentRead, 0x2000, 4096);
    ElfWriter::Section hole;
    hole.name = ".wf_p";
    hole.type = elf::kSectionNoBits;
    hole.flags = elf::kFlagAlloc;
    hole.alignment = 4096;
    hole.addressPreset = true;
    hole.address = 0x2000;
    hole.size = 4000;
    w.addSectionToSegment(seg, w.addSection(std::move(hole)));
    w.setSegmentSizes(seg, 0, 4000);
  }
  w.setBaseAddress(0x3000);
  w.setText({0x11111111u, 0x22222222u, 0x33333333u});
  const std::string source = "const x = 1;";
  w.addSection(source.data(), source.size(), ".c");
  w.addSection(nullptr, 0, ".timing");
  return w;
}

TEST(ElfWriter, LayoutFollowsSegmentsThenLooseSectionsThenTheTable) {
  ElfWriter w = sampleImage();
  const std::vector<std::uint8_t> bytes = w.image();
  EXPECT_EQ(bytes.size() % 4, 0u);
  const ElfReader r(bytes.data(), bytes.size(), "memory");
  EXPECT_EQ(r.type(), elf::kTypeExec);
  EXPECT_EQ(r.entry(), 0x3000u);

  std::vector<std::string> names;
  for (const auto& s : r.sections()) names.emplace_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".dd_a", ".wf_a", ".wf_p", ".text", ".c", ".timing"}));

  ASSERT_EQ(r.segments().size(), 3u);
  const ElfSegment& wave = r.segments()[0];
  EXPECT_EQ(wave.offset % 64, wave.address % 64);
  EXPECT_EQ(wave.offset, 52u + 3 * 32 + (64 - (52 + 96) % 64) % 64);
  EXPECT_EQ(wave.fileSize, 228u);
  EXPECT_EQ(r.getSection(".wf_a").address, 0x1000u);
  EXPECT_EQ(r.getSection(".wf_a").offset, wave.offset + 128);
  EXPECT_EQ(r.getSection(".wf_a").bytes, std::vector<std::uint8_t>(100, 0x5A));

  const ElfSegment& hole = r.segments()[1];
  EXPECT_EQ(hole.fileSize, 0u);
  EXPECT_EQ(hole.memorySize, 4000u);
  EXPECT_EQ(hole.offset % 4096, 0u);
  EXPECT_EQ(r.getSection(".wf_p").declaredSize, 4000u);
  EXPECT_TRUE(r.getSection(".wf_p").bytes.empty());

  const ElfSegment& code = r.segments()[2];
  EXPECT_EQ(code.flags, elf::kSegmentRead | elf::kSegmentExec);
  EXPECT_EQ(code.address, 0x3000u);
  EXPECT_EQ(r.getSection(".text").offset, code.offset);
  EXPECT_EQ(r.getSection(".text").bytes[4], 0x22);
  // Loose sections follow the segments in index order.
  EXPECT_LT(r.getSection(".text").offset, r.getSection(".shstrtab").offset);
  EXPECT_LT(r.getSection(".shstrtab").offset, r.getSection(".c").offset);
  EXPECT_EQ(r.getSection(".timing").size(), 0u);
  ASSERT_NE(r.codeSection(), nullptr);
  EXPECT_EQ(r.waveformSections().size(), 2u);
}

TEST(ElfWriter, ReadelfAcceptsTheImage) {
  if (run("readelf --version").first != 0) GTEST_SKIP() << "readelf not installed";
  const std::string path = tempPath("elf_readelf.elf");
  ElfWriter w = sampleImage();
  ASSERT_TRUE(w.save(path));
  const auto [status, text] = run("readelf -W -h -S -l " + path);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  const std::size_t dd = text.find(".dd_a");
  const std::size_t wf = text.find(".wf_a");
  const std::size_t code = text.find(".text");
  EXPECT_TRUE(dd < wf && wf < code) << text;
  EXPECT_NE(text.find("NOBITS"), std::string::npos);
  std::remove(path.c_str());

  // A cache-style file: no segments at all.
  ElfWriter cache(elf::kTypeShared);
  cache.addSection("3", 1, ".format");
  ASSERT_TRUE(cache.save(path));
  const auto [cacheStatus, cacheText] = run("readelf -W -h -S -l " + path);
  EXPECT_EQ(cacheStatus, 0) << cacheText;
  EXPECT_EQ(cacheText.find("Warning"), std::string::npos) << cacheText;
  std::remove(path.c_str());
}

TEST(ElfWriter, RefusesLayoutsItCannotMake) {
  ElfWriter w;
  const std::size_t seg = w.addSegment(elf::kSegmentLoad, elf::kSegmentRead, 0x1000, 4);
  ElfWriter::Section early;
  early.name = ".early";
  early.addressPreset = true;
  early.address = 0x800;  // before the segment
  early.data.assign(4, 1);
  w.addSectionToSegment(seg, w.addSection(std::move(early)));
  std::ostringstream out;
  EXPECT_FALSE(w.save(out));
}

// A file that cannot be written fails the save with its name and the
// system's reason, and leaves nothing behind.
TEST(ElfWriter, AFileThatCannotBeWrittenFailsTheSaveNamingItAndWhy) {
  const std::string path = "/no/such/dir/x.elf";
  try {
    ElfWriter().save(path);
    FAIL() << "saved";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(e.error(), ENOENT);
    const std::string text = e.what();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(ENOENT)), std::string::npos) << text;
  }
}

class ElfReaderFiles : public ::testing::Test {
 protected:
  std::string expectFailure(const std::vector<std::uint8_t>& bytes) {
    const std::string path = tempPath("elf_reader_case.bin");
    writeBytes(path, bytes);
    try {
      ElfReader reader(path);
    } catch (const ElfException& e) {
      std::remove(path.c_str());
      return e.what();
    }
    std::remove(path.c_str());
    return "no exception";
  }
};

TEST_F(ElfReaderFiles, ForeignAndDamagedFiles) {
  const std::string text = tempPath("elf_reader_text.txt");
  writeBytes(text, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(ElfReader::isElfFile(text));
  try {
    ElfReader reader(text);
    FAIL();
  } catch (const ElfException& e) {
    EXPECT_EQ(std::string(e.what()), "ELF Exception: '" + text + "' is not a valid ELF file");
  }
  std::remove(text.c_str());
  EXPECT_FALSE(ElfReader::isElfFile("/no/such/file"));

  EXPECT_EQ(expectFailure({0x7F, 'E', 'L'}),
            "ELF Exception: '" + tempPath("elf_reader_case.bin") + "' is not a valid ELF file");
  EXPECT_EQ(expectFailure({0x7F, 'E', 'L', 'F', 1, 1}), "ELF Exception: Unsupported binary file format\n");
  std::vector<std::uint8_t> image = sampleImage().image();
  image[4] = 2;  // 64-bit class
  EXPECT_EQ(expectFailure(image), "ELF Exception: Unsupported binary file format\n");
  image[4] = 1;
  image[5] = 2;  // big-endian
  EXPECT_EQ(expectFailure(image), "ELF Exception: Unsupported binary file format\n");
}

TEST_F(ElfReaderFiles, SectionsBeyondTheFileAreNotRead) {
  std::vector<std::uint8_t> image = sampleImage().image();
  // Cut the file inside the section header table: the sections before the cut stay.
  const std::uint32_t shoff = image[32] | (image[33] << 8) | (image[34] << 16) | (image[35] << 24);
  std::vector<std::uint8_t> cut(image.begin(), image.begin() + shoff + 3 * 40 + 10);
  const ElfReader partial(cut.data(), cut.size(), "cut");
  EXPECT_EQ(partial.sections().size(), 3u);
  EXPECT_THROW(partial.getSection(".text"), ElfException);

  // A section whose data runs out of the file ends the table there.
  std::vector<std::uint8_t> bad = image;
  const std::size_t waveHeader = shoff + 3 * 40;  // ".wf_a"
  bad[waveHeader + 20] = 0xFF;
  bad[waveHeader + 21] = 0xFF;
  bad[waveHeader + 22] = 0xFF;
  bad[waveHeader + 23] = 0x7F;
  const ElfReader truncated(bad.data(), bad.size(), "bad");
  EXPECT_EQ(truncated.sections().size(), 3u);

  // A name offset beyond the string table gives an empty name.
  std::vector<std::uint8_t> names = image;
  names[shoff + 2 * 40 + 3] = 0x7F;
  const ElfReader unnamed(names.data(), names.size(), "names");
  EXPECT_EQ(unnamed.sections()[2].name, "");
  EXPECT_EQ(unnamed.sections()[3].name, ".wf_a");
}

// Headers that each cover the whole file, and names that all run through a
// long table without a terminator: the reader holds the file once, from a
// file as from memory, and still gives every section and name whole.
TEST_F(ElfReaderFiles, OverlappingHeadersCostTheFileOnce) {
  constexpr std::uint32_t kExtra = 250;
  constexpr std::size_t kWave = 256 * 1024;
  struct Case {
    const char* name;
    bool longNames;
    bool fromFile;
  };
  const Case cases[] = {
      {"whole-file sections, from a file", false, true},
      {"whole-file sections, from memory", false, false},
      {"long names, from a file", true, true},
      {"long names, from memory", true, false},
  };
  const std::string path = tempPath("elf_overlapping.elf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> image =
        testing::withOverlappingHeaders(testing::plainElfImage(kWave), kExtra, c.longNames);
    writeBytes(path, image);
    const std::uint64_t before = testing::heapBytesInUse();
    {
      const ElfReader reader = c.fromFile ? ElfReader(path) : ElfReader(image.data(), image.size(), "memory");
      const std::uint64_t held = testing::heapBytesInUse() - before;
      EXPECT_LE(held, 2 * image.size()) << "the reader holds " << held << " bytes for a file of " << image.size();

      const std::vector<ElfSection>& sections = reader.sections();
      ASSERT_EQ(sections.size(), 4u + kExtra);
      for (std::size_t i = 4; i < sections.size(); ++i) {
        ASSERT_EQ(sections[i].size(), image.size()) << i;
        ASSERT_EQ(std::memcmp(sections[i].data(), image.data(), image.size()), 0) << i;
        // The name runs from the waveform's bytes to the first zero after
        // them (the table's end, or the padding behind the waveform).
        if (c.longNames) {
          ASSERT_GE(sections[i].name.size(), kWave) << i;
        } else {
          ASSERT_TRUE(sections[i].name.empty()) << i;
        }
      }
      if (!c.longNames) {
        EXPECT_EQ(reader.getSection(".version_bin").bytes, std::vector<std::uint8_t>(16, 0));
        EXPECT_EQ(reader.getSection(".wf_w").bytes, std::vector<std::uint8_t>(kWave, 0x5A));
      }
    }
    EXPECT_LE(testing::heapBytesInUse(), before + 4096) << "the reader left memory behind";
  }
  std::remove(path.c_str());
}

// A header whose counts claim more entries than the file holds: what is
// reserved for them follows the file, not the claim.
TEST_F(ElfReaderFiles, CountsPastTheFileReserveNothingForThem) {
  std::vector<std::uint8_t> image = testing::plainElfImage(64);
  const std::uint32_t shnum = testing::elfHalf(image, 48);
  testing::putElfHalf(image, 48, 0xFFFF);  // sections
  testing::putElfWord(image, 28, static_cast<std::uint32_t>(image.size() - 32));
  testing::putElfHalf(image, 42, 0xFFFF);  // a segment entry of 64 KiB
  testing::putElfHalf(image, 44, 0xFFFF);  // segments
  const std::uint64_t before = testing::heapBytesInUse();
  const ElfReader reader(image.data(), image.size(), "counts");
  EXPECT_LE(testing::heapBytesInUse() - before, 4 * image.size());
  EXPECT_EQ(reader.sections().size(), shnum);
  EXPECT_EQ(reader.segments().size(), 1u);
}

TEST(ElfReader, LookupIsExactAndFirstWins) {
  ElfWriter w;
  w.addSection("1", 1, ".wf_a");
  w.addSection("2", 1, ".wfx");
  w.addSection("3", 1, ".dd_a");
  w.addSection("4", 1, ".wf_a");
  const auto bytes = w.image();
  const ElfReader r(bytes.data(), bytes.size(), "m");
  EXPECT_EQ(r.getSection(".wf_a").bytes, std::vector<std::uint8_t>{'1'});
  EXPECT_EQ(r.waveformSections().size(), 3u);
  EXPECT_EQ(r.codeSection(), nullptr);
  try {
    r.getSection(".WF_A");
    FAIL();
  } catch (const ElfException& e) {
    EXPECT_STREQ(e.what(), "ELF Exception: section '.WF_A' not found");
  }
  EXPECT_STREQ(ElfException("").what(), "ELF Exception");
  EXPECT_STREQ(ElfException("x").what(), "ELF Exception: x");
}

// An image that is no regular file (a FIFO, /dev/zero, a folder, a socket,
// a link to one) is no ELF file, told at once.
TEST(ElfReader, ANonRegularFileIsNoElfFileAtOnce) {
  for (const auto& kind : vantrel::testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    const vantrel::testing::TempDir dir;
    const std::string path = (dir.path() / "image.elf").string();
    kind.make(path);
    EXPECT_FALSE(ElfReader::isElfFile(path));
    try {
      ElfReader reader(path);
      ADD_FAILURE() << "read as an image";
    } catch (const ElfException& e) {
      EXPECT_NE(std::string(e.what()).find("'" + path + "' is not a valid ELF file"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vantrel
