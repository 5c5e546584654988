#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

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

// How many of `count` entries of `entrySize` bytes from `offset` lie wholly
// inside a buffer of `size` bytes: what may be reserved for them.
std::size_t entriesInside(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize, std::size_t size) {
  if (offset > size || entrySize == 0) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, (size - offset) / entrySize));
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
  InputFile in = openFileForReading(path);
  std::uint8_t magic[4] = {};
  if (!in || !in.read(reinterpret_cast<char*>(magic), 4) || !hasMagic(magic, 4)) {
    throw ElfException("'" + path + "' is not a valid ELF file");
  }
  // As long as the file is now: the length, not the headers, sizes the
  // one buffer; a file cut meanwhile gives what is left.
  const std::uint64_t length = std::max<std::uint64_t>(in.length().value_or(4), 4);
  if (length > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  image_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length));
  std::memcpy(image_.get(), magic, 4);
  in.read(reinterpret_cast<char*>(image_.get()) + 4, static_cast<std::streamsize>(length - 4));
  if (in.bad()) throw FileReadError(file_texts::failedToRead(path, in.error()), path, in.error());
  imageSize_ = 4 + static_cast<std::size_t>(in.gcount());
  parse();
}

ElfReader::ElfReader(const std::uint8_t* bytes, std::size_t size, const std::string& origin) {
  if (bytes == nullptr || !hasMagic(bytes, size)) throw ElfException("'" + origin + "' is not a valid ELF file");
  image_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::memcpy(image_.get(), bytes, size);
  imageSize_ = size;
  parse();
}

void ElfReader::parse() {
  const std::uint8_t* const bytes = image_.get();
  const std::size_t size = imageSize_;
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
    segments_.reserve(entriesInside(phoff, phnum, phentsize, size));
    for (std::uint32_t i = 0; i < phnum; ++i) {
      const std::uint64_t at = phoff + static_cast<std::uint64_t>(i) * phentsize;
      if (!inside(at, elf::kSegmentEntrySize, size)) break;
      const std::uint8_t* p = bytes + at;
      segments_.push_back(ElfSegment{read32(p), read32(p + 4), read32(p + 8), read32(p + 16), read32(p + 20),
                                     read32(p + 24), read32(p + 28)});
    }
  }

  // Section headers: stop at the first one that is not wholly in the file or
  // whose contents are not. A section is a view of the file's bytes, however
  // many headers name the same ones.
  if (shentsize < elf::kSectionEntrySize) return;
  const std::size_t headers = entriesInside(shoff, shnum, shentsize, size);
  sections_.reserve(headers);
  std::vector<std::uint32_t> nameOffsets;
  nameOffsets.reserve(headers);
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
      section.bytes = ElfBytes(bytes + section.offset, section.declaredSize);
    }
    nameOffsets.push_back(read32(p));
    sections_.push_back(section);
  }

  // Names come from the string table; a name that runs out of it is cut at
  // its end, one that starts outside it is empty.
  if (shstrndx < sections_.size()) {
    const ElfBytes table = sections_[shstrndx].bytes;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const std::uint32_t start = nameOffsets[i];
      if (start >= table.size()) continue;
      const auto* begin = reinterpret_cast<const char*>(table.data()) + start;
      sections_[i].name = std::string_view(begin, strnlen(begin, table.size() - start));
    }
  }
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const std::string_view name = sections_[i].name;
    if (name == ".text") code_ = static_cast<long>(i);
    if (name.starts_with(".wf")) waveforms_.push_back(i);
  }
}

const ElfSection& ElfReader::getSection(const std::string& name) const {
  for (const ElfSection& section : sections_) {
    if (section.name == name) return section;
  }
  throw ElfException("section '" + name + "' not found");
}

}  // namespace vantrel
