// The generating functions: constant levels, sine and cosine, sinc, ramp,
// sawtooth and triangle, Gaussian and its derivative, and the chirp. Each
// sample is computed in the order written, so results are reproducible to
// the last bit.
#include <cmath>

#include "vqAWG/vqAWGCompilerLib/wavegen/WaveArguments.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

using namespace wavegen;

namespace {

// Chirp output length is rounded up to a multiple of this many samples, and the added tail is
// zeros.
constexpr std::uint32_t kChirpPadding = 16;

}  // namespace

// The count check has to come first, because reading a[0] from an empty list would run past its
// end. The other generators here keep the same order.
Signal WaveformGenerator::zeros(const Arguments& a) {
  if (a.size() != 1) throwCount("zeros", 1, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "length"), "zeros");
  return Signal(std::vector<double>(n, 0.0), 1);
}

Signal WaveformGenerator::ones(const Arguments& a) {
  if (a.size() != 1) throwCount("ones", 1, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "length"), "ones");
  return Signal(std::vector<double>(n, 1.0), 1);
}

// Shared body of the four periodic shapes. The arguments are length, optional amplitude, phase and
// periods, with the amplitude present just when there are four. If ramped is set, rampShape does
// the work using riseFraction and isCosine has no effect; otherwise isCosine picks the function
// and riseFraction has no effect.
Signal WaveformGenerator::periodic(const Arguments& a, const std::string& function, bool isCosine, double riseFraction,
                                   bool ramped) {
  if (a.size() != 3 && a.size() != 4) throwCount(function, 3, a.size());
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() == 4, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  // k is a zero-based index, while descriptors and exception numbers count from one, hence k + 1.
  // With three arguments the phase is a[1], reported as argument 2; with four it is a[2], reported
  // as argument 3.
  std::size_t k = lead.next;
  const double phase = argDouble(a[k], descriptor(k + 1, "phase offset"), function);
  ++k;
  const std::string periodsDescriptor = descriptor(k + 1, "number of periods");
  const double periods = argDouble(a[k], periodsDescriptor, function);
  if (periods < 0.0) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::mustBePositive, periodsDescriptor, function),
                                          static_cast<std::int64_t>(k + 1));
  }
  if (ramped) return rampShape(n, amplitude, periods, riseFraction, phase);
  Signal s(static_cast<std::uint64_t>(n));
  const double w = (periods + periods) * kPi;
  const double length = static_cast<double>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The phase is in radians. With n = 8, one period and phase 0, i = 2 gives 2 * 2pi / 8 = pi/2,
    // the sine peak. Dividing by n, not n - 1, leaves out the sample that would repeat the start
    // of the next period.
    const double x = static_cast<double>(i) * w / length + phase;
    s.push(0, amplitude * (isCosine ? std::cos(x) : std::sin(x)));
  }
  return s;
}

Signal WaveformGenerator::sine(const Arguments& a) { return periodic(a, "sine", false, 0.0, false); }
Signal WaveformGenerator::cosine(const Arguments& a) { return periodic(a, "cosine", true, 0.0, false); }
// A rise fraction of 1 gives the falling part zero length in rampShape: the wave climbs from 0 to
// the amplitude, jumps to its negative at half a period and climbs back to 0.
Signal WaveformGenerator::sawtooth(const Arguments& a) { return periodic(a, "sawtooth", false, 1.0, true); }
// A rise fraction of 0.5 splits each period into a quarter rising, a half falling and a quarter
// rising.
Signal WaveformGenerator::triangle(const Arguments& a) { return periodic(a, "triangle", false, 0.5, true); }

// Samples sin(x)/x around a whole sample index. Zero crossings lie n / (2 * beta) samples apart:
// with n = 8, beta = 1 and position 4, sample 0 has x = -pi.
Signal WaveformGenerator::sinc(const Arguments& a) {
  static const auto& function = *new const std::string("sinc");
  if (a.size() != 3 && a.size() != 4) throwCount(function, 3, a.size());
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() == 4, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  std::size_t k = lead.next;
  const std::string positionDescriptor = descriptor(k + 1, "position");
  const std::uint32_t position = argUnsigned(a[k], static_cast<std::int64_t>(k + 1), positionDescriptor, function);
  ++k;
  const std::string betaDescriptor = descriptor(k + 1, "beta");
  const double beta = argDouble(a[k], betaDescriptor, function);
  if (position > n) warn(formatErrorMessage(msg::positionBeyondLength, positionDescriptor, function));
  // A zero beta would make x zero for every sample and the quotient 0/0.
  if (beta == 0.0) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::mustNotBeZero, betaDescriptor, function),
                                          static_cast<std::int64_t>(k + 1));
  }
  Signal s(static_cast<std::uint64_t>(n));
  const double w = (beta + beta) * kPi;
  const double length = static_cast<double>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // At the centre x is 0 and the quotient would be 0/0, so its limit of 1 times the amplitude is
    // pushed instead.
    if (i == position) {
      s.push(0, amplitude);
      continue;
    }
    const double x = (static_cast<double>(i) - static_cast<double>(position)) * w / length;
    s.push(0, (std::sin(x) / x) * amplitude);
  }
  return s;
}

