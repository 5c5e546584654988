// The vocabulary shared by every stage that works on the AWG instruction list:
// the opcode table, the instruction record, the list entry with its bookkeeping,
// the per-thread numbering of entries, and the names of the AWG constants.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

class Node;  // prefetch marker node, owned by the prefetch planner

// Opcode words of the sequencer instruction set and the pseudo-opcodes that
// mark list entries which are not instructions.
namespace opcodes {
inline constexpr std::uint32_t prf = 0x10000000;
inline constexpr std::uint32_t wprf = 0xF0000000;
inline constexpr std::uint32_t wvf = 0x20000000;
inline constexpr std::uint32_t wvfi = 0x30000000;
inline constexpr std::uint32_t wvfs = 0x30000001;
inline constexpr std::uint32_t wvfe = 0xFA000000;
inline constexpr std::uint32_t wvfei = 0xFB000000;
inline constexpr std::uint32_t wvfet = 0xFC000000;
inline constexpr std::uint32_t wwvf = 0xF1000000;
inline constexpr std::uint32_t cwvf = 0xF2000000;
inline constexpr std::uint32_t cwvfr = 0xF9000000;
inline constexpr std::uint32_t brz = 0xF3000000;
inline constexpr std::uint32_t brnz = 0xF4000000;
inline constexpr std::uint32_t brgz = 0xF5000000;
inline constexpr std::uint32_t addi = 0x40000000;
inline constexpr std::uint32_t addiu = 0x50000000;
inline constexpr std::uint32_t addr = 0x60000000;
inline constexpr std::uint32_t subr = 0x60000001;
inline constexpr std::uint32_t andi = 0x70000000;
inline constexpr std::uint32_t andiu = 0x80000000;
inline constexpr std::uint32_t andr = 0x60000002;
inline constexpr std::uint32_t ori = 0x90000000;
inline constexpr std::uint32_t oriu = 0xA0000000;
inline constexpr std::uint32_t orr = 0x60000003;
inline constexpr std::uint32_t xnori = 0xB0000000;
inline constexpr std::uint32_t xnoriu = 0xC0000000;
inline constexpr std::uint32_t xnorr = 0x60000004;
inline constexpr std::uint32_t ssl = 0x60000005;
inline constexpr std::uint32_t ssr = 0x60000006;
inline constexpr std::uint32_t xorr = 0x60000007;
inline constexpr std::uint32_t ld = 0xD0000000;
inline constexpr std::uint32_t st = 0xF6000000;
inline constexpr std::uint32_t wtrig = 0xE0000000;
inline constexpr std::uint32_t wtrigi = 0xFD000000;
inline constexpr std::uint32_t jmp = 0xFE000000;
inline constexpr std::uint32_t trap = 0xF7000000;
inline constexpr std::uint32_t irpt = 0xF8000000;
inline constexpr std::uint32_t end = 0x00000000;
inline constexpr std::uint32_t nop = 0x00000001;
inline constexpr std::uint32_t wwvfq = 0xF0000000;
inline constexpr std::uint32_t sync = 0xFF000000;

// Pseudo-opcodes (not in the opcode table).
inline constexpr std::uint32_t label = 2;
inline constexpr std::uint32_t message = 3;
inline constexpr std::uint32_t empty = 0xFFFFFFFF;
}  // namespace opcodes

// Mnemonic -> opcode word, ordered by mnemonic. Built on first use, never
// changed afterwards.
using OpcodeMap = std::map<std::string, std::uint32_t>;
const OpcodeMap& opcodeMap();

// The mnemonic of an opcode word: the first mnemonic in key order whose word
// matches ("wprf" for the word it shares with "wwvfq"); empty when none does.
std::string mnemonicOf(std::uint32_t word);

// Sequencer cycles one instruction takes: 3 for the conditional branches,
// 0 for end, pseudo-opcodes and unknown words, 1 for everything else.
int opcodeCycles(std::uint32_t word);

// One instruction record. Operand order (as encoded and listed): the leading
// values, then regA, regB, regC (each only when >= 0), then the immediates,
// then the label when not empty.
struct Assembler {
  Assembler() = default;
  explicit Assembler(std::uint32_t opcodeWord) : opcode(opcodeWord) {}

  std::uint32_t opcode = opcodes::empty;
  std::vector<std::int32_t> leadingValues;
  std::int32_t regC = -1;
  std::int32_t regA = -1;
  std::int32_t regB = -1;
  std::vector<std::uint32_t> immediates;
  std::string label;
  std::string comment;

  // One-line text of a record as used in listings.
  static std::string toString(const Assembler& record);
};

// Entry ids are drawn from this per-thread counter; the compile driver resets
// it to 0 at the start of each compilation.
extern thread_local std::int32_t asmIdCounter;
// Ids of timing-graph elements; never reset, so ids stay unique per thread.
extern thread_local std::int32_t timingIdCounter;

// One entry of an instruction list.
struct AsmEntry {
  AsmEntry();
  AsmEntry(const Assembler& record, std::int32_t sourceLine);

  std::int32_t asmId;
  Assembler instruction;
  std::int32_t line = 0;
  std::shared_ptr<Node> node;
  bool noOptimize = false;
  std::int32_t timingId = -1;
};

using AsmList = std::vector<AsmEntry>;

// Names of predefined constants of the sequencer language that several
// compiler sources share.
namespace awgconstants {
inline constexpr const char* deviceSampleRate = "DEVICE_SAMPLE_RATE";
inline constexpr const char* monitorTrigger = "AWG_MONITOR_TRIGGER";
inline constexpr const char* integrationTrigger = "AWG_INTEGRATION_TRIGGER";
inline constexpr const char* integrationArm = "AWG_INTEGRATION_ARM";
}  // namespace awgconstants

}  // namespace vantrel
