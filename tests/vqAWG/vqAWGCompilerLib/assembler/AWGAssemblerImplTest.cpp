#include "vqAWG/vqAWGCompilerLib/assembler/AWGAssemblerImpl.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

Assembler rec(std::uint32_t op, std::int32_t a = -1, std::int32_t b = -1, std::int32_t c = -1,
              std::vector<std::uint32_t> imm = {}, std::string label = {}) {
  Assembler r(op);
  r.regA = a;
  r.regB = b;
  r.regC = c;
  r.immediates = std::move(imm);
  r.label = std::move(label);
  return r;
}

Assembler labelRec(const std::string& name) { return rec(opcodes::label, -1, -1, -1, {}, name); }

class AsmAssembler : public ::testing::Test {
 protected:
  AWGAssemblerImpl assembler{getDeviceConstants(awgkind::velmar)};

  // Assembles a list that is expected to fail; returns the collected messages.
  std::string failing(const std::vector<Assembler>& list) {
    ::testing::internal::CaptureStdout();
    bool thrown = false;
    try {
      assembler.assemble(list);
    } catch (const VQAWGCompilerException& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "Syntax error while assembling machine code");
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(thrown);
    EXPECT_EQ(printed, assembler.getMessages() + "\n");
    return assembler.getMessages();
  }

  std::string listing(int offset = 0) {
    std::ostringstream os;
    assembler.printListing(os, offset);
    return os.str();
  }
};

TEST_F(AsmAssembler, EncodesTheReferenceProgram) {
  Assembler wvfs(opcodes::wvfs);
  wvfs.leadingValues = {1};
  wvfs.regC = 3;
  wvfs.immediates = {7};
  const std::vector<Assembler> list = {
      rec(opcodes::addi, 1, -1, 0, {5}),
      rec(opcodes::subr, -1, 3, 4),
      rec(opcodes::ld, 5, -1, -1, {100}),
      labelRec("target"),
      rec(opcodes::brnz, -1, -1, 2, {}, "target"),
      rec(opcodes::st, -1, -1, 1, {34}),
      wvfs,
  };
  assembler.assemble(list);
  EXPECT_EQ(assembler.machineCode(),
            (std::vector<std::uint32_t>{0x41000005, 0x63400001, 0xD5000064, 0xF4200003, 0xF6100022, 0x31300007, 0}));
  EXPECT_EQ(assembler.getMessages(), "");
  EXPECT_EQ(listing(),
            "00000000: 41000005 \taddi R1, R0, 5\n"
            "00000001: 63400001 \tsubr R3, R4\n"
            "00000002: d5000064 \tld R5, 100\n"
            "target\n"
            "00000003: f4200003 \tbrnz R2, target\n"
            "00000004: f6100022 \tst R1, 34\n"
            "00000005: 31300007 \twvfs 1, R3, 7\n"
            "00000006: 00000000 \tend\n");
  EXPECT_EQ(listing(0x10).substr(0, 10), "00000010: ");
}

TEST_F(AsmAssembler, EndWordAndLabelPositions) {
  assembler.assemble({});
  EXPECT_TRUE(assembler.machineCode().empty());

  assembler.assemble({rec(opcodes::trap), rec(opcodes::end)});
  EXPECT_EQ(assembler.machineCode(), (std::vector<std::uint32_t>{0xF7000000, 0}));

  // Forward and backward references encode alike; a label behind the last
  // instruction names the appended end word.
  assembler.assemble({labelRec("top"), rec(opcodes::brz, -1, -1, 1, {}, "bottom"),
                      rec(opcodes::jmp, -1, -1, -1, {}, "top"), rec(opcodes::brgz, -1, -1, 1, {}, "top"),
                      labelRec("bottom")});
  EXPECT_EQ(assembler.machineCode(), (std::vector<std::uint32_t>{0xF3100003, 0xFE000000, 0xF5100000, 0}));
  EXPECT_EQ(listing(),
            "top\n00000000: f3100003 \tbrz R1, bottom\n00000001: fe000000 \tjmp top\n"
            "00000002: f5100000 \tbrgz R1, top\nbottom\n00000003: 00000000 \tend\n");
}

TEST_F(AsmAssembler, LabelsSharingAnIndexListOnlyTheFirst) {
  assembler.assemble({labelRec("a"), labelRec("b"), rec(opcodes::nop), rec(opcodes::jmp, -1, -1, -1, {}, "b")});
  EXPECT_EQ(assembler.machineCode(), (std::vector<std::uint32_t>{0x40000000, 0xFE000000, 0}));
  EXPECT_EQ(listing(), "a\n00000000: 40000000 \tnop\n00000001: fe000000 \tjmp b\n00000002: 00000000 \tend\n");
}

TEST_F(AsmAssembler, UndefinedLabelIsReportedAtItsRecord) {
  const std::string messages = failing({rec(opcodes::nop), labelRec("here"), rec(opcodes::brnz, -1, -1, 2, {}, "x")});
  EXPECT_EQ(messages, "Assembler Error (line: 3): label 'x' not found\n");
  // The word is still produced, with a zero target; no end word after a failure.
  EXPECT_EQ(assembler.machineCode(), (std::vector<std::uint32_t>{0x40000000, 0xF4200000}));
}