// Straight line that includes both end levels. A level outside -1 to 1 is an error here, whereas
// an amplitude in that state only draws a warning from argAmplitude.
Signal WaveformGenerator::ramp(const Arguments& a) {
  static const auto& function = *new const std::string("ramp");
  if (a.size() != 3) throwCount(function, 3, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "length"), function);
  const double start = argDouble(a[1], descriptor(2, "start level"), function);
  if (start > 1.0 || start < -1.0) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::levelOutOfRange, "2", function), 2);
  }
  const double end = argDouble(a[2], descriptor(3, "end level"), function);
  if (end > 1.0 || end < -1.0) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::levelOutOfRange, "3", function), 3);
  }
  Signal s(static_cast<std::uint64_t>(n));
  // One sample cannot hold both levels, and n - 1 would be a zero divisor, so the end level is
  // used. Length 0 takes neither branch and stays empty.
  if (n == 1) {
    s.push(0, end);
  } else if (n >= 2) {
    const double d = end - start;
    const double last = static_cast<double>(n - 1);
    // Dividing by n - 1 puts the end level on the last sample: from 0 to 1 in five samples gives
    // 0, 0.25, 0.5, 0.75, 1.
    for (std::uint32_t i = 0; i < n; ++i) s.push(0, static_cast<double>(i) * d / last + start);
  }
  return s;
}

// Shared body of gauss and drag. The centre mu is a double, so the peak may fall between two
// samples.
Signal WaveformGenerator::peaked(const Arguments& a, const std::string& function, bool derivative) {
  if (a.size() != 3 && a.size() != 4) throwCount(function, 3, a.size());
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() == 4, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  std::size_t k = lead.next;
  const std::string positionDescriptor = descriptor(k + 1, "position");
  const double mu = argDouble(a[k], positionDescriptor, function);
  ++k;
  const std::string sigmaDescriptor = descriptor(k + 1, "sigma");
  const double sigma = argDouble(a[k], sigmaDescriptor, function);
  if (wrappedPosition(mu) > n) warn(formatErrorMessage(msg::positionBeyondLength, positionDescriptor, function));
  // sigma ends up in divisors below, so zero is refused before any sample is computed.
  if (sigma == 0.0) {
    throw WaveformGeneratorException(formatErrorMessage(msg::mustNotBeZero, sigmaDescriptor, function));
  }
  Signal s(static_cast<std::uint64_t>(n));
  const double sigma2 = sigma * sigma;
  const double q = sigma2 + sigma2;
  if (!derivative) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(i) - mu;
      // The value is the amplitude at mu and about 0.607 of it one sigma away. Only the square of
      // sigma enters, so its sign does not matter here.
      s.push(0, amplitude * std::exp((-d) * d / q));
    }
    return s;
  }
  // Peak of the derivative of exp(-x^2/2) is e^(-1/2): scale it to A.
  const double k0 = amplitude / (0.6065306597126334 / sigma);
  for (std::uint32_t i = 0; i < n; ++i) {
    // d is mu - i, the reverse of the loop above, which makes the lobe before mu positive. For a
    // positive sigma the result is +amplitude at mu - sigma, 0 at mu and -amplitude at mu + sigma.
    // A negative sigma flips k0 and so the whole shape.
    const double d = mu - static_cast<double>(i);
    s.push(0, std::exp((-d) * d / q) * ((d / sigma2) * k0));
  }
  return s;
}

Signal WaveformGenerator::gauss(const Arguments& a) { return peaked(a, "gauss", false); }
Signal WaveformGenerator::drag(const Arguments& a) { return peaked(a, "drag", true); }

// Sine whose frequency moves linearly from f1 towards f2, both in cycles per sample. Four
// arguments mean that the phase was given, not the amplitude; the amplitude is read only when all
// five are present.
Signal WaveformGenerator::chirp(const Arguments& a) {
  static const auto& function = *new const std::string("chirp");
  if (a.size() < 3 || a.size() > 5) {
    throw WaveformGeneratorException(formatErrorMessage(msg::argumentCountEither, function, 3, 4, a.size()));
  }
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() == 5, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  std::size_t k = lead.next;
  const double f1 = argDouble(a[k], descriptor(k + 1, "start frequency"), function);
  ++k;
  const double f2 = argDouble(a[k], descriptor(k + 1, "stop frequency"), function);
  ++k;
  double phase = 0.0;
  if (a.size() >= 4) phase = argDouble(a[k], descriptor(k + 1, "initial phase"), function);

  // Rounds up in 64 bits, so the addition cannot wrap for lengths near the 32-bit limit. A length
  // of 20 gives 35 / 16 * 16 = 32, and 16 stays 16.
  const std::uint64_t padded =
      n == 0 ? 0 : (static_cast<std::uint64_t>(n) + kChirpPadding - 1) / kChirpPadding * kChirpPadding;
  Signal s(padded);
  const double c0 = f1 * kTwoPi;
  // The factor 0.5 comes from integrating the frequency into a phase: the slope of x * x * c1 + x
  // * c0 is 2pi * (f1 + (f2 - f1) * x / n), which would reach f2 at x = n.
  const double c1 = ((f2 - f1) / static_cast<double>(n) * kTwoPi) * 0.5;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    s.push(0, amplitude * std::sin(x * x * c1 + (phase + x * c0)));
  }
  for (std::uint64_t i = n; i < padded; ++i) s.push(0, 0.0);
  return s;
}

}  // namespace vantrel
