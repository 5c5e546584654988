// The names every Zarmo program can use without declaring them. Which names
// exist and their values depend on the AWG device type.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kVRXDT = 1;
constexpr std::int32_t kKPGEN = 2;
constexpr std::int32_t kVRXRM = 4;
constexpr std::int32_t kXLSRM = 8;
constexpr std::int32_t kXLSPV = 16;
constexpr std::int32_t kXLSRP = 32;

const char* const kRatesVrx[] = {"AWG_RATE_1800MHZ", "AWG_RATE_900MHZ", "AWG_RATE_450MHZ", "AWG_RATE_225MHZ",
                                 "AWG_RATE_112MHZ",  "AWG_RATE_56MHZ",  "AWG_RATE_28MHZ",  "AWG_RATE_14MHZ",
                                 "AWG_RATE_7MHZ",    "AWG_RATE_3P5MHZ", "AWG_RATE_1P8MHZ", "AWG_RATE_880KHZ",
                                 "AWG_RATE_440KHZ",  "AWG_RATE_220KHZ"};
const char* const kRatesKpgen[] = {"AWG_RATE_2400MHZ", "AWG_RATE_1200MHZ", "AWG_RATE_600MHZ",  "AWG_RATE_300MHZ",
                                   "AWG_RATE_150MHZ",  "AWG_RATE_75MHZ",   "AWG_RATE_37P5MHZ", "AWG_RATE_18P75MHZ",
                                   "AWG_RATE_9P4MHZ",  "AWG_RATE_4P5MHZ",  "AWG_RATE_2P34MHZ", "AWG_RATE_1P2MHZ",
                                   "AWG_RATE_586KHZ",  "AWG_RATE_293KHZ"};
const char* const kRatesXls[] = {"AWG_RATE_2000MHZ", "AWG_RATE_1000MHZ", "AWG_RATE_500MHZ",   "AWG_RATE_250MHZ",
                                 "AWG_RATE_125MHZ",  "AWG_RATE_62P5MHZ", "AWG_RATE_31P25MHZ", "AWG_RATE_15P63MHZ",
                                 "AWG_RATE_7P81MHZ", "AWG_RATE_3P9MHZ",  "AWG_RATE_1P95MHZ",  "AWG_RATE_976KHZ",
                                 "AWG_RATE_488KHZ",  "AWG_RATE_244KHZ"};

