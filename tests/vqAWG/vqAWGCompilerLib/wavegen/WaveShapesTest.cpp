// The generating, window, marker and noise functions: values and messages.
#include <cmath>

#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveGenFixture.hpp"

namespace vantrel {
namespace {

// These digits are enough to give the double nearest to pi, which the narrow tolerances below
// depend on.
constexpr double kPi = 3.141592653589793;

TEST(RampShape, TriangleOfEightSamples) {
  // Besides the length, the two calls differ only in the fourth argument. With 0.5 the wave climbs
  // and falls at the same rate, 0.5 per sample here, with its peak at index 2. With 1.0 there is
  // no falling part, only the jump.
  expectSamples(rampShape(8, 1.0, 1.0, 0.5, 0.0), {0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5});
  // The sawtooth jumps from A to -A in the middle of each period.
  expectSamples(rampShape(4, 1.0, 1.0, 1.0, 0.0), {0, 0.5, -1, -0.5});
}

// The text names the listed count even where an optional argument exists: sine also runs with four
// arguments in this file, yet its message says 3.
TEST_F(WaveGenTest, CountMessagesNameTheListedCount) {
  const struct {
    const char* name;
    std::size_t given;
    const char* text;
  } cases[] = {
      {"sine", 5, "function 'sine' expects 3 argument(s), 5 argument(s) given"},
      {"zeros", 2, "function 'zeros' expects 1 argument(s), 2 argument(s) given"},
      {"chirp", 6, "function 'chirp' expects 3 or 4 arguments, 6 argument(s) given"},
      {"chirp", 2, "function 'chirp' expects 3 or 4 arguments, 2 argument(s) given"},
      {"blackman", 1, "function 'blackman' expects 2 argument(s), 1 argument(s) given"},
      {"lfsrGaloisMarker", 3, "function 'lfsrGaloisMarker' expects 4 argument(s), 3 argument(s) given"},
      {"placeholder", 0, "function 'placeholder' expects 1 to 3 argument(s), 0 argument(s) given"},
      {"rrc", 6, "function 'rrc' expects 3 argument(s), 6 argument(s) given"},
      {"filter", 2, "function 'filter' expects 3 argument(s), 2 argument(s) given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each argument is the plain number 1, so the count is what the call has to fail on.
    EXPECT_EQ(failure<WaveformGeneratorException>(c.name, std::vector<Value>(c.given, Value(1u))), c.text);
  }
}

TEST_F(WaveGenTest, ValueChecksOfTheGeneratingFunctions) {
  // The helper catches only the exception type named here or one derived from it, so the type is
  // part of the check. This call has the optional amplitude in second place, which makes sigma
  // argument 4.
  EXPECT_EQ(failure<WaveformGeneratorException>("gauss", {Value(32u), Value(0.5), Value(16.0), Value(0.0)}),
            "argument 4 (sigma) of gauss is not allowed to be 0");
  // The amplitude is left out here, so beta is argument 3. The numbers in the messages follow the
  // call as written, not a fixed list.
  EXPECT_EQ(failure<WaveformGeneratorValueException>("sinc", {Value(32u), Value(16u), Value(0.0)}),
            "argument 3 (beta) of sinc is not allowed to be 0");
  EXPECT_EQ(failure<WaveformGeneratorValueException>("sine", {Value(32u), Value(0.0), Value(-1.0)}),
            "argument 3 (number of periods) of sine must be positive");
  // Both levels are out of range and the first one is reported. The next call has a valid second
  // argument, so the check reaches the third.
  EXPECT_EQ(failure<WaveformGeneratorValueException>("ramp", {Value(8u), Value(1.5), Value(7.0)}),
            "argument 2 of ramp is out of the allowed range of -1.0 to 1.0");
  EXPECT_EQ(failure<WaveformGeneratorValueException>("ramp", {Value(8u), Value(0.5), Value(-7.0)}),
            "argument 3 of ramp is out of the allowed range of -1.0 to 1.0");
  // The string in third place is not a number either, so this message also shows that the marker
  // bit is checked before the third argument is read.
  EXPECT_EQ(failure<WaveformGeneratorException>("lfsrGaloisMarker", {Value(8u), Value(3u), Value("p"), Value(0u)}),
            "2 (markerBit) value 3 must be 1 or 2");
  EXPECT_EQ(failure<WaveformGeneratorException>("lfsrGaloisMarker", {Value(8u), Value(1u), Value(5u), Value(0u)}),
            "argument 4 (initial), LFSR initial value, can't be 0");
  // The same negative period count as in the three-argument sine call above, but with an amplitude
  // in front, so the reported number moves from 3 to 4.
  try {
    gen.call("sine", {Value(32u), Value(1.0), Value(0.0), Value(-1.0)});
    FAIL();
  } catch (const WaveformGeneratorValueException& e) {
    EXPECT_EQ(e.argumentNumber, 4);
  }
}

TEST_F(WaveGenTest, GeneratingFunctionValues) {
  // A ramp of one sample has no step to divide the range by; it gives the end value, not the start
  // value.
  expectSamples(run("ramp", {Value(1u), Value(-0.5), Value(0.25)}), {0.25});
  expectSamples(run("ramp", {Value(3u), Value(-1.0), Value(1.0)}), {-1, 0, 1});
  // The tolerance is needed because the sine of a rounded pi is not exactly 0.
  expectSamples(run("sine", {Value(4u), Value(0.0), Value(1.0)}), {0, 1, 0, -1}, 1e-15);
  expectSamples(run("cosine", {Value(4u), Value(0.5), Value(0.0), Value(1.0)}), {0.5, 0, -0.5, 0}, 1e-15);
  // Zero periods are allowed and hold the value of the phase, here sin(pi/2) = 1; only a negative
  // count is refused.
  expectSamples(run("sine", {Value(3u), Value(kPi / 2), Value(0.0)}), {1, 1, 1});
  // sinc: the position's own sample is exactly the amplitude.
  const Signal& sinc = run("sinc", {Value(8u), Value(0.5), Value(4u), Value(1.0)});
  // At its own position sin(x)/x would be 0/0, so this sample must come from the limit 1. The
  // comparison is exact for that reason.
  EXPECT_EQ(sinc.samples[4], 0.5);
  EXPECT_NEAR(sinc.samples[0], std::sin(-kPi) / -kPi * 0.5, 1e-15);
  // gauss peaks at its centre; drag reaches +-A one sigma around it.
  EXPECT_EQ(run("gauss", {Value(9u), Value(4.0), Value(2.0)}).samples[4], 1.0);
  const Signal& drag = run("drag", {Value(9u), Value(0.5), Value(4.0), Value(2.0)});
  EXPECT_NEAR(drag.samples[2], 0.5, 1e-15);
  EXPECT_NEAR(drag.samples[6], -0.5, 1e-15);
  // chirp is padded with zeros to the next multiple of 16.
  EXPECT_EQ(run("chirp", {Value(16u), Value(0.0), Value(0.1)}).samples.size(), 16u);
  const Signal& chirp = run("chirp", {Value(17u), Value(0.0), Value(0.1)});
  ASSERT_EQ(chirp.samples.size(), 32u);
  EXPECT_EQ(chirp.length, 32u);
  // Index 16 is the seventeenth and last computed sample; 17 to 31 are fill, as 17 rounds up to
  // 32.
  EXPECT_NE(chirp.samples[16], 0.0);
  EXPECT_EQ(chirp.samples[17], 0.0);
  EXPECT_EQ(chirp.samples[31], 0.0);
  // Zero is already a multiple of 16, so nothing is added.
  EXPECT_TRUE(run("chirp", {Value(0u), Value(0.0), Value(0.1)}).samples.empty());
}

TEST_F(WaveGenTest, PositionWarnings) {
  // A position equal to the length is still accepted without a warning; 9 on eight samples is not.
  // A negative position gets the same text as one that is too large.
  run("sinc", {Value(8u), Value(8u), Value(1.0)});
  EXPECT_TRUE(warnings.empty());
  run("sinc", {Value(8u), Value(9u), Value(1.0)});
  run("gauss", {Value(8u), Value(-1.0), Value(1.0)});
  EXPECT_EQ(warnings, (std::vector<std::string>{"argument 2 (position) of sinc is larger than the waveform length",
                                                "argument 2 (position) of gauss is larger than the waveform length"}));
}

TEST_F(WaveGenTest, WindowValues) {
  // The window divides by length - 1, here 2, so both end samples lie exactly on its edges and the
  // middle one on the peak.
  expectSamples(run("hann", {Value(3u)}), {0, 1, 0});
  expectSamples(run("hann", {Value(3u), Value(0.5)}), {0, 0.5, 0});
  expectSamples(run("hamming", {Value(3u)}), {0.08, 1, 0.08}, 1e-15);
  // With 0.16 the terms are 0.42, 0.5 and 0.08: 0.42 - 0.5 + 0.08 = 0 at the ends and 0.42 + 0.5 +
  // 0.08 = 1 in the middle.
  expectSamples(run("blackman", {Value(3u), Value(0.16)}), {0, 1, 0}, 1e-15);
  expectSamples(run("rect", {Value(3u), Value(-0.25)}), {-0.25, -0.25, -0.25});
  // A length of zero must still give one channel, so that the result can be used like any other
  // wave. Functions with required arguments after the length get them below.
  for (const char* name : {"zeros", "ones", "sine", "hann", "marker", "randomGauss", "rrc"}) {
    SCOPED_TRACE(name);
    std::vector<Value> args{Value(0u)};
    if (std::string(name) == "sine" || std::string(name) == "randomGauss" || std::string(name) == "rrc") {
      args = {Value(0u), Value(0.0), Value(1.0)};
    } else if (std::string(name) == "marker") {
      args = {Value(0u), Value(2)};
    }
    const Signal& s = run(name, args);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.channels, 1);
  }
  EXPECT_EQ(table->allWaveforms().back()->signal.channelMarkers, (std::vector<std::uint8_t>{0}));
}

TEST_F(WaveGenTest, MarkerAndLfsr) {
  const Signal& m = run("marker", {Value(3u), Value(4)});
  EXPECT_EQ(m.markers, (std::vector<std::uint8_t>{0, 0, 0}));
  // The text says capped, but the value keeps its two lowest bits: 4 becomes 0 and -1 becomes 3.
  EXPECT_EQ(warnings.back(), "marker value 4 is larger than the maximum possible value 3, will be capped to 0");
  run("marker", {Value(3u), Value(-1)});
  EXPECT_EQ(warnings.back(), "marker value -1 is larger than the maximum possible value 3, will be capped to 3");
  const std::size_t before = warnings.size();
  EXPECT_EQ(run("marker", {Value(2u), Value(3)}).channelMarkers, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(warnings.size(), before);
  // Without samples the channel still announces marker 2, so this entry comes from the argument
  // and not from the sample markers.
  EXPECT_EQ(run("marker", {Value(0u), Value(2)}).channelMarkers, (std::vector<std::uint8_t>{2}));

  // The lowest register bit is put out first: the initial 1 gives one marker of value 2. With a
  // polynomial of 0 nothing is fed back, so the register is empty afterwards.
  const Signal& once = run("lfsrGaloisMarker", {Value(4u), Value(2u), Value(0u), Value(1u)});
  EXPECT_EQ(once.markers, (std::vector<std::uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(once.channelMarkers, (std::vector<std::uint8_t>{2}));
  // x^4 + x^3 + 1 in Galois form: a maximal sequence of period 15.
  const Signal& seq = run("lfsrGaloisMarker", {Value(30u), Value(1u), Value(0xCu), Value(1u)});
  // Thirty samples cover the period twice.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(seq.markers[i], seq.markers[i + 15]);
  // A maximal sequence of a four-bit register has 8 ones and 7 zeros, as it passes through every
  // state but 0.
  EXPECT_EQ(std::count(seq.markers.begin(), seq.markers.begin() + 15, 1), 8);
}

TEST_F(WaveGenTest, NoiseFunctions) {
  // The samples are copied from two separate waveforms. The name is excluded from reuse, so equal
  // values can only come from the restarted generator.
  const std::vector<double> a = run("rand", {Value(16u), Value(0.0), Value(1.0)}).samples;
  const std::vector<double> b = run("rand", {Value(16u), Value(0.0), Value(1.0)}).samples;
  EXPECT_EQ(a, b);  // own generator, restarted per call
  const Signal& u = run("randomUniform", {Value(1000u), Value(0.5)});
  for (double x : u.samples) {
    EXPECT_GE(x, -0.5);
    EXPECT_LE(x, 0.5);
  }
}

// Lets the first question pass and cancels from the second one on.
struct CancelAfter : CompileCancelCallback {
  int calls = 0;
  bool cancel() override { return ++calls > 1; }
};

TEST_F(WaveGenTest, RandomFunctionsStopWhenCancelled) {
  auto cancel = std::make_shared<CancelAfter>();
  gen.cancelCallback = cancel;
  // Cancelling raises nothing here: the call returns the 65536 samples made so far out of the
  // 200000 requested.
  const Signal& s = run("randomUniform", {Value(200000u)});
  EXPECT_EQ(s.length, 65536u);  // asked at 0 and at 65536
  EXPECT_EQ(cancel->calls, 2);
}

TEST_F(WaveGenTest, RootRaisedCosine) {
  const double beta = 0.25;
  const Signal& s = run("rrc", {Value(9u), Value(0.5), Value(4.0), Value(beta)});
  // The general formula divides by zero at the centre, so the limit is expected there: (0.75 + 1 /
  // pi) * 0.5, about 0.534.
  EXPECT_DOUBLE_EQ(s.samples[4], (1 - beta + 4 * beta / kPi) * 0.5);
  const double special =
      (std::cos(kPi / (4 * beta)) * 0.3633802276324186 + std::sin(kPi / (4 * beta)) * 1.6366197723675815) *
      (beta / 1.4142135623730951) * 0.5;
  // The formula has a second gap where its denominator vanishes, at a distance of 1 / (4 * beta).
  // With beta 0.25 that is one sample on either side of position 4. The expected value is about
  // -0.032.
  EXPECT_DOUBLE_EQ(s.samples[3], special);
  EXPECT_DOUBLE_EQ(s.samples[5], special);
}

TEST_F(WaveGenTest, OnesMakeFullScaleDeviceWords) {
  const Signal& ones = run("ones", {Value(2u)});
  auto velmar = makeRawWave(ones, 0);
  auto morzan = makeRawWave(ones, kRawFormatMorzan);
  // The bytes are joined with the low one first. In format 0 the two lowest bits of the word stay
  // clear, while the other format uses them for the sample.
  EXPECT_EQ(velmar->data()[0] | (velmar->data()[1] << 8), 0x7FFC);
  EXPECT_EQ(morzan->data()[0] | (morzan->data()[1] << 8), 0x7FFF);
}

}  // namespace
}  // namespace vantrel
