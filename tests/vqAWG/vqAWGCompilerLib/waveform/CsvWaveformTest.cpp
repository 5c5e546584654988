// The CSV waveform reader: layouts, raw words, messages and the refusal of
// files whose rows or blocks do not fit their channels.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "vqAWG/vqAWGCompilerLib/waveform/CsvWaveform.hpp"

namespace vantrel {
namespace {

const DeviceConstants kVelmar = [] {
  DeviceConstants c;
  c.kind = 1;
  return c;
}();

struct Parsed {
  Signal signal;
  Waveform::File file{"w.csv"};
};

Parsed parse(const std::string& text, std::uint32_t deviceType = 1) {
  Parsed p;
  parseCsvText(text, p.file, p.signal, deviceType);
  return p;
}

std::string failure(const std::string& text, std::uint32_t deviceType = 1) {
  try {
    parse(text, deviceType);
  } catch (const CsvException& e) {
    return e.what();
  }
  return "no exception";
}

const std::string kBadChannels = "CSV file 'w.csv' has an inconsistent number of channels";

TEST(CsvWaveform, FloatingTableOneSamplePerLine) {
  const Parsed p = parse("0.5\n-0.25\r\n\n1.0\n");
  EXPECT_EQ(p.signal.channels, 1);
  EXPECT_EQ(p.signal.length, 3u);
  EXPECT_EQ(p.signal.samples, (std::vector<double>{0.5, -0.25, 1.0}));
  EXPECT_EQ(p.signal.channelMarkers, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(p.file.integerSamples, 0);
}

TEST(CsvWaveform, RawWordsPerDeviceWidth) {
  const Parsed raw = parse("1\n0\n3\n");
  EXPECT_EQ(raw.signal.samples, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(raw.signal.markers, (std::vector<std::uint8_t>{1, 0, 3}));
  EXPECT_EQ(raw.signal.channelMarkers, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(parse("32768\n").signal.samples[0], -32768.0 / 32767.0);
  EXPECT_EQ(failure("65536\n"), "value in CSV file 'w.csv' (line 0) out of range");
  EXPECT_EQ(parse("65536\n", 2).signal.samples[0], 16384.0 / 32767.0);
  EXPECT_EQ(failure("-1\n"), "value in CSV file 'w.csv' (line 0) out of range");
  EXPECT_EQ(parse("0x7ffc\n").signal.samples[0], 32764.0 / 32767.0);
  EXPECT_EQ(parse("0x1e\n8\n").file.integerSamples, 1);  // a hex text never switches to floating
  EXPECT_EQ(parse("1E3\n").signal.markers[0], 1);        // upper-case exponent: the word 1
  EXPECT_EQ(parse("010\n").signal.markers[0], 0);        // octal 8
  EXPECT_EQ(parse("010\n").signal.samples[0], 8.0 / 32767.0);
}

TEST(CsvWaveform, OrientationByLineAndColumnCounts) {
  const Parsed perLine = parse("1.0,2.0,3.0,4.0\n5.0;6.0 7.0\t8.0\n");
  EXPECT_EQ(perLine.signal.channels, 2);
  EXPECT_EQ(perLine.signal.length, 4u);
  EXPECT_EQ(perLine.signal.samples[5], 7.0);
  EXPECT_EQ(perLine.file.csvState, 0);
  const Parsed perColumn = parse("1.0,2.0\n3.0,4.0\n5.0 ,; 6.0\n7.0,8.0 % remark\n");
  EXPECT_EQ(perColumn.signal.channels, 2);
  EXPECT_EQ(perColumn.signal.length, 4u);
  EXPECT_EQ(perColumn.signal.samples[5], 6.0);
  EXPECT_EQ(parse("1.,2.,3.\n4.,5.,6.\n7.,8.,9.\n").signal.channels, 3);
  EXPECT_EQ(failure("1.0,2.0\n3.0\n4.0,5.0\n"), kBadChannels);
}

// A line of `n` copies of `value` separated by commas.
std::string repeatedLine(const std::string& value, std::size_t n) {
  std::string line;
  line.reserve(n * (value.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) line += ',';
    line += value;
  }
  return line + "\n";
}

// The channel dimension is the smaller of lines and columns; the other one
// has no limit of its own, whichever way round the waveform is written.
TEST(CsvWaveform, AChannelPerLineOrPerColumnOfMoreThan65535Samples) {
  constexpr std::size_t kLong = 65536;
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    int linesAreSamples;
  };
  std::string rows;
  for (std::size_t i = 0; i < kLong; ++i) rows += "0.5,-0.25\n";
  const Case cases[] = {
      {"two lines of 65536 columns", repeatedLine("0.5", kLong) + repeatedLine("-0.25", kLong), kLong, 0},
      {"65536 rows of two columns", rows, kLong, 1},
      {"two lines of 70000 columns", repeatedLine("0.5", 70000) + repeatedLine("-0.25", 70000), 70000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.text);
    const std::size_t length = c.length;
    EXPECT_EQ(p.signal.channels, 2);
    EXPECT_EQ(p.signal.length, length);
    EXPECT_EQ(p.file.csvState, c.linesAreSamples);
    ASSERT_EQ(p.signal.samples.size(), 2 * length);
    for (std::size_t s = 0; s < length; ++s) {
      ASSERT_EQ(p.signal.samples[2 * s], 0.5) << s;
      ASSERT_EQ(p.signal.samples[2 * s + 1], -0.25) << s;
    }
  }
}

// More than 65535 channels once the smaller dimension is taken: refused with
// a text that says so, before any buffer is made for them (a header of 65536
// channels over 65536 rows would ask for 2^32 entries).
TEST(CsvWaveform, MoreThan65535ChannelsAreRefusedAsSuch) {
  const std::string kTooMany = "CSV file 'w.csv' has 65536 channels, more than the 65535 a waveform can hold";
  std::string blocks = "% Time (s), value\n";
  for (int i = 0; i < 65536; ++i) blocks += "-1,0.5\n1,0.5\n";
  EXPECT_EQ(failure(blocks), kTooMany);
  std::string columns = "% Time (s)";
  for (int i = 0; i < 65536; ++i) columns += ",c";
  columns += "\n";
  for (int i = 0; i < 65536; ++i) columns += "0\n";
  EXPECT_EQ(failure(columns), kTooMany);
  // 65535 blocks are still a waveform.
  std::string most = "% Time (s), value\n";
  for (int i = 0; i < 65535; ++i) most += "-1,0.5\n1,0.5\n";
  const Parsed p = parse(most);
  EXPECT_EQ(p.signal.channels, 65535);
  EXPECT_EQ(p.signal.length, 2u);
}

// Lines that claim more entries than the text holds (a first line of many
// columns over lines of one; a header of many channels over rows without
// values) cannot fit their channels: refused before their buffers are made,
// which they would take at many times the file's size.
TEST(CsvWaveform, ClaimsBeyondTheTextAreRefusedBeforeTheBuffers) {
  constexpr int kWide = 5000;
  std::string table = repeatedLine("1", kWide);
  for (int i = 1; i < kWide; ++i) table += "1\n";
  std::string columns = "% Time (s)";
  for (int i = 0; i < kWide; ++i) columns += ",c";
  columns += "\n";
  for (int i = 0; i < kWide; ++i) columns += "0\n";
  for (const std::string& text : {table, columns}) {
    EXPECT_EQ(failure(text), kBadChannels) << text.size();
  }
}

TEST(CsvWaveform, TimeBlocksLayout) {
  const std::string file = "% Time (s), value\n-1e-6,0.1\n0,0.2\n1e-6,0.3\n-1e-6,0.4\n0,0.5\n1e-6,0.6\n";
  const Parsed p = parse(file);
  EXPECT_EQ(p.file.csvLayout, csvlayout::timeBlocks);
  EXPECT_EQ(p.signal.channels, 2);
  EXPECT_EQ(p.signal.length, 3u);
  EXPECT_EQ(p.signal.samples, (std::vector<double>{0.1, 0.4, 0.2, 0.5, 0.3, 0.6}));

  const std::string badTime = "% Time (s), value\n-1e-6,0.1\n0,0.2\n1e-6,0.3\n% note\nx,0.4\n0,0.5\n1e-6,0.6\n";
  EXPECT_EQ(failure(badTime), "wrong value in CSV file 'w.csv' (line 6), only numerical values are allowed");
  const std::string badValue = "% Time (s), value\n-1e-6,0.1\n0,0.2\n1e-6,0.3\n% note\n-1e-6,y\n0,0.5\n1e-6,0.6\n";
  EXPECT_EQ(failure(badValue), "wrong value in CSV file 'w.csv' (line 4), only numerical values are allowed");
}

TEST(CsvWaveform, TimeBlocksThatDoNotFitAreRefused) {
  // Blocks of unequal length, a first block that does not start negative,
  // no block at all.
  EXPECT_EQ(failure("% Time (s), v\n-1,0.1\n1,0.2\n2,0.3\n-1,0.4\n1,0.5\n"), kBadChannels);
  EXPECT_EQ(failure("% Time (s), v\n0,0.1\n1,0.2\n-1,0.3\n1,0.4\n"), kBadChannels);
  EXPECT_EQ(failure("% Time (s), v\n0,0.1\n1,0.2\n"), kBadChannels);
  EXPECT_EQ(failure("% Time (s), v\n-1,0.1\n1,0.2\n-1,0.3\n1,0.4\n2,0.5\n-1,0.6\n"), kBadChannels);
}

TEST(CsvWaveform, TimeColumnsLayout) {
  const Parsed p = parse("% Time (s), a, b\nt0,0.1,0.2\nt1,0.3,0.4\nt2 0.5 0.6\n");
  EXPECT_EQ(p.file.csvLayout, csvlayout::timeColumns);
  EXPECT_EQ(p.signal.channels, 2);
  EXPECT_EQ(p.signal.samples, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.0, 0.0}));
  // More fields than channels, fewer rows than channels announced.
  EXPECT_EQ(failure("% Time (s), a, b\n0,0.1,0.2,0.3\n1,0.4,0.5\n"), kBadChannels);
  EXPECT_EQ(failure("% Time (s), a, b, c\n0,0.1,0.2,0.3\n1,0.4,0.5,0.6\n"), kBadChannels);
}

TEST(CsvWaveform, ValueMessages) {
  EXPECT_EQ(failure("0.5\nabc\n"), "wrong value in CSV file 'w.csv' (line 1), only numerical values are allowed");
  EXPECT_EQ(failure("0.5\n1e999\n"), "value in CSV file 'w.csv' (line 1) out of range");
  EXPECT_TRUE(std::isnan(parse("0.5\nnan\n").signal.samples[1]));
  EXPECT_EQ(failure(""), kBadChannels);
  EXPECT_EQ(failure("% only a comment\n"), kBadChannels);
}

TEST(CsvWaveform, WaveformsWithoutFileOrFileThatCannotBeOpened) {
  CachedParser off(0, "");
  Waveform generated("g", WaveformKind::generated, &kVelmar);
  try {
    parseCsvWaveform(off, generated, 1);
    FAIL();
  } catch (const CsvException& e) {
    EXPECT_STREQ(e.what(), "no waveform with the name 'g' found");
  }
  Waveform missing("m", WaveformKind::textFile, &kVelmar);
  missing.file = std::make_shared<Waveform::File>("/no/such/w.csv");
  try {
    parseCsvWaveform(off, missing, 1);
    FAIL();
  } catch (const CsvException& e) {
    EXPECT_STREQ(e.what(), "no such file or directory: '/no/such/w.csv'");
  }
  EXPECT_STREQ(CsvException().what(), "CSV Exception");
}

}  // namespace
}  // namespace vantrel
