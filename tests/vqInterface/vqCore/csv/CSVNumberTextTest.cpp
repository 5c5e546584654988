// The text of numbers in CSV data files, checked against printf as an
// independent oracle: every floating-point column is printf's "%.*g" of the
// value (as a double, floats widened first) at the column's precision, every
// integer printf's decimal, over the values where number formatting goes
// wrong: NaN of either sign, infinities, negative zero, subnormals, the
// largest and smallest magnitudes, the switch to exponent notation and
// integers stored as doubles.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/csv/CSVRecords.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that line ends are compared byte for byte. A file that cannot be opened
// gives an empty string, which then fails the comparison.
std::string savedText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps the samples in a node with exactly one chunk, so the chunk column of the expected rows is
// 0 throughout.
template <class T>
std::shared_ptr<vqData<T>> oneChunkNode(std::vector<T> samples, bool timestamped = true) {
  auto node = std::make_shared<vqData<T>>(timestamped);
  node->resize(1);
  node->chunks()[0]->samples = std::move(samples);
  return node;
}

// The oracle: printf's text of a double at a precision, and of an integer.
std::string printfReal(double value, int precision) {
  char text[512];
  // At the highest precision used here, 120, the text needs 120 digits plus sign, point, leading
  // zeros or exponent, well within the buffer.
  std::snprintf(text, sizeof text, "%.*g", precision, value);
  return text;
}
std::string printfInteger(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}
std::string printfSigned(std::int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

// Sets the sign bit explicitly, since printf may show it as "-nan" and the columns must do the
// same.
double negativeNan() { return std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0); }

// Doubles where the text of a number can go wrong.
std::vector<double> cornerDoubles() {
  using L = std::numeric_limits<double>;
  // Several values sit on the borders of %g, which uses an exponent when the decimal exponent is
  // below -4 or not below the precision. At six digits 1e-4 prints as 0.0001 but 1e-5 as 1e-05;
  // 123456 stays plain, while 999999.5 rounds up to 1e+06. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the text is that of its neighbour.
  return {0.0,
          -0.0,
          L::quiet_NaN(),
          negativeNan(),
          L::infinity(),
          -L::infinity(),
          L::denorm_min(),
          -L::denorm_min(),
          1e-310,
          L::min(),
          L::max(),
          L::lowest(),
          L::epsilon(),
          1e-5,
          1e-4,
          0.000123456789,
          0.1,
          0.5,
          1.0,
          3.0,
          -7.0,
          42.0,
          99999.95,
          123456.0,
          999999.5,
          1234567.0,
          9999995.0,
          1e5 + 0.125,
          123456789.123456789,
          1e15,
          1e16,
          1e17,
          9007199254740993.0,
          12345678901234567890.0,
          1e21,
          1e100,
          1e-100,
          -2.5e-300,
          static_cast<double>(3.14159265f),
          static_cast<double>(std::numeric_limits<float>::max()),
          static_cast<double>(std::numeric_limits<float>::denorm_min())};
}

// Floats (written as the double they widen to).
std::vector<float> cornerFloats() {
  using L = std::numeric_limits<float>;
  // 16777217 is 2^24 + 1 and is stored as 16777216; 1e-40 is subnormal as a float but an ordinary
  // number once widened.
  return {0.0f,     -0.0f,    L::quiet_NaN(), -L::quiet_NaN(), L::infinity(), -L::infinity(), L::denorm_min(), 1e-40f,
          L::min(), L::max(), 0.1f,           1.0f / 3.0f,     16777217.0f,   -123456.7f};
}

// Builds one expected line with the same ";" the fixture hands to CSVInterface. Empty fields still
// get their separators.
std::string joined(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : ";") + fields[i];
  return line + "\n";
}