TEST_F(AsmAssembler, DuplicateLabelIsReportedAtItsOwnLine) {
  const std::string messages = failing({rec(opcodes::nop), labelRec("a"), rec(opcodes::nop), rec(opcodes::nop),
                                        labelRec("a"), rec(opcodes::jmp, -1, -1, -1, {}, "a")});
  EXPECT_EQ(messages, "Assembler Error (line: 5): label a defined more than once\n\n");
  // Lookups keep the first definition.
  EXPECT_EQ(assembler.machineCode().back(), 0xFE000001u);
}

TEST_F(AsmAssembler, OperandErrorsAreCollectedWithTheirLines) {
  struct Case {
    Assembler record;
    std::uint32_t word;
    const char* message;
  };
  const Case cases[] = {
      {rec(opcodes::addi, 1, -1, 0, {1048576}), 0x41000000, "value 1048576 is out of range for 20 bits"},
      {rec(opcodes::addi, 16, -1, 0, {5}), 0x40000005, "register does not exist"},
      {rec(opcodes::st, -1, -1, 1, {1024}), 0xF6100000, "user register does not exist, just 1024 registers available"},
      {rec(opcodes::st, -1, -1, 1, {1048576}), 0xF6100000, "value 1048576 is out of range for 20 bits"},
      {rec(opcodes::addr, -1, 2, 3, {4}), 0x62300004, "addr, subr, andr, orr and xnorr expect exactly 2 arguments"},
      {rec(opcodes::addi, 1), 0, "instruction addi (opcode 3) expects at least 2 argument(s), 1 argument(s) given"},
      {rec(opcodes::ld, 1), 0, "instruction ld (opcode 1) expects 2 arguments"},
      {rec(opcodes::end, 1), 0, "instruction end (opcode 0) expects 0 arguments"},
      {rec(opcodes::brz), 0, "instruction brz (opcode 4) expects at least 1 argument(s), 0 argument(s) given"},
      {rec(opcodes::brnz, -1, -1, -1, {4}), 0, "instruction brnz (opcode 4) expects 2 arguments"},
      {rec(opcodes::brz, 1, 2, 3), 0xF3000000, "instruction brz (opcode 4) expects 2 arguments"},
      {rec(opcodes::st, -1, -1, -1, {5, 6}), 0xF6000006, "wrong argument type, expected register"},
      {rec(opcodes::brz, -1, -1, -1, {5, 7}), 0xF3000007, "wrong argument type, expected register"},
      {rec(opcodes::jmp, -1, -1, 2), 0xFE000000, "wrong argument type, expected value"},
      {rec(opcodes::wtrigi, -1, -1, -1, {32}), 0xFD000000, "value 32 is out of range for 5 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string messages = failing({rec(opcodes::nop), c.record});
    EXPECT_EQ(messages, std::string("Assembler Error (line: 2): ") + c.message + "\n");
    ASSERT_EQ(assembler.machineCode().size(), 2u);
    EXPECT_EQ(assembler.machineCode()[1], c.word) << std::hex << assembler.machineCode()[1];
  }
}

TEST_F(AsmAssembler, ValueRangesAndSpecialForms) {
  Assembler wvfs(opcodes::wvfs);
  wvfs.leadingValues = {0};
  wvfs.regC = 15;
  wvfs.immediates = {0xFFFFF};
  assembler.assemble({rec(opcodes::addi, 1, -1, 0, {1048575}), rec(opcodes::addi, 1, -1, 0, {0xFFFFFFFF}),
                      rec(opcodes::addi, 1, -1, 0, {0x80000000}), rec(opcodes::nop, 3, 4, 5, {6}), wvfs,
                      rec(opcodes::cwvf, -1, -1, -1, {0xFFFFFF}), rec(opcodes::cwvfr, -1, -1, 9), rec(opcodes::wwvfq),
                      rec(opcodes::sync), rec(opcodes::st, -1, -1, 1, {1023}), rec(opcodes::addi, 1, 2, 3, {4, 5})});
  EXPECT_EQ(assembler.machineCode(),
            (std::vector<std::uint32_t>{0x410FFFFF, 0x410FFFFF, 0x41000000, 0x40000000, 0x30FFFFFF, 0xF2FFFFFF,
                                        0xF9900000, 0xF0000000, 0xFF000000, 0xF61003FF, 0x41200000, 0}));
}

TEST_F(AsmAssembler, ReassemblyStartsFresh) {
  failing({labelRec("a"), labelRec("a"), rec(opcodes::nop)});
  assembler.assemble({labelRec("a"), rec(opcodes::jmp, -1, -1, -1, {}, "a")});
  EXPECT_EQ(assembler.getMessages(), "");
  EXPECT_EQ(assembler.machineCode(), (std::vector<std::uint32_t>{0xFE000000, 0}));
  EXPECT_EQ(assembler.listingTexts().size(), 1u);
}

}  // namespace
}  // namespace vantrel
