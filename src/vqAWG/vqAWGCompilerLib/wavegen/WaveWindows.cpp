// Window shapes, marker-only waveforms, noise and the root-raised-cosine
// pulse.
#include <cmath>
#include <random>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveArguments.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

using namespace wavegen;

namespace {

constexpr int kHammingWindow = 0;
constexpr int kHannWindow = 1;
constexpr double kFourPi = 12.566370614359172;
// -(1 - 0.54) as evaluated in double precision.
constexpr double kHammingCoefficient = -0.45999999999999996;
// Random functions ask the cancel callback once per this many samples.
constexpr std::uint32_t kCancelStride = 65536;
// Scales a 64-bit engine output to the range 0 to 1.
constexpr double kTwoToMinus64 = 0x1p-64;
// Number of distinct outputs of std::minstd_rand, which run from 1 to 2147483646.
constexpr double kMinstdRange = 2147483646.0;

// One uniform number in [-1, 1) from two minimal-standard outputs.
double minstdUniform(std::minstd_rand& generator) {
  // The generator does not return 0, so 1 is subtracted to start the range there. The first draw
  // is the low digit and the second the high digit of a two-digit number in base kMinstdRange. The
  // draws are separate statements because swapping them would change the samples.
  const double x1 = static_cast<double>(generator() - 1);
  const double x2 = static_cast<double>(generator() - 1);
  const double u = (x1 + x2 * kMinstdRange) / (kMinstdRange * kMinstdRange);
  return u + u - 1.0;
}

}  // namespace

// Sums a constant and two cosines. With alpha 0.16, a0 is 0.42 and a2 is 0.08, so the ends give
// 0.42 - 0.5 + 0.08 = 0 and the middle gives 0.42 + 0.5 + 0.08 = 1, times the amplitude.
Signal WaveformGenerator::blackman(const Arguments& a) {
  static const auto& function = *new const std::string("blackman");
  if (a.size() != 2 && a.size() != 3) throwCount(function, 2, a.size());
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() == 3, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  std::size_t k = lead.next;
  const double alpha = argDouble(a[k], descriptor(k + 1, "alpha"), function);
  const double a0 = (1.0 - alpha) * 0.5;
  const double a2 = alpha * 0.5;
  // Using n - 1 as the span makes the first and last samples mirror each other.
  const double m = static_cast<double>(n) - 1.0;
  Signal s(static_cast<std::uint64_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    const double t = std::cos(x * kTwoPi / m) * -0.5 + a0;
    s.push(0, (std::cos(x * kFourPi / m) * a2 + t) * amplitude);
  }
  return s;
}

// Shared body of hamming and hann; a kind other than kHammingWindow yields the Hann shape. The
// amplitude is the second argument and defaults to 1.
Signal WaveformGenerator::window(const Arguments& a, const std::string& function, int kind) {
  if (a.size() != 1 && a.size() != 2) throwCount(function, 1, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "length"), function);
  double amplitude = 1.0;
  if (a.size() == 2) amplitude = argAmplitude(a[1], descriptor(2, "amplitude"), function);
  const double m = static_cast<double>(n) + -1.0;
  Signal s(static_cast<std::uint64_t>(n));
  if (kind == kHammingWindow) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // The ends come to 0.54 - 0.46 = 0.08 of the amplitude and the middle to 0.54 + 0.46 = 1.
      s.push(0, (std::cos(static_cast<double>(i) * kTwoPi / m) * kHammingCoefficient + 0.54) * amplitude);
    }
  } else {
    const double h = amplitude * 0.5;
    // h holds half the amplitude because 1 - cos runs from 0 to 2. With n = 5, i = 2 gives cos(pi)
    // = -1 and so the full amplitude.
    for (std::uint32_t i = 0; i < n; ++i) s.push(0, (1.0 - std::cos(static_cast<double>(i) * kTwoPi / m)) * h);
  }
  return s;
}

Signal WaveformGenerator::hamming(const Arguments& a) { return window(a, "hamming", kHammingWindow); }
Signal WaveformGenerator::hann(const Arguments& a) { return window(a, "hann", kHannWindow); }

Signal WaveformGenerator::rect(const Arguments& a) {
  static const auto& function = *new const std::string("rect");
  if (a.size() != 2) throwCount(function, 2, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "length"), function);
  const double value = argAmplitude(a[1], descriptor(2, "value"), function);
  return Signal(std::vector<double>(n, value), 1);
}

