// Signal selection of every sample record and the sample statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "SampleTestSupport.hpp"
#include "api/common/VQException.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/SampleStatistics.hpp"

namespace vantrel {
namespace {

using test::messageOf;

// Builds the full text expected for a refused index. The cases below compare it with what
// messageOf returns, so both the wording and the decimal number must match.
std::string illegal(std::uint64_t index) { return "Illegal signal index " + std::to_string(index) + "."; }

// Indexes 100 to 117 answer bits 0 to 17 of the word as 0 or 1, and 118 answers the word shifted
// right by 18. With 0x80000005, bits 0, 2 and 31 are set: 100 and 102 give 1, 101 gives 0, and 118
// gives 8192 because bit 31 lands on bit 13.
TEST(SignalSelectionTest, TriggerBitSignal) {
  const std::uint32_t word = 0x80000005u;
  EXPECT_EQ(triggerBitSignal(word, 100), 1u);
  EXPECT_EQ(triggerBitSignal(word, 101), 0u);
  EXPECT_EQ(triggerBitSignal(word, 102), 1u);
  EXPECT_EQ(triggerBitSignal(word, 117), 0u);
  EXPECT_EQ(triggerBitSignal(word, 118), 8192u);
  EXPECT_EQ(triggerBitSignal(0xFC0000u, 118), 63u);
  for (std::uint32_t k = 0; k < 18; ++k) EXPECT_EQ(triggerBitSignal(1u << k, 100 + k), 1u) << k;
  // 0x100000064 is 2^32 + 100. Cut to 32 bits it would pass as index 100, so the range check has
  // to see all 64 bits.
  for (std::uint64_t index : {0ull, 99ull, 119ull, 0x100000064ull}) {
    EXPECT_EQ(messageOf([&] { triggerBitSignal(word, index); }), illegal(index));
  }
}

TEST(SignalSelectionTest, DemodulatorAndAuxInTables) {
  // The helper sets y to -x, so y is replaced to get a 3-4-5 triangle: index 2 then gives the
  // magnitude 5 and index 3 gives atan2(4, 3).
  CoreDemodSample s = test::demod(1, 3.0, 0xFFFFFFFFu, 5);
  s.y = 4.0;
  const std::pair<std::uint64_t, double> table[] = {{0, 3.0},          {1, 4.0},  {2, 5.0},   {3, 0.9272952180016122},
                                                    {4, 1e3},          {5, 0.5},  {6, 1.0},   {7, 2.0},
                                                    {8, 4294967295.0}, {9, 5.0},  {100, 1.0}, {101, 0.0},
                                                    {102, 1.0},        {118, 0.0}};
  for (auto [index, expected] : table) EXPECT_DOUBLE_EQ(s.selectSignal(index), expected) << index;
  for (std::uint64_t index : {10u, 99u, 119u}) EXPECT_EQ(messageOf([&] { s.selectSignal(index); }), illegal(index));
  // A default record holds NaN in its floating-point fields, which carries over to the computed
  // magnitude and angle. The integer words at 8 and 9, and the trigger bits taken from them, start
  // at 0.
  const CoreDemodSample d;
  for (std::uint64_t index = 0; index < 8; ++index) EXPECT_TRUE(std::isnan(d.selectSignal(index))) << index;
  for (std::uint64_t index : {8u, 9u, 100u, 118u}) EXPECT_EQ(d.selectSignal(index), 0.0);

  const CoreAuxInSample a{1, 0.25, -0.5};
  EXPECT_EQ(a.selectSignal(0), 0.25);
  EXPECT_EQ(a.selectSignal(1), -0.5);
  EXPECT_EQ(messageOf([&] { a.selectSignal(2); }), illegal(2));
  EXPECT_TRUE(std::isnan(CoreAuxInSample{}.selectSignal(1)));
}

TEST(SignalSelectionTest, CounterImpedanceAndTextRecords) {
  // The top trigger bit shows that the word is converted as unsigned: index 1 gives 2147483648 and
  // not a negative number, while the counter itself keeps its sign.
  const CoreCounterSample c{1, -1, 0x80000000u};
  EXPECT_EQ(c.selectSignal(0), -1.0);
  EXPECT_EQ(c.signalValue(1), 2147483648.0);
  EXPECT_EQ(c.selectSignal(118), 8192.0);
  EXPECT_EQ(c.selectSignal(117), 0.0);
  for (std::uint64_t index : {2u, 99u, 119u}) EXPECT_EQ(messageOf([&] { c.selectSignal(index); }), illegal(index));

  // The helper fills drive and bias with realz, so they get values of their own here. Otherwise
  // indexes 10 and 11 could be swapped with 6 and 7 unnoticed.
  CoreImpedanceSample z = test::impedance(1, 3.0, 6);
  z.imagz = 4.0;
  z.trigger = 1;
  z.drive = 10.0;
  z.bias = 11.0;
  const std::pair<std::uint64_t, double> table[] = {{0, 3.0},   {1, 4.0},  {2, 5.0},   {3, std::atan2(4.0, 3.0)},
                                                    {4, 100.0}, {5, 0.0},  {6, 3.0},   {7, 3.0},
                                                    {8, 6.0},   {9, 1.0},  {10, 10.0}, {11, 11.0},
                                                    {100, 1.0}, {101, 0.0}};
  for (auto [index, expected] : table) EXPECT_DOUBLE_EQ(z.signalValue(index), expected) << index;
  EXPECT_EQ(messageOf([&] { z.selectSignal(12); }), illegal(12));
  const CoreImpedanceSample d;
  for (std::uint64_t index : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u}) {
    EXPECT_TRUE(std::isnan(d.selectSignal(index))) << index;
  }
  EXPECT_EQ(d.selectSignal(8), 0.0);
  EXPECT_EQ(d.selectSignal(9), 0.0);

