// Images for the readers of program images: a plain one made by the writer,
// and the same with many more section headers that each cover the whole
// file (as a damaged or hostile file may have them), optionally with every
// name of those running through a long table without a terminator. A reader
// that copied each section or name would hold the file once per header.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/elf/ElfFormat.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfWriter.hpp"

namespace vantrel::testing {

inline std::uint32_t elfWord(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::uint32_t elfHalf(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
inline void putElfWord(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putElfHalf(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A program-like image: ".version_bin" of four zero words (no revision to
// check) and ".wf_w" of `waveBytes` bytes of 0x5A; a whole number of words.
inline std::vector<std::uint8_t> plainElfImage(std::size_t waveBytes) {
  ElfWriter writer(elf::kTypeExec);
  const std::uint32_t version[4] = {};
  writer.addSection(version, sizeof version, ".version_bin");
  const std::vector<std::uint8_t> wave(waveBytes, 0x5A);
  writer.addSection(wave.data(), wave.size(), ".wf_w");
  return writer.image();
}

// Where the waveform's bytes of a plainElfImage lie.
inline std::uint32_t plainElfWaveOffset(const std::vector<std::uint8_t>& image) {
  const std::uint32_t shoff = elfWord(image, 32);
  const std::uint32_t shnum = elfHalf(image, 48);
  return elfWord(image, shoff + (shnum - 1) * elf::kSectionEntrySize + 16);
}

// The image with `extra` more section headers after its own, in a table
// moved to its end; each extra one covers the whole file. With `longNames`
// the first extra section (the whole file) becomes the string table and
// every extra name starts at the waveform's bytes, which hold no
// terminator; the image's own sections then lose their names.
inline std::vector<std::uint8_t> withOverlappingHeaders(std::vector<std::uint8_t> image, std::uint32_t extra,
                                                        bool longNames = false) {
  const std::uint32_t shoff = elfWord(image, 32);
  const std::uint32_t shnum = elfHalf(image, 48);
  const std::uint32_t nameAt = longNames ? plainElfWaveOffset(image) : 0;
  const std::vector<std::uint8_t> table(image.begin() + shoff, image.begin() + shoff + shnum * elf::kSectionEntrySize);
  while (image.size() % 4 != 0) image.push_back(0);
  const auto tableAt = static_cast<std::uint32_t>(image.size());
  const auto total = static_cast<std::uint32_t>(tableAt + (shnum + extra) * elf::kSectionEntrySize);
  image.insert(image.end(), table.begin(), table.end());
  for (std::uint32_t i = 0; i < extra; ++i) {
    const std::size_t at = image.size();
    image.resize(at + elf::kSectionEntrySize, 0);
    putElfWord(image, at, nameAt);
    putElfWord(image, at + 4, elf::kSectionProgBits);
    putElfWord(image, at + 16, 0);
    putElfWord(image, at + 20, total);
    putElfWord(image, at + 32, 1);
  }
  putElfWord(image, 32, tableAt);
  putElfHalf(image, 48, shnum + extra);
  if (longNames) putElfHalf(image, 50, shnum);
  return image;
}

}  // namespace vantrel::testing
