// The optimizer's passes on hand-made instruction lists, register packing
// with its constant re-load retry, and the message entries.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <utility>

#include "../driver/SequencerSimulator.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/optimizer/Optimizer.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchTree.hpp"

namespace vantrel {
namespace {

// Builds one list entry. A register of -1 means that the instruction does not use that operand.
AsmEntry entry(std::uint32_t opcode, std::int32_t a, std::int32_t b, std::int32_t c,
               std::vector<std::uint32_t> immediates = {}, std::string label = {}, std::int32_t line = 1) {
  Assembler r(opcode);
  r.regA = a;
  r.regB = b;
  r.regC = c;
  r.immediates = std::move(immediates);
  r.label = std::move(label);
  return AsmEntry(r, line);
}
// The destination comes first, then the source, then the constant. Register 0 reads as zero, so
// addi(4, 0, 5) simply loads 5 into R4.
AsmEntry addi(std::int32_t a, std::int32_t c, std::uint32_t v, std::int32_t line = 1) {
  return entry(opcodes::addi, a, -1, c, {v}, {}, line);
}
AsmEntry addiu(std::int32_t a, std::int32_t c, std::uint32_t v) { return entry(opcodes::addiu, a, -1, c, {v}); }
// A store reads its value from regC and writes no register, while a load writes regA. The live
// ranges in the packing tests follow from this.
AsmEntry st(std::int32_t c, std::uint32_t address, std::int32_t line = 1) {
  return entry(opcodes::st, -1, -1, c, {address}, {}, line);
}
AsmEntry ld(std::int32_t a, std::uint32_t address, std::int32_t line = 1) {
  return entry(opcodes::ld, a, -1, -1, {address}, {}, line);
}
AsmEntry label(const std::string& name) { return entry(opcodes::label, -1, -1, -1, {}, name, 0); }
AsmEntry jmp(const std::string& target) { return entry(opcodes::jmp, -1, -1, -1, {}, target); }
AsmEntry brz(std::int32_t c, const std::string& target) { return entry(opcodes::brz, -1, -1, c, {}, target); }
AsmEntry brgz(std::int32_t c, const std::string& target) { return entry(opcodes::brgz, -1, -1, c, {}, target); }
AsmEntry nop() { return entry(opcodes::nop, -1, -1, -1); }
AsmEntry end() { return entry(opcodes::end, -1, -1, -1); }
// A default entry carries the empty opcode but still has an id of its own, which a prefetch node
// can refer to.
AsmEntry marker() { return AsmEntry(); }

// Removed instructions stay in the list as empty entries, so positions in the output match those
// in the input and the tests can index both alike.
std::vector<std::uint32_t> opcodesOf(const AsmList& list) {
  std::vector<std::uint32_t> out;
  for (const AsmEntry& e : list) out.push_back(e.instruction.opcode);
  return out;
}

// Drops the empty entries, leaving only real records for the simulator.
std::vector<Assembler> recordsOf(const AsmList& list) {
  std::vector<Assembler> out;
  for (const AsmEntry& e : list) {
    if (e.instruction.opcode != opcodes::empty) out.push_back(e.instruction);
  }
  return out;
}

constexpr std::uint32_t E = opcodes::empty;

class OptimizerTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and append to its vectors, so the optimizer must not outlive
  // the test that made it.
  Optimizer make(std::uint64_t flags) {
    return Optimizer(
        constants, flags, [this](const std::string& t, std::int32_t l) { errors.emplace_back(t, l); },
        [this](const std::string& t, std::int32_t l) { infos.emplace_back(t, l); });
  }
  DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  std::vector<std::pair<std::string, std::int32_t>> errors;
  std::vector<std::pair<std::string, std::int32_t>> infos;
};

TEST_F(OptimizerTest, FlagWordZeroOnlyConvertsMessages) {
  // Holds a pair that could be folded, beside a jump and a label, and all of it must survive as
  // long as no pass is switched on.
  const AsmList list{addi(1, 0, 0), addiu(1, 1, 3), jmp("a"), nop(), label("a"), st(1, 5)};
  Optimizer o = make(0);
  EXPECT_EQ(opcodesOf(o.optimize(list)), opcodesOf(list));
  EXPECT_EQ(opcodesOf(o.run(list)), opcodesOf(list));
}

TEST_F(OptimizerTest, UnreachableCodeEndsAtALabelAnEarlierBranchNames) {
  // The marker in the dead region takes its prefetch node out of the tree.
  auto root = Node::create(nodekind::load, 0);
  // The node takes the id of the marker entry and hangs between root and after, so removing it
  // must join those two.
  AsmEntry dead = marker();
  dead.node = Node::create(nodekind::play, dead.asmId);
  auto after = Node::create(nodekind::play, 99);
  root->next = dead.node;
  dead.node->next = after;
  linkParents(root);

  // The jump at position 0 makes what follows dead. l1 does not end the dead stretch, because the
  // only branch to it comes later, at position 7; l2 does, as position 0 names it. The label l1
  // itself is kept, since that later jump still needs its target. The same jump makes the closing
  // end unreachable.
  const AsmList list{jmp("l2"), st(1, 1), label("l1"), dead, st(2, 2), label("l2"), st(3, 3), jmp("l1"), end()};
  Optimizer o = make(optflags::unreachable);
  const AsmList out = o.optimize(list);
  EXPECT_EQ(opcodesOf(out), (std::vector<std::uint32_t>{opcodes::jmp, E, opcodes::label, E, E, opcodes::label,
                                                        opcodes::st, opcodes::jmp, E}));
  EXPECT_EQ(root->next, after);
  // The removed entry also lets go of its node, so nothing later can reach it through the list.
  EXPECT_EQ(out[3].node, nullptr);

  // brz on register 0 always jumps; on any other register it may not.
  const AsmList conditional{brz(4, "x"), st(1, 1), brz(0, "x"), st(2, 2), label("x"), end()};
  EXPECT_EQ(opcodesOf(o.optimize(conditional)),
            (std::vector<std::uint32_t>{opcodes::brz, opcodes::st, opcodes::brz, E, opcodes::label, opcodes::end}));
}

TEST_F(OptimizerTest, BranchesToTheNextLabelGo) {
  // Only an empty entry and another label lie between the first jump and b, so jumping changes
  // nothing. The branch to c arrives there whether taken or not. The jump to d skips a nop, a real
  // instruction, and has to stay.
  AsmList list{jmp("b"), marker(), label("a"), label("b"), brgz(3, "c"), label("c"), jmp("d"), nop(), label("d")};
  Optimizer o = make(optflags::branchToNext);
  EXPECT_EQ(opcodesOf(o.run(list)), (std::vector<std::uint32_t>{E, E, opcodes::label, opcodes::label, E, opcodes::label,
                                                                opcodes::jmp, opcodes::nop, opcodes::label}));
  // An entry marked this way is left alone even where the pass would remove it.
  list[0].noOptimize = true;
  EXPECT_EQ(o.run(list)[0].instruction.opcode, opcodes::jmp);
}

TEST_F(OptimizerTest, UnusedLabelsGoAndAdjacentLabelsMerge) {
  // l2 directly follows l1, so it is merged into l1 and the jump to l2 must be redirected. No
  // branch names "unused", so it disappears.
  const AsmList list{label("l1"), label("l2"), label("unused"), nop(),        brz(1, "l1"), jmp("l2"),
                     label("l3"), marker(),    label("l4"),     brz(2, "l3"), brz(2, "l4")};
  Optimizer o = make(optflags::labels);
  const AsmList out = o.run(list);
  EXPECT_EQ(out[0].instruction.label, "l1");
  EXPECT_EQ(out[1].instruction.opcode, E);
  EXPECT_EQ(out[2].instruction.opcode, E);
  // The name is cleared along with the opcode, so a removed label can't be found by name any more.
  EXPECT_EQ(out[2].instruction.label, "");
  EXPECT_EQ(out[4].instruction.label, "l1");
  EXPECT_EQ(out[5].instruction.label, "l1");
  // An empty entry between two labels ends the merge.
  EXPECT_EQ(out[8].instruction.opcode, opcodes::label);
  EXPECT_EQ(out[10].instruction.label, "l4");
}

TEST_F(OptimizerTest, AClearAndItsAddUpperBecomeOneAddUpper) {
  // Clearing R5 and then adding to its upper part equals one add-upper that reads register 0, so
  // the first instruction becomes redundant.
  const AsmList list{addi(5, 0, 0), addiu(5, 5, 3)};
  Optimizer o = make(optflags::registerWrites);
  const AsmList out = o.run(list);
  EXPECT_EQ(out[0].instruction.opcode, E);
  EXPECT_EQ(Assembler::toString(out[1].instruction), "\taddiu R5, R0, 3");
  AsmList kept = list;
  // Protecting the clear alone is enough to block the fold, as the second instruction relies on
  // it.
  kept[0].noOptimize = true;
  EXPECT_EQ(o.run(kept)[0].instruction.opcode, opcodes::addi);
}

TEST_F(OptimizerTest, DeadWritesGoAndMovesAreFolded) {
  const AsmList list{addi(3, 0, 7),                           // never read
                     addi(4, 0, 5), addi(6, 4, 0), st(6, 1),  // R4 only copied into R6
                     addi(8, 0, 1), addi(8, 8, 1), st(8, 2),  // read and rewritten: kept
                     addi(9, 0, 2)};                          // the last entry
  // With packing switched on as well, register numbers change, so the checks below avoid fixed
  // numbers.
  Optimizer o = make(optflags::registerWrites | optflags::registerPacking);
  const AsmList out = o.run(list);
  EXPECT_EQ(out[0].instruction.opcode, E);
  EXPECT_EQ(out[2].instruction.opcode, E);
  EXPECT_EQ(out[1].instruction.opcode, opcodes::addi);
  // Once the copy is gone, the store must read the very register that the constant load writes,
  // whatever its number.
  EXPECT_EQ(out[1].instruction.regA, out[3].instruction.regC);
  EXPECT_EQ(out[4].instruction.opcode, opcodes::addi);
  EXPECT_EQ(out[5].instruction.opcode, opcodes::addi);
  EXPECT_EQ(out[7].instruction.opcode, E);
}

TEST_F(OptimizerTest, RegistersWithDisjointRangesShareOne) {
  // R7 lives over positions 1 to 2 and R9 over 3 to 4, so both become R1. R12 (5 to 7) and R13 (6
  // to 8) overlap and need R1 and R2. The leading nop keeps position 0 free, which the last case
  // treats separately.
  const AsmList list{nop(), ld(7, 1), st(7, 1), ld(9, 2), st(9, 2), ld(12, 3), ld(13, 4), st(12, 3), st(13, 4), end()};
  Optimizer o = make(optflags::registerPacking);
  const AsmList out = o.run(list);
  EXPECT_EQ(out[1].instruction.regA, 1);
  EXPECT_EQ(out[3].instruction.regA, 1);
  EXPECT_EQ(out[5].instruction.regA, 1);
  EXPECT_EQ(out[6].instruction.regA, 2);
  EXPECT_EQ(out[8].instruction.regC, 2);

  // A register first used at position 0 stays where it is.
  const AsmList first{ld(2, 1), st(2, 1)};
  EXPECT_EQ(o.run(first)[0].instruction.regA, 2);
}

// A register used inside a loop stays live up to the loop's back branch, so
// a register used later in the body cannot take it over.
TEST_F(OptimizerTest, ALoopKeepsItsRegistersAliveToTheBackBranch) {
  // R5 is last read at position 3 but has to last until the branch at 7, because the next round
  // reads it again. R6 covers 4 to 5 and R7 6 to 7, so these two can share R2.
  const AsmList list{nop(), ld(5, 9), label("loop"), st(5, 1), ld(6, 2), st(6, 2), ld(7, 3), brgz(7, "loop"), end()};
  Optimizer o = make(optflags::registerPacking);
  const AsmList out = o.run(list);
  EXPECT_EQ(out[1].instruction.regA, 1);
  EXPECT_EQ(out[4].instruction.regA, 2);
  EXPECT_EQ(out[6].instruction.regA, 2);  // behind R6: shares its register
  EXPECT_EQ(out[7].instruction.regC, 2);
}

AsmList overlapping(std::int32_t count, bool constants) {
  AsmList list;
  for (std::int32_t r = 1; r <= count; ++r) list.push_back(constants ? addi(r, 0, 100 + r, r) : ld(r, r, r));
  for (int i = 0; i < 12; ++i) list.push_back(nop());
  for (std::int32_t r = 1; r <= count; ++r) list.push_back(st(r, r, 100 + r));
  list.push_back(end());
  return list;
}

TEST_F(OptimizerTest, SixteenOverlappingRegistersDoNotFit) {
  // This is static state shared by the tests in the process, so each test that depends on it sets
  // it first. 100 lies above the highest register number used in these lists, 20.
  GlobalResources::reg = 100;
  Optimizer o = make(optflags::registerPacking);
  // Fifteen is the limit for values alive at once: registers run from 0 to 15, and register 0 is
  // taken up by the constant zero.
  EXPECT_NO_THROW(o.run(overlapping(15, false)));
  try {
    o.run(overlapping(16, false));
    FAIL() << "packing succeeded";
  } catch (const OptimizeException& e) {
    EXPECT_STREQ(e.what(), "run out of free registers, please reduce complexity");
    EXPECT_EQ(e.line, 16);  // where register 16, the first without room, is first used
  }
}

TEST_F(OptimizerTest, ConstantsFarFromTheirUsesAreLoadedAgainInFrontOfThem) {
  GlobalResources::reg = 100;
  Optimizer o = make(optflags::registerPacking);
  // Twenty constants can't all be held at once, so this succeeds only if they are loaded anew near
  // their uses. The input is kept for the comparison at the end.
  const AsmList input = overlapping(20, true);
  const AsmList out = o.run(input);
  const std::vector<Assembler> records = recordsOf(out);
  // An unused operand is -1 and passes as well, so this needs no distinction by opcode.
  for (const Assembler& r : records) {
    EXPECT_LT(r.regA, 16);
    EXPECT_LT(r.regC, 16);
  }
  // Every store is preceded by its own constant load, with the store's line.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].instruction.opcode != opcodes::st) continue;
    // Stops the test before the index i - 1 could wrap around at the front of the list.
    ASSERT_GE(i, 1u);
    // The load must be the direct neighbour, without even an empty entry between it and the store.
    const AsmEntry& load = out[i - 1];
    EXPECT_EQ(load.instruction.opcode, opcodes::addi);
    EXPECT_EQ(load.instruction.regA, out[i].instruction.regC);
    EXPECT_EQ(load.line, out[i].line);
  }
  // Same stores as the unoptimized program.
  const testing::SequencerRun expected = testing::SequencerSimulator(recordsOf(input)).run();
  const testing::SequencerRun actual = testing::SequencerSimulator(records).run();
  ASSERT_TRUE(actual.finished);
  // Fatal on a mismatch, because the loop below indexes both runs with the same count.
  ASSERT_EQ(actual.stores.size(), expected.stores.size());
  for (std::size_t i = 0; i < expected.stores.size(); ++i) {
    EXPECT_EQ(actual.stores[i].address, expected.stores[i].address);
    EXPECT_EQ(actual.stores[i].value, expected.stores[i].value);
  }
}