  // These records have no numeric signal, so an index is answered with NaN, even 1000, where the
  // sample records above throw.
  for (std::uint64_t index : {0u, 7u, 1000u}) {
    EXPECT_TRUE(std::isnan(CoreString{}.signalValue(index)));
    EXPECT_TRUE(std::isnan(CoreTreeChange{}.signalValue(index)));
    EXPECT_TRUE(std::isnan(CoreAsyncReply{}.signalValue(index)));
  }
  const CoreDioSample dio{1, 0xFFFFFFFFu};
  EXPECT_EQ(dio.selectSignal(0), 4294967295.0);
}

TEST(SignalSelectionTest, TriggerSampleTable) {
  // 129 sets trigger bits 0 and 7, 8 sets awgtrigger bit 3 and 2 sets missedtrigger bit 1. They
  // are read at 100 + bit, 110 + bit and 120 + bit, which gives 1 at 100, 107, 113 and 121.
  CoreTriggerSample t;
  t.trigger = 129;
  t.awgtrigger = 8;
  t.missedtrigger = 2;
  t.dio = 0xFFFFFFFFu;
  t.sequenceindex = 12;
  const std::pair<std::uint64_t, double> table[] = {{0, 129.0}, {1, 4294967295.0}, {2, 12.0},  {100, 1.0}, {107, 1.0},
                                                    {113, 1.0}, {121, 1.0},        {101, 0.0}, {110, 0.0}, {120, 0.0}};
  for (auto [index, expected] : table) EXPECT_EQ(t.selectSignal(index), expected) << index;
  // The three bit ranges do not touch: 108 and 109 lie between the first two, 114 and 119 between
  // the last two, and 128 is past the end.
  for (std::uint64_t index : {3u, 99u, 108u, 109u, 114u, 119u, 128u}) {
    EXPECT_EQ(messageOf([&] { t.selectSignal(index); }), illegal(index));
  }
}

TEST(SampleConversionTest, FromEventCopiesElementsAndChecksTheIndex) {
  test::EventBuilder b(5, "/dev1/auxins/0/sample");
  b.add(CoreAuxInSample{1, 1.0, 2.0}).add(CoreAuxInSample{2, 3.0, 4.0}).add(CoreAuxInSample{3, NAN, 6.0});
  test::EventBuffer event = b.build();
  const CoreAuxInSample third = CoreAuxInSample::fromEvent(*event, 2);
  EXPECT_EQ(third.timestamp, 3u);
  EXPECT_TRUE(std::isnan(third.ch0));
  EXPECT_EQ(third.ch1, 6.0);
  // The event holds three elements, so 3 is the first index out of range and must throw before
  // anything is read.
  EXPECT_THROW(CoreAuxInSample::fromEvent(*event, 3), VQException);
  test::EventBuffer counters = test::EventBuilder(46, "/c").add(CoreCounterSample{9, -3, 4}).build();
  EXPECT_EQ(CoreCounterSample::fromEvent(*counters, 0).counter, -3);
  test::EventBuffer z = test::EventBuilder(68, "/z").add(test::impedance(5, 2.0, 1)).build();
  const CoreImpedanceSample imp(*z, 0);
  EXPECT_EQ(imp.timestamp, 5u);
  // The helper sets imagz to twice realz, hence 4 for a realz of 2.
  EXPECT_EQ(imp.imagz, 4.0);
  EXPECT_EQ(imp.flags, 1u);
}

TEST(SampleStatisticsTest, DemodulatorSkipsNaNAndUnwrapsTheta) {
  DemodSampleStatistics s;
  // A NaN in x drops the record as a whole. A NaN in frequency alone does not: that record counts,
  // and the frequency mean turns NaN.
  CoreDemodSample skipped = test::demod(1, NAN);
  s.add(skipped);
  EXPECT_EQ(s.count(), 0u);
  CoreDemodSample noFrequency = test::demod(1, 1.0);
  noFrequency.frequency = NAN;
  s.add(noFrequency);
  EXPECT_EQ(s.count(), 1u);
  EXPECT_TRUE(std::isnan(s.frequency().mean()));

  for (bool unwrap : {true, false}) {
    DemodSampleStatistics angles;
    angles.reset(unwrap);
    // The two angles lie on either side of the jump at pi. Unwrapped, -3.1 becomes about 3.1832
    // and the mean is pi; taken as they are, they average to 0. The mean of r is 1 either way
    // because magnitudes are averaged, not x and y.
    for (double a : {3.1, -3.1}) {
      CoreDemodSample v = test::demod(1, 0.0);
      v.x = std::cos(a);
      v.y = std::sin(a);
      angles.add(v);
    }
    EXPECT_NEAR(angles.theta().mean(), unwrap ? 3.141592653589793 : 0.0, 1e-12) << unwrap;
    EXPECT_NEAR(angles.r().mean(), 1.0, 1e-12);
  }
}

TEST(SampleStatisticsTest, VectorAuxInAndImpedanceRecords) {
  ComplexVectorStatistics v;
  const std::int64_t raw[] = {2, -4, 7};  // the unpaired value is ignored
  // The values are read as x, y pairs and scaled by 0.5: (2, -4) becomes (1, -2), with magnitude
  // sqrt(5) and angle atan2(-2, 1).
  v.add(0.5, raw);
  EXPECT_EQ(v.count(), 1u);
  EXPECT_EQ(v.x().mean(), 1.0);
  EXPECT_EQ(v.y().mean(), -2.0);
  EXPECT_DOUBLE_EQ(v.r().mean(), 2.23606797749979);
  EXPECT_DOUBLE_EQ(v.theta().mean(), -1.1071487177940904);

  AuxInSampleStatistics a;
  a.add(CoreAuxInSample{1, 1.0, NAN});  // no NaN test for auxiliary inputs
  a.add(CoreAuxInSample{2, 3.0, 1.0});
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.ch0().mean(), 2.0);
  EXPECT_TRUE(std::isnan(a.ch1().mean()));

