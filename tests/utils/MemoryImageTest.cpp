/*
 * Writes small hex images to a file, loads them with readMemoryImage and checks the result code,
 * the count and the whole buffer. The text holds hex tokens, "@" addresses and comments. The
 * fixture gives each of its tests a fresh directory and removes it afterwards.
 */
#include "api/common/ResultCode.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/NonRegularFiles.hpp"
#include "utils/MemoryImage.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

class MemoryImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a string it may change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "memimage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Result {
    std::uint32_t rc;
    std::int32_t count;
    std::vector<std::uint8_t> bytes;
  };

  Result read(const std::string& content, std::uint32_t length = 32) {
    const auto path = dir_ / "image.mem";
    std::ofstream(path, std::ios::binary) << content;
    // The 0xEE bytes and the count of -1 are marks: wherever a test expects zeros, the call must
    // have cleared them itself.
    Result r{0, -1, std::vector<std::uint8_t>(length, 0xEE)};
    r.rc = readMemoryImage(path.c_str(), r.bytes.data(), length, &r.count);
    return r;
  }

  static std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> prefix, std::size_t length = 32) {
    std::vector<std::uint8_t> v(prefix);
    v.resize(length, 0);
    return v;
  }

  std::filesystem::path dir_;
};

TEST_F(MemoryImageTest, ValidImages) {
  struct Case {
    std::string content;
    std::int32_t count;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> at16(32, 0);
  at16[16] = 0xFF;
  std::vector<std::uint8_t> at4 = bytes({0xBB, 0, 0, 0, 0xAA});
  const Case cases[] = {
      {"", 0, bytes({})},
      {"12 34\n", 2, bytes({0x12, 0x34})},
      {"@10 FF\n", 17, at16},
      {"@4 AA @0 BB\n", 5, at4},
      {"ABC\n", 2, bytes({0x0A, 0xBC})},
      {"123 abcd\r\n", 4, bytes({0x01, 0x23, 0xAB, 0xCD})},
      {"12// comment\n34\n", 2, bytes({0x12, 0x34})},
      {"/*/ 12\n", 1, bytes({0x12})},
      {"/* 99 */12/**/34\n", 2, bytes({0x12, 0x34})},
      {"@ 56\n", 1, bytes({0x56})},
      {"@100000001 78\n", 2, bytes({0, 0x78})},  // address taken modulo 2^32
      // A final token without a separator after it is written too.
      {"12 34", 2, bytes({0x12, 0x34})},
      {"@3", 0, bytes({})},
  };
  for (const auto& c : cases) {
    const Result r = read(c.content);
    EXPECT_EQ(r.rc, 0u) << c.content;
    EXPECT_EQ(r.count, c.count) << c.content;
    EXPECT_EQ(r.bytes, c.bytes) << c.content;
  }
}

// An error does not undo earlier tokens: "12 G4" fails but leaves 0x12 in the buffer and a count
// of 1.
TEST_F(MemoryImageTest, SyntaxErrorsKeepWhatWasWritten) {
  for (const std::string content : {"12 G4\n", "12 /x\n", "1G\n", "@1Z\n", "#\n"}) {
    const Result r = read(content);
    EXPECT_EQ(r.rc, 0x800Eu) << content;
  }
  const Result r = read("12 G4\n");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.bytes, bytes({0x12}));
}

TEST_F(MemoryImageTest, Overflows) {
  // The token is written byte by byte, so 0x12 is stored before 0x34 finds no room.
  const Result small = read("1234\n", 1);
  EXPECT_EQ(small.rc, 0x8010u);
  EXPECT_EQ(small.count, 1);
  EXPECT_EQ(small.bytes, bytes({0x12}, 1));

  // Hex 20 is 32, the first index past the 32-byte buffer.
  EXPECT_EQ(read("@20 01\n").rc, 0x8010u);
  EXPECT_EQ(read("5\n", 0).rc, 0x8010u);

  // 4095 characters fit in a token, 4096 do not.
  EXPECT_EQ(read("@" + std::string(4095, '0') + "\n").rc, 0u);
  // The "@" is not part of the 4096. The limit is on the length, as these zeros would still mean
  // address 0.
  EXPECT_EQ(read("@" + std::string(4096, '0') + "\n").rc, 0x8010u);
  EXPECT_EQ(read(std::string(4096, '0')).rc, 0x8010u);
}

// After 4094 blanks the first read ends with "AB", and "CD" comes with the next. A parser that
// ended tokens at the boundary would still give these bytes, but one that lost its state would
// not.
TEST_F(MemoryImageTest, TokensSpanReadChunks) {
  // The 4096-byte read boundary falls inside the token "ABCD".
  const std::string content = std::string(4094, ' ') + "ABCD\n";
  const Result r = read(content);
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(r.bytes, bytes({0xAB, 0xCD}));
}

// A file that cannot be opened still sets the count to 0 and clears the buffer, so old contents do
// not survive a failure. The count pointer may be null, the buffer may not.
TEST_F(MemoryImageTest, FileErrorsAndArguments) {
  std::vector<std::uint8_t> buffer(4, 0xEE);
  std::int32_t count = -1;
  EXPECT_EQ(readMemoryImage((dir_ / "missing.mem").c_str(), buffer.data(), 4, &count), 0x8011u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(readMemoryImage(dir_.c_str(), buffer.data(), 4, &count), 0x8011u);

  const auto path = dir_ / "ok.mem";
  std::ofstream(path) << "AB\n";
  EXPECT_EQ(readMemoryImage(path.c_str(), buffer.data(), 4, nullptr), 0u);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(readMemoryImage(path.c_str(), nullptr, 4, &count), 0x801Fu);
}

// A memory image that is no regular file (a FIFO, /dev/zero, a folder, a
// socket, a link to one) cannot be opened: the file error at once, with
// nothing read into the buffer.
TEST(MemoryImage, ANonRegularFileIsAFileErrorAtOnce) {
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    const testing::TempDir dir;
    const std::string path = (dir.path() / "image.mem").string();
    kind.make(path);
    // The first byte of 1 and the count of -1 differ from the expected zeros, so the checks prove
    // that both are reset.
    std::uint8_t buffer[16] = {1};
    std::int32_t count = -1;
    EXPECT_EQ(readMemoryImage(path.c_str(), buffer, sizeof buffer, &count), result_code::kFileError);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], 0);
  }
}

}  // namespace
}  // namespace vantrel
