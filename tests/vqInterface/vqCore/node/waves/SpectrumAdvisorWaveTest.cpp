// The spectrum-wave and advisor-wave records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/payloads/PayloadTestSupport.hpp"

namespace vantrel {
namespace {

// Follows the map's own iteration order, so comparing with a sorted list also checks the order of
// the signal names.
template <class Map>
std::vector<std::string> keysOf(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(SpectrumWaveTest, TypeOneMakesFiveSignalsInNameOrder) {
  // Zero samples still create the five names, each with an empty vector, so a lookup by name
  // succeeds.
  const CoreSpectrumWave empty(1, 0);
  EXPECT_EQ(keysOf(empty.signals()), (std::vector<std::string>{"filter", "grid", "r", "x", "y"}));
  for (const auto& [name, v] : empty.signals()) EXPECT_TRUE(v.empty()) << name;
  EXPECT_TRUE(empty.headers().empty());

  const CoreSpectrumWave w(1, 3);
  EXPECT_EQ(w.sampleCount(), 3u);
  for (const auto& [name, v] : w.signals()) {
    ASSERT_EQ(v.size(), 3u) << name;
    for (double d : v) EXPECT_TRUE(std::isnan(d)) << name;
  }
  // Header block: only sampleformat and samplecount are set.
  unsigned char bytes[sizeof(SpectrumWaveHeader)];
  // Copying the header to raw bytes lets the test check fields and gaps alike. Bytes 8 to 15 hold
  // the count and byte 17 the format; the loop skips those and expects 0 elsewhere.
  std::memcpy(bytes, &w.header(), sizeof bytes);
  EXPECT_EQ(w.header().samplecount, 3u);
  EXPECT_EQ(bytes[17], 1);  // sampleformat
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if ((i >= 8 && i < 16) || i == 17) continue;
    EXPECT_EQ(bytes[i], 0) << i;
  }
  EXPECT_TRUE(std::isnan(w.scalarValue(0)));
}

TEST(SpectrumWaveTest, OtherTypesThrow) {
  // 0 and 2 are the neighbours of the accepted 1, and 255 is the largest value the type can hold.
  for (int type : {0, 2, 255}) {
    try {
      CoreSpectrumWave w(static_cast<std::uint8_t>(type), 4);
      ADD_FAILURE() << "type " << type << " accepted";
    } catch (const VQAPIException& e) {
      EXPECT_STREQ(e.what(), "Unknown type for spectrum wave.");
    }
  }
}

TEST(SpectrumWaveTest, ResizeKeepsValuesAndPadsWithNaN) {
  CoreSpectrumWave w(1, 3);
  w.getSignal("x") = {1.0, 2.0, 3.0};
  // Entries added to the headers by hand must follow a resize too. They are integers and cannot
  // hold NaN, so the padding is 0.
  w.headers()["extra"] = {7, 8, 9};
  w.resize(5);
  EXPECT_EQ(w.sampleCount(), 5u);
  const auto& x = w.getSignal("x");
  ASSERT_EQ(x.size(), 5u);
  EXPECT_EQ(x[2], 3.0);
  EXPECT_TRUE(std::isnan(x[3]) && std::isnan(x[4]));
  EXPECT_EQ(w.headers()["extra"], (std::vector<std::uint64_t>{7, 8, 9, 0, 0}));
  // Shrinking cuts from the end and keeps the first value.
  w.resize(1);
  EXPECT_EQ(w.getSignal("x"), std::vector<double>{1.0});
}

TEST(SpectrumWaveTest, MissingSignalIsLoggedAndAnsweredWithTheSpareVector) {
  test::LogCapture log;
  ASSERT_TRUE(log.started());
  CoreSpectrumWave w(1, 4);
  // An unknown name does not throw or add a signal. It yields a vector of NaN, as long as the
  // sample count, that the record keeps for this purpose.
  auto& spare = w.getSignal("phase");
  ASSERT_EQ(spare.size(), 4u);
  for (double d : spare) EXPECT_TRUE(std::isnan(d));
  // The written value survives the next lookup, so the spare vector is not filled afresh while its
  // size fits. A caller that writes to it changes what later misses return.
  spare[0] = 1.5;
  const CoreSpectrumWave& cw = w;
  const auto& again = cw.getSignal("phase");
  EXPECT_EQ(&again, &spare);
  EXPECT_EQ(again[0], 1.5);
  // Two lookups, one through the const record, give two log lines: a miss is reported again when
  // repeated.
  EXPECT_EQ(log.count("Signal 'phase' not found."), 2u) << log.all();
  EXPECT_EQ(cw.getSignal("grid").size(), 4u);
  EXPECT_EQ(log.count("Signal 'grid' not found."), 0u);
}

TEST(SpectrumWaveTest, CopiesAreDeep) {
  CoreSpectrumWave a(1, 2);
  a.header().bandwidth = 3.0;
  // Header and signal are both changed in the copy, as either one could be shared by mistake.
  CoreSpectrumWave b = a;
  b.getSignal("r")[0] = 1.0;
  b.header().bandwidth = 4.0;
  EXPECT_TRUE(std::isnan(a.getSignal("r")[0]));
  EXPECT_EQ(a.header().bandwidth, 3.0);
  // A default record has no signals at all, unlike one made with type 1 and zero samples.
  const CoreSpectrumWave none;
  EXPECT_TRUE(none.signals().empty());
  EXPECT_EQ(none.header().sampleformat, 0);
}

TEST(AdvisorWaveTest, VectorsOfEqualLengthBecomeTheThreeSignals) {
  const std::vector<double> grid(100, 1.0), x(100, 2.0), y(100, 3.0);
  const CoreAdvisorWave w(1, 0, grid, x, y);
  EXPECT_EQ(w.sampleCount(), 100u);
  EXPECT_EQ(keysOf(w.signals()), (std::vector<std::string>{"grid", "x", "y"}));
  EXPECT_EQ(w.getSignal("y"), y);
  EXPECT_EQ(w.header().sampleformat, 1);
  EXPECT_EQ(w.timestamp(), 0u);

  const CoreAdvisorWave none(0, 0, {}, {}, {});
  EXPECT_EQ(none.sampleCount(), 0u);
  EXPECT_EQ(none.signals().size(), 3u);

  unsigned char bytes[sizeof(AdvisorWaveHeader)];
  // Format 4 and flags 9 differ, so swapped constructor arguments would show in bytes 16 and 17.
  // Byte 8 is the low byte of the count on a little-endian machine.
  const CoreAdvisorWave flagged(4, 9, {1.0}, {2.0}, {3.0});
  std::memcpy(bytes, &flagged.header(), sizeof bytes);
  EXPECT_EQ(bytes[8], 1);   // samplecount
  EXPECT_EQ(bytes[16], 9);  // flags
  EXPECT_EQ(bytes[17], 4);  // sampleformat
  for (std::size_t i = 18; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(AdvisorWaveTest, VectorsOfUnequalLengthThrow) {
  const std::vector<double> grid(100), shorter(99), same(100);
  // Makes x and then y one element shorter than the grid, so a check of just one of them would
  // fail here. Pointers avoid copying the vectors into the list.
  for (const auto& [x, y] : {std::pair{&shorter, &same}, std::pair{&same, &shorter}}) {
    try {
      CoreAdvisorWave w(0, 0, grid, *x, *y);
      ADD_FAILURE() << "accepted";
    } catch (const VQAPIException& e) {
      EXPECT_STREQ(e.what(), "Illegal size of vectors in CoreAdvisorWave.");
    }
  }
}

TEST(AdvisorWaveTest, DefaultRecordAndMissingNames) {
  test::LogCapture log;
  ASSERT_TRUE(log.started());
  const CoreAdvisorWave none;
  // The default advisor record already holds its three names with empty vectors, so looking up
  // grid is a hit and logs nothing.
  EXPECT_EQ(keysOf(none.signals()), (std::vector<std::string>{"grid", "x", "y"}));
  EXPECT_TRUE(none.getSignal("grid").empty());
  EXPECT_EQ(log.count("not found"), 0u);

  const CoreAdvisorWave w(0, 0, {1, 2, 3}, {4, 5, 6}, {7, 8, 9});
  // The spare vector takes the length of the record, 3 here, so a loop over the sample count stays
  // in range even for an unknown name.
  const auto& spare = w.getSignal("z");
  ASSERT_EQ(spare.size(), 3u);
  for (double d : spare) EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(log.count("Signal 'z' not found."), 1u) << log.all();
}

}  // namespace
}  // namespace vantrel
