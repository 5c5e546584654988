// The registry and dispatch of the built-in library, through whole
// compilations: math calls, deprecated and refused names, device checks and
// the external triggering mode.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;

class BuiltinDispatch : public BuiltinsFixture {};

TEST_F(BuiltinDispatch, MathFunctionsFoldToConstantsOfConstArgumentsOnly) {
  EXPECT_EQ(errorOf("const a = acos(2);"), "1: acos: invalid argument");
  EXPECT_EQ(errorOf("var v = 1;\nconst c = sqrt(v);"), "2: function 'sqrt' expects only const arguments");
  // sqrt(16) is the constant 4: the only code is the wait for it.
  EXPECT_EQ(body("const c = sqrt(16);\nwait(c);"), (std::vector<std::string>{"addi R1, R0, 4", "st R1, 105"}));
  // A one-argument math function with two arguments is not a math call: it
  // goes to the waveform functions, of which there are none here.
  EXPECT_EQ(errorOf("const c = sin(1, 2);"), "1: calling unknown function 'sin'");
}

TEST_F(BuiltinDispatch, PredefinedNamesCannotBeRedefined) {
  for (const char* name : {"sqrt", "wait", "setUser", "avg"}) {
    const std::string source = std::string("void ") + name + "() { }";
    EXPECT_EQ(errorOf(source),
              std::string("1: function '") + name + "' is a predefined function and cannot be overwritten");
  }
  EXPECT_TRUE(builtins->exists("getTrigger"));
  EXPECT_FALSE(builtins->exists("noSuchFunction"));
}

TEST_F(BuiltinDispatch, DeprecatedNamesWarnAndStillRun) {
  const BuiltinCompilation c = compile("var t = getTrigger(3);\nsetTrigger(t);");
  EXPECT_EQ(c.failure, "") << c.messageText();
  EXPECT_TRUE(c.hasMessage(Type::warning, 1,
                           "function 'getTrigger' is deprecated, please use 'getDigTrigger' or 'getAnaTrigger'"))
      << c.messageText();
  const BuiltinCompilation id = compile("setReadoutRegisterAddress(\"x\");");
  EXPECT_TRUE(
      id.hasMessage(Type::warning, 1, "function 'setReadoutRegisterAddress' is deprecated, please use 'startQA'"))
      << id.messageText();
  // The shared handler reports under its own name.
  EXPECT_TRUE(id.hasMessage(Type::error, 1, "function 'setID' expects a single const, cvar or var argument"))
      << id.messageText();
}

TEST_F(BuiltinDispatch, FifoPlayModeRefusesItsNamesBeforeTheirHandlers) {
  config.fifoMode = true;
  setKind(awgkind::velmar);
  EXPECT_EQ(errorOf("playWaveNow(\"w\");"),
            "1: function 'playWaveNow' is deprecated as not compatible with AWG FIFO architecture");
}

TEST_F(BuiltinDispatch, DeviceChecksNameTheHandlerAndTheModel) {
  setKind(awgkind::pantorQcSg);
  EXPECT_EQ(errorOf("var t = getAnaTrigger(1);"), "1: function 'getAnaTrigger' not supported on XLSRP (SG) devices");
  setKind(awgkind::pantorQa);
  EXPECT_EQ(errorOf("setSeqIndex(1);"), "1: function 'setID' not supported on XLSRM devices");
}

TEST_F(BuiltinDispatch, DioAndQSyncTriggeringCannotBeMixed) {
  EXPECT_EQ(errorOf("waitDIOTrigger();\nwaitQSyncTrigger();"),
            "2: DIO and QSync external triggering can't be mixed in the same program");
  EXPECT_EQ(errorOf("waitQSyncTrigger();\nwaitDIOTrigger();"),
            "2: DIO and QSync external triggering can't be mixed in the same program");
  const BuiltinCompilation twice = compile("waitDIOTrigger();\nwaitDIOTrigger();");
  EXPECT_EQ(twice.failure, "") << twice.messageText();
  EXPECT_EQ(builtins->externalTriggering, ExternalTriggering::dio);
  // A QSync built-in refused by its device check leaves the mode undecided.
  setKind(awgkind::velmar);
  compile("waitQSyncTrigger();");
  EXPECT_EQ(builtins->externalTriggering, ExternalTriggering::undecided);
}

TEST_F(BuiltinDispatch, WaveformFunctionsRunThroughGenerate) {
  // A waveform function called by its name is generate with the name first;
  // the second identical call reuses the waveform.
  const BuiltinCompilation c =
      compile("wave a = sine(64, 1, 0, 1);\nwave b = generate(\"sine\", 64, 1, 0, 1);\nplayWave(a);\nplayWave(b);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  std::vector<std::shared_ptr<Waveform>> played;
  for (const auto& node : c.markers()) {
    if (node->kind == nodekind::play) played.push_back(node->waveform);
  }
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], played[1]);
  EXPECT_EQ(played[0]->generator, "sine");

  EXPECT_EQ(errorOf("wave x = generate();"), "1: generate(string, const...) expects a string as first argument");
  EXPECT_EQ(errorOf("wave x = generate(\"sine\");"),
            "1: called function 'sine' without arguments; string or const arguments expected");
  EXPECT_EQ(errorOf("wave x = nosuch();"),
            "1: called function 'nosuch' without arguments; string or const arguments expected");
  EXPECT_EQ(errorOf("wave x = nosuch(1);"), "1: calling unknown function 'nosuch'");
  EXPECT_EQ(errorOf("var v = 1;\nwave x = sine(v, 1, 0, 1);"), "2: sine can't be called with var arguments");
  // Inside a function definition the parameter makes nothing yet.
  EXPECT_EQ(errorOf("void f(const n) { wave x = sine(n, 1, 0, 1); }"), "");
}

TEST_F(BuiltinDispatch, IdentityAndSeed) {
  EXPECT_EQ(body("setID(5);"), (std::vector<std::string>{"addi R1, R0, 5", "st R1, 33"}));
  EXPECT_EQ(body("var v = 2;\nsetID(v);").back(), "st R1, 33");
  EXPECT_EQ(errorOf("setSeqIndex();"), "1: function 'setID' expects a single const, cvar or var argument");
  EXPECT_EQ(errorOf("randomSeed(1);"), "1: function 'randomSeed' expects 0 arguments, 1 given");
  EXPECT_EQ(body("randomSeed();"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::testing