// Shared body of marker and mask, which differ only in the names that their messages use; first
// and second are the argument names for those messages.
Signal WaveformGenerator::markerBytes(const Arguments& a, const std::string& function, const char* first,
                                      const char* second) {
  if (a.size() != 2) throwCount(function, 2, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, first), function);
  const std::int32_t value = argInt(a[1], 2, descriptor(2, second), function);
  std::uint8_t bits = static_cast<std::uint8_t>(value & 3);
  // The cast to unsigned lets one comparison catch negative values as well. The value is masked,
  // not clamped: 5 becomes 1, and -1 becomes 3, each with a warning.
  if (static_cast<std::uint32_t>(value) > 3) warn(formatErrorMessage(msg::markerCapped, value, value & 3, function));
  return Signal::filled(n, bits, 1, 0.0);
}

Signal WaveformGenerator::marker(const Arguments& a) { return markerBytes(a, "marker", "samples", "markerValue"); }
Signal WaveformGenerator::mask(const Arguments& a) { return markerBytes(a, "mask", "length", "mask"); }

// Emits the low bit of a shift register as a marker, with zero samples throughout. The markerBit
// argument is itself the marker byte to set, so it has to be 1 or 2 and is not a bit index.
Signal WaveformGenerator::lfsrGaloisMarker(const Arguments& a) {
  static const auto& function = *new const std::string("lfsrGaloisMarker");
  if (a.size() != 4) throwCount(function, 4, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "samples"), function);
  const std::string bitDescriptor = descriptor(2, "markerBit");
  const std::uint32_t bit = argUnsigned(a[1], 2, bitDescriptor, function);
  if (bit != 1 && bit != 2) {
    throw WaveformGeneratorException(formatErrorMessage(msg::markerBitOneOrTwo, bit, bitDescriptor));
  }
  const std::uint32_t polynomial = argUnsigned(a[2], 3, descriptor(3, "polynomial"), function);
  std::uint32_t reg = argUnsigned(a[3], 4, descriptor(4, "initial"), function);
  // A zero register would shift to zero for ever and never set the marker.
  if (reg == 0) throw WaveformGeneratorException(formatErrorMessage(msg::lfsrInitialZero, descriptor(4, "initial")));
  Signal s(static_cast<std::uint64_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    // The output bit is taken before the shift, and the polynomial is applied after it. With
    // polynomial 6 and initial value 1 the register runs 1, 6, 3, 7, 5, 4, 2 and then 1 again,
    // giving the bits 1, 0, 1, 1, 1, 0, 0.
    const bool out = (reg & 1U) != 0;
    reg >>= 1;
    if (out) {
      s.push(static_cast<std::uint8_t>(bit), 0.0);
      reg ^= polynomial;
    } else {
      s.push(0, 0.0);
    }
  }
  return s;
}

// Normally distributed samples for rand and randomGauss. ownGenerator chooses the private
// generator; otherwise the engine comes from GlobalResources and cancellation is polled. In both
// cases the amplitude multiplies the finished deviate, so it scales the mean too.
Signal WaveformGenerator::noise(const Arguments& a, const std::string& function, bool ownGenerator) {
  if (a.size() != 3 && a.size() != 4) throwCount(function, 3, a.size());
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() == 4, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  std::size_t k = lead.next;
  const double mean = argDouble(a[k], descriptor(k + 1, "mean"), function);
  ++k;
  const double deviation = argDouble(a[k], descriptor(k + 1, "standard deviation"), function);

  Signal s(static_cast<std::uint64_t>(n));
  if (ownGenerator) {
    // A private minimal-standard generator restarted on every call, so equal
    // arguments give equal samples.
    std::minstd_rand generator(1);
    double next = 0.0;
    bool hasNext = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      double g;
      if (hasNext) {
        g = next;
        hasNext = false;
      } else {
        double u1;
        double u2;
        double r;
        // Polar method: draw points in a square until one falls inside the unit circle. r = 0 is
        // redrawn too, since the logarithm and the division below have no finite value there.
        do {
          u1 = minstdUniform(generator);
          u2 = minstdUniform(generator);
          r = u1 * u1 + u2 * u2;
        } while (r > 1.0 || r == 0.0);
        const double f = std::sqrt(std::log(r) * -2.0 / r);
        g = u1 * f;
        // Each accepted point gives two independent deviates; the second waits for the next
        // sample. It is kept unscaled, like g.
        next = u2 * f;
        hasNext = true;
      }
      s.push(0, (g * deviation + mean) * amplitude);
    }
    return s;
  }

  // The lock yields null if the callback is gone, and then the loop runs without polling. Holding
  // the shared pointer keeps the callback alive until the loop ends.
  const std::shared_ptr<CompileCancelCallback> cancel = cancelCallback.lock();
  std::mt19937_64& engine = GlobalResources::initRandomEngine();
  NormalDeviate deviate;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Polled at i = 0, 65536, 131072 and so on. On cancel the signal holds fewer samples than it
    // was created for, so its length is recomputed before the partial result is returned.
    if (cancel && i % kCancelStride == 0 && cancel->cancel()) {
      s.recomputeLength();
      return s;
    }
    s.push(0, deviate(engine, mean, deviation) * amplitude);
  }
  return s;
}