// Trigger names in index order; an empty mask name means the index has none.
struct TriggerName {
  const char* index;
  const char* mask;
};
const TriggerName kTriggers[32] = {
    {"AWG_ANA_TRIGGER1_INDEX", "AWG_ANA_TRIGGER1"},
    {"AWG_ANA_TRIGGER2_INDEX", "AWG_ANA_TRIGGER2"},
    {"AWG_DIG_TRIGGER1_INDEX", "AWG_DIG_TRIGGER1"},
    {"AWG_DIG_TRIGGER2_INDEX", "AWG_DIG_TRIGGER2"},
    {"AWG_DEMOD_TRIGGER1_INDEX", "AWG_DEMOD_TRIGGER1"},
    {"AWG_DEMOD_TRIGGER2_INDEX", "AWG_DEMOD_TRIGGER2"},
    {"AWG_DEMOD_TRIGGER3_INDEX", "AWG_DEMOD_TRIGGER3"},
    {"AWG_DEMOD_TRIGGER4_INDEX", "AWG_DEMOD_TRIGGER4"},
    {"AWG_DEMOD_TRIGGER5_INDEX", "AWG_DEMOD_TRIGGER5"},
    {"AWG_DEMOD_TRIGGER6_INDEX", "AWG_DEMOD_TRIGGER6"},
    {"AWG_DEMOD_TRIGGER7_INDEX", "AWG_DEMOD_TRIGGER7"},
    {"AWG_DEMOD_TRIGGER8_INDEX", "AWG_DEMOD_TRIGGER8"},
    {"AWG_DEMODRATEMAX_TRIGGER1_INDEX", "AWG_DEMODRATEMAX_TRIGGER1"},
    {"AWG_DEMODRATE_TRIGGER1_INDEX", "AWG_DEMODRATE_TRIGGER1"},
    {"AWG_DEMODRATE_TRIGGER2_INDEX", "AWG_DEMODRATE_TRIGGER2"},
    {"AWG_DEMODRATE_TRIGGER3_INDEX", "AWG_DEMODRATE_TRIGGER3"},
    {"AWG_DEMODRATE_TRIGGER4_INDEX", "AWG_DEMODRATE_TRIGGER4"},
    {"AWG_DEMODRATE_TRIGGER5_INDEX", "AWG_DEMODRATE_TRIGGER5"},
    {"AWG_DEMODRATE_TRIGGER6_INDEX", "AWG_DEMODRATE_TRIGGER6"},
    {"AWG_DEMODRATE_TRIGGER7_INDEX", "AWG_DEMODRATE_TRIGGER7"},
    {"AWG_DEMODRATE_TRIGGER8_INDEX", "AWG_DEMODRATE_TRIGGER8"},
    {"AWG_MDS_RE_TRIGGER_INDEX", "AWG_MDS_RE_TRIGGER"},
    {"AWG_MDS_FE_TRIGGER_INDEX", "AWG_MDS_FE_TRIGGER"},
    {"AWG_MDS_LVL1_TRIGGER_INDEX", "AWG_MDS_LVL1_TRIGGER"},
    {"AWG_MDS_LVL0_TRIGGER_INDEX", "AWG_MDS_LVL0_TRIGGER"},
    {"AWG_QSYNC_TRIGGER_INDEX", ""},
    {"AWG_CNT_TRIGGER0_INDEX", ""},
    {"AWG_CNT_TRIGGER1_INDEX", ""},
    {"AWG_MAP_TRIGGER_INDEX", "AWG_MAP_TRIGGER"},
    {"AWG_WAIT_TRIGGER_INDEX", "AWG_WAIT_TRIGGER"},
    {"AWG_TS_TRIGGER_INDEX", "AWG_TS_TRIGGER"},
    {"AWG_TIME_TRIGGER_INDEX", "AWG_TIME_TRIGGER"},
};

struct NamedNumber {
  const char* name;
  double value;
};

const NamedNumber kSignalOutputs[] = {
    {"AWG_SUPPRESS_CHAN1_SIGOUT1", 1}, {"AWG_SUPPRESS_CHAN1_SIGOUT2", 2}, {"AWG_SUPPRESS_CHAN2_SIGOUT1", 4},
    {"AWG_SUPPRESS_CHAN2_SIGOUT2", 8}, {"AWG_ENABLE_CHAN1_SIGOUT1", 1},   {"AWG_ENABLE_CHAN1_SIGOUT2", 2},
    {"AWG_ENABLE_CHAN2_SIGOUT1", 4},   {"AWG_ENABLE_CHAN2_SIGOUT2", 8},
};

const NamedNumber kMath[] = {
    {"M_E", 2.718281828459045},        {"M_LOG2E", 1.4426950408889634},    {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},     {"M_LN10", 2.302585092994046},      {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966},    {"M_PI_4", 0.7853981633974483},     {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814},    {"M_2_SQRTPI", 1.1283791670955126}, {"M_SQRT2", 1.4142135623730951},
    {"M_SQRT1_2", 0.7071067811865476},
};

}  // namespace

