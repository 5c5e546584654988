// Conversion between a demodulator low-pass time constant in seconds and the
// filter register value that realises it, per device family. The register
// holds the filter coefficient alpha as a 17-bit count with two resolutions:
// bit 17 set, alpha = count / 2^18 (coarse); clear, alpha = count / 2^30.
#pragma once

#include <cstdint>

namespace vantrel {

class HwTimeConstant {
 public:
  // family: one family bit (TQ2, VRX, NK, KPGEN or XLS); any other value
  // throws VQAPIException "Unknown device family.".
  explicit HwTimeConstant(std::uint32_t family);

  double fromRegister(std::uint32_t value) const;
  // The register value of the nearest attainable time constant; out-of-range
  // time constants are clamped first.
  std::uint32_t toRegister(double timeConstant) const;

  float clock() const noexcept { return clock_; }
  std::uint32_t divider() const noexcept { return divider_; }
  double minTimeConstant() const noexcept { return minTimeConstant_; }
  double fineThreshold() const noexcept { return fineThreshold_; }
  double maxTimeConstant() const noexcept { return maxTimeConstant_; }

 private:
  float clock_ = 0.0f;
  std::uint32_t divider_ = 1;
  double minTimeConstant_ = 0.0;
  double fineThreshold_ = 0.0;
  double maxTimeConstant_ = 0.0;
  std::uint32_t maxCount_ = 0x1FFFF;
  float coarseScale_ = 262144.0f;
  float fineScale_ = 1073741824.0f;
};

}  // namespace vantrel
