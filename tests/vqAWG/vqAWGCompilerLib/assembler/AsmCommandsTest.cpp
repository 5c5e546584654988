/*
 * Checks the entries that AsmCommands builds by comparing their printed text and, for constants
 * too wide for one instruction, by running the sequence and looking at the register it leaves. The
 * immediate tests come first and cover splitting, scratch registers and saturation. The builder
 * tests follow with register checks, fixed addresses and the sync handshake, and the last ones
 * cover what differs between the Morzan and Velmar implementations behind AsmCommands::impl.
 * Errors are compared as exact ResourcesException texts through thrownText(), so rewording a
 * message breaks tests here.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/ResourcesException.hpp"

namespace vantrel {
namespace {

// Register file of a sequencer for the arithmetic that the split immediates
// produce: enough to check what a built sequence computes.
struct MiniSequencer {
  // Starts zero-filled. Access through at() throws for a register outside 0..15, which includes an
  // operand still at -1, so a scratch allocator used with run() has to stay below 16.
  std::array<std::uint32_t, 16> r{};

  void run(const AsmList& list) {
    for (const auto& entry : list) {
      const Assembler& a = entry.instruction;
      // The register forms from addr to xorr read and write regB, while the immediate forms write
      // regA and read regC.
      auto& out = a.opcode >= opcodes::addr && a.opcode <= opcodes::xorr ? r.at(a.regB) : r.at(a.regA);
      switch (a.opcode) {
        case opcodes::addi: out = r.at(a.regC) + a.immediates.at(0); break;
        // The immediate of addiu sits above the low 12 bits: 74565 << 12 is 0x12345000, and with
        // 1656 (0x678) already in the register the sum is 0x12345678.
        case opcodes::addiu: out = r.at(a.regC) + (a.immediates.at(0) << 12); break;
        case opcodes::andi: out = r.at(a.regC) & a.immediates.at(0); break;
        case opcodes::ori: out = r.at(a.regC) | a.immediates.at(0); break;
        case opcodes::xnori: out = ~(r.at(a.regC) ^ a.immediates.at(0)); break;
        case opcodes::andr: out = r.at(a.regB) & r.at(a.regC); break;
        case opcodes::orr: out = r.at(a.regB) | r.at(a.regC); break;
        case opcodes::xnorr: out = ~(r.at(a.regB) ^ r.at(a.regC)); break;
        // FAIL() returns from run(), so run() has to stay void and the rest of the list is not
        // executed.
        default: FAIL() << "unexpected opcode " << mnemonicOf(a.opcode);
      }
      // Discards any write to R0. Constants are started with "addi Rx, R0, low", which gives the
      // right value only while R0 reads as zero.
      r[0] = 0;
    }
  }
};

std::string texts(const AsmList& list) {
  std::string s;
  for (const auto& e : list) s += Assembler::toString(e.instruction) + "\n";
  return s;
}

// A call that throws nothing yields a text that matches no expected message, so a missing
// exception shows up as an ordinary mismatch. Other exception types pass through to gtest.
std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ResourcesException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(AsmCommandsImmediates, ShortAndLongForms) {
  AsmCommands asmc(awgkind::morzan);
  asmc.line = 9;
  struct Case {
    std::uint32_t value;
    const char* expected;
  };
  // The single instruction reaches from -524287 to 524286; one step further at either end the
  // value is split into its low 12 bits and the rest. 524287 is 0x7FFFF, giving 0xFFF = 4095 and
  // 0x7F = 127. -524288 is 0xFFF80000, giving 0 and 0xFFF80 = 1048448.
  const Case cases[] = {
      {524286, "\taddi R5, R0, 524286\n"},
      {524287, "\taddi R5, R0, 4095\n\taddiu R5, R5, 127\n"},
      {static_cast<std::uint32_t>(-524287), "\taddi R5, R0, -524287\n"},
      {static_cast<std::uint32_t>(-524288), "\taddi R5, R0, 0\n\taddiu R5, R5, 1048448\n"},
      {0x400000, "\taddi R5, R0, 0\n\taddiu R5, R5, 1024\n"},
  };
  for (const auto& c : cases) {
    const AsmList list = asmc.addi(5, 0, c.value);
    EXPECT_EQ(texts(list), c.expected) << c.value;
    // Both halves of a split carry the source line, not just the first.
    for (const auto& e : list) EXPECT_EQ(e.line, 9);
  }
}

// With two different registers the destination can hold the constant while it is built, because
// and, or and xnor give the same result with their operands swapped. No scratch register is needed
// then.
TEST(AsmCommandsImmediates, SplitAndUsesTheDestinationForTheConstant) {
  AsmCommands asmc(awgkind::velmar);
  EXPECT_EQ(texts(asmc.andi(3, 4, 0x12345678)), "\taddi R3, R0, 1656\n\taddiu R3, R3, 74565\n\tandr R3, R4\n");
  const AsmList ori = asmc.immediateOp(opcodes::ori, 3, 4, 0x12345678);
  EXPECT_EQ(ori.back().instruction.opcode, opcodes::orr);
  const AsmList xnori = asmc.xnori(3, 4, 0x12345678);
  EXPECT_EQ(xnori.back().instruction.opcode, opcodes::xnorr);
  EXPECT_NE(xnori[0].asmId, xnori[1].asmId);
}

// The long form must combine with the source's old value even when the
// destination and the source are the same register.
TEST(AsmCommandsImmediates, LongFormComputesTheRightValueForEveryRegisterPair) {
  // Captured by reference, so the test can reset the next scratch register further down.
  int nextFree = 10;
  AsmCommands asmc(awgkind::morzan, {}, [&nextFree] { return nextFree++; });
  const std::uint32_t constant = 0x12345678;
  const std::uint32_t input = 0xF0F0F0F0;
  for (std::uint32_t op : {opcodes::andi, opcodes::ori, opcodes::xnori, opcodes::addi}) {
    for (auto [b, c] : {std::pair{3, 4}, std::pair{3, 3}}) {
      MiniSequencer seq;
      seq.r[4] = input;
      // With distinct registers R3 starts with a stale value that must not leak into the result.
      // With equal registers R3 is the source and must hold the input.
      seq.r[3] = (b == c) ? input : 0xDEADBEEF;
      seq.run(asmc.immediateOp(op, b, c, constant));
      std::uint32_t expected = 0;
      switch (op) {
        case opcodes::andi: expected = input & constant; break;
        case opcodes::ori: expected = input | constant; break;
        case opcodes::xnori: expected = ~(input ^ constant); break;
        // Unsigned addition wraps at 32 bits: 0xF0F0F0F0 + 0x12345678 leaves 0x03254768.
        default: expected = input + constant;
      }
      EXPECT_EQ(seq.r[3], expected) << mnemonicOf(op) << " R" << b << ", R" << c;
    }
  }
  // andi R3, R3, big: the constant goes into a scratch register.
  nextFree = 7;
  // Had the constant been built in R3, the old R3 would be gone by the time andr reads it.
  EXPECT_EQ(texts(asmc.andi(3, 3, 0x12345678)), "\taddi R7, R0, 1656\n\taddiu R7, R7, 74565\n\tandr R3, R7\n");
}

// An absent allocator and one that returns -1 end in the same exception. 0x7FFFF is the smallest
// positive value that needs a split, so xnori on equal registers already asks for a scratch
// register there.
TEST(AsmCommandsImmediates, LongFormWithoutScratchRegisterFailsInsteadOfMiscomputing) {
  AsmCommands noSource(awgkind::morzan);
  EXPECT_EQ(thrownText([&] { noSource.andi(3, 3, 0x12345678); }),
            "run out of free registers, please reduce complexity");
  AsmCommands exhausted(awgkind::morzan, {}, [] { return -1; });
  EXPECT_EQ(thrownText([&] { exhausted.xnori(5, 5, 0x7FFFF); }), "run out of free registers, please reduce complexity");
  // Short forms and distinct registers need no scratch register.
  EXPECT_EQ(noSource.andi(3, 3, 0x1234).size(), 1u);
  EXPECT_EQ(noSource.andi(3, 4, 0x12345678).size(), 3u);
}

// A register of -1 is refused both as destination and as source. andiu is accepted as long as its
// constant fits one instruction, as 5 does, and refused once the constant would have to be split.
TEST(AsmCommandsImmediates, ErrorsOfImmediateForms) {
  AsmCommands asmc(awgkind::velmar);
  EXPECT_EQ(thrownText([&] { asmc.addi(-1, 0, 1); }), "addi command without valid register");
  EXPECT_EQ(thrownText([&] { asmc.andi(2, -1, 1); }), "andi command without valid register");
  EXPECT_EQ(thrownText([&] { asmc.immediateOp(opcodes::andiu, 2, 3, 0x12345678); }),
            "calling unknown function 'andiu'");
  EXPECT_EQ(asmc.immediateOp(opcodes::andiu, 2, 3, 5).size(), 1u);
}

// Signals overflow with the exception types of boost's numeric conversion, which the value
// builders turn into saturation. INT_MAX and INT_MIN themselves still convert.
struct FakeValue {
  double d;
  int toInt() const {
    if (d > INT_MAX) throw boost::numeric::positive_overflow();
    if (d < INT_MIN) throw boost::numeric::negative_overflow();
    return static_cast<int>(d);
  }
  double toDouble() const { return d; }
};

// Saturation comes before the split, so one value gives one warning even when it yields two
// entries. 5e9 becomes 0x7FFFFFFF, split into 0xFFF and 0x7FFFF; -5e9 becomes 0x80000000, whose
// upper part is 0x80000.
TEST(AsmCommandsImmediates, ValuesSaturateWithOneWarning) {
  std::vector<std::string> warnings;
  AsmCommands asmc(awgkind::morzan, [&warnings](const std::string& w) { warnings.push_back(w); });
  const AsmList high = asmc.addiValue(2, 0, FakeValue{5000000000.0});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "value 5e+09 is out of range for 32 bits");
  ASSERT_EQ(high.size(), 2u);
  EXPECT_EQ(high[0].instruction.immediates[0], 0xFFFu);
  EXPECT_EQ(high[1].instruction.immediates[0], 0x7FFFFu);

  const AsmList low = asmc.addiValue(2, 0, FakeValue{-5000000000.0});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "value -5e+09 is out of range for 32 bits");
  EXPECT_EQ(asmc.immediateFromValue(FakeValue{-5000000000.0}), 0x80000000u);
  EXPECT_EQ(low[1].instruction.immediates[0], 0x80000u);

  EXPECT_EQ(asmc.immediateFromValue(FakeValue{-3.0}), 0xFFFFFFFDu);
  EXPECT_EQ(asmc.oriValue(2, 4, FakeValue{1.0}).front().instruction.opcode, opcodes::ori);
  // The third warning belongs to the immediateFromValue() call with -5e9; converting -3.0 and 1.0
  // adds none.
  EXPECT_EQ(warnings.size(), 3u);
}

TEST(AsmCommandsBuilders, RegisterChecks) {
  AsmCommands asmc(awgkind::morzan);
  struct Case {
    std::function<void()> build;
    const char* text;
  };
  // registerOp() reports the lower-case mnemonic, the other builders an upper-case name. The WVFI
  // case also fixes the order of checks: Morzan has no such opcode, but the bad register is
  // reported first.
  const Case cases[] = {
      {[&] { asmc.registerOp(opcodes::subr, -1, 2); }, "subr"},
      {[&] { asmc.prf(1, -1, 0); }, "PRF"},
      {[&] { asmc.brnz(-1, "x"); }, "BRNZ"},
      {[&] { asmc.brgz(-1, "x"); }, "BRGZ"},
      {[&] { asmc.ld(-1, 1); }, "LD"},
      {[&] { asmc.st(-1, 1); }, "ST"},
      {[&] { asmc.wtrig(-1, 1); }, "WTRIG"},
      {[&] { asmc.ldio(-1); }, "LDIO"},
      {[&] { asmc.sdio(-1); }, "SDIO"},
      {[&] { asmc.sdi(-1); }, "SDI"},
      {[&] { asmc.ltrig(-1); }, "LTRIG"},
      {[&] { asmc.strig(-1); }, "STRIG"},
      {[&] { asmc.lcnt(-1, 2); }, "LCNT"},
      {[&] { asmc.luser(-1, 2); }, "LUSER"},
      {[&] { asmc.suser(-1, 2); }, "SUSER"},
      {[&] { asmc.wvf(-1, 0, 0); }, "WVF"},
      {[&] { asmc.wvfi(-1, 0, 0); }, "WVFI"},
      {[&] { asmc.brz(-1, "x"); }, "BRZ"},
      {[&] { asmc.ssl(-1); }, "SSL"},
      {[&] { asmc.ssr(-1); }, "SSR"},
      {[&] { asmc.ldiotrig(-1); }, "LDIOTRIG"},
      {[&] { asmc.smap(1, -1, 0); }, "SMAP"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrownText(c.build), std::string(c.text) + " command without valid register");
}

TEST(AsmCommandsBuilders, FixedAddressesAndRecords) {
  AsmCommands asmc(awgkind::velmar);
  asmc.line = 4;
  EXPECT_EQ(texts({asmc.ldio(2), asmc.sdio(2), asmc.sdi(2), asmc.ltrig(2), asmc.strig(2), asmc.lcnt(2, 3),
                   asmc.storeZeroAt110(), asmc.storeZeroAt64Plus(5), asmc.clearRegister(6), asmc.setRegisterToOne(6),
                   asmc.prf(1, 2, 3), asmc.wtrig(4, 4), asmc.cwvf(9), asmc.cwvfr(2), asmc.wtrigi(3)}),
            "\tld R2, 32\n\tst R2, 32\n\tst R2, 33\n\tld R2, 34\n\tst R2, 34\n\tld R2, 103\n\tst R0, 110\n"
            "\tst R0, 69\n\taddi R6, R0, 0\n\taddi R6, R0, 1\n\tprf R1, R2, 3\n\twtrig R4, R4\n\tcwvf 9\n"
            "\tcwvfr R2\n\twtrigi 3\n");
  EXPECT_EQ(texts(asmc.programHeader()), "\tst R0, 68\n\tst R0, 69\n");
  // smap() uses R3 as its work register: it builds 0x400000 there as 1024 << 12 before storing it,
  // so the old content of R3 is lost.
  EXPECT_EQ(texts(asmc.smap(3, 4, 0x400000)), "\taddi R3, R0, 0\n\taddiu R3, R3, 1024\n\tst R3, 98\n\tst R4, 99\n");

  const AsmEntry branch = asmc.brnz(2, "target", true);
  EXPECT_TRUE(branch.noOptimize);
  EXPECT_EQ(branch.line, 4);
  const AsmEntry label = asmc.label("target");
  EXPECT_EQ(label.instruction.opcode, opcodes::label);
  EXPECT_EQ(label.line, 0);
  const AsmEntry error = asmc.message("bad", true);
  EXPECT_EQ(error.instruction.label, "ebad");
  EXPECT_EQ(error.line, 0);
  EXPECT_EQ(asmc.message("note", false).instruction.label, "inote");
  // wwvfq and wprf have the same word in the opcode table, so this comparison cannot tell the two
  // names apart.
  EXPECT_EQ(asmc.wwvfq().instruction.opcode, opcodes::wprf);
}

// R5 serves twice, as the 1 that is stored and as 2048 << 12 = 0x800000 for the first wtrig, so
// its loads must not move past their uses. R6 holds 0x400000 for the second wtrig from the start.
// With true, address 68 is set before the first wtrig; with false, address 69 is set between the
// two.
TEST(AsmCommandsBuilders, SyncHandshake) {
  AsmCommands asmc(awgkind::morzan);
  EXPECT_EQ(texts(asmc.syncHandshake(5, 6, true)),
            "\taddi R6, R0, 0\n\taddiu R6, R6, 1024\n\taddi R5, R0, 1\n\tst R5, 68\n\taddi R5, R0, 0\n"
            "\taddiu R5, R5, 2048\n\twtrig R5, R5\n\tst R0, 68\n\twtrig R6, R6\n\tst R0, 68\n");
  EXPECT_EQ(texts(asmc.syncHandshake(5, 6, false)),
            "\taddi R6, R0, 0\n\taddiu R6, R6, 1024\n\taddi R5, R0, 0\n\taddiu R5, R5, 2048\n\twtrig R5, R5\n"
            "\taddi R5, R0, 1\n\tst R5, 69\n\twtrig R6, R6\n\tst R0, 69\n");
}

TEST(AsmCommandsGenerations, ImplementationChoice) {
  for (std::uint32_t type : {2u, 8u, 16u, 32u}) {
    EXPECT_NE(dynamic_cast<AsmCommandsImplMorzan*>(AsmCommandsImpl::create(type).get()), nullptr) << type;
  }
  // Types outside the Morzan list, 0 and 64 among them, get the Velmar implementation instead of
  // an error.
  for (std::uint32_t type : {1u, 4u, 0u, 64u}) {
    EXPECT_NE(dynamic_cast<AsmCommandsImplVelmar*>(AsmCommandsImpl::create(type).get()), nullptr) << type;
  }
}

TEST(AsmCommandsGenerations, Morzan) {
  AsmCommands asmc(awgkind::morzan);
  EXPECT_TRUE(asmc.impl->encodesMarkerBits());
  // A zero second register selects the shorter wvfe form, and wvfs() prints a register of -1 as R0
  // instead of throwing.
  EXPECT_EQ(texts({asmc.wvf(3, 0, 7), asmc.wvf(3, 5, 7), asmc.wvfs(1, 3, 10), asmc.wvfs(0, -1, 10), asmc.wvft(4, 2),
                   asmc.ssl(3), asmc.ssr(3), asmc.ldiotrig(2), asmc.brz(2, "a")}),
            "\twvfe R3, 7\n\twvf R3, R5, 7\n\twvfs 1, R3, 10\n\twvfs 0, R0, 10\n\twvfet R4, 2\n\tssl R3, R0\n"
            "\tssr R3, R0\n\tld R2, 104\n\tbrz R2, a\n");
  const AsmEntry jump = asmc.jump("loop", true);
  EXPECT_EQ(Assembler::toString(jump.instruction), "\tjmp loop");
  EXPECT_TRUE(jump.noOptimize);
  EXPECT_EQ(thrownText([&] { asmc.wvfi(1, 0, 0); }), "WVFI is not a valid opcode");
  // The first operand of wvfs is a one-bit field: 0 and 1 pass, 2 does not.
  EXPECT_EQ(thrownText([&] { asmc.wvfs(2, 3, 10); }), "value 2 is out of range for 1 bits");
  EXPECT_EQ(asmc.impl->wprf(1).instruction.opcode, opcodes::empty);
  EXPECT_EQ(asmc.impl->wwvfq(1).instruction.opcode, opcodes::wwvfq);
}

TEST(AsmCommandsGenerations, Velmar) {
  AsmCommands asmc(awgkind::velmar);
  EXPECT_FALSE(asmc.impl->encodesMarkerBits());
  EXPECT_EQ(
      texts({asmc.wvf(3, 0, 7), asmc.wvf(3, 5, 7), asmc.wvfi(3, 0, 7), asmc.ssl(3), asmc.ssr(3), asmc.ldiotrig(2)}),
      "\twvf R3, R0, 7\n\twvf R3, R5, 7\n\twvfi R3, R0, 7\n\tssl R3, R3\n\tssr R3, R3\n\tld R2, 96\n");
  const AsmEntry jump = asmc.jump("loop", true);
  // Velmar expresses a jump as brz on R0, the register that reads as zero, so the branch is always
  // taken.
  EXPECT_EQ(Assembler::toString(jump.instruction), "\tbrz R0, loop");
  EXPECT_TRUE(jump.noOptimize);
  // Neither register is negative here; a second register of 2 is refused, while 0 is accepted
  // above.
  EXPECT_EQ(thrownText([&] { asmc.wvfi(1, 2, 0); }), "WVFI command without valid register");
  EXPECT_EQ(thrownText([&] { asmc.wvfs(1, 3, 10); }), "WVFS is not a valid opcode");
  EXPECT_EQ(thrownText([&] { asmc.wvft(3, 10); }), "WVFT is not a valid opcode");
  EXPECT_EQ(thrownText([&] { asmc.impl->wwvfq(0); }), "WWVFQ is not a valid opcode");
  EXPECT_EQ(asmc.impl->wprf(1).instruction.opcode, opcodes::wprf);
}

}  // namespace
}  // namespace vantrel
