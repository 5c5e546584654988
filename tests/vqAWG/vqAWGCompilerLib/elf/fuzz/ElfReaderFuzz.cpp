// Any bytes given to the ELF reader either parse or raise ElfException; the
// sections it hands out lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const vantrel::ElfReader reader(data, size, "fuzz");
    for (const auto& section : reader.sections()) {
      if (section.size() > size) std::abort();
      volatile std::uint8_t sink = 0;
      for (std::uint64_t i = 0; i < section.size(); ++i) sink = static_cast<std::uint8_t>(sink ^ section.data()[i]);
    }
    try {
      (void)reader.getSection(".text");
    } catch (const vantrel::ElfException&) {}
  } catch (const vantrel::ElfException&) {}
  return 0;
}
