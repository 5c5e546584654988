// The sweeper-wave record: names per sample format, lookups of missing names,
// writing grid points from statistics, and phase unwrapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/payloads/PayloadTestSupport.hpp"

namespace vantrel {
namespace {

// NaN compares unequal even to itself, so expectations about it go through std::isnan and not
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the iteration order of the signal container, so the impedance test can compare the first
// names as an ordered list.
std::vector<std::string> signalKeys(const CoreSweeperWave& w) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : w.signals()) keys.push_back(k);
  return keys;
}

// True for an empty vector as well, so the callers check the size separately.
bool allNaN(const std::vector<double>& v) {
  for (double d : v) {
    if (!std::isnan(d)) return false;
  }
  return true;
}

TEST(SweeperWaveTest, ImpedanceFormatHasItsNamesFilledWithNaNAndZeros) {
  // The arguments are sample format, point count, flags, sweep mode and bandwidth mode, so this is
  // format 2 with three points.
  const CoreSweeperWave w(2, 3, 1, 2, 3);
  ASSERT_EQ(w.signals().size(), 32u);
  ASSERT_EQ(w.headers().size(), 4u);
  for (const auto& [name, values] : w.signals()) {
    EXPECT_EQ(values.size(), 3u) << name;
    EXPECT_TRUE(allNaN(values)) << name;
  }
  // Header values are integers and have no NaN. An unwritten point therefore reads as 0 here,
  // while an unwritten signal point reads as NaN.
  for (const auto& [name, values] : w.headers()) EXPECT_EQ(values, std::vector<std::uint64_t>(3, 0)) << name;
  const auto keys = signalKeys(w);
  // Comparing the first five keys pins both the names and their alphabetical order without listing
  // all 32.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"absz", "abszpwr", "abszstddev", "bandwidth", "bias"}));
  EXPECT_EQ(w.headers().count("flags"), 1u);
  EXPECT_EQ(w.sampleCount(), 3u);
  EXPECT_EQ(w.timestamp(), 0u);
}

TEST(SweeperWaveTest, EveryFormatHasItsNameCounts) {
  struct Case {
    unsigned format;
    std::size_t signals;
    std::size_t headers;
  };
  // Each case holds the format, its number of signal names and its number of header names. A name
  // added to or dropped from a format changes these totals.
  for (const Case c : {Case{0, 5, 1}, Case{1, 26, 3}, Case{2, 32, 4}, Case{3, 18, 3}, Case{4, 17, 3}}) {
    const CoreSweeperWave w(c.format, 0, 0, 0, 0);
    EXPECT_EQ(w.signals().size(), c.signals) << c.format;
    EXPECT_EQ(w.headers().size(), c.headers) << c.format;
    EXPECT_EQ(sweeperWaveSignalNames(c.format).size(), c.signals) << c.format;
    // With zero points the names still exist, each with an empty vector. The name set depends on
    // the format and not on the point count.
    for (const auto& [name, values] : w.signals()) EXPECT_TRUE(values.empty()) << name;
  }
  const CoreSweeperWave plain(0, 1, 0, 0, 0);
  // Looks in the map directly, because getSignal() would answer a missing name with the spare
  // vector and hide the difference.
  EXPECT_EQ(plain.signals().count("tc"), 0u);
  EXPECT_EQ(plain.signals().count("value"), 1u);
  const CoreSweeperWave xls(3, 1, 0, 0, 0);
  EXPECT_EQ(xls.signals().count("centerfrequency"), 1u);
  EXPECT_EQ(xls.signals().count("phasestddev"), 1u);
}

