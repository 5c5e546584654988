// Reads an ELF32 little-endian image (AWG program images and waveform-cache
// files) and gives its sections by name. Files are outside input: every
// offset, size, count and name is checked against the file before it is
// used; a section table that runs out of the file yields the sections read
// up to there. The reader holds the file's bytes once; sections and their
// names are views of them, so what it holds stays near the file's size
// whatever its headers claim (headers that all cover the whole file cost
// their table entries, not a copy each). One reader per file, used by one
// thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A run of the bytes an ElfReader holds: valid while that reader lives
// (also after it was moved), never owning.
class ElfBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  ElfBytes() = default;
  ElfBytes(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  friend bool operator==(const ElfBytes& a, const std::vector<std::uint8_t>& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct ElfSection {
  std::string_view name;  // in the reader's bytes; empty when it has none
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t alignment = 0;
  std::uint32_t declaredSize = 0;  // sh_size (also for NOBITS sections)
  ElfBytes bytes;                  // the file bytes; empty for NOBITS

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

  // Reads the file once, as long as the system tells it is when it is
  // opened (bytes a writer appends meanwhile are not read). ElfException
  // "'<path>' is not a valid ELF file" when isElfFile is false,
  // "Unsupported binary file format\n" when the header is missing or not
  // 32-bit little-endian; FileReadError when a read fails; std::bad_alloc
  // when the file's size cannot be held.
  explicit ElfReader(const std::string& path);
  // The same from bytes in memory (`origin` names them in messages); the
  // reader keeps a copy of its own.
  ElfReader(const std::uint8_t* bytes, std::size_t size, const std::string& origin);
  // Movable (the sections stay valid), not copyable.
  ElfReader(ElfReader&&) noexcept = default;
  ElfReader& operator=(ElfReader&&) noexcept = default;
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;
  ~ElfReader() = default;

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
  // Indexes image_.
  void parse();

  std::unique_ptr<std::uint8_t[]> image_;
  std::size_t imageSize_ = 0;
  std::uint16_t type_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  long code_ = -1;
  std::vector<std::size_t> waveforms_;
};

}  // namespace vantrel
