#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include "utils/filesystem/FileInput.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfFormat.hpp"

namespace vantrel {

namespace {

const char* const kUnsupportedFormat = "Unsupported binary file format\n";

std::uint32_t read16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// [offset, offset + length) lies inside a buffer of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

bool hasMagic(const std::uint8_t* bytes, std::size_t size) {
  return size >= 4 && std::memcmp(bytes, elf::kMagic, 4) == 0;
}

}  // namespace

bool ElfReader::isElfFile(const std::string& path) {
  InputFile in = openFileForReading(path);
  if (!in) return false;
  std::uint8_t magic[4] = {};
  in.read(reinterpret_cast<char*>(magic), 4);
  return in.gcount() == 4 && hasMagic(magic, 4);
}

ElfReader::ElfReader(const std::string& path) {
  if (!isElfFile(path)) throw ElfException("'" + path + "' is not a valid ELF file");
  InputFile in = openFileForReading(path);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  parse(bytes.data(), bytes.size());
}

ElfReader::ElfReader(const std::uint8_t* bytes, std::size_t size, const std::string& origin) {
  if (bytes == nullptr || !hasMagic(bytes, size)) throw ElfException("'" + origin + "' is not a valid ELF file");
  parse(bytes, size);
}

void ElfReader::parse(const std::uint8_t* bytes, std::size_t size) {
  if (size < elf::kHeaderSize || bytes[4] != elf::kClass32 || bytes[5] != elf::kDataLsb) {
    throw ElfException(kUnsupportedFormat);
  }
  type_ = static_cast<std::uint16_t>(read16(bytes + 16));
  entry_ = read32(bytes + 24);
  const std::uint32_t phoff = read32(bytes + 28);
  const std::uint32_t shoff = read32(bytes + 32);
  const std::uint32_t phentsize = read16(bytes + 42);
  const std::uint32_t phnum = read16(bytes + 44);
  const std::uint32_t shentsize = read16(bytes + 46);
  const std::uint32_t shnum = read16(bytes + 48);
  const std::uint32_t shstrndx = read16(bytes + 50);

  // Program headers: as many as lie wholly inside the file.
  if (phentsize >= elf::kSegmentEntrySize) {
    for (std::uint32_t i = 0; i < phnum; ++i) {
      const std::uint64_t at = phoff + static_cast<std::uint64_t>(i) * phentsize;
      if (!inside(at, elf::kSegmentEntrySize, size)) break;
      const std::uint8_t* p = bytes + at;
      segments_.push_back(ElfSegment{read32(p), read32(p + 4), read32(p + 8), read32(p + 16), read32(p + 20),
                                     read32(p + 24), read32(p + 28)});
    }
  }

  // Section headers: stop at the first one that is not wholly in the file or
  // whose contents are not.
  if (shentsize < elf::kSectionEntrySize) return;
  std::vector<std::uint32_t> nameOffsets;
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::uint64_t at = shoff + static_cast<std::uint64_t>(i) * shentsize;
    if (!inside(at, elf::kSectionEntrySize, size)) break;
    const std::uint8_t* p = bytes + at;
    ElfSection section;
    section.type = read32(p + 4);
    section.flags = read32(p + 8);
    section.address = read32(p + 12);
    section.offset = read32(p + 16);
    section.declaredSize = read32(p + 20);
    section.alignment = read32(p + 32);
    if (section.type != elf::kSectionNoBits && section.type != elf::kSectionNull) {
      if (!inside(section.offset, section.declaredSize, size)) break;
      section.bytes.assign(bytes + section.offset, bytes + section.offset + section.declaredSize);
    }
    nameOffsets.push_back(read32(p));
    sections_.push_back(std::move(section));
  }

  // Names come from the string table; a name that runs out of it is cut at
  // its end, one that starts outside it is empty.
  if (shstrndx < sections_.size()) {
    const std::vector<std::uint8_t>& table = sections_[shstrndx].bytes;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const std::uint32_t start = nameOffsets[i];
      if (start >= table.size()) continue;
      const auto* begin = reinterpret_cast<const char*>(table.data()) + start;
      sections_[i].name.assign(begin, strnlen(begin, table.size() - start));
    }
  }
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const std::string& name = sections_[i].name;
    if (name == ".text") code_ = static_cast<long>(i);
    if (name.compare(0, 3, ".wf") == 0) waveforms_.push_back(i);
  }
}

const ElfSection& ElfReader::getSection(const std::string& name) const {
  for (const ElfSection& section : sections_) {
    if (section.name == name) return section;
  }
  throw ElfException("section '" + name + "' not found");
}

}  // namespace vantrel
