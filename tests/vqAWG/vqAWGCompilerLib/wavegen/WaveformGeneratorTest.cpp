// The calling interface: registry, reuse rule, deprecation, argument readers,
// the play combiners and the refusal of samples that are not numbers.
#include <random>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveGenFixture.hpp"

namespace vantrel {
namespace {

TEST_F(WaveGenTest, RegistryHoldsTheThirtyThreeFunctionsAndTheDeprecatedNames) {
  // A new function changes both counts. If its result must differ between identical calls, its
  // name also has to join noReuseNames, or the second call returns the first waveform.
  EXPECT_EQ(gen.functionNames().size(), 33u);
  EXPECT_EQ(gen.functions.size(), 33u);
  // The names come in a fixed order that is not alphabetical, with zeros first and circshift last.
  EXPECT_EQ(gen.functionNames().front(), "zeros");
  EXPECT_EQ(gen.functionNames().back(), "circshift");
  EXPECT_TRUE(gen.exists("mask"));
  EXPECT_TRUE(gen.exists("join"));
  EXPECT_FALSE(gen.exists("playWave"));
  EXPECT_EQ(gen.noReuseNames, (std::set<std::string>{"placeholder", "rand", "randomGauss", "randomUniform"}));
}

TEST_F(WaveGenTest, UnknownFunctionIsRefusedBeforeArgumentsAreRead) {
  try {
    gen.call("nosuch", {Value("not even a number")});
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_STREQ(e.what(), "calling unknown function 'nosuch'");
    // Number 0 means that no single argument is to blame.
    EXPECT_EQ(e.argumentNumber, 0);
  }
  EXPECT_TRUE(table->allWaveforms().empty());
}

TEST_F(WaveGenTest, IdenticalCallsReuseOneWaveformExceptForNoReuseNames) {
  // The amplitude of 2.0 is chosen on purpose: the handler warns each time it runs, so the warning
  // count shows whether the second call ran it.
  const auto first = gen.call("sine", {Value(32u), Value(2.0), Value(0.0), Value(1.0)});
  ASSERT_EQ(warnings.size(), 1u);  // amplitude above 1
  const auto second = gen.call("sine", {Value(32u), Value(2.0), Value(0.0), Value(1.0)});
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->useCount, 2);
  EXPECT_EQ(warnings.size(), 1u);  // the handler did not run again
  EXPECT_EQ(first->generator, "sine");

