/*
 * Pins the per-kind constants, the error for unsupported kinds and the model names. The expected
 * table is flattened through the same helper as the looked-up record, so both sides compare as one
 * tuple. Kinds are single-bit numbers from 1 to 32, and each lookup matches the whole number
 * rather than its bits.
 */
#include "modules/awg/kinds/AwgDeviceKinds.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

// Every field as one tuple, so a kind's record compares in one assertion and
// a failure prints the whole row.
auto fields(const DeviceConstants& c) {
  // make_tuple copies the values, so the result may outlive the record it was built from. The
  // order here is the column order of the table below: a field added or moved here needs the same
  // change in each row, and two swapped neighbours of compatible types would still compile.
  return std::make_tuple(c.fifoPlayRequired, c.bitstreamVersion, c.waveMemorySize, c.cacheModelArgument, c.pageSize,
                         c.allocatorParameter, c.fifoPageCount, c.preloadPages, c.waveformRecordDefault,
                         c.registerCount, c.userRegisterCount, c.clockPeriodPs, c.waitOverheadCycles, c.minPlayLength,
                         c.lengthGranularity, c.minDigTriggerWaveLength, c.minWaveformLength, c.bitsPerSample,
                         c.counterCount, c.maxInstructions, c.maxWaveforms, c.userRegReadCommand, c.sampleRate,
                         c.waveTriggerModeShift, c.phaseResetCommand, c.noLeadingReserve, c.oscillatorCount,
                         c.prefetchFlag, c.qsyncDataShift);
}

using Row = decltype(fields(DeviceConstants{}));

struct KindCase {
  AwgDeviceKind kind;
  Row expected;
};

// The constants table, one row per kind, in field order.
const KindCase kKinds[] = {
    {1, Row{false, 38322u, 131072u, 32u, 4096u, 4u,     2u, 16u,   64u, 16u, 1024u, 4444u, 6u,    16u, 8u,
            0u,    16u,    16u,     0u,  1024u, 16000u, 0u, 1.8e9, 0u,  0,   false, 0u,    false, 0u}},
    {4, Row{false, 38322u, 131072u, 32u, 4096u, 4u,     2u, 16u,   64u, 16u, 1024u, 4444u, 6u,    16u, 8u,
            0u,    16u,    16u,     0u,  1024u, 16000u, 0u, 1.8e9, 0u,  0,   false, 0u,    false, 0u}},
    {2, Row{true, 68841u, 1048576u, 64u, 4096u,  4u,     2u,    16u,   64u, 16u, 1024u, 3333u, 6u,   32u, 16u,
            128u, 32u,    16u,      2u,  16384u, 16000u, 1165u, 2.4e9, 10u, 5,   true,  0u,    true, 10u}},
    {8, Row{false, 68491u, 1048576u, 64u, 4096u,  4u,     2u,    16u,   64u, 16u, 1024u, 3333u, 6u,    32u, 16u,
            128u,  32u,    16u,      2u,  16384u, 16000u, 1165u, 2.0e9, 10u, 0,   true,  1u,    false, 10u}},
    {16, Row{false, 69072u, 393216u, 64u, 4096u,  104u,   2u,    16u,   64u, 16u, 1024u, 3333u, 6u,   32u, 16u,
             128u,  16u,    16u,     2u,  32768u, 16000u, 1165u, 2.0e9, 12u, 3,   true,  8u,    true, 12u}},
    {32, Row{false, 69072u, 393216u, 64u, 4096u,  104u,   2u,    16u,   64u, 16u, 1024u, 3333u, 6u,   32u, 16u,
             128u,  16u,    16u,     2u,  32768u, 16000u, 1165u, 2.0e9, 12u, 3,   true,  8u,    true, 12u}},
};

TEST(AwgDeviceKinds, ConstantsOfEveryKind) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.kind);
    const DeviceConstants constants = getDeviceConstants(c.kind);
    // The kind is not part of the tuple, so it needs its own check.
    EXPECT_EQ(constants.kind, c.kind);
    EXPECT_EQ(fields(constants), c.expected);
  }
}

TEST(AwgDeviceKinds, UnsupportedKindsRaise) {
  // No bit set, two supported kinds combined (1 | 2), the next power of two after 32, and all bits
  // set.
  for (AwgDeviceKind kind : {0u, 3u, 64u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    try {
      getDeviceConstants(kind);
      // FAIL returns from the test, so the kinds after this one are not tried.
      FAIL() << "no exception";
    } catch (const VQAWGCompilerException& e) {
      EXPECT_STREQ(e.what(), "Instantiated compiler for unsupported device type");
    }
  }
}

TEST(AwgDeviceKinds, ModelNames) {
  EXPECT_EQ(awgDeviceTypeName(1), "VRXDT");
  EXPECT_EQ(awgDeviceTypeName(2), "KPGEN");
  EXPECT_EQ(awgDeviceTypeName(4), "VRXRM");
  EXPECT_EQ(awgDeviceTypeName(8), "XLSRM");
  EXPECT_EQ(awgDeviceTypeName(16), "XLSPV");
  EXPECT_EQ(awgDeviceTypeName(32), "XLSRP (SG)");
  // Unlike getDeviceConstants, the name lookup does not raise for an unsupported number such as 3
  // or 0.
  EXPECT_EQ(awgDeviceTypeName(3), "");
  EXPECT_EQ(awgDeviceTypeName(0), "");
}

}  // namespace
}  // namespace vantrel
