// The instructions whose form differs between the two AWG instruction-set
// generations (Velmar and Morzan). Stateless; AsmCommands holds one instance
// chosen from the device type and checks register arguments before it calls
// these operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"

namespace vantrel {

// Each operation returns a new entry by value and changes no member, so one instance can be called
// any number of times. Registers are plain numbers, line is the source line stored in the entry,
// and an operation the generation lacks throws ResourcesException.
class AsmCommandsImpl {
 public:
  // create hands out a base-class pointer, so the virtual destructor is needed to delete the
  // subclass through it.
  virtual ~AsmCommandsImpl() = default;

  // Morzan for device types 2, 8, 16 and 32, Velmar for every other type.
  static std::unique_ptr<AsmCommandsImpl> create(std::uint32_t deviceType);

  // Whether play configurations of this generation carry per-channel marker bits.
  virtual bool encodesMarkerBits() const = 0;
  // Morzan only. The opcode word equals that of wprf, so listings show "wprf" for this entry.
  virtual AsmEntry wwvfq(std::int32_t line) const = 0;
  // Callable on both generations, but only Velmar emits an instruction; Morzan returns an entry
  // with the empty pseudo-opcode.
  virtual AsmEntry wprf(std::int32_t line) const = 0;
  // Takes two registers and a value; Morzan changes the opcode when b is 0.
  virtual AsmEntry wvf(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const = 0;
  // Velmar only, and only with b equal to 0.
  virtual AsmEntry wvfi(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const = 0;
  // Morzan only; hold acts as a flag, not as a number.
  virtual AsmEntry wvfs(std::int32_t hold, std::int32_t reg, std::int32_t value, std::int32_t line) const = 0;
  // Morzan only. The entry carries the opcode wvfet, as the table has none named wvft.
  virtual AsmEntry wvft(std::int32_t reg, std::int32_t value, std::int32_t line) const = 0;
  // The label is stored as text and is not resolved here.
  virtual AsmEntry brz(std::int32_t reg, const std::string& label, std::int32_t noOptimize,
                       std::int32_t line) const = 0;
  virtual AsmEntry ssl(std::int32_t reg, std::int32_t line) const = 0;
  virtual AsmEntry ssr(std::int32_t reg, std::int32_t line) const = 0;
  // An ld on reg; the generations differ just in the immediate, 96 for Velmar and 104 for Morzan.
  virtual AsmEntry ldiotrig(std::int32_t reg, std::int32_t line) const = 0;
};

class AsmCommandsImplVelmar final : public AsmCommandsImpl {
 public:
  bool encodesMarkerBits() const override { return false; }
  AsmEntry wwvfq(std::int32_t line) const override;
  AsmEntry wprf(std::int32_t line) const override;
  AsmEntry wvf(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const override;
  AsmEntry wvfi(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const override;
  AsmEntry wvfs(std::int32_t hold, std::int32_t reg, std::int32_t value, std::int32_t line) const override;
  AsmEntry wvft(std::int32_t reg, std::int32_t value, std::int32_t line) const override;
  AsmEntry brz(std::int32_t reg, const std::string& label, std::int32_t noOptimize, std::int32_t line) const override;
  AsmEntry ssl(std::int32_t reg, std::int32_t line) const override;
  AsmEntry ssr(std::int32_t reg, std::int32_t line) const override;
  AsmEntry ldiotrig(std::int32_t reg, std::int32_t line) const override;
};

class AsmCommandsImplMorzan final : public AsmCommandsImpl {
 public:
  bool encodesMarkerBits() const override { return true; }
  AsmEntry wwvfq(std::int32_t line) const override;
  AsmEntry wprf(std::int32_t line) const override;
  AsmEntry wvf(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const override;
  AsmEntry wvfi(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const override;
  AsmEntry wvfs(std::int32_t hold, std::int32_t reg, std::int32_t value, std::int32_t line) const override;
  AsmEntry wvft(std::int32_t reg, std::int32_t value, std::int32_t line) const override;
  AsmEntry brz(std::int32_t reg, const std::string& label, std::int32_t noOptimize, std::int32_t line) const override;
  AsmEntry ssl(std::int32_t reg, std::int32_t line) const override;
  AsmEntry ssr(std::int32_t reg, std::int32_t line) const override;
  AsmEntry ldiotrig(std::int32_t reg, std::int32_t line) const override;
};

}  // namespace vantrel
