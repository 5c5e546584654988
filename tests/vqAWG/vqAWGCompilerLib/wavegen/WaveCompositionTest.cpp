// The composition functions on waveforms registered in the table.
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveGenFixture.hpp"

namespace vantrel {
namespace {

// With no arguments vect still gives a wave of one channel. The warning starts above 100 values,
// so 101 is the smallest count that raises it, and the exact comparison shows that the empty call
// raised none.
TEST_F(WaveGenTest, VectAndPlaceholder) {
  EXPECT_EQ(run("vect", {}).channels, 1);
  std::vector<Value> many(101, Value(0.5));
  EXPECT_EQ(run("vect", many).length, 101u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"using vect with more that 100 arguments is discouraged, use CSV "
                                                "files to define your waveforms instead"}));
  const Signal& p = run("placeholder", {Value(100u)});
  EXPECT_TRUE(p.placeholder);
  EXPECT_EQ(p.length, 100u);
  EXPECT_TRUE(p.samples.empty());
  // The second and third arguments switch marker bits 0 and 1, so 1 and 1 give 3.
  EXPECT_EQ(run("placeholder", {Value(100u), Value(1), Value(1)}).channelMarkers, (std::vector<std::uint8_t>{3}));
  // Only zero or non-zero counts: 5 in the third place sets bit 1 and no other, which gives 2.
  EXPECT_EQ(run("placeholder", {Value(100u), Value(0), Value(5)}).channelMarkers, (std::vector<std::uint8_t>{2}));
  // Placeholders are never shared.
  EXPECT_NE(gen.call("placeholder", {Value(8u)}), gen.call("placeholder", {Value(8u)}));
}

TEST_F(WaveGenTest, JoinWithInterpolation) {
  const std::string a = wave({0.0, 1.0});
  const std::string b = wave({2.0, 3.0});
  // The gap is filled with 1 + k/3 for k = 1 to 3. Its last value already equals the first frame
  // of the next wave, so 2.0 appears twice and the length is 2 + 3 + 2 = 7.
  expectSamples(run("join", {Value(a), Value(b), Value(3u)}), {0.0, 1.0, 4.0 / 3, 5.0 / 3, 2.0, 2.0, 3.0}, 1e-15);
  expectSamples(run("join", {Value(a), Value(b), Value(2u), Value("ignored")}), {0, 1, 1.5, 2, 2, 3});
  // Two arguments pass the general count check, but one of them is the gap length, so the check on
  // the number of waves refuses the call. With a single argument the general count message comes
  // first.
  EXPECT_EQ(failure<WaveformGeneratorException>("join", {Value(a), Value(5u)}), "join expects at least 2 waveforms");
  EXPECT_EQ(failure<WaveformGeneratorException>("join", {Value(a)}),
            "function 'join' expects at least 2 argument(s), 1 arguments given");

  // Three waves have two gaps: 10 + 20 + 30 + 2 * 4 = 68. The marker bits of the parts are
  // combined, so the one part with bit 0 set is enough to give 1.
  const Signal& placeholders = run(
      "join", {Value(registered(Signal::makePlaceholder(10, {0}))), Value(registered(Signal::makePlaceholder(20, {1}))),
               Value(registered(Signal::makePlaceholder(30, {0}))), Value(4u)});
  EXPECT_TRUE(placeholders.placeholder);
  EXPECT_EQ(placeholders.length, 68u);
  EXPECT_EQ(placeholders.channelMarkers, (std::vector<std::uint8_t>{1}));
}

// Next to a wave without samples there is no frame to interpolate from or
// to; the join leaves the gap out instead of reading past the samples.
TEST_F(WaveGenTest, JoinInterpolationNextToAnEmptyWave) {
  const std::string empty = wave({});
  const std::string a = wave({1.0, 2.0});
  expectSamples(run("join", {Value(empty), Value(a), Value(3u)}), {1, 2});
  expectSamples(run("join", {Value(a), Value(empty), Value(3u)}), {1, 2});
  // The frames after the empty wave start from the last frame joined so far.
  expectSamples(run("join", {Value(a), Value(empty), Value(a), Value(2u)}), {1, 2, 1.5, 1, 1, 2});
}

TEST_F(WaveGenTest, JoinChannelCounts) {
  const std::string stereo = registered(Signal({1, 2, 3, 4}, 2));
  const std::string mono = wave({1.0});
  const std::string none = registered(Signal());
  // A default-constructed signal in front does not fix the channel count. The result takes 2
  // channels from the stereo wave, whose four samples make two frames.
  const Signal& j = run("join", {Value(none), Value(stereo)});
  EXPECT_EQ(j.channels, 2);
  EXPECT_EQ(j.length, 2u);
  // Caught by hand because the failure helper returns only the text, and the argument number is
  // checked too. The first wave sets the expected count and the second one is blamed.
  try {
    gen.call("join", {Value(stereo), Value(mono)});
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_EQ(std::string(e.what()),
              "inconsistent number of channels in waveform join command (waveform " + mono + " has 1, expected 2)");
    EXPECT_EQ(e.argumentNumber, 2);
  }
}

