/*
 * Turns device settings and ticks into the numbers a simulated measurement needs. The converter
 * derives its limits once, at construction, and then maps time constants to register codes and
 * back. The filter keeps a history: reset starts it, change appends a segment holding the stage
 * values at that tick, and output finds the segment in force and solves forward from it, so
 * reading never alters state and ticks may be asked in any order. Signals are lists of immutable
 * shapes that are summed on reading, and bitsAt packs such a sum into a masked word.
 */
#include "sim/DeviceModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

namespace vantrel::sim {

namespace {

constexpr double kCoarseScale = 262144.0;    // 2^18
constexpr double kFineScale = 1073741824.0;  // 2^30
constexpr std::uint32_t kMaxCount = 0x1FFFF;
// The bit just above the 17 count bits, so it can be or-ed onto a count without changing it.
constexpr std::uint32_t kCoarseFlag = 0x20000;
constexpr std::uint32_t kFineOfCoarseOne = 4097;  // a coarse count of 1 is served by this fine count
// Trimming a block of 1024 rather than one segment keeps the costly erase at the front rare: 4097
// segments shrink to 3073, and 1024 more must be added before the next trim.
constexpr std::size_t kMaxSegments = 4096;
constexpr std::size_t kSegmentsDropped = 1024;
constexpr double kSettledCycles = 800.0;  // exp(-800) is 0 in double precision

}  // namespace

// Steps back from the first name sorting after type to the only candidate prefix: "VRXDT" lands on
// "VRX". This works only while no name in the table begins another; an added "VRXA" would hide
// "VRX" from "VRXDT". Matching is case-sensitive, and an empty type is unknown.
std::uint32_t familyOfType(const std::string& type) {
  static const std::map<std::string, std::uint32_t> names{
      {"TQ2", FamilyTq2},   {"VRX", FamilyVrx},          {"NK", FamilyNk},  {"KPGEN", FamilyKpgen}, {"XLS", FamilyXls},
      {"CQRT", FamilyCqrt}, {"ZADUDO", FamilySimulated}, {"ZRG", FamilyZrg}};
  auto it = names.upper_bound(type);
  if (it == names.begin()) return FamilyUnknown;
  --it;
  return type.compare(0, it->first.size(), it->first) == 0 ? it->second : FamilyUnknown;
}

// ---- time-constant converter ------------------------------------------------

TimeConstantConverter::TimeConstantConverter(std::uint32_t family) {
  // Clock and divider must be set before the limits below, since fromRegister reads both.
  switch (family) {
    case FamilyTq2: clock_ = 210e6, divider_ = 114; break;
    case FamilyNk: clock_ = 60e6, divider_ = 14; break;
    case FamilyXls: clock_ = 6e9, divider_ = 128; break;
    default: clock_ = 1.8e9, divider_ = 128; break;  // VRX, KPGEN and everything else
  }
  const double rate = clock_ / divider_;
  // The largest coarse count gives the shortest time constant and fine count 1 the longest. At 1.8
  // GHz / 128 the range is about 103 ns to 76 s, with the fine scale taking over from about 18.6
  // ms.
  minimum_ = fromRegister(kCoarseFlag | kMaxCount);
  fineThreshold_ = -1.0 / std::log1p(-static_cast<double>(kFineOfCoarseOne) / kFineScale) / rate;
  maximum_ = fromRegister(1);
}

double TimeConstantConverter::fromRegister(std::uint32_t value) const {
  const double step = (value & kCoarseFlag) ? 1.0 / kCoarseScale : 1.0 / kFineScale;
  const double n = static_cast<double>(value & ~kCoarseFlag);
  // log1p keeps the digits that 1 - alpha would lose for tiny alpha. A count of 0 yields infinity,
  // which is why toRegister replaces it.
  return -1.0 / std::log1p(-n * step) / (clock_ / divider_);
}

// Truncating alpha gives a count whose time constant is at or above x, and the next count gives
// one below; the closer wins. For 10 ms on the default clock, alpha x 2^18 is 1.86, so the
// candidates are fine 4097 (18.6 ms) and coarse 2 (9.32 ms), and the result is 0x20002.
std::uint32_t TimeConstantConverter::toRegister(double tc) const {
  double x = tc;
  if (!(x >= minimum_)) x = minimum_;  // NaN included
  if (x > maximum_) x = maximum_;
  const double alpha = -std::expm1(-divider_ / (clock_ * x));
  std::uint32_t first, second;
  auto limited = [](double v) { return static_cast<std::uint32_t>(std::min<double>(std::trunc(v), kMaxCount)); };
  if (x >= fineThreshold_) {
    const std::uint32_t c = limited(alpha * kFineScale);
    first = c;
    second = c + 1 < kMaxCount ? c + 1 : c;
  } else {
    const std::uint32_t c = limited(alpha * kCoarseScale);
    first = c == 1 ? kFineOfCoarseOne : (c | kCoarseFlag);
    second = (c + 1 < kMaxCount ? c + 1 : c) | kCoarseFlag;
  }
  // Near maximum_ rounding can push alpha x 2^30 just below 1, which truncates to 0; count 1 is
  // the longest finite time constant.
  if ((first & ~kCoarseFlag) == 0) first = 1;
  if ((second & ~kCoarseFlag) == 0) second = 1;
  const double t1 = fromRegister(first), t2 = fromRegister(second);
  return (t1 - x) > (x - t2) ? second : first;
}

// ---- test device --------------------------------------------------------------

std::complex<double> TestDevice::response(double f) const {
  using namespace std::complex_literals;
  switch (kind) {
    case Kind::Through: return 1.0;
    case Kind::RcLowPass: return 1.0 / (1.0 + 1i * (f / cornerHz));
    case Kind::Resonator: {
      // The limit at DC, returned directly because resonanceHz / f would divide by zero.
      if (f == 0.0) return 0.0;
      return 1.0 / (1.0 + 1i * quality * (f / resonanceHz - resonanceHz / f));
    }
  }
  return 1.0;
}

std::complex<double> TestDevice::impedance(double f) const {
  using namespace std::complex_literals;
  switch (kind) {
    case Kind::Through: return resistance;
    case Kind::RcLowPass: {
      // C from the corner: 1 / (2 pi R C) = fc. At DC the capacitor is open.
      if (f == 0.0) return {resistance, -std::numeric_limits<double>::infinity()};
      // With R = 1 kOhm and a 10 kHz corner, 1 kHz gives 1000 - 10000i ohms.
      return resistance * (1.0 - 1i * (cornerHz / f));
    }
    case Kind::Resonator: {
      const auto h = response(f);
      // A zero response, as at DC, means an open circuit; the infinite reactance is built by hand
      // to avoid a complex division by zero.
      if (h == 0.0) return {resistance, -std::numeric_limits<double>::infinity()};
      return resistance / h;
    }
  }
  return resistance;
}

// ---- demodulator filter ----------------------------------------------------------

DemodFilter::DemodFilter() { reset(0, 0.0, 1.0, 1); }

void DemodFilter::reset(std::uint64_t tick, std::complex<double> input, double tauTicks, int order) {
  Segment s;
  s.tick = tick;
  s.input = input;
  // The floor keeps advance from dividing by zero. change applies the same floor and order clamp
  // before comparing, so equal requests match the stored values.
  s.tau = std::max(tauTicks, 1e-9);
  s.order = std::clamp(order, 1, kMaxOrder);
  s.state.fill(input);
  // Leaves exactly one segment; the list is never empty after this, which segmentAt and change
  // rely on.
  segments_.assign(1, s);
}

// Binary search for the last segment starting at or before tick, so segments_ must stay sorted.
// Ticks before the oldest segment get that oldest one.
const DemodFilter::Segment& DemodFilter::segmentAt(std::uint64_t tick) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                             [](std::uint64_t t, const Segment& s) { return t < s.tick; });
  return it == segments_.begin() ? segments_.front() : *std::prev(it);
}

