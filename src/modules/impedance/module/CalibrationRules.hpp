// Calculation rules of a compensation transfer: how the trace of a range
// setting that was not measured in a step is derived from measured traces.
// Stateless; runs on the impedance module's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/impedance/calib/CalibData.hpp"

namespace vantrel {

enum class CalculationRuleKind { short4T, open4T, load4T, short2T, load2T };

// FLAGS bits set on a row: computed by a ratio (three entries) or copied
// (one entry), per kind.
struct CalculationRuleBits {
  std::uint32_t computed;
  std::uint32_t copied;
};
CalculationRuleBits calculationRuleBits(CalculationRuleKind kind) noexcept;

// Applies rule to trace row of data: empty, nothing; [k], row takes over
// trace k's reference and (k != row) data; [k, a, b], the same, then every
// point of the row's data multiplied by trace a / trace b at that point.
// Raises VQException "Illegal calculation rule for impedance trace." for
// another length (after the reference, and data, were copied) and for an
// index that names no trace.
void applyCalculationRule(impedance::CalibData& data, std::size_t row, const std::vector<std::int64_t>& rule,
                          CalculationRuleKind kind);

}  // namespace vantrel
