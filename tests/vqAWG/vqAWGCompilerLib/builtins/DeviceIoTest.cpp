// The DIO port, QSync and feedback reads, user registers, sweep counts and
// pulse counters.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;
using Lines = std::vector<std::string>;

// Without a setKind call a test compiles for morzan, the fixture's default, with optimization off.
// Each compile replaces the built-in library, so `builtins` describes the latest program, while
// the kind and `config` carry over from one compile to the next within a test.
class DeviceIo : public BuiltinsFixture {};

TEST_F(DeviceIo, SetDioRecordsTheOutputNodeOnce) {
  setKind(awgkind::velmar);
  EXPECT_EQ(body("setDIO(5);\nsetDIO(6);"), (Lines{"addi R1, R0, 5", "st R1, 32", "addi R2, R0, 6", "st R2, 32"}));
  // body() has just compiled this program, so the list is its own. Two setDIO calls leave one
  // pair, while the listing above keeps both stores to address 32.
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x1C0C, 1}));
  setKind(awgkind::morzan);
  // Compiled for its effect on `builtins` alone. The new library starts a new list, so the velmar
  // entry is gone and the first number is the one for morzan.
  compile("setDIO(1);");
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x1A0C, 1}));
  // The other families drive the port without a node: nothing to record.
  setKind(awgkind::pantorQa);
  const BuiltinCompilation c = compile("var v = getDIO();\nsetDIO(v);");
  EXPECT_EQ(c.failure, "") << c.messageText();
  EXPECT_TRUE(builtins->nodes.empty());
  // This covers warnings as well as errors, which the failure text alone would not show.
  EXPECT_EQ(c.messages.size(), 0u) << c.messageText();
}

TEST_F(DeviceIo, DioAndQSyncExcludeEachOther) {
  EXPECT_EQ(errorOf("setDIO(1);\nwaitQSyncTrigger();"),
            "2: DIO and QSync external triggering can't be mixed in the same program");
  EXPECT_EQ(errorOf("waitQSyncTrigger();\nvar d = getDIO();"),
            "2: DIO and QSync external triggering can't be mixed in the same program");
  EXPECT_EQ(errorOf("setDIO(\"x\");"), "1: function 'setDIO' expects a single const, cvar or var argument");
}

TEST_F(DeviceIo, ReadsUseTheAddressOfTheGeneration) {
  // Wrapping a read in setTrigger makes its result visible, since the register that was loaded is
  // then stored to address 34. The CQRT decoder row stores its second argument, 3, to 111 before
  // loading from 107. The getUserReg row stores 1165 to 105 between the read and the trigger
  // store.
  const struct {
    AwgDeviceKind kind;
    const char* source;
    Lines expected;
  } cases[] = {
      {awgkind::drosik, "setTrigger(getDIOTriggered());", {"ld R1, 96", "st R1, 34"}},
      {awgkind::morzan, "setTrigger(getDIOTriggered());", {"ld R1, 104", "st R1, 34"}},
      {awgkind::drosik, "setTrigger(getQSyncData(QSYNC_DATA_RAW));", {"ld R1, 96", "st R1, 34"}},
      {awgkind::morzan,
       "setTrigger(getQSyncData(QSYNC_DATA_CQRT_DECODER, 3));",
       {"addi R1, R0, 3", "st R1, 111", "ld R2, 107", "st R2, 34"}},
      {awgkind::pantorQa, "setTrigger(getQSyncData(0));", {"ld R1, 106", "st R1, 34"}},
      {awgkind::pantorQcSg, "setTrigger(getFeedback(QA_DATA_RAW));", {"ld R1, 192", "st R1, 34"}},
      {awgkind::drosik, "setTrigger(getUser(7));", {"ld R1, 7", "st R1, 34"}},
      {awgkind::morzan, "setTrigger(getUserReg(7));", {"ld R1, 7", "addi R2, R0, 1165", "st R2, 105", "st R1, 34"}},
      {awgkind::velmar, "setTrigger(getSweeperLength(1));", {"ld R1, 35", "st R1, 34"}},
      {awgkind::morzan, "setTrigger(getCnt(1));", {"ld R1, 101", "st R1, 34"}},
  };
  for (const auto& c : cases) {
    // The kind must be set before compiling, because compile hands the device constants and
    // `config` to a new library. The failure text below names the kind since one source can appear
    // under two kinds with different addresses.
    setKind(c.kind);
    EXPECT_EQ(body(c.source), c.expected) << c.source << " on kind " << c.kind;
  }
}