// Saves a node tree into a temporary directory, so that tests can compare the finished files. The
// file names they open are the node path with slashes turned into underscores, followed by a
// five-digit number.
class CsvNumberText : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "numbers_000"; }
  void save(const CoreNodeTree& nodes) {
    // A new interface for each save; the text "numbers" gives the folder its name, numbers_000.
    CSVInterface context(dir_.path().string(), "numbers", 0, 0, ";", 0);
    context.save(nodes, "C");
  }
  testing::TempDir dir_;
};

TEST_F(CsvNumberText, DemodulatorColumnsAreTheTextOfPrintf) {
  const std::vector<double> values = cornerDoubles();
  const std::size_t n = values.size();
  std::vector<CoreDemodSample> samples(n);
  std::string expected = "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n";
  for (std::size_t i = 0; i < n; ++i) {
    CoreDemodSample& s = samples[i];
    // The first row carries the largest 64-bit timestamp, which would lose digits if it were
    // formatted by way of a double.
    s.timestamp = i == 0 ? std::numeric_limits<std::uint64_t>::max() : 1000 * i;
    s.x = values[i];
    s.y = -values[i];
    // The columns read the same list at different offsets, so each corner value turns up in each
    // of these columns while a row holds different values; swapped columns would show.
    s.frequency = values[(i + 1) % n];
    s.phase = values[(i + 2) % n];
    s.bits = i == 1 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(i);
    s.trigger = static_cast<std::uint32_t>(i * 7);
    s.auxin0 = values[(i + 3) % n];
    s.auxin1 = static_cast<double>(static_cast<float>(values[i]));
    // The frequency is the one column with 14 digits here; the other real columns have 6.
    expected += joined({"0", printfInteger(s.timestamp), printfReal(s.x, 6), printfReal(s.y, 6),
                        printfReal(s.frequency, 14), printfReal(s.phase, 6), printfInteger(s.bits),
                        printfInteger(s.trigger), printfReal(s.auxin0, 6), printfReal(s.auxin1, 6)});
  }
  auto node = oneChunkNode(samples);
  node->setMarked(true);  // the chunk-header row ends in seven doubles
  ChunkHeader& header = *node->chunks()[0]->header;
  // The order must be that of the columns at the end of the header row, because the expected tail
  // is put together in the same loop.
  double* const gridDoubles[7] = {&header.gridcoldelta,  &header.gridcoloffset, &header.gridrowdelta,
                                  &header.gridrowoffset, &header.bandwidth,     &header.center,
                                  &header.nenbw};
  std::string expectedTail;
  for (std::size_t k = 0; k < 7; ++k) {
    *gridDoubles[k] = values[k + 1];
    // Indices 1 to 7 of the corner values: negative zero, both NaNs, both infinities and the
    // smallest subnormal of either sign.
    expectedTail += ";" + printfReal(values[k + 1], 6);
  }
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = node;
  save(nodes);
  EXPECT_EQ(savedText(folder() / "dev1_demods_0_sample_00000.csv"), expected);
  const std::string rows = savedText(folder() / "dev1_demods_0_sample_header_00000.csv");
  // Start of the first row after the column names.
  const std::size_t row = rows.find('\n') + 1;
  // Makes sure that the row is long enough; otherwise the unsigned subtraction below could wrap or
  // the tail reach into the column names.
  ASSERT_GT(rows.size(), row + expectedTail.size()) << rows;
  // Compares only the end of the file, the seven doubles and the line end, so the columns before
  // them are not covered here.
  EXPECT_EQ(rows.substr(rows.size() - expectedTail.size() - 1), expectedTail + "\n") << rows;
}

