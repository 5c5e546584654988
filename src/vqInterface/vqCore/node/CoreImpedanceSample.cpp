/*
 * Reads 80-byte impedance records from events, serves stored and derived values by index, and
 * supplies the averaging and interpolation for their node. Each blend works on the real and
 * imaginary parts, and magnitude and angle are computed from those when asked for, so they are not
 * averages of the single magnitudes and angles.
 */
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"

#include <cmath>

#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/GridInterpolation.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

// Delegates to construction from the record just read, so the NaN member initializers are not
// applied to this object.
CoreImpedanceSample::CoreImpedanceSample(const VQEvent& event, std::size_t index)
    : CoreImpedanceSample(
          detail::readRecord<CoreImpedanceSample>(detail::eventElement(event, sizeof(CoreImpedanceSample), index))) {}

double CoreImpedanceSample::absz() const noexcept { return std::sqrt(realz * realz + imagz * imagz); }
double CoreImpedanceSample::phasez() const noexcept { return std::atan2(imagz, realz); }

double CoreImpedanceSample::selectSignal(std::uint64_t index) const {
  switch (index) {
    case 0: return realz;
    case 1: return imagz;
    case 2: return absz();
    case 3: return phasez();
    case 4: return frequency;
    case 5: return phase;
    case 6: return param0;
    case 7: return param1;
    case 8: return static_cast<double>(flags);
    case 9: return static_cast<double>(trigger);
    case 10: return drive;
    case 11: return bias;
    // Indices 12 to 99 land here too and are rejected by triggerBitSignal, like those above 118.
    default: return static_cast<double>(triggerBitSignal(trigger, index));
  }
}

namespace {

// The eight floating fields, each formed on its own; timestamp and the two
// status words are never averaged or interpolated.
template <class F>
void forEachDouble(CoreImpedanceSample& out, const CoreImpedanceSample& a, const CoreImpedanceSample& b, F f) {
  out.realz = f(a.realz, b.realz);
  out.imagz = f(a.imagz, b.imagz);
  out.frequency = f(a.frequency, b.frequency);
  out.phase = f(a.phase, b.phase);
  out.param0 = f(a.param0, b.param0);
  out.param1 = f(a.param1, b.param1);
  out.drive = f(a.drive, b.drive);
  out.bias = f(a.bias, b.bias);
}

}  // namespace

void PayloadTraits<CoreImpedanceSample>::meanAdd(CoreImpedanceSample& mean, const CoreImpedanceSample& s,
                                                 std::uint64_t m) {
  const double k = static_cast<double>(m);
  // With k = 3, an old mean of 2 and a new value of 6 give 1.5 + 1.5 = 3. A mean has to start from
  // a real sample: on a default-constructed record even k = 0 yields NaN, since NaN times 0 is
  // NaN.
  forEachDouble(mean, s, mean, [k](double v, double old) { return old * k / (k + 1.0) + v / (k + 1.0); });
}

void PayloadTraits<CoreImpedanceSample>::averageInto(CoreImpedanceSample& cell, const CoreImpedanceSample& v,
                                                     std::uint32_t n) {
  const double k = static_cast<double>(n);
  forEachDouble(cell, v, cell, [k](double value, double old) { return value / (k + 1.0) + old * k / (k + 1.0); });
}

CoreImpedanceSample PayloadTraits<CoreImpedanceSample>::between(const CoreImpedanceSample& p,
                                                                const CoreImpedanceSample& n, std::uint64_t g,
                                                                int mode) {
  return detail::interpolateSample(
      p, n, g, mode,
      [](CoreImpedanceSample& out, const CoreImpedanceSample& a, const CoreImpedanceSample& b, double f) {
        // A NaN at either end makes that field NaN for any f, 0 included; the other fields are
        // unaffected.
        forEachDouble(out, a, b, [f](double x, double y) { return x + (y - x) * f; });
      });
}

template class vqData<CoreImpedanceSample>;

}  // namespace vantrel
