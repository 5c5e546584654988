/*
 * Packs double samples and marker bits into 16-bit device words and checks the words value by
 * value, then exercises the registry that names and finds waveforms. The packing functions are
 * tested alone first, then through makeRawWave, which picks a word layout from the format and from
 * the markers the signal's channels declare. The helper below reads the resulting bytes back as
 * words, so the layout tests compare what would be uploaded and not the samples.
 */
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {
namespace {

// Joins the bytes low byte first. Testing i + 1 < size, not i < size - 1, keeps an empty buffer
// from wrapping the unsigned bound.
std::vector<std::uint16_t> words(RawWave& raw) {
  std::vector<std::uint16_t> out;
  const std::uint8_t* p = raw.data();
  for (std::uint64_t i = 0; i + 1 < raw.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8)));
  }
  return out;
}

TEST(RawWave, PackingFunctions) {
  // -1.0 scales to -8191, shifted left by two is 0x8004, and the two marker bits make 0x8007.
  EXPECT_EQ(static_cast<std::uint16_t>(packRawSample14(3, -1.0)), 0x8007);
  // Both inputs are cut to range: 2.0 clamps to 1.0 (32764) and marker 6 keeps its low two bits,
  // which add 2.
  EXPECT_EQ(packRawSample14(6, 2.0), 32766);
  EXPECT_EQ(packRawSample14(0, -3.0), -32764);
  // Fifteen-bit samples leave room for one marker bit: 16383 * 2 + 1 = 32767.
  EXPECT_EQ(packRawSample15(3, 1.0), 32767);
  EXPECT_EQ(packRawSample16(-1.0), -32767);
  // 0.5 * 8191 = 4095.5 becomes 4096 before the shift over the marker bits.
  EXPECT_EQ(packRawSample14(0, 0.5), 4096 * 4);  // halves away from zero
  EXPECT_EQ(packRawSample14(0, -0.5), -4096 * 4);
  EXPECT_EQ(packRawSample14(1, 1.5), packRawSample14(1, 1.0));
  EXPECT_DOUBLE_EQ(rawSampleToDouble(0x8000), -32768.0 / 32767.0);
  // The low two bits are markers and must not leak into the sample, so 7 reads as 4.
  EXPECT_DOUBLE_EQ(rawSampleToDouble(0x0007), 4.0 / 32767.0);
  EXPECT_EQ(rawSampleMarkers(0x0007), 3);
}

// A sample that is not a number has no word: the packing refuses it instead
// of converting it with an undefined rounding.
TEST(RawWave, NotANumberIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(packRawSample14(0, nan), WavetableException);
  EXPECT_THROW(packRawSample15(0, nan), WavetableException);
  EXPECT_THROW(packRawSample16(nan), WavetableException);
  const Signal signal({0.0, nan, 1.0}, 1);
  EXPECT_EQ(firstNanSample(signal), 1);
  EXPECT_EQ(firstNanSample(Signal({0.0, 1.0}, 1)), -1);
  // The refusal must hold in both formats, since they pack through different sample widths.
  EXPECT_THROW(makeRawWave(signal, kRawFormatMorzan), WavetableException);
  EXPECT_THROW(makeRawWave(signal, 0), WavetableException);
}

// Without markers, format 0 still reserves the two marker bits (0x7FFC), while the Morzan format
// spends all sixteen bits on the sample (0x7FFF).
TEST(RawWave, LayoutsPerGeneration) {
  const Signal ones({1.0, 1.0, 1.0}, 1);
  auto velmar = makeRawWave(ones, 0);
  EXPECT_EQ(words(*velmar), (std::vector<std::uint16_t>{0x7FFC, 0x7FFC, 0x7FFC}));
  auto morzan = makeRawWave(ones, kRawFormatMorzan);
  EXPECT_EQ(words(*morzan), (std::vector<std::uint16_t>{0x7FFF, 0x7FFF, 0x7FFF}));

  // Marker bit 0 only: 15-bit samples; marker bit 1 on any channel: 14 + 2.
  const Signal bit0({1.0, -1.0}, {1, 0}, {1});
  EXPECT_EQ(words(*makeRawWave(bit0, kRawFormatMorzan)),
            (std::vector<std::uint16_t>{32767, static_cast<std::uint16_t>(-16383 * 2)}));
  // The second channel declares bit 0 only, yet it shares the 14-bit layout that the first one's
  // bit 1 forces, because one waveform has one word format.
  const Signal bit1({1.0, 0.0, -1.0, 0.0}, {2, 0, 3, 1}, {3, 1});
  EXPECT_EQ(words(*makeRawWave(bit1, kRawFormatMorzan)), (std::vector<std::uint16_t>{0x7FFE, 0, 0x8007, 1}));

  EXPECT_EQ(makeRawWave(Signal(), 0)->size(), 0u);
  // A placeholder holds no samples but still packs to full size: 1000 frames * 2 channels * 2
  // bytes.
  auto placeholder = makeRawWave(Signal::makePlaceholder(1000, {0, 0}), kRawFormatMorzan);
  EXPECT_EQ(placeholder->size(), 4000u);
  const auto zeros = words(*placeholder);
  EXPECT_EQ(zeros.size(), 2000u);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](std::uint16_t w) { return w == 0; }));
}

TEST(Wavetable, RegistryNamesLookupAndReuse) {
  const DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  Wavetable table(&constants);
  table.currentLine = 12;
  const auto variable = table.newVariableWaveform("w");
  // Names are built from the base name, the current line and a counter that the whole table
  // shares, so the next two waveforms end in 1 and 2.
  EXPECT_EQ(variable->name, "__w_12_0");
  EXPECT_TRUE(table.hasWaveform("__w_12_0"));
  EXPECT_EQ(table.getWaveform("nope"), nullptr);
  try {
    // Being registered is not enough: a wave variable that was never assigned is found by
    // hasWaveform but refused here.
    table.checkWaveform("__w_12_0");
    FAIL() << "no exception";
  } catch (const WavetableException& e) {
    EXPECT_STREQ(e.what(), "tried to access uninitialized waveform");
  }
  try {
    table.getWaveformLength("nope");
    FAIL() << "no exception";
  } catch (const WavetableException& e) {
    EXPECT_STREQ(e.what(), "no waveform with the name 'nope' found");
  }

  const auto gauss = table.newWaveform(Signal({0.5, 1.0}, 1), "gauss", {Value(2.0), Value(std::int32_t{1})});
  EXPECT_EQ(gauss->name, "__gauss_12_1");
  EXPECT_EQ(gauss->sourceLine, 12);
  EXPECT_EQ(table.getWaveformLength(gauss->name), 2u);
  EXPECT_EQ(table.findGeneratedWaveform("gauss", {Value(2.0), Value(std::int32_t{1})}), gauss);
  EXPECT_EQ(table.findGeneratedWaveform("gauss", {Value(2.0), Value(2.0)}), nullptr);

  // The copy's name wraps the full name of its source. It also keeps generator and arguments,
  // which is why the search can return it once the source is modified.
  const auto copy = table.newWaveformCopy(*gauss);
  EXPECT_EQ(copy->name, "____gauss_12_1_12_2");
  EXPECT_EQ(copy->signal.samples, gauss->signal.samples);
  gauss->modified = true;  // a modified waveform is never reused
  EXPECT_EQ(table.findGeneratedWaveform("gauss", {Value(2.0), Value(std::int32_t{1})}), copy);
}

}  // namespace
}  // namespace vantrel
