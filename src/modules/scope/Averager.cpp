/*
 * Keeps one running value per sample position and blends each new record into it, so that repeated
 * records settle into an exponential average. prepare has to run before a record's values: it
 * decides whether the average starts afresh and sets the blend factor that update and updateBlock
 * share. Both treat NaN as no value, whether stored or incoming.
 */
#include "modules/scope/Averager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/Logging.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"

namespace vantrel::detail {

void Averager::prepare(const ScopeModuleParams& params, std::uint64_t n, bool forceRestart) {
  if (reserved_ != n || params.averagerRestart || forceRestart) {
    // Swapping with an empty vector gives the memory back, which clear would not. reserved_ stays
    // 0 until reserve succeeds, so a failed allocation is tried again on the next call.
    AlignedVector<float>().swap(values_);
    reserved_ = 0;
    values_.reserve(static_cast<std::size_t>(n));
    reserved_ = n;
  }
  const std::int64_t w = params.averagerWeight;
  if (w == weight_) return;
  weight_ = w;
  const double effective = w >= 2 ? static_cast<double>(w) : 1.0;
  // A weight of 10 gives 2 / 11, about 0.18, for the new value; weights below 2 give 1, so the new
  // value replaces the old one.
  alpha_ = static_cast<float>(2.0 / (effective + 1.0));
  enabled_ = w >= 2;
  values_.clear();
}

float Averager::update(std::uint64_t index, float v) {
  if (values_.size() < index) fillMissing(index);
  if (index == values_.size()) {
    values_.push_back(v);
    return v;
  }
  float& stored = values_[static_cast<std::size_t>(index)];
  if (!std::isnan(v)) {
    if (std::isnan(stored)) {
      stored = v;
    } else {
      const float kept = stored * (1.0f - alpha_);
      const float added = v * alpha_;
      stored = kept + added;
    }
  }
  return stored;
}

void Averager::updateBlock(std::uint64_t first, float* v, std::size_t n) {
  if (n == 0) return;
  if (values_.size() < first) fillMissing(first);
  const std::size_t at = static_cast<std::size_t>(first);
  // With 3 values stored, first 2 and n 4, one value is blended and three are appended.
  const std::size_t blended = values_.size() > at ? std::min(n, values_.size() - at) : 0;
  float* stored = values_.data() + at;
  const float keep = 1.0f - alpha_;
  const float alpha = alpha_;
  // Selects instead of branches, so that the loop vectorises; the blend is
  // the one of update.
  for (std::size_t k = 0; k < blended; ++k) {
    const float x = v[k];
    const float s = stored[k];
    const float blend = s * keep + x * alpha;
    const float next = std::isnan(x) ? s : (std::isnan(s) ? x : blend);
    stored[k] = next;
    v[k] = next;
  }
  // Values beyond the stored ones are stored as they come.
  values_.insert(values_.end(), v + blended, v + n);
}

void Averager::fillMissing(std::uint64_t index) {
  LogRecord(logging::warning) << scope_texts::kAveragerGap;
  if (values_.size() < index) values_.resize(static_cast<std::size_t>(index), std::numeric_limits<float>::quiet_NaN());
}

}  // namespace vantrel::detail