TEST_F(CsvNumberText, FloatScopeSamplesAndScalingsAreTheTextOfTheirDouble) {
  const std::vector<float> floats = cornerFloats();
  CoreScopeWave shot;
  shot.timestamp = 10;
  shot.triggertimestamp = 9;
  // About 1.66667e-08, so this column needs exponent notation as well.
  shot.dt = 1.0 / 60e6;
  shot.sampleformat = CoreScopeWave::Float;
  shot.sequencenumber = std::numeric_limits<std::uint32_t>::max();
  shot.segmentnumber = 2;
  shot.totalsegments = 3;
  shot.blocknumber = 4;
  shot.totalsamples = std::numeric_limits<std::uint64_t>::max();
  shot.datatransfermode = 255;
  shot.floatData.assign(floats.begin(), floats.end());
  const double offsets[4] = {-0.0, 1e-310, 0.1, negativeNan()};
  for (int k = 0; k < 4; ++k) {
    // Picks the floats at 0, 3, 6 and 9: zero, negative NaN, the smallest subnormal and the
    // largest float.
    shot.channelscaling[k] = floats[static_cast<std::size_t>(k) * 3];
    shot.channeloffset[k] = offsets[k];
  }
  std::vector<std::string> fields = {"0", "10", "9", printfReal(shot.dt, 6)};
  // These members are left as constructed and are expected to be written as 0.
  for (int k = 0; k < 18; ++k) fields.push_back("0");  // enables, inputs, trigger, bandwidth limits, math
  // Scalings are floats and offsets doubles, yet both are expected as the six-digit text of a
  // double.
  for (float scaling : shot.channelscaling) fields.push_back(printfReal(static_cast<double>(scaling), 6));
  for (double offset : shot.channeloffset) fields.push_back(printfReal(offset, 6));
  // The braces need a single element type, so the narrower members are widened to 64 bits; a
  // one-byte member is thereby expected as a number, not a character.
  for (std::uint64_t value :
       {std::uint64_t{shot.sequencenumber}, std::uint64_t{shot.segmentnumber}, std::uint64_t{shot.totalsegments},
        std::uint64_t{shot.blocknumber}, shot.totalsamples, std::uint64_t{shot.datatransfermode},
        std::uint64_t{shot.blockmarker}, std::uint64_t{shot.flags}}) {
    fields.push_back(printfInteger(value));
  }
  fields.push_back("2");
  // The line gives the number of samples, 14, and then the samples themselves, so its length
  // varies with the data.
  fields.push_back(printfInteger(floats.size()));
  for (float value : floats) fields.push_back(printfReal(static_cast<double>(value), 6));
  CoreNodeTree nodes;
  nodes["/dev1/scopes/0/wave"] = oneChunkNode(std::vector<CoreScopeWave>{shot});
  save(nodes);
  const std::string text = savedText(folder() / "dev1_scopes_0_wave_00000.csv");
  // Without a line end, find would give npos and npos + 1 would be 0, comparing the whole text by
  // accident.
  ASSERT_NE(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1), joined(fields));
}