TEST(SweeperWaveTest, HeaderBlockCarriesTheConstructorValues) {
  const CoreSweeperWave w(1, 7, 0x3, 4, 2);
  const SweeperWaveHeader& h = w.header();
  unsigned char bytes[sizeof(SweeperWaveHeader)];
  // Reading the block as raw bytes checks the position of each field as well as its value, so
  // reordering the header's fields fails here even if the named accessors still agree.
  std::memcpy(bytes, &h, sizeof bytes);
  EXPECT_EQ(h.samplecount, 7u);
  EXPECT_EQ(bytes[8], 0x3);  // flags
  EXPECT_EQ(bytes[9], 1);    // sampleformat
  EXPECT_EQ(bytes[10], 4);   // sweepmode
  EXPECT_EQ(bytes[11], 2);   // bandwidthmode
  // All bytes after the four one-byte fields must be zero. A new field with a nonzero default, or
  // uninitialised bytes at the end, would show up here.
  for (std::size_t i = 12; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(SweeperWaveTest, UnknownFormatThrows) {
  // 5 is the first number past the known formats. 256 would turn into the valid format 0 if it
  // were cut to the single byte the header keeps, so the check has to see the full unsigned value.
  for (unsigned format : {5u, 255u, 256u}) {
    try {
      CoreSweeperWave w(format, 3, 0, 0, 0);
      // ADD_FAILURE records the error and lets the loop go on, so the remaining formats are still
      // tried.
      ADD_FAILURE() << "format " << format << " accepted";
    } catch (const VQAPIException& e) {
      EXPECT_STREQ(e.what(), "Unknown type for sweeper wave.");
    }
  }
}

TEST(SweeperWaveTest, MissingNamesAreLoggedAndAnsweredWithTheSpareVector) {
  test::LogCapture log;
  // The message counts further down mean nothing unless the capture is running, so the test stops
  // here if it is not.
  ASSERT_TRUE(log.started());
  CoreSweeperWave w(2, 4, 0, 0, 0);
  std::vector<double>& spare = w.getSignal("nosuch");
  EXPECT_EQ(spare.size(), 4u);
  EXPECT_TRUE(allNaN(spare));
  // Index 1 lies within the four points, so this value survives the next failed lookup. The spare
  // vector is resized between lookups, not refilled with NaN.
  spare[1] = 5.0;
  spare.push_back(1.0);  // beyond the point count: dropped on the next lookup
  std::vector<double>& again = w.getSignal("other");
  // Both missing names yield the same object. A caller holding references for two missing names
  // would see its writes to one appear in the other.
  EXPECT_EQ(&again, &spare);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[1], 5.0);
  EXPECT_EQ(w.getHeader("nosuch"), std::vector<std::uint64_t>(4, 0));

  CoreSweeperWave plain(0, 4, 0, 0, 0);
  EXPECT_EQ(plain.getSignal("x").size(), 4u);
  w.setSignalValue("nosuch", 0, 1.0);  // logged, nothing written, no throw
  // Index 99 is far beyond the four points, yet nothing is thrown: the name is looked up before
  // the index is checked.
  w.setHeaderValue("nosuch", 99, 1);
  w.unwrapPhase("phase");  // format 2 has no "phase"
  // The four come from getSignal, getHeader, setSignalValue and setHeaderValue, each called once
  // with this name. Header lookups log with the same "Signal" wording.
  EXPECT_EQ(log.count("Signal 'nosuch' not found."), 4u) << log.all();
  EXPECT_EQ(log.count("Signal 'other' not found."), 1u);
  EXPECT_EQ(log.count("Signal 'x' not found."), 1u);
  EXPECT_EQ(log.count("Signal 'phase' not found."), 1u);

  // A default wave has no names and no points, so its spare vector is empty too.
  CoreSweeperWave none;
  EXPECT_TRUE(none.signals().empty());
  EXPECT_TRUE(none.getSignal("grid").empty());
  EXPECT_TRUE(std::isnan(none.scalarValue()));
  // A curve has no single number to report, so the scalar value is NaN for a wave with points just
  // as for the empty one.
  EXPECT_TRUE(std::isnan(w.scalarValue()));
}

TEST(SweeperWaveTest, WritesOutsideTheVectorThrowOutOfRange) {
  CoreSweeperWave w(0, 2, 0, 0, 0);
  // With two points the valid indexes are 0 and 1, so 2 is the first one rejected. An existing
  // name with a bad index throws, unlike a missing name, which is logged.
  EXPECT_THROW(w.setSignalValue("grid", 2, 1.0), std::out_of_range);
  EXPECT_THROW(w.setHeaderValue("count", 5, 1), std::out_of_range);
  w.setSignalValue("grid", 1, 1.0);
  EXPECT_EQ(w.getSignal("grid")[1], 1.0);

  CoreSweeperWave empty(1, 0, 0, 0, 0);
  // The wave has no points, so even index 0 is out of range.
  EXPECT_THROW(empty.setPoint(55, SampleStatistics{DemodSampleStatistics{}}, SweepPointValues{}, 0, 1.0),
               std::out_of_range);
  // The timestamp is stored before the first point value is written. A caller that catches the
  // exception is left with a wave that carries the new time but no new data.
  EXPECT_EQ(empty.timestamp(), 55u);
}

TEST(SweeperWaveTest, SetPointFromDemodulatorStatistics) {
  DemodSampleStatistics stats;
  stats.reset(false);
  CoreDemodSample s;
  s.x = 3.0;
  s.y = 4.0;
  s.frequency = 1000.0;
  s.phase = 123.0;  // the demodulator's own phase is not what "phase" holds
  s.auxin0 = 0.5;
  s.auxin1 = 0.25;
  stats.add(s);
  SweepPointValues values;
  values.bandwidth = 10.0;
  values.tc = 0.1;
  values.settimestamp = 111;
  values.nexttimestamp = 222;

  // The format is not passed in: it follows from the kind of statistics, and demodulator
  // statistics give format 1. The wave has two points so that writing one can be shown to leave
  // the other alone.
  CoreSweeperWave w = makeSweeperWave(SampleStatistics{stats}, 2, 0, 0, 0, false);
  ASSERT_EQ(w.sampleFormat(), 1u);
  // Writes index 1 with grid position 42 and stamps the whole wave with 999.
  w.setPoint(999, SampleStatistics{stats}, values, 1, 42.0);
  EXPECT_EQ(w.timestamp(), 999u);
  EXPECT_EQ(w.getSignal("grid")[1], 42.0);
  EXPECT_EQ(w.getSignal("bandwidth")[1], 10.0);
  EXPECT_EQ(w.getSignal("tc")[1], 0.1);
  // The test sets nothing for this name, and the unset value comes out as NaN rather than 0.
  EXPECT_TRUE(std::isnan(w.getSignal("tcmeas")[1]));
  EXPECT_EQ(w.getHeader("count")[1], 1u);
  EXPECT_EQ(w.getHeader("settimestamp")[1], 111u);
  EXPECT_EQ(w.getHeader("nexttimestamp")[1], 222u);
  EXPECT_EQ(w.getSignal("x")[1], 3.0);
  // The power is the mean of the squares, here 3 * 3 = 9 from the single sample.
  EXPECT_EQ(w.getSignal("xpwr")[1], 9.0);
  EXPECT_TRUE(std::isnan(w.getSignal("xstddev")[1]));  // one sample has no spread
  EXPECT_EQ(w.getSignal("r")[1], 5.0);
  // Computed from the averaged components, atan2(4, 3) or about 0.927 rad, so the 123.0 set on the
  // sample must not appear.
  EXPECT_DOUBLE_EQ(w.getSignal("phase")[1], std::atan2(4.0, 3.0));
  EXPECT_EQ(w.getSignal("frequency")[1], 1000.0);
  EXPECT_EQ(w.getSignal("auxin1")[1], 0.25);
  // Point 0 was never written.
  EXPECT_TRUE(std::isnan(w.getSignal("x")[0]));
  EXPECT_EQ(w.getHeader("count")[0], 0u);

  // A point without samples: count 0, NaN everywhere.
  DemodSampleStatistics none;
  // Writes the other point from statistics that hold no samples, with a grid position of its own.
  w.setPoint(1000, SampleStatistics{none}, values, 0, 41.0);
  EXPECT_EQ(w.getHeader("count")[0], 0u);
  for (const char* name : {"x", "xstddev", "xpwr", "phase", "phasepwr", "auxin0stddev"}) {
    EXPECT_TRUE(std::isnan(w.getSignal(name)[0])) << name;
  }
  // The grid position is written even without samples, so the curve keeps its axis where the
  // measured values are NaN.
  EXPECT_EQ(w.getSignal("grid")[0], 41.0);
}

TEST(SweeperWaveTest, MakeSweeperWaveFollowsTheStatisticsAlternative) {
  struct Case {
    SampleStatistics stats;
    bool center;
    unsigned format;
  };
  // The flag matters for the complex vector statistics alone, where true selects format 3 and
  // false format 4. Demodulator statistics stay at format 1 with the flag set, and the auxiliary
  // input shares format 0 with the plain running statistics.
  const std::vector<Case> cases{
      {RunningStatistics{}, false, 0},      {DemodSampleStatistics{}, true, 1},
      {ComplexVectorStatistics{}, true, 3}, {ComplexVectorStatistics{}, false, 4},
      {AuxInSampleStatistics{}, false, 0},  {ImpedanceSampleStatistics{}, false, 2},
  };
  for (const Case& c : cases) {
    const CoreSweeperWave w = makeSweeperWave(c.stats, 1, 2, 3, 4, c.center);
    EXPECT_EQ(w.sampleFormat(), c.format) << c.stats.index();
    EXPECT_EQ(w.header().flags, 2);
    EXPECT_EQ(w.header().sweepmode, 3);
    EXPECT_EQ(w.header().bandwidthmode, 4);
  }
}

// A variant that lost its value while a throwing alternative was being put in.
struct Thrower {
  // The conversion runs while emplace() is building the new alternative, after the old one may
  // already have been destroyed. Throwing at that moment is what can leave the variant without a
  // value.
  operator DemodSampleStatistics() const { throw std::runtime_error("no conversion"); }
};

TEST(SweeperWaveTest, ValuelessStatisticsFailWithBadVariantAccess) {
  SampleStatistics stats = RunningStatistics{};
  try {
    stats.emplace<DemodSampleStatistics>(Thrower{});
  } catch (const std::runtime_error&) {}
  // The standard allows a variant to become valueless here but does not demand it, so the state is
  // asserted before the rest relies on it.
  ASSERT_TRUE(stats.valueless_by_exception());
  EXPECT_THROW(makeSweeperWave(stats, 1, 0, 0, 0, false), std::bad_variant_access);
  CoreSweeperWave w(0, 1, 0, 0, 0);
  EXPECT_THROW(w.setPoint(7, stats, SweepPointValues{}, 0, 1.0), std::bad_variant_access);
  // The access fails before the grid value is stored, so the point is not left half written.
  EXPECT_TRUE(std::isnan(w.getSignal("grid")[0]));  // nothing written
}

TEST(SweeperWaveTest, AuxInputWritesChannelZeroOnly) {
  AuxInSampleStatistics stats;
  CoreAuxInSample a;
  a.ch0 = 1.0;
  a.ch1 = 50.0;
  stats.add(a);
  // The same sample object is added again with its second channel still at 50, so that channel
  // averages to 50 and would be easy to spot in the wave.
  a.ch0 = 3.0;
  stats.add(a);
  SweepPointValues values;
  values.bandwidth = 5.0;
  CoreSweeperWave w = makeSweeperWave(SampleStatistics{stats}, 1, 0, 0, 0, false);
  w.setPoint(1, SampleStatistics{stats}, values, 0, 9.0);
  EXPECT_EQ(w.getHeader("count")[0], 2u);
  // Channel zero saw 1 and 3: the mean is 2, the spread with n - 1 in the divisor is sqrt((1 + 1)
  // / 1), and the mean square is (1 + 9) / 2 = 5.
  EXPECT_EQ(w.getSignal("value")[0], 2.0);
  EXPECT_DOUBLE_EQ(w.getSignal("stddev")[0], std::sqrt(2.0));
  EXPECT_EQ(w.getSignal("pwr")[0], 5.0);
  EXPECT_EQ(w.getSignal("bandwidth")[0], 5.0);
  // Slots that were left at NaN pass this check as well, since NaN differs from 50.
  for (const auto& [name, v] : w.signals()) EXPECT_NE(v[0], 50.0) << name;
}

TEST(SweeperWaveTest, XlsPointWithoutCenterFrequencySlotLogsAndWritesTheRest) {
  test::LogCapture log;
  ASSERT_TRUE(log.started());
  ComplexVectorStatistics stats;
  const std::vector<std::int64_t> raw{2, -4};
  // The raw integers are interleaved pairs scaled by the first argument: 2 * 0.5 = 1.0 and -4 *
  // 0.5 = -2.0.
  stats.add(0.5, raw);
  SweepPointValues values;
  values.centerfrequency = 1e6;
  // Passing false selects the format without a "centerfrequency" name, although the values below
  // carry a finite one.
  CoreSweeperWave w = makeSweeperWave(SampleStatistics{stats}, 1, 0, 0, 0, false);
  ASSERT_EQ(w.sampleFormat(), 4u);
  w.setPoint(1, SampleStatistics{stats}, values, 0, 3.0);
  // The missing slot costs one log entry and does not abort the point: the fields checked next are
  // still written.
  EXPECT_EQ(log.count("Signal 'centerfrequency' not found."), 1u) << log.all();
  EXPECT_EQ(w.getSignal("x")[0], 1.0);
  EXPECT_EQ(w.getSignal("y")[0], -2.0);
  // This is atan2(-2, 1) in radians.
  EXPECT_DOUBLE_EQ(w.getSignal("phase")[0], -1.1071487177940904);

  CoreSweeperWave with = makeSweeperWave(SampleStatistics{stats}, 1, 0, 0, 0, true);
  with.setPoint(1, SampleStatistics{stats}, values, 0, 3.0);
  EXPECT_EQ(with.getSignal("centerfrequency")[0], 1e6);
  values.centerfrequency = kNaN;
  // Plants a recognisable value, so that a skipped write can be told from one that stores NaN.
  with.setSignalValue("centerfrequency", 0, 7.0);
  with.setPoint(1, SampleStatistics{stats}, values, 0, 3.0);
  EXPECT_EQ(with.getSignal("centerfrequency")[0], 7.0);  // NaN is not written
}

TEST(SweeperWaveTest, SetPointFromImpedanceStatistics) {
  ImpedanceSampleStatistics stats;
  CoreImpedanceSample s;
  s.realz = 3.0;
  s.imagz = 4.0;
  s.flags = 1;
  stats.add(s);
  s.flags = 4;
  // The second sample differs from the first in its flags alone, so the averages stay exact while
  // the flags of both have to be combined: 1 and 4 give 5.
  stats.add(s);
  CoreSweeperWave w = makeSweeperWave(SampleStatistics{stats}, 1, 0, 0, 0, false);
  w.setPoint(1, SampleStatistics{stats}, SweepPointValues{}, 0, 3.0);
  EXPECT_EQ(w.getHeader("flags")[0], 5u);
  EXPECT_EQ(w.getHeader("count")[0], 2u);
  EXPECT_EQ(w.getSignal("absz")[0], 5.0);
  // Two equal samples have a defined spread of zero, whereas a single sample gives NaN.
  EXPECT_EQ(w.getSignal("realzstddev")[0], 0.0);
  EXPECT_DOUBLE_EQ(w.getSignal("phasez")[0], std::atan2(4.0, 3.0));
}

TEST(SweeperWaveTest, UnwrapPhase) {
  struct Case {
    std::vector<double> in;
    std::vector<double> out;
  };
  // In the first case the step from 3 to -3 is -6, beyond -pi, so 2 pi is added and 3.283 results;
  // the following 3 needs no shift. In the second, the first finite value is itself brought near
  // zero: 7 - 2 pi = 0.717. In the third, steps of 3 stay below pi, so the curve may climb to 9
  // untouched.
  const std::vector<Case> cases{
      {{3.0, -3.0, 3.0}, {3.0, 3.2831853071795862, 3.0}},
      {{kNaN, 7.0}, {kNaN, 0.7168146928204138}},
      {{0.0, 3.0, 6.0, 9.0}, {0.0, 3.0, 6.0, 9.0}},
      {{3.0, kNaN, -3.0}, {3.0, kNaN, 3.2831853071795862}},  // a gap keeps the running state
      {{}, {}},
  };
  for (const Case& c : cases) {
    CoreSweeperWave w(1, c.in.size(), 0, 0, 0);
    // Format 1 is used because it has a "phase" name. The input has as many values as the wave has
    // points, so this assignment keeps the wave consistent.
    w.getSignal("phase") = c.in;
    w.unwrapPhase("phase");
    // A reference into the wave, so the second unwrapping changes what it shows. The first result
    // is therefore copied before that call.
    const auto& got = w.getSignal("phase");
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.out[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_NEAR(got[i], c.out[i], 1e-12) << i;
      }
    }
    // Unwrapping again changes nothing beyond rounding.
    const std::vector<double> once = got;
    w.unwrapPhase("phase");
    for (std::size_t i = 0; i < once.size(); ++i) {
      if (!std::isnan(once[i])) {
        EXPECT_NEAR(w.getSignal("phase")[i], once[i], 1e-12) << i;
      }
    }
  }
}

TEST(SweeperWaveTest, CopiesAreDeep) {
  CoreSweeperWave a(0, 2, 0, 0, 0);
  a.setTimestamp(5);
  CoreSweeperWave b = a;
  // Writes through the copy. If the two waves shared storage, the NaN expected in the original
  // below would be gone.
  b.getSignal("grid")[0] = 1.0;
  b.setTimestamp(6);
  EXPECT_TRUE(std::isnan(a.getSignal("grid")[0]));
  EXPECT_EQ(a.timestamp(), 5u);
  // Resetting the original drops its names and points, and the copy must still have all five of
  // its signals afterwards.
  a.reset();
  EXPECT_TRUE(a.signals().empty());
  EXPECT_EQ(a.sampleCount(), 0u);
  EXPECT_EQ(b.signals().size(), 5u);
}

}  // namespace
}  // namespace vantrel