  // Excluded from reuse, so equal arguments give two waveforms. Their samples differ because both
  // calls draw from one engine that is not reseeded in between.
  const auto g1 = gen.call("randomGauss", {Value(8u), Value(0.0), Value(1.0)});
  const auto g2 = gen.call("randomGauss", {Value(8u), Value(0.0), Value(1.0)});
  EXPECT_NE(g1, g2);
  EXPECT_NE(g1->signal.samples, g2->signal.samples);  // the engine moved on
}

TEST_F(WaveGenTest, DeprecatedNamesWarnAndRunTheirOwnHandler) {
  // The deprecation warning comes before the handler's own. The value 5 keeps its two lowest bits
  // and becomes 1, and the waveform stays registered under the old name.
  const Signal& s = run("mask", {Value(4u), Value(5)});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "function 'mask' is deprecated, please use 'marker'");
  EXPECT_EQ(warnings[1], "mask value 5 is larger than the maximum possible value 3, will be capped to 1");
  EXPECT_EQ(s.markers, (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(table->allWaveforms().back()->generator, "mask");
}

TEST_F(WaveGenTest, GenerateResultNamesTheWaveform) {
  // The result holds one value of type eWAVE whose text is the waveform's name, which is how later
  // calls can pass the wave on as an argument.
  const auto result = gen.generateResult("ones", {Value(4u)});
  ASSERT_TRUE(result->single());
  EXPECT_EQ(result->values[0].varType, eWAVE);
  ASSERT_TRUE(result->waveform);
  EXPECT_EQ(result->lastValue().toString(), result->waveform->name);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(result->waveform->name.rfind("__ones_0_", 0), 0u);
}

TEST_F(WaveGenTest, MakeZeroWaveMarksTheWaveformForLoading) {
  gen.makeZeroWave(0);
  ASSERT_EQ(table->allWaveforms().size(), 1u);
  EXPECT_TRUE(table->allWaveforms()[0]->markedForLoad);
  EXPECT_EQ(table->allWaveforms()[0]->signal.channels, 1);
  // The second call finds the waveform of the first one, so the table does not grow.
  gen.makeZeroWave(0);
  EXPECT_EQ(table->allWaveforms().size(), 1u);
}

TEST_F(WaveGenTest, ArgumentReaders) {
  // Fractions are cut off towards zero: 3.7 becomes 3, and -0.5 becomes 0 and is accepted. The
  // value -1 is still negative after the cut and is refused.
  EXPECT_EQ(gen.argUnsigned(Value(3.7), 1, "1 (length)", "f"), 3u);
  EXPECT_EQ(gen.argUnsigned(Value(-0.5), 1, "1 (length)", "f"), 0u);
  try {
    // The number and the label are passed separately: the label goes into the text, the number
    // into the exception's argumentNumber.
    gen.argUnsigned(Value(-1), 2, "2 (n)", "circshift");
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_STREQ(e.what(), "argument 2 (n) of circshift must be positive");
    EXPECT_EQ(e.argumentNumber, 2);
  }
  try {
    // 4294967296 is 2^32, one more than the largest 32-bit unsigned value.
    gen.argUnsigned(Value(4294967296.0), 1, "1 (length)", "zeros");
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_STREQ(e.what(), "argument 1 (length) of zeros out of range, positive overflow");
    EXPECT_EQ(e.argumentNumber, 1);
  }
  try {
    // -3e9 lies below the smallest 32-bit signed value, -2147483648.
    gen.argInt(Value(-3e9), 2, "2 (mask)", "mask");
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_STREQ(e.what(), "argument 2 (mask) of mask out of range, negative overflow");
  }
  EXPECT_THROW(gen.argDouble(Value("x"), "2 (factor)", "scale"), WaveformGeneratorException);
  // The amplitude is returned as given; going above 1.0 only adds a warning. The exact comparison
  // below also shows that the readers called before it raised none.
  EXPECT_EQ(gen.argAmplitude(Value(1.5), "2 (amplitude)", "sine"), 1.5);
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{"sine has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"}));
  try {
    // An argument of the wrong type and an unknown name are told apart: a number is refused as not
    // being a string, while a string missing from the table raises the value exception with the
    // argument's number.
    gen.argWave(Value(1), 1, "1 (wave)", "flip");
    FAIL();
  } catch (const WaveformGeneratorException& e) {
    EXPECT_STREQ(e.what(), "argument 1 (wave) of flip must be a string");
  }
  try {
    gen.argWave(Value("ghost"), 3, "3 (x)", "filter");
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_STREQ(e.what(), "tried to 'filter' the unknown waveform 'ghost'");
    EXPECT_EQ(e.argumentNumber, 3);
  }
}