TEST_F(CsvNumberText, WideSweeperSignalsAndVectorElementsAreTheTextOfPrintf) {
  const std::vector<double> values = cornerDoubles();
  CoreSweeperWave sweep(0, values.size(), 0, 0, 0);
  sweep.setTimestamp(77);
  // Whatever the constructor put into the two maps is removed, leaving only the entries set below
  // in the file.
  sweep.signals().clear();
  sweep.headers().clear();
  sweep.signals()["frequency"] = values;  // 16 significant digits
  sweep.signals()["x"] = values;          // 6
  // A header entry is a list of integers; the largest 64-bit value again rules out a detour
  // through double.
  sweep.headers()["count"] = {0, std::numeric_limits<std::uint64_t>::max()};

  const std::vector<float> floats = cornerFloats();
  CoreVectorData floatVector;
  std::vector<std::uint8_t> floatBytes(floats.size() * sizeof(float));
  // Copies the bit patterns, so NaN signs and subnormals reach the file writer unaltered.
  std::memcpy(floatBytes.data(), floats.data(), floatBytes.size());
  // The type tag has to agree with the bytes: 14 floats make 56 bytes.
  floatVector.assignBytes(VQ_VECTOR_ELEMENT_TYPE_FLOAT, floatBytes);
  floatVector.setTimestamp(3);
  CoreVectorData doubleVector;
  std::vector<std::uint8_t> doubleBytes(values.size() * sizeof(double));
  std::memcpy(doubleBytes.data(), values.data(), doubleBytes.size());
  doubleVector.assignBytes(VQ_VECTOR_ELEMENT_TYPE_DOUBLE, doubleBytes);
  doubleVector.setTimestamp(4);

  CoreNodeTree nodes;
  nodes["/dev1/sweep"] = oneChunkNode(std::vector<CoreSweeperWave>{sweep});
  // Two records of different element type share one chunk; each is written as a line of its own
  // with its own timestamp and size.
  nodes["/dev1/vector"] = oneChunkNode(std::vector<CoreVectorData>{floatVector, doubleVector});
  save(nodes);

  std::vector<std::string> header = {"chunk", "timestamp", "size", "fieldname"};
  // The added fields are empty strings, one for each value, so the column line has as many
  // separators as the signal lines.
  header.resize(header.size() + values.size());
  std::vector<std::string> frequency = {"0", "77", printfInteger(values.size()), "frequency"};
  std::vector<std::string> x = {"0", "77", printfInteger(values.size()), "x"};
  for (double value : values) {
    // The same values are expected at 16 digits for frequency and at 6 for x, so the precision
    // follows the signal's name.
    frequency.push_back(printfReal(value, 16));
    x.push_back(printfReal(value, 6));
  }
  // Signals come first, then header entries. The size column holds the length of the entry on that
  // line: 2 for count, not the number of sweep points.
  EXPECT_EQ(savedText(folder() / "dev1_sweep_00000.csv"),
            joined(header) + joined(frequency) + joined(x) + "0;77;2;count;0;18446744073709551615\n");

  std::vector<std::string> floatLine = {"0", "3", printfInteger(floats.size())};
  for (float value : floats) floatLine.push_back(printfReal(static_cast<double>(value), 6));
  std::vector<std::string> doubleLine = {"0", "4", printfInteger(values.size())};
  for (double value : values) doubleLine.push_back(printfReal(value, 6));
  EXPECT_EQ(savedText(folder() / "dev1_vector_00000.csv"),
            "chunk;timestamp;size;vector\n" + joined(floatLine) + joined(doubleLine));
}

TEST_F(CsvNumberText, SignedColumnsAreTheTextOfPrintf) {
  // The smallest 64-bit integer has no positive counterpart, so a formatter that simply negates it
  // would overflow.
  const std::vector<std::int64_t> values = {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()};
  std::vector<CoreInteger> samples;
  std::string expected = "chunk;timestamp;value\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    samples.emplace_back(i, values[i]);
    expected += joined({"0", printfInteger(i), printfSigned(values[i])});
  }
  CoreNodeTree nodes;
  nodes["/dev1/count"] = oneChunkNode(samples);
  save(nodes);
  EXPECT_EQ(savedText(folder() / "dev1_count_00000.csv"), expected);
}

// The formatter itself at every precision up to 17 (and a few above, where
// its room is computed), over the corner values and random bit patterns
// (NaN payloads, subnormals and all exponents included).
TEST(CsvNumberFormatter, RealTextIsPrintfAtEveryPrecision) {
  std::vector<double> values = cornerDoubles();
  // The fixed seed repeats the same 64-bit sequence on each run, so a mismatch can be reproduced.
  std::mt19937_64 random(20240229);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t bits = random();
    double value;
    // Copying the bits reaches any double, whereas converting the integer would only give large
    // positive numbers.
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
    // Whole numbers of up to eight digits times a power of two from 2^-60 to 2^19. They cover
    // everyday magnitudes, which random bit patterns seldom hit because their exponents spread
    // over the whole range.
    values.push_back(std::ldexp(static_cast<double>(random() % 100000000), static_cast<int>(random() % 80) - 60));
  }
  std::vector<int> precisions = {25, 41, 60, 120};
  for (int p = 0; p <= 17; ++p) precisions.push_back(p);
  for (int precision : precisions) {
    int mismatches = 0;
    for (double value : values) {
      // The buffer gets exactly the room the formatter states for this precision, so too small a
      // figure would show up as an overrun in a build that checks memory accesses.
      std::vector<char> text(csv_detail::csvRealChars(precision));
      const char* end = csv_detail::csvRealText(text.data(), value, precision);
      // The text ends at the returned pointer; no terminating zero is assumed.
      const std::string got(text.data(), static_cast<std::size_t>(end - text.data()));
      // The count only rises on a mismatch, and at most three are printed for each precision,
      // since thousands of values could otherwise flood the output.
      if (got != printfReal(value, precision) && ++mismatches <= 3) {
        ADD_FAILURE() << "precision " << precision << ": " << got << " instead of " << printfReal(value, precision);
      }
    }
  }
}

