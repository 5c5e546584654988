// Builds one ELF32 little-endian image from sections and segments and lays it
// out: header, program headers, segment contents in program-header order,
// sections outside segments in index order, then the section header table at
// the next multiple of 4. Gaps are zero bytes. One writer per image, used by
// one thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/elf/ElfFormat.hpp"

namespace vantrel {

class ElfWriter {
 public:
  struct Section {
    std::string name;
    std::uint32_t type = elf::kSectionProgBits;
    std::uint32_t flags = 0;
    std::uint32_t alignment = 4;
    bool addressPreset = false;
    std::uint32_t address = 0;
    std::uint64_t size = 0;  // bytes; a NOBITS section has no data
    std::vector<std::uint8_t> data;
    // Filled by the layout.
    std::uint32_t nameOffset = 0;
    std::uint64_t offset = 0;
  };
  struct Segment {
    std::uint32_t type = elf::kSegmentLoad;
    std::uint32_t flags = elf::kSegmentRead;
    std::uint32_t address = 0;  // virtual and physical
    std::uint32_t alignment = 1;
    std::vector<std::size_t> sections;  // indices, in layout order
    bool sizesPreset = false;
    std::uint64_t presetFileSize = 0;
    std::uint64_t presetMemorySize = 0;
    // Filled by the layout.
    std::uint64_t offset = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t memorySize = 0;
  };

  explicit ElfWriter(std::uint16_t elfType = elf::kTypeExec) { init(elfType); }

  // Starts a new image of that ELF type: the null section, ".shstrtab" as
  // section 1, no segments, base address 0.
  void init(std::uint16_t elfType);
  void setBaseAddress(std::uint64_t address) { baseAddress_ = address; }
  std::uint64_t baseAddress() const { return baseAddress_; }

  // ".text" (ALLOC + EXECINSTR, alignment 64, at the base address) with the
  // words, in a code segment of its own (R + X, alignment 64).
  void setText(const std::vector<std::uint32_t>& words);
  // A PROGBITS section without flags, alignment 4, holding a copy of the bytes.
  std::size_t addSection(const void* data, std::uint64_t length, const std::string& name);
  // Any section; returns its index.
  std::size_t addSection(Section section);
  // A segment; returns its index.
  std::size_t addSegment(std::uint32_t type, std::uint32_t flags, std::uint32_t address, std::uint32_t alignment);
  void addSectionToSegment(std::size_t segment, std::size_t section);
  // Fixes a segment's file and memory sizes instead of deriving them.
  void setSegmentSizes(std::size_t segment, std::uint64_t fileSize, std::uint64_t memorySize);

  // The laid-out image; false when it cannot be laid out (a section placed
  // before the current position, an offset beyond 32 bits) or the stream
  // fails.
  bool save(std::ostream& out);
  // The same into the file at path, replacing it whole (replaceFile: written
  // beside it and renamed, so a failure leaves the old file as it was); a
  // file that cannot be written raises FileWriteError, naming it and why.
  bool save(const std::string& path);
  // The image bytes; raises ElfException when it cannot be laid out.
  std::vector<std::uint8_t> image();

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  void layout();

  std::uint16_t type_ = elf::kTypeExec;
  std::uint64_t baseAddress_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
  std::vector<std::uint8_t> names_;  // the ".shstrtab" bytes
  std::uint64_t sectionTableOffset_ = 0;
};

}  // namespace vantrel
