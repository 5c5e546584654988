// Calculation rules of the transfer, step names, the mode table and the
// message text.
#include "modules/impedance/module/CalibrationRules.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "api/common/VQException.hpp"
#include "modules/impedance/module/ImpedanceModule.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel {
namespace {

using impedance::CalibData;
using impedance::CalibTrace;

// Values grow with the trace number, so a copied value shows which trace it came from: trace 2 has
// the grid 300, 600 and the LOAD points (3,0) and (6,1). The tests compare against these distinct
// values, so they must stay different per trace.
CalibData threeTraces() {
  CalibData data;
  data.TRACES.assign(3, CalibTrace(2, ""));
  for (std::size_t t = 0; t < 3; ++t) {
    CalibTrace& trace = data.TRACES[t];
    const double base = static_cast<double>(t + 1);
    trace.FREQUENCY = {100.0 * base, 200.0 * base};
    trace.LOAD = {{base, 0}, {2 * base, 1}};
    trace.SHORT = {{base, base}, {base, base}};
    trace.COMMONMODE = {{10 * base, 0}, {10 * base, 0}};
    trace.SHORT2PT = {{base, 0}, {base, 0}};
    trace.LOADRC = {1000.0 * base, 0};
    trace.SHORTRL = {base, 0};
    trace.SHORT2TRL = {base, 1};
  }
  return data;
}

TEST(CalibrationRules, CopyRatioAndIllegalRules) {
  {
    CalibData data = threeTraces();
    // A list with one entry copies: row 0 takes reference, grid and load from trace 2.
    applyCalculationRule(data, 0, {2}, CalculationRuleKind::load4T);
    const CalibTrace& row = data.TRACES[0];
    EXPECT_EQ(row.LOADRC, data.TRACES[2].LOADRC);
    EXPECT_EQ(row.FREQUENCY, data.TRACES[2].FREQUENCY);
    EXPECT_EQ(row.LOAD, data.TRACES[2].LOAD);
    // An exact comparison, so the copy bit must stand alone; the three-entry rule below sets 0x4
    // instead.
    EXPECT_EQ(row.FLAGS, 0x40u);
    EXPECT_EQ(row.SHORT, (std::vector<std::complex<double>>{{1, 1}, {1, 1}}));  // other data untouched
  }
  {
    CalibData data = threeTraces();
    // With three entries the row's own data is scaled by the ratio of the second entry to the
    // third.
    applyCalculationRule(data, 0, {0, 1, 2}, CalculationRuleKind::load4T);
    const CalibTrace& row = data.TRACES[0];
    // Own data times trace 1 / trace 2 point by point.
    EXPECT_EQ(row.LOAD[0], std::complex<double>(1, 0) * (std::complex<double>(2, 0) / std::complex<double>(3, 0)));
    // Worked out: (4+i)/(6+i) is (25+2i)/37, and times (2+i) that gives (48+29i)/37. The
    // comparison is exact, so the expected value divides first and multiplies second; another
    // grouping could differ in the last bit.
    EXPECT_EQ(row.LOAD[1], std::complex<double>(2, 1) * (std::complex<double>(4, 1) / std::complex<double>(6, 1)));
    EXPECT_EQ(row.FREQUENCY, (std::vector<double>{100, 200}));
    EXPECT_EQ(row.FLAGS, 0x4u);
  }
  {
    // The computed bit is set even when the row has no data to scale.
    CalibData data = threeTraces();
    data.TRACES[0].LOAD.clear();
    applyCalculationRule(data, 0, {0, 1, 2}, CalculationRuleKind::load4T);
    EXPECT_EQ(data.TRACES[0].FLAGS, 0x4u);
    EXPECT_TRUE(data.TRACES[0].LOAD.empty());
  }
  {
    CalibData data = threeTraces();
    applyCalculationRule(data, 1, {0}, CalculationRuleKind::short4T);
    // The four-terminal short rule carries the common mode data along with the short.
    EXPECT_EQ(data.TRACES[1].COMMONMODE, data.TRACES[0].COMMONMODE);
    EXPECT_EQ(data.TRACES[1].FLAGS, 0x10u);
    applyCalculationRule(data, 2, {0}, CalculationRuleKind::short2T);
    EXPECT_EQ(data.TRACES[2].FLAGS, 0x4000u);  // the bit of the two-terminal load
    EXPECT_EQ(data.TRACES[2].SHORT2TRL, data.TRACES[0].SHORT2TRL);
    EXPECT_EQ(data.TRACES[2].FREQUENCY, (std::vector<double>{300, 600}));  // 2T rules keep the grid
  }
  {
    // Two entries: refused after the reference and data were taken over.
    CalibData data = threeTraces();
    EXPECT_EQ(testing::thrownMessage([&] {
                applyCalculationRule(data, 0, {1, 2}, CalculationRuleKind::load4T);
              }),
              "Illegal calculation rule for impedance trace.");
    // The throw does not roll back: row 0 already holds the data of the first entry, trace 1, so a
    // caller that catches the exception must not take the row as unchanged.
    EXPECT_EQ(data.TRACES[0].LOADRC, data.TRACES[1].LOADRC);
    EXPECT_EQ(data.TRACES[0].LOAD, data.TRACES[1].LOAD);
    // An index beyond the traces is refused too, before anything changes.
    CalibData other = threeTraces();
    EXPECT_THROW(applyCalculationRule(other, 0, {7}, CalculationRuleKind::open4T), VQException);
    // The first two entries are valid, so the range check has to reach the last one.
    EXPECT_THROW(applyCalculationRule(other, 0, {0, 1, 9}, CalculationRuleKind::open4T), VQException);
  }
}

TEST(ImpedanceModuleTables, StepNamesModesAndMessages) {
  EXPECT_EQ(impedanceStep2String(8, 0), "LOAD0");
  EXPECT_EQ(impedanceStep2String(8, 3), "LOAD1");
  EXPECT_EQ(impedanceStep2String(5, 0), "SHORT");
  // The name depends on mode and index together: index 0 is LOAD0 in mode 8 but SHORT in mode 5,
  // while index 3 is LOAD1 in both.
  EXPECT_EQ(impedanceStep2String(5, 3), "LOAD1");
  EXPECT_EQ(impedanceStep2String(5, 10), "LOAD2PT");
  EXPECT_EQ(testing::thrownMessage([] { impedanceStep2String(5, 5); }),
            "Unhandled zIndex when making POINTS XY identifier.");
  struct Case {
    std::int64_t mode;
    bool openStep, high;
    std::int32_t effective;
    // One bit per step: 5 is steps 0 and 2, 13 is steps 0, 2 and 3.
    std::int64_t expected;
  };
  // Mode 4 with the open step becomes 6, and the high load adds 8, giving 14. Mode 8 expects 7
  // even with the high load set, and 17 expects no step at all.
  for (const Case& c : {Case{1, true, false, 3, 3}, Case{4, false, true, 4, 12}, Case{4, true, true, 6, 14},
                        Case{5, true, false, 7, 7}, Case{8, false, true, 8, 7}, Case{16, false, false, 16, 13},
                        Case{12, false, true, 12, 8}, Case{17, false, false, 17, 0}}) {
    // The status is looked up from the effective mode, not the requested one, so this call comes
    // first.
    const std::int32_t e = effectiveImpedanceMode(c.mode, c.openStep);
    EXPECT_EQ(e, c.effective) << c.mode;
    EXPECT_EQ(expectedImpedanceStatus(e, c.high), c.expected) << c.mode;
  }
  ImpedanceMessageLog log;
  EXPECT_EQ(renderImpedanceMessages(log, false), "");
  // The number in each entry does not appear in the text; only the strings are joined by newlines.
  log.entries = {{0, "a"}, {2, "b"}};
  // A fraction that tells rounding from truncation: 45.6 percent must print as 46, not 45.
  log.progress = 0.456;
  EXPECT_EQ(renderImpedanceMessages(log, false), "a\nb");
  EXPECT_EQ(renderImpedanceMessages(log, true), "a\nb\nProgress: 46%");
}

}  // namespace
}  // namespace vantrel