// Grouping and decimal comma: what a locale other than "C" changes.
struct CommaNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The character with code 3, not the digit: it asks for groups of three, repeated to the left.
  std::string do_grouping() const override { return "\3"; }
};

TEST(CsvNumberFormatter, LocaleNumbersAreTheStreamsText) {
  // The locale owns the facet and deletes it with its last copy, so the bare new needs no matching
  // delete.
  const std::locale comma(std::locale::classic(), new CommaNumbers);
  EXPECT_TRUE(csv_detail::csvPlainNumbers(std::locale::classic()));
  // Tells whether the direct formatter may be used; a locale with its own point or grouping has to
  // go through CsvLocaleNumbers.
  EXPECT_FALSE(csv_detail::csvPlainNumbers(comma));

  csv_detail::CsvLocaleNumbers numbers(comma);
  CSVBuffer out;
  const std::string separator = "; ";
  // The third argument selects the route: with a pointer numbers follow the locale, with nullptr,
  // as in the next test, they are plain.
  CSVFile::Writer w{out, separator, &numbers};
  std::ostringstream oracle;
  oracle.imbue(comma);
  // Repeats the writer's rules on a standard stream: a separator before each value but the first,
  // recognised by the stream still being empty, and the precision set anew each time.
  const auto put = [&](auto value, int precision) {
    oracle << (oracle.tellp() > 0 ? separator : "");
    oracle.precision(precision);
    oracle << value;
  };
  for (double value : cornerDoubles()) {
    // Without a second argument the writer uses six digits, hence the 6 on the oracle's side.
    w.real(value);
    put(value, 6);
    w.real(value, 14);
    put(value, 14);
  }
  // 999 is the largest number without a group mark and 1000 the first with one.
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{999}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
    w.integer(value);
    put(value, 6);
  }
  for (std::int64_t value : {std::int64_t{-1000}, std::numeric_limits<std::int64_t>::min()}) {
    w.signedInteger(value);
    put(value, 6);
  }
  EXPECT_EQ(std::string(out.data(), out.size()), oracle.str());
  // Guards the oracle itself: had the locale not taken effect, both sides could agree on ungrouped
  // numbers and the comparison above would prove nothing.
  EXPECT_NE(oracle.str().find("1.000; 18.446.744.073.709.551.615"), std::string::npos) << oracle.str();
}

// A line far longer than the buffer's first allocation, with a separator of
// several bytes, comes out whole.
TEST(CsvNumberFormatter, LongLinesAndWideSeparatorsComeOutWhole) {
  CSVBuffer out;
  const std::string separator = " | ";
  CSVFile::Writer w{out, separator, nullptr};
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    // Three fields a round make 6000 fields on a single line. Mixing the three kinds of field
    // checks that each of them puts the separator in front, and that only the very first goes
    // without.
    w.real(i + 0.5);
    w.integer(static_cast<std::uint64_t>(i));
    w.text("t");
    expected +=
        (i == 0 ? "" : " | ") + printfReal(i + 0.5, 6) + " | " + printfInteger(static_cast<std::uint64_t>(i)) + " | t";
  }
  // Closes the line with a newline and no separator after the last field.
  w.end();
  EXPECT_EQ(std::string(out.data(), out.size()), expected + "\n");
}

}  // namespace
}  // namespace vantrel
