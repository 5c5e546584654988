/*
 * Builds the list entries for the instructions that Velmar and Morzan encode differently, and
 * throws for those a generation does not have. create picks the subclass from the device type, and
 * callers then use the base interface. Each operation fills an instruction record and wraps it in
 * an AsmEntry, whose constructor draws the thread's next entry id. The order of calls therefore
 * fixes the order of ids, and a refused call draws none.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommandsImpl.hpp"

#include "vqAWG/vqAWGCompilerLib/assembler/AsmMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/ResourcesException.hpp"

namespace vantrel {

namespace {

// Being noreturn, it lets a method that returns an AsmEntry consist of this call alone.
[[noreturn]] void refuse(int message, const char* name) { VQ_THROW(ResourcesException(asmmsg::format(message, name))); }

// A register of -1 means the operand is absent; 0 is a real register and is listed as R0.
AsmEntry makeEntry(std::uint32_t opcode, std::int32_t regA, std::int32_t regB, std::int32_t regC,
                   std::initializer_list<std::uint32_t> immediates, std::int32_t line) {
  Assembler record(opcode);
  record.regA = regA;
  record.regB = regB;
  record.regC = regC;
  record.immediates = immediates;
  return AsmEntry(record, line);
}

// The register goes to regC. Any nonzero noOptimize, negative included, sets the flag on the
// entry, not on the record.
AsmEntry branch(std::uint32_t opcode, std::int32_t regC, const std::string& label, std::int32_t noOptimize,
                std::int32_t line) {
  Assembler record(opcode);
  record.regC = regC;
  record.label = label;
  AsmEntry entry(record, line);
  entry.noOptimize = noOptimize != 0;
  return entry;
}

}  // namespace

std::unique_ptr<AsmCommandsImpl> AsmCommandsImpl::create(std::uint32_t deviceType) {
  switch (deviceType) {
    case 2:
    case 8:
    case 16:
    case 32: return std::make_unique<AsmCommandsImplMorzan>();
    default: return std::make_unique<AsmCommandsImplVelmar>();
  }
}

// --- Velmar ---

AsmEntry AsmCommandsImplVelmar::wwvfq(std::int32_t) const { refuse(asmmsg::invalidOpcode, "WWVFQ"); }

AsmEntry AsmCommandsImplVelmar::wprf(std::int32_t line) const { return AsmEntry(Assembler(opcodes::wprf), line); }

AsmEntry AsmCommandsImplVelmar::wvf(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const {
  return makeEntry(opcodes::wvf, -1, a, b, {static_cast<std::uint32_t>(value)}, line);
}

AsmEntry AsmCommandsImplVelmar::wvfi(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const {
  // Only register 0 is accepted for b: wvfi(3, 5, 64, line) throws "WVFI command without valid
  // register".
  if (b != 0) refuse(asmmsg::noValidRegister, "WVFI");
  return makeEntry(opcodes::wvfi, -1, a, 0, {static_cast<std::uint32_t>(value)}, line);
}

AsmEntry AsmCommandsImplVelmar::wvfs(std::int32_t, std::int32_t, std::int32_t, std::int32_t) const {
  refuse(asmmsg::invalidOpcode, "WVFS");
}

AsmEntry AsmCommandsImplVelmar::wvft(std::int32_t, std::int32_t, std::int32_t) const {
  refuse(asmmsg::invalidOpcode, "WVFT");
}

AsmEntry AsmCommandsImplVelmar::brz(std::int32_t reg, const std::string& label, std::int32_t noOptimize,
                                    std::int32_t line) const {
  return branch(opcodes::brz, reg, label, noOptimize, line);
}

AsmEntry AsmCommandsImplVelmar::ssl(std::int32_t reg, std::int32_t line) const {
  // Both operands name the same register: for register 3 this lists as "ssl R3, R3", where Morzan
  // gives "ssl R3, R0".
  return makeEntry(opcodes::ssl, -1, reg, reg, {}, line);
}

AsmEntry AsmCommandsImplVelmar::ssr(std::int32_t reg, std::int32_t line) const {
  return makeEntry(opcodes::ssr, -1, reg, reg, {}, line);
}

AsmEntry AsmCommandsImplVelmar::ldiotrig(std::int32_t reg, std::int32_t line) const {
  return makeEntry(opcodes::ld, reg, -1, -1, {96}, line);
}

// --- Morzan ---

AsmEntry AsmCommandsImplMorzan::wwvfq(std::int32_t line) const { return AsmEntry(Assembler(opcodes::wwvfq), line); }

// The record keeps the opcode empty, so the entry takes an id and a place in the list but shows no
// mnemonic and counts 0 cycles.
AsmEntry AsmCommandsImplMorzan::wprf(std::int32_t line) const { return AsmEntry(Assembler(), line); }

AsmEntry AsmCommandsImplMorzan::wvf(std::int32_t a, std::int32_t b, std::int32_t value, std::int32_t line) const {
  // Register 0 for b selects the shorter form and drops b: a = 3, b = 0, value 64 lists as "wvfe
  // R3, 64", while b = 5 gives "wvf R3, R5, 64".
  if (b == 0) return makeEntry(opcodes::wvfe, -1, -1, a, {static_cast<std::uint32_t>(value)}, line);
  return makeEntry(opcodes::wvf, -1, a, b, {static_cast<std::uint32_t>(value)}, line);
}

AsmEntry AsmCommandsImplMorzan::wvfi(std::int32_t, std::int32_t, std::int32_t, std::int32_t) const {
  refuse(asmmsg::invalidOpcode, "WVFI");
}

AsmEntry AsmCommandsImplMorzan::wvfs(std::int32_t hold, std::int32_t reg, std::int32_t value, std::int32_t line) const {
  Assembler record(opcodes::wvfs);
  // makeEntry cannot set leading values, so the record is filled by hand. Any nonzero hold becomes
  // 1: hold 7, register 4, value 16 lists as "wvfs 1, R4, 16".
  record.leadingValues = {hold != 0 ? 1 : 0};
  record.regC = reg;
  record.immediates = {static_cast<std::uint32_t>(value)};
  return AsmEntry(record, line);
}

AsmEntry AsmCommandsImplMorzan::wvft(std::int32_t reg, std::int32_t value, std::int32_t line) const {
  return makeEntry(opcodes::wvfet, -1, -1, reg, {static_cast<std::uint32_t>(value)}, line);
}

AsmEntry AsmCommandsImplMorzan::brz(std::int32_t reg, const std::string& label, std::int32_t noOptimize,
                                    std::int32_t line) const {
  // Register 0 turns the branch into an unconditional jmp without a register operand, which
  // opcodeCycles counts as 1 cycle instead of 3.
  if (reg == 0) return branch(opcodes::jmp, -1, label, noOptimize, line);
  return branch(opcodes::brz, reg, label, noOptimize, line);
}

AsmEntry AsmCommandsImplMorzan::ssl(std::int32_t reg, std::int32_t line) const {
  return makeEntry(opcodes::ssl, -1, reg, 0, {}, line);
}

AsmEntry AsmCommandsImplMorzan::ssr(std::int32_t reg, std::int32_t line) const {
  return makeEntry(opcodes::ssr, -1, reg, 0, {}, line);
}

AsmEntry AsmCommandsImplMorzan::ldiotrig(std::int32_t reg, std::int32_t line) const {
  return makeEntry(opcodes::ld, reg, -1, -1, {104}, line);
}

}  // namespace vantrel