TEST_F(WaveGenTest, InterleaveWavesPadsShorterWavesWithSilence) {
  const std::string a = wave({1, 2, 3});
  const std::string b = wave({4, 5, 6, 7, 8});
  // Each wave becomes one channel, so frame k holds a[k] and b[k]. The shorter wave has three
  // samples and gets 0 in frames 3 and 4, and the unequal lengths add one warning.
  const Signal s = gen.interleaveWaves({Value(a), Value(b)});
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.length, 5u);
  expectSamples(s, {1, 4, 2, 5, 3, 6, 0, 7, 0, 8});
  EXPECT_EQ(warnings.size(), 1u);

  // A trailing unsigned number asks for a total length, so both waves are filled up to 8 frames
  // here.
  const Signal padded = gen.interleaveWaves({Value(a), Value(b), Value(8u)});
  EXPECT_EQ(padded.length, 8u);
  EXPECT_EQ(warnings.size(), 2u);

  try {
    // With a length at the end two waves are still needed, so the minimum rises to 3 arguments.
    gen.interleaveWaves({Value(a), Value(8u)});
    FAIL();
  } catch (const WaveformGeneratorException& e) {
    EXPECT_STREQ(e.what(), "function 'interleave' expects at least 3 argument(s), 2 arguments given");
  }
  // The longer placeholder sets the length, max(4, 6) = 6, and each channel keeps its own marker
  // entry in argument order.
  const Signal placeholders = gen.interleaveWaves(
      {Value(registered(Signal::makePlaceholder(4, {1}))), Value(registered(Signal::makePlaceholder(6, {2})))});
  EXPECT_TRUE(placeholders.placeholder);
  EXPECT_EQ(placeholders.length, 6u);
  EXPECT_EQ(placeholders.channelMarkers, (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(WaveGenTest, GrowWavesExtendsOrTruncatesAndAlwaysWarns) {
  const std::string a = wave({1, 2, 3});
  // Two zeros are appended to reach 5 samples. The next call asks for the length the wave already
  // has and changes nothing, yet it counts towards the three warnings checked below.
  expectSamples(gen.growWaves({Value(a), Value(5u)}), {1, 2, 3, 0, 0});
  expectSamples(gen.growWaves({Value(a), Value(3u)}), {1, 2, 3});
  // Cutting to nothing keeps the channel, unlike cut with equal ends, which returns no channels.
  const Signal none = gen.growWaves({Value(a), Value(0u)});
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.channels, 1);
  EXPECT_EQ(warnings.size(), 3u);
  EXPECT_THROW(gen.growWaves({Value(a), Value(5)}), WaveformGeneratorException);  // int, not unsigned
  EXPECT_THROW(gen.growWaves({Value(1.0), Value(5u)}), WaveformGeneratorException);
}

// A sample that is not a number never reaches the raw sample packing: the
// function that made it is named instead.
TEST_F(WaveGenTest, NotANumberSamplesAreRefusedNamingTheFunction) {
  // The ramp shapes have zero periods and the windows have one sample, so their formulas give no
  // number; vect is handed one directly. A sine with zero periods is fine and therefore not
  // listed.
  const struct {
    const char* name;
    std::vector<Value> args;
  } cases[] = {
      {"sawtooth", {Value(16u), Value(0.0), Value(0.0)}},
      {"triangle", {Value(16u), Value(1.0), Value(0.0)}},
      {"hann", {Value(1u)}},
      {"hamming", {Value(1u)}},
      {"blackman", {Value(1u), Value(0.16)}},
      {"vect", {Value(0.5), Value(std::nan(""))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = failure<WaveformGeneratorException>(c.name, c.args);
    // Only the part naming the function is searched for; the full text is printed if it is
    // missing.
    EXPECT_NE(text.find(std::string("function '") + c.name + "'"), std::string::npos) << text;
  }
  // The refusal comes before the waveform is registered, so no failed call leaves an entry behind.
  EXPECT_TRUE(table->allWaveforms().empty());
}

TEST_F(WaveGenTest, RandomGaussRepeatsAcrossCompilationsOnOneThread) {
  // Without the same seed before each run the second would continue where the first stopped. An
  // even count of 64 uses up whole pairs, so no cached deviate is left over to shift the second
  // run.
  GlobalResources::initRandomEngine().seed(5489);
  const std::vector<double> first = run("randomGauss", {Value(64u), Value(0.0), Value(1.0)}).samples;
  GlobalResources::initRandomEngine().seed(5489);
  const std::vector<double> second = run("randomGauss", {Value(64u), Value(0.0), Value(1.0)}).samples;
  EXPECT_EQ(first, second);

  // The polar method on the thread's mt19937_64 seeded 5489.
  std::mt19937_64 engine(5489);
  NormalDeviate deviate;
  // The comparison is exact, so the order of draws and the arithmetic both have to match the
  // generator's. Drawing one extra number anywhere would shift all later samples.
  for (double sample : first) EXPECT_EQ(sample, deviate(engine, 0.0, 1.0));
}

TEST(NormalDeviate, DrawsPairsOfOutputsEverySecondCall) {
  std::mt19937_64 engine(5489);
  NormalDeviate deviate;
  deviate(engine, 0.0, 1.0);
  // Copies the whole engine state; comparing engines compares states, so even a single extra draw
  // would show.
  const auto afterFirst = engine;
  deviate(engine, 0.0, 1.0);
  EXPECT_EQ(engine, afterFirst);  // the cached second deviate, no draw
  // The first call drew a whole number of pairs (rejections redraw a pair).
  std::mt19937_64 shadow(5489);
  bool pairs = false;
  for (int k = 1; k <= 16 && !pairs; ++k) {
    // Steps a fresh engine two outputs at a time until it meets the saved state. An odd number of
    // draws would not match at any step, and 16 steps leave room for 15 rejected pairs.
    shadow.discard(2);
    pairs = shadow == afterFirst;
  }
  EXPECT_TRUE(pairs);
  // Mean and deviation are applied on return, the cache stays unscaled.
  std::mt19937_64 a(7);
  std::mt19937_64 b(7);
  NormalDeviate plain;
  NormalDeviate scaled;
  const double u = plain(a, 0.0, 1.0);
  const double v = plain(a, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(scaled(b, 3.0, 2.0), u * 2.0 + 3.0);
  // The cached deviate takes the mean and deviation of this call, not those of the call that drew
  // it: v * 0.5 - 1.0.
  EXPECT_DOUBLE_EQ(scaled(b, -1.0, 0.5), v * 0.5 - 1.0);
}

}  // namespace
}  // namespace vantrel
