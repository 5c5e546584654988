/*
 * Pins down the opcode table with its reverse lookup and cycle counts, the numbering and copying
 * of AsmEntry, and the text that Assembler::toString() prints. The text tests fill an Assembler
 * field by field and compare the whole line. Entry ids come from the global asmIdCounter, which
 * the entry test resets first, so the ids it expects depend on the order in which it constructs
 * entries.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantrel {
namespace {

TEST(AsmOpcodeTable, HoldsFortyOneMnemonicsWithFortyDistinctWords) {
  const auto& table = opcodeMap();
  EXPECT_EQ(table.size(), 41u);
  std::set<std::uint32_t> words;
  for (const auto& [name, word] : table) words.insert(word);
  EXPECT_EQ(words.size(), 40u);
  // This shared word is the one duplicate. Reverse lookup has to settle on one of the two names,
  // and the next test expects wprf.
  EXPECT_EQ(table.at("wwvfq"), table.at("wprf"));
  EXPECT_EQ(&opcodeMap(), &table);  // one table for the process
}

TEST(AsmOpcodeTable, ReverseLookup) {
  struct Case {
    std::uint32_t word;
    const char* mnemonic;
  };
  const Case cases[] = {
      {0xF0000000, "wprf"},
      {0x30000001, "wvfs"},
      {0x30000000, "wvfi"},
      {0, "end"},
      {1, "nop"},
      {0x60000007, "xorr"},
      {0xFF000000, "sync"},
      {2, ""},
      {3, ""},
      {0xFFFFFFFF, ""},
      {0x12345678, ""},
  };
  // A word without a mnemonic gives an empty string, not an exception.
  for (const auto& c : cases) EXPECT_EQ(mnemonicOf(c.word), c.mnemonic) << std::hex << c.word;
}

TEST(AsmOpcodeTable, CyclesPerInstruction) {
  EXPECT_EQ(opcodeCycles(opcodes::brz), 3);
  EXPECT_EQ(opcodeCycles(opcodes::brnz), 3);
  EXPECT_EQ(opcodeCycles(opcodes::brgz), 3);
  EXPECT_EQ(opcodeCycles(opcodes::nop), 1);
  EXPECT_EQ(opcodeCycles(opcodes::addi), 1);
  EXPECT_EQ(opcodeCycles(opcodes::wwvfq), 1);
  EXPECT_EQ(opcodeCycles(opcodes::jmp), 1);
  EXPECT_EQ(opcodeCycles(opcodes::end), 0);
  EXPECT_EQ(opcodeCycles(opcodes::label), 0);
  EXPECT_EQ(opcodeCycles(opcodes::message), 0);
  EXPECT_EQ(opcodeCycles(opcodes::empty), 0);
  // An unknown word counts as 0 cycles, like the label, message and empty entries.
  EXPECT_EQ(opcodeCycles(0x12345678), 0);
}

TEST(AsmEntryTest, NumberingCopiesAndDefaults) {
  asmIdCounter = 0;
  AsmEntry first;
  EXPECT_EQ(first.asmId, 0);
  EXPECT_EQ(first.instruction.opcode, opcodes::empty);
  EXPECT_EQ(first.instruction.regA, -1);
  EXPECT_EQ(first.instruction.regB, -1);
  EXPECT_EQ(first.instruction.regC, -1);
  EXPECT_EQ(first.line, 0);
  EXPECT_EQ(first.node, nullptr);
  EXPECT_FALSE(first.noOptimize);
  EXPECT_EQ(first.timingId, -1);

  Assembler record(opcodes::addi);
  record.regA = 1;
  AsmEntry built(record, 17);
  EXPECT_EQ(built.asmId, 1);
  EXPECT_EQ(built.line, 17);
  // Node is the planner's type; an aliasing pointer stands in for one here.
  auto owner = std::make_shared<int>(0);
  // The pointer is compared and counted but never dereferenced. Ownership stays with the int, so
  // owner, built.node and later copy.node share one count.
  built.node = std::shared_ptr<Node>(owner, reinterpret_cast<Node*>(owner.get()));

  // A copy keeps the id and shares the node; a fresh entry must still get a higher id.
  AsmEntry copy = built;
  EXPECT_EQ(copy.asmId, built.asmId);
  EXPECT_EQ(copy.node.get(), built.node.get());
  EXPECT_EQ(copy.node.use_count(), built.node.use_count());
  EXPECT_EQ(copy.instruction.regA, 1);
  AsmEntry later;
  EXPECT_GT(later.asmId, copy.asmId);
}

// Registers left at -1 are not printed. The rest appears in the order leading values, registers,
// then immediates or the label.
TEST(AsmRecordText, OperandOrderAndFormatting) {
  Assembler addi(opcodes::addi);
  addi.regA = 1;
  addi.regC = 0;
  addi.immediates = {5};
  EXPECT_EQ(Assembler::toString(addi), "\taddi R1, R0, 5");

  Assembler wvf(opcodes::wvf);
  wvf.regB = 3;
  wvf.regC = 0;
  wvf.immediates = {0xFFFFFFFF};  // printed as signed
  EXPECT_EQ(Assembler::toString(wvf), "\twvf R3, R0, -1");

  Assembler only(opcodes::cwvfr);
  only.regC = 4;
  EXPECT_EQ(Assembler::toString(only), "\tcwvfr R4");

  Assembler wvfs(opcodes::wvfs);
  wvfs.leadingValues = {1};
  wvfs.regC = 3;
  wvfs.immediates = {7};
  EXPECT_EQ(Assembler::toString(wvfs), "\twvfs 1, R3, 7");

  Assembler branch(opcodes::brnz);
  branch.regC = 2;
  branch.label = "loop";
  EXPECT_EQ(Assembler::toString(branch), "\tbrnz R2, loop");

  Assembler label(opcodes::label);
  label.label = "loop";
  EXPECT_EQ(Assembler::toString(label), "loop:");

  Assembler commented(opcodes::trap);
  commented.comment = "stop";
  EXPECT_EQ(Assembler::toString(commented), "\ttrap                    // stop");
}

}  // namespace
}  // namespace vantrel
