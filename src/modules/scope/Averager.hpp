// Exponential averager of scope records: blends value k of each new record
// into value k of the earlier ones. One per processor and channel; used on
// the scope module's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vqInterface/vqCore/node/CoreScopeWave.hpp"

namespace vantrel {

struct ScopeModuleParams;

namespace detail {

class Averager {
 public:
  // Ready for a record of n values: the averaged values start afresh when n
  // differs from the last record's, when the module's restart field or
  // `forceRestart` is set, or when the weight differs from the last one used.
  // Reserves n floats (allocation failure propagates).
  void prepare(const ScopeModuleParams& params, std::uint64_t n, bool forceRestart = false);
  // Blends v into the average at index (see the class comment); returns the
  // average there. A NaN v leaves the average unchanged; an index beyond the
  // stored values fills the gap with NaN first (with a warning).
  float update(std::uint64_t index, float v);
  // update(first + k, v[k]) for k = 0 .. n-1, each v[k] replaced by the
  // result, in one pass over the stored values.
  void updateBlock(std::uint64_t first, float* v, std::size_t n);
  // Appends NaN until `index` values are stored, with one warning.
  void fillMissing(std::uint64_t index);

  bool enabled() const noexcept { return enabled_; }
  float alpha() const noexcept { return alpha_; }
  const AlignedVector<float>& values() const noexcept { return values_; }

 private:
  std::int64_t weight_ = 0;
  bool enabled_ = false;
  float alpha_ = 1.0f;
  std::uint64_t reserved_ = 0;
  AlignedVector<float> values_;
};

}  // namespace detail
}  // namespace vantrel