  ImpedanceSampleStatistics z;
  z.add(test::impedance(1, 3.0, 1));
  z.add(test::impedance(2, 3.0, 4));
  // The NaN record is skipped before its flags are merged, so the result is 1 | 4 = 5 without the
  // 8. Each counted record has the impedance 3 + 6i, hence sqrt(45).
  z.add(test::impedance(3, NAN, 8));
  EXPECT_EQ(z.count(), 2u);
  EXPECT_EQ(z.flags(), 5u);
  EXPECT_DOUBLE_EQ(z.absz().mean(), std::sqrt(45.0));
  z.reset(true);
  EXPECT_EQ(z.count(), 0u);
  EXPECT_EQ(z.flags(), 0u);
}

TEST(SampleStatisticsTest, VariantOrderAndCount) {
  SampleStatistics s = RunningStatistics();
  std::get<0>(s).add(1.0);
  EXPECT_EQ(sampleCount(s), 1u);
  // Assigning another alternative discards the earlier count, so the 1 read below comes from the
  // new statistics alone.
  s = DemodSampleStatistics();
  EXPECT_EQ(s.index(), 1u);
  std::get<DemodSampleStatistics>(s).add(test::demod(1, 2.0));
  EXPECT_EQ(sampleCount(s), 1u);
  EXPECT_EQ((std::variant_alternative_t<2, SampleStatistics>().count()), 0u);
  // The order of alternatives is fixed at compile time, because a change would alter what index()
  // and std::get by number refer to.
  static_assert(std::is_same_v<std::variant_alternative_t<2, SampleStatistics>, ComplexVectorStatistics>);
  static_assert(std::is_same_v<std::variant_alternative_t<3, SampleStatistics>, AuxInSampleStatistics>);
  static_assert(std::is_same_v<std::variant_alternative_t<4, SampleStatistics>, ImpedanceSampleStatistics>);
}

}  // namespace
}  // namespace vantrel
