// Physics of the simulated measurement device: family traits (time-constant
// converter, oscillator frequency step), the test device that the signal
// output drives and the signal input measures (H(f) and its impedance), the
// demodulator low-pass filter as a piecewise-exact cascade, and scripted
// signals that tests lay over trigger, DIO and analog fields. Everything here
// is a pure function of device ticks, so every session that streams the same
// node sees the same samples. Not thread-safe; the server's model lock guards it.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::sim {

// Family bits of device models, from the model name's prefix.
enum FamilyBit : std::uint32_t {
  FamilyTq2 = 1,
  FamilyVrx = 2,
  FamilyNk = 4,
  FamilyKpgen = 8,
  FamilyXls = 16,
  FamilyCqrt = 32,
  FamilySimulated = 64,
  FamilyZrg = 256,
  FamilyUnknown = 512,
};

// The family bit whose name begins the model name ("VRXDT" -> FamilyVrx);
// FamilyUnknown for anything else.
std::uint32_t familyOfType(const std::string& type);

// The demodulator filter register of one family: alpha = n / 2^18 (coarse,
// bit 17 set) or n / 2^30 (fine), tc = -1 / ln(1 - alpha) / rate. Families
// without a converter of their own use the VRX one.
class TimeConstantConverter {
 public:
  explicit TimeConstantConverter(std::uint32_t family);
  double minimum() const { return minimum_; }
  double maximum() const { return maximum_; }
  // Register value of the nearest time constant the filter realises; values
  // outside [minimum, maximum] (NaN included) are clamped first.
  std::uint32_t toRegister(double tc) const;
  double fromRegister(std::uint32_t value) const;
  double quantise(double tc) const { return fromRegister(toRegister(tc)); }

 private:
  double clock_ = 0, divider_ = 0, minimum_ = 0, fineThreshold_ = 0, maximum_ = 0;
};

// The device under test between signal output and signal input.
struct TestDevice {
  enum class Kind { Through, RcLowPass, Resonator };
  Kind kind = Kind::RcLowPass;
  double cornerHz = 10e3;      // RC low-pass: 1 / (2 pi R C)
  double resonanceHz = 100e3;  // resonator (series RLC read across R)
  double quality = 10.0;
  double resistance = 1e3;  // ohms, for the impedance units
  double amplitude = 1.0;   // input amplitude in V where |H| = 1

  // Transfer function at f (Hz); H(-f) = conj(H(f)).
  std::complex<double> response(double f) const;
  // Impedance seen by an impedance unit at f: R + 1/(j w C) for the RC,
  // R / H(f) for the resonator, R for the through connection.
  std::complex<double> impedance(double f) const;
};

// Cascade of `order` identical first-order low-pass stages with time
// constant tau, driven by a piecewise-constant complex input. Between two
// changes the state is advanced exactly (the cascade is a Jordan block), so
// settling after a frequency, time-constant or order change is the real one.
class DemodFilter {
 public:
  static constexpr int kMaxOrder = 8;
  DemodFilter();
  // Starts settled at `input`.
  void reset(std::uint64_t tick, std::complex<double> input, double tauTicks, int order);
  // From tick on, the input, time constant or order differ; the state at tick
  // carries over (stages added by a higher order start at the last stage's value).
  void change(std::uint64_t tick, std::complex<double> input, double tauTicks, int order);
  std::complex<double> output(std::uint64_t tick) const;
  std::complex<double> input(std::uint64_t tick) const;

 private:
  struct Segment {
    std::uint64_t tick = 0;
    std::complex<double> input;
    double tau = 1.0;
    int order = 1;
    std::array<std::complex<double>, kMaxOrder> state{};
  };
  const Segment& segmentAt(std::uint64_t tick) const;
  static void advance(const Segment& s, std::uint64_t tick, std::array<std::complex<double>, kMaxOrder>& out);
  std::vector<Segment> segments_;
};

// A value as a function of device ticks, built from a few shapes. Shapes
// combine by adding (`plus`). Evaluation is O(log n) at worst.
class ScriptedSignal {
 public:
  ScriptedSignal();  // constant 0
  static ScriptedSignal constant(double value);
  // `low` and `high` alternating from startTick on: high for duty x period at
  // the start of every period; low before startTick.
  static ScriptedSignal square(double low, double high, std::uint64_t periodTicks, double duty = 0.5,
                               std::uint64_t startTick = 0);
  static ScriptedSignal step(double before, double after, std::uint64_t atTick);
  // `count` pulses (0: endless) of `level` over `base`, each widthTicks long,
  // the first at firstTick, then every periodTicks.
  static ScriptedSignal pulses(double base, double level, std::uint64_t firstTick, std::uint64_t widthTicks,
                               std::uint64_t periodTicks = 0, std::uint64_t count = 1);
  // Value of each point from its tick on (points sorted by tick; before the
  // first point, 0).
  static ScriptedSignal pattern(std::vector<std::pair<std::uint64_t, double>> points);
  // Staircase: start + stepSize x number of whole periods since startTick.
  static ScriptedSignal counter(std::uint64_t periodTicks, double stepSize = 1.0, std::uint64_t startTick = 0,
                                double start = 0.0);
  ScriptedSignal plus(const ScriptedSignal& other) const;

  double at(std::uint64_t tick) const;

 private:
  struct Shape;
  std::vector<std::shared_ptr<const Shape>> shapes_;
};

// Where scripted bits go: the trigger word or the DIO word of the device's
// demodulator, impedance and counter samples (the DIO word also feeds the
// DIO input stream).
enum class BitField { Trigger, Dio };

// Bits of one field from a scripted signal: (u32(round(value)) << shift) & mask.
struct BitScript {
  BitField field = BitField::Trigger;
  std::uint32_t mask = 0xFFFFFFFFu;
  unsigned shift = 0;
  ScriptedSignal signal;
  std::uint32_t bitsAt(std::uint64_t tick) const;
};

}  // namespace vantrel::sim
