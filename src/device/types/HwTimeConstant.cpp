#include "device/types/HwTimeConstant.hpp"

#include <algorithm>
#include <cmath>

#include "api/common/VQException.hpp"
#include "nodes/common/DeviceFamily.hpp"

namespace vantrel {

namespace {
constexpr std::uint32_t kCoarseFlag = 0x20000;
}

HwTimeConstant::HwTimeConstant(std::uint32_t family) {
  double clock = 0.0;
  switch (family) {
    case DEVICE_FAMILY_TQ2:
      clock = 210e6;
      divider_ = 114;
      break;
    case DEVICE_FAMILY_VRX:
    case DEVICE_FAMILY_KPGEN:
      clock = 1.8e9;
      divider_ = 128;
      break;
    case DEVICE_FAMILY_NK:
      clock = 60e6;
      divider_ = 14;
      break;
    case DEVICE_FAMILY_XLS:
      clock = 6e9;
      divider_ = 128;
      break;
    default: VQ_THROW(VQAPIException("Unknown device family."));
  }
  clock_ = static_cast<float>(clock);
  const double rate = clock / divider_;
  // Filter cycles of the largest coarse count, of fine count 4097 and of fine
  // count 1.
  minTimeConstant_ = 1.4427109205882944 / rate;
  fineThreshold_ = 262079.51562086827 / rate;
  maxTimeConstant_ = 1073741823.5 / rate;
}

double HwTimeConstant::fromRegister(std::uint32_t value) const {
  const double step = (value & kCoarseFlag) != 0 ? 1.0 / 262144.0 : 1.0 / 1073741824.0;
  const std::uint32_t n = value & ~kCoarseFlag;
  return -1.0 / std::log(1.0 - n * step) / (static_cast<double>(clock_) / divider_);
}

std::uint32_t HwTimeConstant::toRegister(double timeConstant) const {
  double x = timeConstant;
  if (!(x >= minTimeConstant_)) x = minTimeConstant_;  // also NaN: the fastest filter
  if (x > maxTimeConstant_) x = maxTimeConstant_;
  const double alpha = 1.0 - std::exp(-static_cast<double>(divider_) / (static_cast<double>(clock_) * x));
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  if (x >= fineThreshold_) {
    const auto c = std::min(static_cast<std::uint32_t>(alpha * fineScale_), maxCount_);
    first = c;
    second = c + 1 < maxCount_ ? c + 1 : c;
  } else {
    const auto c = std::min(static_cast<std::uint32_t>(alpha * coarseScale_), maxCount_);
    // A coarse count of 1 is given as fine count 4097, the slowest filter of
    // the coarse range in fine resolution.
    first = c == 1 ? 0x1001 : (c | kCoarseFlag);
    second = (c + 1 < maxCount_ ? c + 1 : c) | kCoarseFlag;
  }
  if (first == 0) first = 1;
  if (second == 0) second = 1;
  const double t1 = fromRegister(first);
  const double t2 = fromRegister(second);
  return (t1 - x) > (x - t2) ? second : first;
}

}  // namespace vantrel
