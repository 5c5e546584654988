#include "modules/pid-advisor/PllRegisterRounding.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel {
namespace {

// Register scales of the PLL unit's P, I and D and the ranges they cover.
constexpr double kPllTiny = 1e-20;
constexpr double kPScale = 920.35;
constexpr double kPMin = 0.0010865431629271472;
constexpr double kPFine = 142.4142989080241;
constexpr double kPMax = 36458.06052045417;
constexpr double kIScale = 1.02322;
constexpr double kIMin = 1.4912520340200542e-05;
constexpr double kIFineLimit = 1.9546138660307655;
constexpr double kIFineDivisor = 67057.74592;
constexpr double kIMid = 128096.59701725924;
constexpr double kIMax = 8198182.209104591;
constexpr double kDScale = 6.7815271e9;
constexpr double kDMin = 5.760133289152527e-13;
constexpr double kDFineLimit = 3.774960952379e-08;
constexpr double kDFineDivisor = 1.7360709376e12;
constexpr double kDMax = 1.932765261676828e-05;
constexpr double kDLimitLowTicks = 1.4426950408889;
constexpr double kDLimitHighTicks = 32767.499997457;

}  // namespace

double roundPllP(double x) {
  if (x < kPllTiny) return 0.0;
  // Lifts a tiny gain to one step, where plain rounding could turn it into 0.
  if (x < kPMin) return kPMin;
  if (x <= kPFine) return std::round(x * kPScale) / kPScale;
  // The step is now 256 register units: 200 scales to 184070, rounds to 719 * 256 = 184064 and
  // returns about 199.9935.
  if (x <= kPMax) return std::round(x * kPScale * 0.00390625) * 256.0 / kPScale;
  return kPMax;
}

double roundPllI(double x) {
  if (x < kPllTiny) return 0.0;
  if (x < kIMin) return kIMin;
  if (x < kIFineLimit) return std::round(x * kIScale * 65536.0) / kIFineDivisor;
  // Whole register units: 100 scales to 102.322, rounds to 102 and returns about 99.685.
  if (x <= kIMid) return std::round(x * kIScale) / kIScale;
  if (x < kIMax) return std::round(x * kIScale * 0.015625) * 64.0 / kIScale;
  return kIMax;
}

double roundPllD(double x) {
  if (x < kPllTiny) return 0.0;
  if (x < kDMin) return kDMin;
  if (x < kDFineLimit) return std::round(x * kDScale * 256.0) / kDFineDivisor;
  if (x <= kDMax) return std::round(x * kDScale) / kDScale;
  return kDMax;
}

double clampDerivativeLimit(double x, double maxPidRate) {
  if (x == 0.0) return x;
  // The bounds shrink as the rate grows: at a rate of 1000 they are about 0.00144 and 32.77.
  // Negative values end at the lower bound.
  return std::min(kDLimitHighTicks / maxPidRate, std::max(kDLimitLowTicks / maxPidRate, x));
}

}  // namespace vantrel