// d_k(t) = e^{-a} sum_{j<=k} d_j(0) a^{k-j} / (k-j)!, with d = state - input
// and a = elapsed / tau: the exact solution of the cascade.
void DemodFilter::advance(const Segment& s, std::uint64_t tick, std::array<std::complex<double>, kMaxOrder>& out) {
  // The comparison comes first because the unsigned difference would wrap for an earlier tick.
  const double a = tick > s.tick ? static_cast<double>(tick - s.tick) / s.tau : 0.0;
  if (a > kSettledCycles) {
    out.fill(s.input);
    return;
  }
  const double e = std::exp(-a);
  std::array<double, kMaxOrder> powers{};  // a^m / m!
  powers[0] = 1.0;
  for (int m = 1; m < s.order; ++m)
    powers[static_cast<std::size_t>(m)] = powers[static_cast<std::size_t>(m - 1)] * a / m;
  // Each stage depends on itself and the stages before it. From state 0 with input 1, order 2 and
  // a = 1, the first stage reaches 1 - 0.368 = 0.632 and the second 1 - 0.368 x 2 = 0.264.
  for (int k = 0; k < s.order; ++k) {
    std::complex<double> sum = 0.0;
    for (int j = 0; j <= k; ++j)
      sum += (s.state[static_cast<std::size_t>(j)] - s.input) * powers[static_cast<std::size_t>(k - j)];
    out[static_cast<std::size_t>(k)] = s.input + e * sum;
  }
  // Unused entries repeat the output, so the whole array is defined whatever the order.
  for (int k = s.order; k < kMaxOrder; ++k)
    out[static_cast<std::size_t>(k)] = out[static_cast<std::size_t>(s.order - 1)];
}