// One instruction reading two far constants gets both re-loads in front.
TEST_F(OptimizerTest, TwoReloadedConstantsOfOneInstructionBothSurvive) {
  GlobalResources::reg = 100;
  AsmList list = overlapping(16, true);
  AsmEntry both = entry(opcodes::prf, -1, 1, 2, {64});
  // Goes in front of the closing end, after the stores, so it reads R1 and R2 far from the loads
  // that set them to 101 and 102.
  list.insert(list.end() - 1, both);
  Optimizer o = make(optflags::registerPacking);
  const AsmList out = o.run(list);
  std::size_t at = 0;
  while (out[at].instruction.opcode != opcodes::prf) ++at;
  const Assembler& prf = out[at].instruction;
  std::map<std::int32_t, std::uint32_t> loaded;  // register -> constant, from the loads right in front
  // Walks back from the prf and stops at the first entry that is not an addi. The condition tests
  // k before lowering it, so position 0 is visited and the unsigned index never wraps inside the
  // body.
  for (std::size_t k = at; k-- > 0 && out[k].instruction.opcode == opcodes::addi;) {
    // emplace keeps the first value seen for a register, which is the load nearest to the prf and
    // so the one in effect. If both constants were loaded into the same register, the checks below
    // would fail.
    loaded.emplace(out[k].instruction.regA, out[k].instruction.immediates[0]);
  }
  ASSERT_EQ(loaded.count(prf.regB), 1u);
  ASSERT_EQ(loaded.count(prf.regC), 1u);
  EXPECT_EQ(loaded[prf.regB], 101u);
  EXPECT_EQ(loaded[prf.regC], 102u);
}

TEST_F(OptimizerTest, MessageEntriesBecomeCompilerMessages) {
  // The first letter of the label selects the callback, i for infos and e for errors; the rest is
  // the text, reported with the entry's line. Another letter, as in "xdropped", reports nothing,
  // yet the entry is still emptied.
  AsmEntry info(Assembler(opcodes::message), 4);
  info.instruction.label = "ihello";
  AsmEntry error(Assembler(opcodes::message), 7);
  error.instruction.label = "ebroken";
  AsmEntry other(Assembler(opcodes::message), 9);
  other.instruction.label = "xdropped";
  Optimizer o = make(0);
  EXPECT_EQ(opcodesOf(o.run({info, error, other})), (std::vector<std::uint32_t>{E, E, E}));
  EXPECT_EQ(infos, (std::vector<std::pair<std::string, std::int32_t>>{{"hello", 4}}));
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::int32_t>>{{"broken", 7}}));

  // Empty callbacks are not skipped: calling an empty std::function throws, so whoever feeds in
  // messages has to supply both.
  Optimizer silent(constants, 0, {}, {});
  EXPECT_THROW(silent.run({info}), std::bad_function_call);
}

}  // namespace
}  // namespace vantrel
