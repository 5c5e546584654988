// Reads an ELF32 little-endian image (AWG program images and waveform-cache
// files) and gives its sections by name. Files are outside input: every
// offset, size, count and name is checked against the file before it is
// used; a section table that runs out of the file yields the sections read
// up to there. One reader per file, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t alignment = 0;
  std::uint32_t declaredSize = 0;   // sh_size (also for NOBITS sections)
  std::vector<std::uint8_t> bytes;  // the file bytes; empty for NOBITS

  const std::uint8_t* data() const { return bytes.data(); }
  std::uint64_t size() const { return bytes.size(); }
};

struct ElfSegment {
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t address = 0;
  std::uint32_t fileSize = 0;
  std::uint32_t memorySize = 0;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 0;
};

class ElfReader {
 public:
  // True when the file opens and starts with 0x7F 'E' 'L' 'F'. Never throws.
  static bool isElfFile(const std::string& path);

  // Reads the file. ElfException "'<path>' is not a valid ELF file" when
  // isElfFile is false, "Unsupported binary file format\n" when the header
  // is missing or not 32-bit little-endian.
  explicit ElfReader(const std::string& path);
  // The same from bytes in memory (`origin` names them in messages).
  ElfReader(const std::uint8_t* bytes, std::size_t size, const std::string& origin);

  // The first section of exactly that name; ElfException
  // "section '<name>' not found" otherwise.
  const ElfSection& getSection(const std::string& name) const;

  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  std::uint16_t type() const { return type_; }
  std::uint32_t entry() const { return entry_; }
  // The last section named ".text", or null.
  const ElfSection* codeSection() const { return code_ < 0 ? nullptr : &sections_[static_cast<std::size_t>(code_)]; }
  // Indices of the sections whose names begin with ".wf", in section order.
  const std::vector<std::size_t>& waveformSections() const { return waveforms_; }

 private:
  void parse(const std::uint8_t* bytes, std::size_t size);

  std::uint16_t type_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  long code_ = -1;
  std::vector<std::size_t> waveforms_;
};

}  // namespace vantrel