TEST_F(DeviceIo, SetUserRegNotifiesTheInstrument) {
  setKind(awgkind::drosik);
  // Compiled directly because errorOf reports errors and would drop this warning.
  const BuiltinCompilation c = compile("setUser(3, 5);");
  EXPECT_TRUE(c.hasMessage(Type::warning, 1, "function 'setUser' is deprecated, please use 'setUserReg'"))
      << c.messageText();
  // The value goes to the register first: 5 to address 3. Then 11 goes to 16 and the register
  // number to 17, and the trap comes last, when all three stores are done.
  EXPECT_EQ(body("setUserReg(3, 5);"), (Lines{"addi R1, R0, 5", "st R1, 3", "addi R1, R0, 11", "st R1, 16",
                                              "addi R1, R0, 3", "st R1, 17", "trap"}));
  setKind(awgkind::morzan);
  // With two devices the sequence grows: address 0 is loaded and stored back before the trap, and
  // R0 is stored to 110 after it. The register argument 2.7 becomes 2, so it is truncated and not
  // rounded.
  config.deviceCount = 2;
  EXPECT_EQ(body("setUserReg(2.7, 1);"),
            (Lines{"addi R1, R0, 1", "st R1, 2", "addi R1, R0, 11", "st R1, 16", "addi R1, R0, 2", "st R1, 17",
                   "ld R2, 0", "st R2, 0", "trap", "st R0, 110"}));
}

TEST_F(DeviceIo, UserRegistersStayInTheirDocumentedRange) {
  // Registers 16 and above are the trap mailbox and other sequencer
  // addresses: a user-register call must not reach them.
  for (const char* source :
       {"setUserReg(16, 1);", "setUserReg(110, 1);", "setUserReg(-1, 1);", "setUserReg(1024, 1);"}) {
    // 16 is the first number past the range and -1 the first below it. 110 is an address the
    // two-device notification itself writes.
    EXPECT_EQ(errorOf(source), "1: setUserReg register must be in the range of 0 to 15") << source;
  }
  EXPECT_EQ(errorOf("var r = getUserReg(17);"), "1: getUserReg register arguments must be in the range of 0 to 15");
  // 15 is the last register allowed; an empty result means that no error was reported.
  EXPECT_EQ(errorOf("setUserReg(15, 1);"), "");
  EXPECT_EQ(errorOf("setUserReg(\"a\", 1);"), "1: setUserReg expects a const as first argument");
  EXPECT_EQ(errorOf("setUserReg(1, \"a\");"), "1: setUserReg expects a var or const as second argument");
  EXPECT_EQ(errorOf("setUserReg(1);"), "1: setUserReg expects exactly two arguments");
  // A parameter of a function being defined is not tested.
  EXPECT_EQ(errorOf("void f(const n) { setUserReg(n, 1); }"), "");
}

TEST_F(DeviceIo, QSyncRefusals) {
  const struct {
    AwgDeviceKind kind;
    const char* source;
    // The complete errorOf text, line prefix included. As errorOf joins all errors without a
    // separator, an additional error would also break the match.
    const char* error;
  } cases[] = {
      {awgkind::velmar, "var q = getQSyncData(0);", "1: function 'getQSyncData' not supported on VRXDT devices"},
      {awgkind::drosik, "var q = getQSyncData(0, 1);",
       "1: function 'getQSyncData' expects 1 argument(s), 2 argument(s) given"},
      {awgkind::morzan, "var q = getQSyncData();",
       "1: function 'getQSyncData' expects 1 or 2 arguments, 0 argument(s) given"},
      {awgkind::morzan, "var q = getQSyncData(0);", "1: Invalid QSync data_type provided"},
      {awgkind::pantorQcSg, "var q = getQSyncData(4099);", "1: Invalid QSync data_type provided"},
      {awgkind::pantorSg, "var q = getFeedback(4100);", "1: Invalid Feedback data_type provided"},
      {awgkind::morzan, "cvar t = 1024;\nvar q = getQSyncData(t);",
       "2: function 'getQSyncData' expects (const) as argument"},
      {awgkind::morzan, "var c = getCnt(2);", "1: getCnt counter argument must be either 0 or 1"},
      {awgkind::morzan, "var c = getCnt(0, 1);", "1: function 'getCnt' expects a single const, cvar or var argument"},
      {awgkind::velmar, "var s = getSweeperLength(2);", "1: getSweeperLength argument must be 1"},
      {awgkind::velmar, "var s = getSweeperLength();",
       "1: getSweeperLength expects zero arguments or a single const argument"},
  };
  for (const auto& c : cases) {
    setKind(c.kind);
    EXPECT_EQ(errorOf(c.source), c.error) << c.source;
  }
}

}  // namespace
}  // namespace vantrel::testing