void DemodFilter::change(std::uint64_t tick, std::complex<double> input, double tauTicks, int order) {
  const Segment& last = segments_.back();
  // Unchanged settings need no new segment: the cascade runs on exactly.
  if (last.input == input && last.tau == std::max(tauTicks, 1e-9) && last.order == std::clamp(order, 1, kMaxOrder))
    return;
  Segment next;
  // A change dated before the last one takes effect at the last one's tick, which keeps the list
  // sorted.
  next.tick = std::max(tick, last.tick);
  advance(last, next.tick, next.state);
  next.input = input;
  next.tau = std::max(tauTicks, 1e-9);
  next.order = std::clamp(order, 1, kMaxOrder);
  // Stages that a higher order adds start where the old output stood.
  for (int k = last.order; k < next.order; ++k)
    next.state[static_cast<std::size_t>(k)] = next.state[static_cast<std::size_t>(last.order - 1)];
  // With no time elapsed, advance hands back the last segment's state, so replacing it loses no
  // history and keeps ticks strictly ascending.
  if (next.tick == last.tick) {
    segments_.back() = next;  // a second change at the same tick replaces the first
    return;
  }
  segments_.push_back(next);
  // After a trim, ticks older than the first remaining segment read that segment's starting state
  // and input.
  if (segments_.size() > kMaxSegments)
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(kSegmentsDropped));
}

std::complex<double> DemodFilter::output(std::uint64_t tick) const {
  const Segment& s = segmentAt(tick);
  std::array<std::complex<double>, kMaxOrder> st{};
  // Raising the tick to the segment's start matters only before the oldest segment, whose initial
  // state is then returned.
  advance(s, std::max(tick, s.tick), st);
  return st[static_cast<std::size_t>(s.order - 1)];
}

std::complex<double> DemodFilter::input(std::uint64_t tick) const { return segmentAt(tick).input; }

// ---- scripted signals -------------------------------------------------------------

struct ScriptedSignal::Shape {
  enum class Kind { Constant, Square, Step, Pulses, Pattern, Counter } kind = Kind::Constant;
  double a = 0, b = 0;  // low/high, before/after, base/level, value, step/start
  std::uint64_t t0 = 0, width = 0, period = 0, count = 0;
  std::vector<std::pair<std::uint64_t, double>> points;

  // Each kind with a start tests t < t0 before subtracting, since unsigned t - t0 would wrap, and
  // a zero period is handled before any division by it.
  double at(std::uint64_t t) const {
    switch (kind) {
      case Kind::Constant: return a;
      case Kind::Square: {
        if (t < t0 || period == 0) return a;
        return (t - t0) % period < width ? b : a;
      }
      case Kind::Step: return t < t0 ? a : b;
      case Kind::Pulses: {
        if (t < t0) return a;
        const std::uint64_t since = t - t0;
        // Without a period there is one pulse, whatever count says.
        if (period == 0) return since < width ? b : a;
        const std::uint64_t index = since / period;
        // index counts from 0. First tick 100, width 10, period 50 and count 2 give the level at
        // 100-109 and 150-159 only.
        if (count != 0 && index >= count) return a;
        return since % period < width ? b : a;
      }
      case Kind::Pattern: {
        auto it =
            std::upper_bound(points.begin(), points.end(), t,
                             [](std::uint64_t v, const std::pair<std::uint64_t, double>& p) { return v < p.first; });
        return it == points.begin() ? 0.0 : std::prev(it)->second;
      }
      case Kind::Counter: {
        if (t < t0 || period == 0) return b;
        // Integer division drops the unfinished period: period 100, step 2, start 5 and t0 = 0
        // give 5 + 2 x 2 = 9 at tick 250.
        return b + a * static_cast<double>((t - t0) / period);
      }
    }
    return 0.0;
  }
};

