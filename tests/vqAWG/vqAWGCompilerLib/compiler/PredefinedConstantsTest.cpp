/*
 * Checks the table of named constants that a static scope declares for a device type: its size,
 * the names present or absent, their values and the sample rate rules. input() builds the explicit
 * record, declarePredefinedConstants fills a StaticResources from it, and a GlobalResources on top
 * of that scope resolves the names. Tests that compare several types build a new StaticResources
 * for each one, so no table mixes the constants of two types. The last test goes the other way in,
 * through a compiler configuration plus device constants, and expects the same table entry by
 * entry.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/compiler/ScopeFixture.hpp"

namespace vantrel {
namespace {

using testing::refusal;

// Device constants of the six AWG device types (own sample rate, QSync shift).
PredefinedConstantsInput input(std::int32_t type, double configured = std::nan("")) {
  // A NaN in configured means that no rate was configured; what gets declared then depends on the
  // type, as SampleRateRules shows.
  PredefinedConstantsInput in;
  in.deviceType = type;
  in.configuredSampleRate = configured;
  switch (type) {
    case 1:
      in.deviceSampleRate = 1.8e9;
      in.qsyncDataShift = 0;
      break;
    case 2:
      in.deviceSampleRate = 2.4e9;
      in.qsyncDataShift = 10;
      break;
    case 4:
      in.deviceSampleRate = 1.8e9;
      in.qsyncDataShift = 0;
      break;
    case 8:
      in.deviceSampleRate = 2e9;
      in.qsyncDataShift = 10;
      break;
    case 16:
      in.deviceSampleRate = 2e9;
      in.qsyncDataShift = 12;
      break;
    case 32:
      in.deviceSampleRate = 2e9;
      in.qsyncDataShift = 12;
      break;
    // Types 0 and 64 land here. SampleRateRules expects no DEVICE_SAMPLE_RATE for type 64 without
    // a configured rate, so this 1e9 must not reach the table.
    default:
      in.deviceSampleRate = 1e9;
      in.qsyncDataShift = 3;
      break;
  }
  return in;
}

class PredefinedConstantsTest : public testing::ScopeFixture {
 protected:
  // Declares into the fixture's static scope, which the global scope already refers to, so lookups
  // through global find the constants at once.
  void declare(const PredefinedConstantsInput& in) { statics->declarePredefinedConstants(in); }
  double get(const std::string& name) { return global->getConstValue(name, 1).value.toDouble(); }
};

// The totals catch a constant that appears or vanishes for one type only. A deliberate change to
// the table has to adjust the count of every type it touches.
TEST_F(PredefinedConstantsTest, CountsPerDeviceType) {
  const std::pair<std::int32_t, std::size_t> counts[] = {{1, 118},  {2, 118},  {4, 131},  {8, 144},
                                                         {16, 118}, {32, 120}, {64, 101}, {0, 101}};
  for (const auto& [type, count] : counts) {
    auto s = std::make_shared<StaticResources>([](const std::string&) {});
    s->declarePredefinedConstants(input(type, 1e9));  // a configured rate declares DEVICE_SAMPLE_RATE for all
    EXPECT_EQ(s->variables.size(), count) << "type " << type;
    for (const auto& v : s->variables) {
      EXPECT_EQ(v.varType, eCONST);
      EXPECT_TRUE(v.assigned);
      // These constants exist at compile time only, so they hold no register, which -1 expresses.
      // Subkind 1 is the one that VarKindsTest names "bool", and only true and false carry it.
      EXPECT_EQ(v.reg, -1);
      EXPECT_EQ(v.value.type(), eVALUE_DOUBLE);
      EXPECT_EQ(v.subkind, (v.name == "true" || v.name == "false") ? 1 : 0) << v.name;
    }
  }
}

TEST_F(PredefinedConstantsTest, SampleRateRules) {
  auto rate = [](std::int32_t type, double configured) -> double {
    auto s = std::make_shared<StaticResources>([](const std::string&) {});
    s->declarePredefinedConstants(input(type, configured));
    auto g = std::make_shared<GlobalResources>(s);
    // The -1 stands for a missing constant. NaN would not do here, because it compares unequal
    // even to itself and EXPECT_EQ could not match it.
    if (!g->variableExists("DEVICE_SAMPLE_RATE")) return -1;
    return g->getConstValue("DEVICE_SAMPLE_RATE", 1).value.toDouble();
  };
  EXPECT_EQ(rate(2, std::nan("")), -1);  // KPGEN without a configured rate
  EXPECT_EQ(rate(64, std::nan("")), -1);
  EXPECT_EQ(rate(2, 1.2e9), 1.2e9);
  EXPECT_EQ(rate(1, std::nan("")), 1.8e9);
  EXPECT_EQ(rate(4, std::nan("")), 1.8e9);
  EXPECT_EQ(rate(16, std::nan("")), 2e9);
  EXPECT_EQ(rate(8, 5e8), 5e8);  // a configured rate wins
  EXPECT_EQ(rate(64, 3e8), 3e8);
}

TEST_F(PredefinedConstantsTest, DeviceSpecificValues) {
  struct Case {
    std::int32_t type;
    const char* name;
    double value;  // NAN: must not exist
  };
  const double none = std::nan("");
  // Where the shift counts, the QSync values are offsets from 1 shifted left: 10 gives 1024 for
  // type 2, with the decoder at 1024 + 2, and 12 gives 4096. Type 8 also has shift 10 yet expects
  // 0, so the type decides too. QA_INT_ALL is the sum of its bits: 1023 covers bits 0 to 9, which
  // is why type 4 has QA_INT_9 but not QA_INT_10. Each _INDEX is the bit number of its trigger: 20
  // gives 1048576, and 31 gives the sign bit of a 32-bit integer, hence -2147483648.
  const Case cases[] = {
      {4, "QSYNC_DATA_RAW", 0},
      {8, "QSYNC_DATA_RAW", 0},
      {2, "QSYNC_DATA_RAW", 1024},
      {2, "QSYNC_DATA_CQRT_DECODER", 1026},
      {16, "QSYNC_DATA_RAW", 4096},
      {32, "QSYNC_DATA_RAW", 4096},
      {32, "QA_DATA_PROCESSED", 4100},
      {16, "QA_DATA_RAW", none},
      {1, "QSYNC_DATA_RAW", none},
      {4, "QA_INT_ALL", 1023},
      {8, "QA_INT_ALL", 65535},
      {8, "QA_INT_10", 1024},
      {4, "QA_INT_10", none},
      {4, "QA_INT_9", 512},
      {8, "QA_GEN_15", 32768},
      {8, "QA_GEN_NONE", 0},
      {8, "AWG_CHAN1", none},
      {8, "AWG_OSC_PHASE_START", none},
      {1, "AWG_CHAN2", 2},
      {1, "AWG_USERREG_SWEEP_COUNT1", 36},
      {1, "AWG_RATE_220KHZ", 13},
      {2, "AWG_RATE_18P75MHZ", 7},
      {32, "AWG_RATE_15P63MHZ", 7},
      {2, "AWG_RATE_220KHZ", none},
      {4, "AWG_INTEGRATION_ARM", 67043328},
      {16, "AWG_MONITOR_TRIGGER", none},
      {64, "AWG_TIME_TRIGGER", -2147483648.0},
      {64, "AWG_TS_TRIGGER", 1073741824},
      {64, "AWG_DEMODRATE_TRIGGER8", 1048576},
      {64, "AWG_DEMODRATE_TRIGGER8_INDEX", 20},
      {64, "AWG_TIME_TRIGGER_INDEX", 31},
      {64, "AWG_QSYNC_TRIGGER_INDEX", 25},
      {64, "AWG_QSYNC_TRIGGER", none},
      {64, "AWG_TRIGGER8", 128},
      {64, "AWG_ENABLE_CHAN2_SIGOUT2", 8},
      {64, "M_PI", 3.141592653589793},
      {64, "M_SQRT1_2", 0.7071067811865476},
      {64, "true", 1},
      {64, "false", 0},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<StaticResources>([](const std::string&) {});
    s->declarePredefinedConstants(input(c.type));
    auto g = std::make_shared<GlobalResources>(s);
    if (std::isnan(c.value)) {
      EXPECT_FALSE(g->variableExists(c.name)) << c.type << " " << c.name;
    } else {
      // Has to be fatal: getConstValue raises an exception for an unknown name, which would hide
      // which case failed.
      ASSERT_TRUE(g->variableExists(c.name)) << c.type << " " << c.name;
      EXPECT_EQ(g->getConstValue(c.name, 1).value.toDouble(), c.value) << c.type << " " << c.name;
    }
  }
}

TEST_F(PredefinedConstantsTest, OnlyTimeTriggerIsNegativeAndNamesCannotBeRedeclared) {
  declare(input(8));
  for (const auto& v : statics->variables) {
    if (v.name != "AWG_TIME_TRIGGER") {
      EXPECT_GE(v.value.toDouble(), 0) << v.name;
    }
  }
  // The double -2147483648 is exactly the smallest 32-bit integer, so the conversion must neither
  // clamp nor wrap it.
  EXPECT_EQ(global->getConstValue("AWG_TIME_TRIGGER", 1).value.toInt(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(refusal([&] { global->declareVar("true", 0); }), "tried to define 'true' but it is already defined");
  // Names of the static scope are taken at any depth, unlike names of an outer ordinary scope,
  // which a child may hide.
  EXPECT_EQ(refusal([&] { global->newScope("x")->declareCvar("M_PI", 0); }),
            "tried to define 'M_PI' but it is already defined");
  EXPECT_EQ(global->getConstValue("true", 1).subkind, 1);
}

// Asking only for the type is enough to raise the warning; the value need not be read. Each of the
// two lookups adds one text, so the second one is at index 1.
TEST_F(PredefinedConstantsTest, DeprecatedIntegrationConstantsWarn) {
  declare(input(1));
  global->getConstValue("AWG_MONITOR_TRIGGER", 1);
  global->getVarType("AWG_INTEGRATION_TRIGGER");
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[1], "constant 'AWG_INTEGRATION_TRIGGER' is deprecated, please use 'startQA' function");
}

// The configuration and the device constants of every kind give the same
// table as the explicit inputs of that kind.
TEST_F(PredefinedConstantsTest, AcceptsConfigurationAndDeviceConstantsOfEveryKind) {
  for (std::int32_t kind : {1, 2, 4, 8, 16, 32}) {
    SCOPED_TRACE(kind);
    AWGCompilerConfig config;
    config.deviceType = kind;
    auto fromRecord = std::make_shared<StaticResources>(nullptr);
    fromRecord->declarePredefinedConstants(config, getDeviceConstants(static_cast<AwgDeviceKind>(kind)));
    auto fromInput = std::make_shared<StaticResources>(nullptr);
    fromInput->declarePredefinedConstants(input(kind));
    // Fatal on a size mismatch, since the loop indexes both tables by the same i. Comparing by
    // position also fixes the order of declaration, not just the set of names.
    ASSERT_EQ(fromRecord->variables.size(), fromInput->variables.size());
    for (std::size_t i = 0; i < fromInput->variables.size(); ++i) {
      EXPECT_EQ(fromRecord->variables[i].name, fromInput->variables[i].name);
      EXPECT_TRUE(fromRecord->variables[i].value == fromInput->variables[i].value) << fromInput->variables[i].name;
    }
  }
}

}  // namespace
}  // namespace vantrel