void Resources::declarePredefinedConstants(const PredefinedConstantsInput& input) {
  const std::int32_t type = input.deviceType;
  auto declare = [this](const std::string& constName, double v) { declareConstValue(constName, eSUBKIND_NONE, v); };
  auto declareList = [&declare](const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) declare(names[i], static_cast<double>(i));
  };

  // Step 1: sample-rate divider codes.
  if (type == kVRXDT || type == kVRXRM) {
    declareList(kRatesVrx, std::size(kRatesVrx));
    declare("AWG_MONITOR_TRIGGER", 32);
    declare("AWG_INTEGRATION_TRIGGER", 16);
    declare("AWG_INTEGRATION_ARM", 67043328);
  } else if (type == kKPGEN) {
    declareList(kRatesKpgen, std::size(kRatesKpgen));
  } else if (type == kXLSRM || type == kXLSPV || type == kXLSRP) {
    declareList(kRatesXls, std::size(kRatesXls));
  }

  // Step 2: quantum-analyzer masks.
  auto declareMasks = [&declare](const std::string& prefix, int count) {
    for (int n = 0; n < count; ++n) declare(prefix + std::to_string(n), std::ldexp(1.0, n));
    declare(prefix + "ALL", std::ldexp(1.0, count) - 1.0);
    declare(prefix + "NONE", 0);
  };
  if (type == kVRXRM) {
    declareMasks("QA_INT_", 10);
  } else if (type == kXLSRM) {
    declareMasks("QA_INT_", 16);
    declareMasks("QA_GEN_", 16);
  }

  // Step 3: QSync data codes.
  if (type == kKPGEN || type == kXLSPV || type == kXLSRP) {
    const double base = std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(input.qsyncDataShift, 1023)));
    declare("QSYNC_DATA_RAW", base);
    declare("QSYNC_DATA_CQRT_REGISTER", base + 1);
    declare("QSYNC_DATA_CQRT_DECODER", base + 2);
    if (type == kXLSRP) {
      declare("QA_DATA_RAW", base + 3);
      declare("QA_DATA_PROCESSED", base + 4);
    }
  } else if (type == kVRXRM || type == kXLSRM) {
    declare("QSYNC_DATA_RAW", 0);
  }

  // Step 4: the device sample rate, when one is known.
  if (!std::isnan(input.configuredSampleRate)) {
    declare("DEVICE_SAMPLE_RATE", input.configuredSampleRate);
  } else if (type == kVRXDT || type == kVRXRM || type == kXLSRM || type == kXLSPV || type == kXLSRP) {
    declare("DEVICE_SAMPLE_RATE", input.deviceSampleRate);
  }

  // Step 5: common block.
  for (int i = 0; i < 32; ++i) declare(kTriggers[i].index, i);
  for (int i = 0; i < 8; ++i) declare("AWG_TRIGGER" + std::to_string(i + 1), std::ldexp(1.0, i));
  for (int i = 0; i < 32; ++i) {
    if (kTriggers[i].mask[0] == '\0') continue;
    // Bit 31 is the sign bit of the 32-bit mask word.
    declare(kTriggers[i].mask, i == 31 ? -2147483648.0 : std::ldexp(1.0, i));
  }
  if (type != kXLSRM) {
    declare("AWG_CHAN1", 1);
    declare("AWG_CHAN2", 2);
    declare("AWG_MARKER1", 1);
    declare("AWG_MARKER2", 2);
  }
  for (const NamedNumber& n : kSignalOutputs) declare(n.name, n.value);
  if (type != kXLSRM) {
    declare("AWG_OSC_PHASE_START", 1);
    declare("AWG_OSC_PHASE_MIDDLE", 0);
    declare("AWG_USERREG_SWEEP_COUNT0", 35);
    declare("AWG_USERREG_SWEEP_COUNT1", 36);
  }
  for (const NamedNumber& n : kMath) declare(n.name, n.value);
  declareConstValue("true", eSUBKIND_BOOL, 1);
  declareConstValue("false", eSUBKIND_BOOL, 0);
}

void Resources::declarePredefinedConstants(const AWGCompilerConfig& config, const DeviceConstants& constants) {
  PredefinedConstantsInput input;
  input.deviceType = config.deviceType;
  input.configuredSampleRate = config.sampleRate;
  input.deviceSampleRate = constants.sampleRate;
  input.qsyncDataShift = constants.qsyncDataShift;
  declarePredefinedConstants(input);
}

}  // namespace vantrel
