// Any bytes given to the ELF reader either parse or raise ElfException; the
// sections it hands out lie inside the input, and what the reader holds
// stays within a few times the input's size whatever its headers claim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/HeapInUse.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"

namespace {
// The input once, the section and segment tables (each at most one entry
// per header the input holds) and the allocator's own margins.
constexpr std::uint64_t kHeldPerInputByte = 4;
constexpr std::uint64_t kHeldMargin = 16384;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t before = vantrel::testing::heapBytesInUse();
  try {
    const vantrel::ElfReader reader(data, size, "fuzz");
    if (vantrel::testing::heapBytesInUse() - before > kHeldPerInputByte * size + kHeldMargin) std::abort();
    for (const auto& section : reader.sections()) {
      if (section.size() > size) std::abort();
      volatile std::uint8_t sink = 0;
      for (std::uint64_t i = 0; i < section.size(); ++i) sink = static_cast<std::uint8_t>(sink ^ section.data()[i]);
      for (const char c : section.name) sink = static_cast<std::uint8_t>(sink ^ static_cast<std::uint8_t>(c));
    }
    try {
      (void)reader.getSection(".text");
    } catch (const vantrel::ElfException&) {}
  } catch (const vantrel::ElfException&) {}
  return 0;
}
