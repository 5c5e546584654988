#include "vqAWG/vqAWGCompilerLib/elf/ElfWriter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <string_view>

#include "utils/RawBytes.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"

namespace vantrel {

namespace {

constexpr std::uint32_t kTextAlignment = 64;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

std::uint64_t alignTo(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// Header fields of the 32-bit image: the low 16 or 32 bits of the value.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  storeLittleEndian(out.data() + at, static_cast<std::uint16_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  storeLittleEndian(out.data() + at, static_cast<std::uint32_t>(v));
}

}  // namespace

void ElfWriter::init(std::uint16_t elfType) {
  type_ = elfType;
  baseAddress_ = 0;
  sections_.clear();
  segments_.clear();
  names_.assign(1, 0);
  sections_.push_back(Section{"", elf::kSectionNull, 0, 0, false, 0, 0, {}, 0, 0});
  Section names;
  names.name = elf::kStringTableName;
  names.type = elf::kSectionStrTab;
  names.alignment = 1;
  addSection(std::move(names));
}

std::size_t ElfWriter::addSection(Section section) {
  section.nameOffset = static_cast<std::uint32_t>(names_.size());
  names_.insert(names_.end(), section.name.begin(), section.name.end());
  names_.push_back(0);
  if (section.type != elf::kSectionNoBits) section.size = section.data.size();
  sections_.push_back(std::move(section));
  return sections_.size() - 1;
}

std::size_t ElfWriter::addSection(const void* data, std::uint64_t length, const std::string& name) {
  Section section;
  section.name = name;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (length > 0) section.data.assign(bytes, bytes + length);
  return addSection(std::move(section));
}

std::size_t ElfWriter::addSegment(std::uint32_t type, std::uint32_t flags, std::uint32_t address,
                                  std::uint32_t alignment) {
  Segment segment;
  segment.type = type;
  segment.flags = flags;
  segment.address = address;
  segment.alignment = alignment;
  segments_.push_back(std::move(segment));
  return segments_.size() - 1;
}

void ElfWriter::addSectionToSegment(std::size_t segment, std::size_t section) {
  segments_.at(segment).sections.push_back(section);
}

void ElfWriter::setSegmentSizes(std::size_t segment, std::uint64_t fileSize, std::uint64_t memorySize) {
  Segment& s = segments_.at(segment);
  s.sizesPreset = true;
  s.presetFileSize = fileSize;
  s.presetMemorySize = memorySize;
}

void ElfWriter::setText(const std::vector<std::uint32_t>& words) {
  Section text;
  text.name = ".text";
  text.flags = elf::kFlagAlloc | elf::kFlagExec;
  text.alignment = kTextAlignment;
  text.addressPreset = true;
  text.address = static_cast<std::uint32_t>(baseAddress_);
  text.data.resize(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) put32(text.data, 4 * i, words[i]);
  const std::size_t section = addSection(std::move(text));
  const std::size_t segment = addSegment(elf::kSegmentLoad, elf::kSegmentRead | elf::kSegmentExec,
                                         static_cast<std::uint32_t>(baseAddress_), kTextAlignment);
  addSectionToSegment(segment, section);
}

void ElfWriter::layout() {
  std::vector<bool> placed(sections_.size(), false);
  sections_[0].offset = 0;
  placed[0] = true;
  sections_[1].data = names_;
  sections_[1].size = names_.size();

  std::uint64_t cursor = elf::kHeaderSize + static_cast<std::uint64_t>(segments_.size()) * elf::kSegmentEntrySize;
  for (Segment& segment : segments_) {
    for (const std::size_t index : segment.sections) {
      if (index >= sections_.size()) throw ElfException("segment names a section that does not exist");
      segment.alignment = std::max(segment.alignment, sections_[index].alignment);
    }
    if (!segment.sections.empty() && segment.alignment > 1) {
      const std::uint64_t a = segment.alignment;
      cursor += (a + segment.address % a - cursor % a) % a;
    }
    const std::uint64_t start = cursor;
    std::uint64_t noBits = 0;
    for (const std::size_t index : segment.sections) {
      Section& section = sections_[index];
      if (placed[index]) throw ElfException("section '" + section.name + "' is in two segments");
      const bool noBitsSection = section.type == elf::kSectionNoBits;
      if (section.addressPreset && !noBitsSection && section.size != 0) {
        // A preset address fixes the section's place inside the segment.
        const std::uint64_t wanted = static_cast<std::uint64_t>(section.address) - segment.address;
        if (section.address < segment.address || start + wanted < cursor) {
          throw ElfException("section '" + section.name + "' lies before its segment's contents");
        }
        cursor = start + wanted;
      } else if (!section.addressPreset) {
        cursor = alignTo(cursor, section.alignment);
      }
      if (!section.addressPreset) section.address = static_cast<std::uint32_t>(segment.address + (cursor - start));
      section.offset = cursor;
      if (noBitsSection) {
        noBits += section.size;
      } else {
        cursor += section.size;
      }
      placed[index] = true;
    }
    segment.offset = start;
    segment.fileSize = cursor - start;
    segment.memorySize = segment.fileSize + noBits;
    if (segment.sizesPreset) {
      segment.fileSize = segment.presetFileSize;
      segment.memorySize = std::max(segment.presetMemorySize, segment.memorySize);
    }
  }
  for (std::size_t index = 1; index < sections_.size(); ++index) {
    if (placed[index]) continue;
    Section& section = sections_[index];
    cursor = alignTo(cursor, section.alignment);
    section.offset = cursor;
    if (section.type != elf::kSectionNoBits) cursor += section.size;
  }
  sectionTableOffset_ = alignTo(cursor, elf::kSectionTableAlignment);
  const std::uint64_t end = sectionTableOffset_ + static_cast<std::uint64_t>(sections_.size()) * elf::kSectionEntrySize;
  if (end > kMax32 || sections_.size() > 0xFFFF || segments_.size() > 0xFFFF) {
    throw ElfException("image does not fit a 32-bit ELF file");
  }
  for (const Section& s : sections_) {
    if (s.size > kMax32) throw ElfException("section '" + s.name + "' is larger than 4 GiB");
  }
  for (const Segment& s : segments_) {
    if (s.memorySize > kMax32 || s.fileSize > kMax32) throw ElfException("segment is larger than 4 GiB");
  }
}

std::vector<std::uint8_t> ElfWriter::image() {
  layout();
  std::vector<std::uint8_t> out(
      static_cast<std::size_t>(sectionTableOffset_ + sections_.size() * elf::kSectionEntrySize), 0);
  // Header.
  std::memcpy(out.data(), elf::kMagic, 4);
  out[4] = elf::kClass32;
  out[5] = elf::kDataLsb;
  out[6] = elf::kIdentVersion;
  put16(out, 16, type_);
  put16(out, 18, 0);  // machine
  put32(out, 20, elf::kVersion);
  put32(out, 24, baseAddress_ & kMax32);
  put32(out, 28, segments_.empty() ? 0 : elf::kHeaderSize);
  put32(out, 32, sectionTableOffset_);
  put32(out, 36, 0);  // flags
  put16(out, 40, elf::kHeaderSize);
  put16(out, 42, elf::kSegmentEntrySize);
  put16(out, 44, static_cast<std::uint32_t>(segments_.size()));
  put16(out, 46, elf::kSectionEntrySize);
  put16(out, 48, static_cast<std::uint32_t>(sections_.size()));
  put16(out, 50, 1);  // ".shstrtab"
  // Program headers.
  std::size_t at = elf::kHeaderSize;
  for (const Segment& s : segments_) {
    put32(out, at, s.type);
    put32(out, at + 4, s.offset);
    put32(out, at + 8, s.address);
    put32(out, at + 12, s.address);
    put32(out, at + 16, s.fileSize);
    put32(out, at + 20, s.memorySize);
    put32(out, at + 24, s.flags);
    put32(out, at + 28, s.alignment);
    at += elf::kSegmentEntrySize;
  }
  // Contents and section headers.
  at = static_cast<std::size_t>(sectionTableOffset_);
  for (const Section& s : sections_) {
    if (s.type != elf::kSectionNoBits && !s.data.empty()) {
      std::memcpy(out.data() + s.offset, s.data.data(), s.data.size());
    }
    put32(out, at, s.nameOffset);
    put32(out, at + 4, s.type);
    put32(out, at + 8, s.flags);
    put32(out, at + 12, s.address);
    put32(out, at + 16, s.offset);
    put32(out, at + 20, s.size);
    put32(out, at + 32, s.alignment);
    at += elf::kSectionEntrySize;
  }
  return out;
}

bool ElfWriter::save(std::ostream& out) {
  if (!out.good()) return false;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = image();
  } catch (const ElfException&) {
    return false;
  }
  // Through the stream's buffer: the stream itself would take memory that ran
  // out growing an in-memory buffer for a failed write (its bad bit), which
  // it is not; raised here, it passes as itself.
  std::streambuf& buffer = *out.rdbuf();
  const auto size = static_cast<std::streamsize>(bytes.size());
  if (buffer.sputn(reinterpret_cast<const char*>(bytes.data()), size) != size || buffer.pubsync() == -1) {
    out.setstate(std::ios::badbit);
    return false;
  }
  return true;
}

bool ElfWriter::save(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = image();
  } catch (const ElfException&) {
    return false;
  }
  // Written beside the file it replaces and renamed: a write that fails
  // part-way leaves no cut image that a reader would take for whole.
  replaceFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return true;
}

}  // namespace vantrel