TEST_F(WaveGenTest, AddAndMultiply) {
  const std::string two = wave({0.6, 0.6});
  const std::string four = wave({0.1, 0.2, 0.3, 0.4});
  // Past its end the shorter wave counts as zero: 0.6 + 0.1, 0.6 + 0.2, then 0.3 and 0.4 alone.
  // The peak of 0.8 raises no warning.
  expectSamples(run("add", {Value(two), Value(four)}), {0.7, 0.8, 0.3, 0.4});
  EXPECT_TRUE(warnings.empty());
  // The sum is stored as 1.2 in spite of the warning text; this step does not clip the samples.
  expectSamples(run("add", {Value(two), Value(two)}), {1.2, 1.2});
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{"add has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"}));

  const std::string half = registered(Signal({0.5, 0.5}, {1, 3}, {3}));
  const std::string shortHalf = registered(Signal({0.5}, {1}, {1}));
  // Beyond the end of the shorter factor both sample and marker become 0, so the second marker 3
  // is lost.
  const Signal& product = run("multiply", {Value(half), Value(shortHalf)});
  expectSamples(product, {0.25, 0.0});
  EXPECT_EQ(product.markers, (std::vector<std::uint8_t>{1, 0}));
  const Signal& squared = run("multiply", {Value(half), Value(half)});
  EXPECT_EQ(squared.markers, (std::vector<std::uint8_t>{1, 9}));  // a product, not an AND
  EXPECT_EQ(failure<WaveformGeneratorException>("add", {Value(two), Value(1.0)}),
            "function 'add' expects just waveforms (string or wave) as arguments");
}

TEST_F(WaveGenTest, InterleaveScaleCutFlip) {
  const std::string a = wave({1, 2});
  const std::string b = wave({3, 4, 5});
  // The waves are merged into one channel, sample by sample, unlike interleaveWaves, which gives
  // each wave its own channel. The length is 2 * 3 = 6, with 0 standing in for the missing third
  // sample of the first wave.
  const Signal& i = run("interleave", {Value(a), Value(b)});
  expectSamples(i, {1, 3, 2, 4, 0, 5});
  EXPECT_EQ(i.channels, 1);
  EXPECT_EQ(i.length, 6u);

  const std::string marked = registered(Signal({0.5, -0.5, 0.25}, {1, 2, 3}, {3}));
  // Only the samples are scaled; a factor of 0 leaves the markers alone.
  const Signal& zero = run("scale", {Value(marked), Value(0.0)});
  expectSamples(zero, {0, 0, 0});
  EXPECT_EQ(zero.markers, (std::vector<std::uint8_t>{1, 2, 3}));

  const std::string w = wave({0, 1, 2, 3, 4, 5});
  // Both ends are zero-based and included, so 2 to 4 gives three samples. A start above the end
  // reads backwards.
  expectSamples(run("cut", {Value(w), Value(2u), Value(4u)}), {2, 3, 4});
  expectSamples(run("cut", {Value(w), Value(4u), Value(2u)}), {4, 3, 2});
  // Equal ends give an empty signal with no channels, not the single sample at index 3.
  const Signal& empty = run("cut", {Value(w), Value(3u), Value(3u)});
  EXPECT_EQ(empty.channels, 0);
  EXPECT_EQ(empty.length, 0u);
  try {
    // Index 6 is refused for a wave of six samples.
    gen.call("cut", {Value(w), Value(0u), Value(6u)});
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_STREQ(e.what(), "argument 3 (to) of cut is greater than the waveform length");
    EXPECT_EQ(e.argumentNumber, 3);
  }
  const std::string stereo = registered(Signal({1, 2, 3, 4}, 2));
  // Whole frames are reversed: (1,2),(3,4) becomes (3,4),(1,2), and the channels keep their
  // places.
  expectSamples(run("flip", {Value(stereo)}), {3, 4, 1, 2});
}

TEST_F(WaveGenTest, FilterAndCircshift) {
  const std::string x = registered(Signal({1, 0, 0, 0}, {1, 1, 0, 0}, {1}));
  const std::string one = wave({1.0});
  // The arguments are the coefficient waves b and a, then the input x. With both set to 1 the
  // samples pass unchanged, but the input's markers are dropped.
  const Signal& same = run("filter", {Value(one), Value(one), Value(x)});
  expectSamples(same, {1, 0, 0, 0});
  EXPECT_EQ(same.markers, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  const std::string feedback = wave({1.0, -0.5});
  // Each output is the input plus half the previous output, so a single 1 decays as 1, 0.5, 0.25,
  // 0.125.
  expectSamples(run("filter", {Value(one), Value(feedback), Value(x)}), {1, 0.5, 0.25, 0.125});
  EXPECT_EQ(failure<WaveformGeneratorValueException>("filter", {Value(one), Value(wave({0.0, 1.0})), Value(x)}),
            "first element of wave a can't be zero");
  EXPECT_EQ(failure<WaveformGeneratorValueException>("filter",
                                                     {Value(one), Value(one), Value(registered(Signal({1, 2}, 2)))}),
            "the filter function just supports one channel waveforms");

  const std::string w = wave({1, 2, 3, 4});
  // The shift goes to the left and wraps around the length: 5 on four samples is the same as 1.
  expectSamples(run("circshift", {Value(w), Value(1u)}), {2, 3, 4, 1});
  expectSamples(run("circshift", {Value(w), Value(5u)}), {2, 3, 4, 1});
  expectSamples(run("circshift", {Value(w), Value(0u)}), {1, 2, 3, 4});
  const std::string stereo = registered(Signal({1, 2, 3, 4, 5, 6}, 2));
  // The shift counts frames, so a stereo wave moves by two samples for each step.
  expectSamples(run("circshift", {Value(stereo), Value(1u)}), {3, 4, 5, 6, 1, 2});
  EXPECT_EQ(failure<WaveformGeneratorValueException>("circshift", {Value(w), Value(-1)}),
            "argument 2 (n) of circshift must be positive");
}

}  // namespace
}  // namespace vantrel