ScriptedSignal::ScriptedSignal() = default;

ScriptedSignal ScriptedSignal::constant(double value) {
  auto s = std::make_shared<Shape>();
  s->a = value;
  ScriptedSignal r;
  r.shapes_.push_back(std::move(s));
  return r;
}

ScriptedSignal ScriptedSignal::square(double low, double high, std::uint64_t periodTicks, double duty,
                                      std::uint64_t startTick) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Square;
  s->a = low;
  s->b = high;
  s->period = periodTicks;
  // Rounds down to whole ticks: a duty of 0.5 over 3 ticks is high for 1. A duty of 1 makes width
  // equal period, so the signal stays high from startTick on.
  s->width = static_cast<std::uint64_t>(std::clamp(duty, 0.0, 1.0) * static_cast<double>(periodTicks));
  s->t0 = startTick;
  ScriptedSignal r;
  r.shapes_.push_back(std::move(s));
  return r;
}

ScriptedSignal ScriptedSignal::step(double before, double after, std::uint64_t atTick) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Step;
  s->a = before;
  s->b = after;
  s->t0 = atTick;
  ScriptedSignal r;
  r.shapes_.push_back(std::move(s));
  return r;
}

ScriptedSignal ScriptedSignal::pulses(double base, double level, std::uint64_t firstTick, std::uint64_t widthTicks,
                                      std::uint64_t periodTicks, std::uint64_t count) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Pulses;
  s->a = base;
  s->b = level;
  s->t0 = firstTick;
  s->width = widthTicks;
  s->period = periodTicks;
  s->count = count;
  ScriptedSignal r;
  r.shapes_.push_back(std::move(s));
  return r;
}

ScriptedSignal ScriptedSignal::pattern(std::vector<std::pair<std::uint64_t, double>> points) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Pattern;
  // The lookup in at needs sorted points. A stable sort keeps points of equal tick in the given
  // order, so the last one given wins.
  std::stable_sort(points.begin(), points.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  s->points = std::move(points);
  ScriptedSignal r;
  r.shapes_.push_back(std::move(s));
  return r;
}

ScriptedSignal ScriptedSignal::counter(std::uint64_t periodTicks, double stepSize, std::uint64_t startTick,
                                       double start) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Kind::Counter;
  s->a = stepSize;
  s->b = start;
  s->period = periodTicks;
  s->t0 = startTick;
  ScriptedSignal r;
  r.shapes_.push_back(std::move(s));
  return r;
}

// Copies only pointers; sharing is harmless because shapes are const once stored. Base levels add
// up too: two pulse trains over base 1 rest at 2.
ScriptedSignal ScriptedSignal::plus(const ScriptedSignal& other) const {
  ScriptedSignal r = *this;
  r.shapes_.insert(r.shapes_.end(), other.shapes_.begin(), other.shapes_.end());
  return r;
}

double ScriptedSignal::at(std::uint64_t tick) const {
  double v = 0.0;
  for (const auto& s : shapes_) v += s->at(tick);
  return v;
}

std::uint32_t BitScript::bitsAt(std::uint64_t tick) const {
  const double v = signal.at(tick);
  // Written as a negation so that NaN also gives no bits.
  if (!(v > 0.0)) return 0;
  const auto raw = static_cast<std::uint64_t>(std::min(std::llround(v), static_cast<long long>(UINT32_MAX)));
  // The 64-bit shift cannot overflow for shifts below 32, and the mask cuts what passes bit 31. A
  // value of 2.6 with shift 4 and mask 0xF0 rounds to 3 and gives 0x30.
  return shift >= 32 ? 0u : static_cast<std::uint32_t>((raw << shift) & mask);
}

}  // namespace vantrel::sim