Signal WaveformGenerator::rand(const Arguments& a) { return noise(a, "rand", true); }
Signal WaveformGenerator::randomGauss(const Arguments& a) { return noise(a, "randomGauss", false); }

Signal WaveformGenerator::randomUniform(const Arguments& a) {
  static const auto& function = *new const std::string("randomUniform");
  if (a.size() != 1 && a.size() != 2) throwCount(function, 1, a.size());
  const std::uint32_t n = argUnsigned(a[0], 1, descriptor(1, "length"), function);
  double amplitude = 1.0;
  if (a.size() == 2) amplitude = argAmplitude(a[1], descriptor(2, "amplitude"), function);
  const std::shared_ptr<CompileCancelCallback> cancel = cancelCallback.lock();
  std::mt19937_64& engine = GlobalResources::initRandomEngine();
  Signal s(static_cast<std::uint64_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (cancel && i % kCancelStride == 0 && cancel->cancel()) {
      s.recomputeLength();
      return s;
    }
    // Maps one engine output to the range from -amplitude to +amplitude. The largest outputs round
    // up to 2^64 when converted to double, so the upper end can be reached.
    s.push(0, static_cast<double>(engine()) * kTwoToMinus64 * (amplitude + amplitude) - amplitude);
  }
  return s;
}

// Arguments are length, optional amplitude, position, beta and optional width. Four arguments mean
// that the amplitude was given; width is read only with five and defaults to 1.
Signal WaveformGenerator::rrc(const Arguments& a) {
  static const auto& function = *new const std::string("rrc");
  if (a.size() < 3 || a.size() > 5) throwCount(function, 3, a.size());
  const LeadingArguments lead = argLengthAndAmplitude(a, a.size() >= 4, function);
  const std::uint32_t n = lead.length;
  const double amplitude = lead.amplitude;
  std::size_t k = lead.next;
  const std::string positionDescriptor = descriptor(k + 1, "position");
  const double mu = argDouble(a[k], positionDescriptor, function);
  ++k;
  const double beta = argDouble(a[k], descriptor(k + 1, "beta"), function);
  ++k;
  double width = 1.0;
  if (a.size() == 5) width = argDouble(a[k], descriptor(k + 1, "width"), function);
  if (wrappedPosition(mu) > n) warn(formatErrorMessage(msg::positionBeyondLength, positionDescriptor, function));

  // d is 4 * beta. The general quotient below has a zero denominator at t = 0 and at t = +-1/d, so
  // p and m mark those points and c0 is the limit at t = 0. With beta 0, p and m are infinite and
  // match no finite t, which leaves sin(pi t) / (pi t).
  const double d = 4.0 * beta;
  const double p = 1.0 / d;
  const double m = -1.0 / d;
  const double kk = beta / 1.4142135623730951;
  const double b1 = beta + 1.0;
  const double b0 = 1.0 - beta;
  const double angle = kPi / d;
  const double c0 = d / kPi + b0;
  Signal s(static_cast<std::uint64_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) - mu) * width;
    double y;
    // The pulse is not normalised to 1: with beta 0.25 the centre is 0.75 + 1/pi, about 1.068,
    // times the amplitude. For that beta d is 1, so with width 1 and a whole mu the neighbours at
    // t = +-1 take the second special case.
    if (t == 0.0) {
      y = c0;
    } else if (t == p || t == m) {
      // 1 - 2/pi and 1 + 2/pi.
      y = (std::cos(angle) * 0.3633802276324186 + std::sin(angle) * 1.6366197723675815) * kk;
    } else {
      const double pt = t * kPi;
      const double sn = std::sin(b0 * pt);
      const double q = t * d;
      const double c = std::cos(b1 * pt);
      y = (c * q + sn) / ((1.0 - q * q) * pt);
    }
    s.push(0, y * amplitude);
  }
  return s;
}

}  // namespace vantrel
