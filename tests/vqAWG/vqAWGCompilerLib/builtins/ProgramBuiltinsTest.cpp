// Rate and precompensation markers, the time trigger, compile-time messages,
// locks and core synchronisation.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;
using Lines = std::vector<std::string>;

// The derived fixture gives these tests their own suite name. A kind chosen with setKind holds for
// the compilations that follow it within the same test, so its position among the checks matters.
class ProgramBuiltins : public BuiltinsFixture {};

// The message entries of info and error reach the compiler's messages once
// the optimizer has run, each at the line of its call.
TEST_F(ProgramBuiltins, InfoFormatsCompileTimeValues) {
  const BuiltinCompilation c = compile(
      "info(\"a%1%\", 29);\ninfo(\"b%1%\", 3.5);\ninfo(\"c%1%\", -1);\ninfo(\"d%1%\", -2147483647 - 1);\n"
      "info(\"f%1%\", true);\ninfo(\"g%1%\", -3.0);\ninfo(\"h%1%\", 3.14159265);\nerror(\"%1% and %2%\", \"x\", 7);");
  // The call of error makes the whole compilation fail with this general text, yet the messages
  // gathered up to then must still be readable.
  EXPECT_EQ(c.failure, "Compiler error while assembling output file");
  // Values print in short form: true becomes 1, -3.0 loses its fraction and 3.14159265 is cut to
  // six significant digits, 3.14159.
  const Lines infos = {"a29", "b3.5", "c-1", "d-2147483648", "f1", "g-3", "h3.14159"};
  for (std::size_t i = 0; i < infos.size(); ++i) {
    EXPECT_TRUE(c.hasMessage(Type::info, static_cast<std::int32_t>(i + 1), infos[i])) << infos[i] << "\n"
                                                                                      << c.messageText();
  }
  EXPECT_TRUE(c.hasMessage(Type::error, 8, "x and 7")) << c.messageText();
  // Message entries serve the compiler only, so none may remain in the finished program.
  for (const AsmEntry& e : c.program) EXPECT_NE(e.instruction.opcode, opcodes::message);
}

TEST_F(ProgramBuiltins, MessageEntriesBelongToTheLineOfTheCall) {
  const BuiltinCompilation c = compile("var x = 1;\n\ninfo(\"at three\");");
  ASSERT_EQ(c.failure, "") << c.messageText();
  EXPECT_TRUE(c.hasMessage(Type::info, 3, "at three")) << c.messageText();
}

// The placeholders decide how many arguments must follow the text: two placeholders with one value
// ask for more, one placeholder with two values asks for less. A var has no value at compile time
// and is refused as well. The number 5e9, beyond the 32-bit range, and a placeholder without its
// closing percent sign share one message.
TEST_F(ProgramBuiltins, MessageFormatRefusals) {
  const struct {
    const char* source;
    const char* error;
  } cases[] = {
      {"info(\"%1% %2%\", 1);", "1: function 'info' expected more arguments with the given string"},
      {"info(\"%1%\", 1, 2);", "1: function 'info' expected less arguments with the given string"},
      {"info(5);", "1: invalid argument type const in function 'info'; expects argument '1' to be string"},
      {"var v = 1;\ninfo(\"%1%\", v);",
       "2: invalid argument type var in function 'info'; expects argument '2' to be string"},
      {"info();", "1: function 'info' accepts a single argument"},
      {"error(\"%1%\", 5e9);", "1: function 'error' can't interpret the format of the given string"},
      {"error(\"%1\", 5);", "1: function 'error' can't interpret the format of the given string"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.source), c.error) << c.source;
}

TEST_F(ProgramBuiltins, MarkersCarryTheirValues) {
  const BuiltinCompilation c = compile("setRate(2);\nsetPrecompClear(5);\nsetPrecompClear(0);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  std::vector<std::int32_t> seen;
  for (const auto& node : c.markers()) {
    if (node->kind == nodekind::rate) seen.push_back(node->globalRate);
    // Adding 100 keeps precompensation states apart from rates in the single list, so one
    // comparison covers values and order. setPrecompClear(5) must give 101, since a nonzero
    // argument is stored as state 1.
    if (node->kind == nodekind::setPrecomp) seen.push_back(100 + node->precompState);
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{2, 101, 100}));
  EXPECT_EQ(errorOf("setRate();"), "1: setRate expects just one const argument");
  EXPECT_EQ(errorOf("var v = 1;\nsetRate(v);"), "2: setRate expects a const argument");
  setKind(awgkind::pantorQa);
  EXPECT_EQ(errorOf("setRate(2);"), "1: function 'setRate' not supported on XLSRM devices");
}

TEST_F(ProgramBuiltins, TimeTriggerPair) {
  setKind(awgkind::velmar);
  EXPECT_EQ(body("now();"), Lines{"st R0, 28"});
  // The target time is computed from R0 and stored before the wait begins. The trigger bit 524288
  // is built in two steps, and the same register then serves as both operands of wtrig.
  EXPECT_EQ(body("at(100);"),
            (Lines{"addi R1, R0, 100", "st R1, 29", "addi R2, R0, 0", "addiu R2, R2, 524288", "wtrig R2, R2"}));
  const BuiltinCompilation logical = compile("at(true);");
  EXPECT_TRUE(logical.hasMessage(Type::warning, 1, "function 'at' called with logical value instead of cycle count"));
  EXPECT_EQ(errorOf("now(1);"), "1: function 'now' expects no arguments");
}

TEST_F(ProgramBuiltins, SyncDependsOnTheGeneration) {
  // This first check runs on the kind the fixture starts with, before setKind is called.
  EXPECT_EQ(body("sync();"), Lines{"st R0, 110"});
  setKind(awgkind::drosik);
  EXPECT_EQ(body("sync();"), Lines{});
  setKind(awgkind::velmar);
  const BuiltinCompilation c = compile("sync();");
  ASSERT_EQ(c.failure, "");
  bool marker = false;
  // On this kind the evidence is a node in the tree, so the markers are searched instead of the
  // instruction listing.
  for (const auto& node : c.markers()) marker = marker || node->kind == nodekind::syncVelmar;
  EXPECT_TRUE(marker);
  setKind(awgkind::pantorQa);
  EXPECT_EQ(errorOf("sync();"), "1: function 'sync' not supported on XLSRM devices");
}

TEST_F(ProgramBuiltins, LocksNeedARegisteredWave) {
  setKind(awgkind::velmar);
  // A string literal is not a wave variable, so the type check answers here, while the empty
  // unlock call fails on its argument count.
  EXPECT_EQ(errorOf("lock(\"w\");"), "1: it's just possible to lock variables of type wave");
  EXPECT_EQ(errorOf("unlock();"), "1: unlock expects exactly one argument");
}

}  // namespace
}  // namespace vantrel::testing
