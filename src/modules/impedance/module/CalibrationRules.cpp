/*
 * Derives the data of one trace row from other rows of the same CalibData, either by copying a row
 * or by copying it and scaling it point by point with the ratio of two more rows. The kind selects
 * the CalibTrace members through a table of member pointers, so one routine serves the
 * four-terminal and two-terminal rules, and it also selects the FLAGS bits that record how the row
 * came about. Source rows are read as they stand at the call, so they must be filled before a rule
 * uses them.
 */
#include "modules/impedance/module/CalibrationRules.hpp"

#include <complex>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

using ComplexTrace = std::vector<std::complex<double>>;

// Member pointers rather than values: applied to the target and to the source row, they name the
// same field in both.
struct RuleMembers {
  std::complex<double> impedance::CalibTrace::*reference;
  ComplexTrace impedance::CalibTrace::*data;
  ComplexTrace impedance::CalibTrace::*extra;  // copied besides data; may be null
  bool copiesFrequency;
};

RuleMembers ruleMembers(CalculationRuleKind kind) {
  using T = impedance::CalibTrace;
  switch (kind) {
    case CalculationRuleKind::short4T: return {&T::SHORTRL, &T::SHORT, &T::COMMONMODE, true};
    case CalculationRuleKind::open4T: return {&T::OPENRC, &T::OPEN, nullptr, true};
    case CalculationRuleKind::load4T: return {&T::LOADRC, &T::LOAD, nullptr, true};
    case CalculationRuleKind::short2T: return {&T::SHORT2TRL, &T::SHORT2PT, nullptr, false};
    case CalculationRuleKind::load2T: return {&T::LOAD2TRC, &T::LOAD2PT, nullptr, false};
  }
  return {&T::SHORTRL, &T::SHORT, nullptr, false};
}

[[noreturn]] void throwIllegalRule() { VQ_THROW(VQException("Illegal calculation rule for impedance trace.")); }

std::size_t ruleIndex(const impedance::CalibData& data, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= data.TRACES.size()) throwIllegalRule();
  return static_cast<std::size_t>(index);
}

}  // namespace

CalculationRuleBits calculationRuleBits(CalculationRuleKind kind) noexcept {
  switch (kind) {
    case CalculationRuleKind::short4T: return {0x1, 0x10};
    case CalculationRuleKind::open4T: return {0x2, 0x20};
    case CalculationRuleKind::load4T: return {0x4, 0x40};
    // The copied two-terminal short carries the bit of the two-terminal load.
    case CalculationRuleKind::short2T: return {0x100, 0x4000};
    case CalculationRuleKind::load2T: return {0x400, 0x4000};
  }
  return {0, 0};
}

void applyCalculationRule(impedance::CalibData& data, std::size_t row, const std::vector<std::int64_t>& rule,
                          CalculationRuleKind kind) {
  if (rule.empty()) return;
  if (row >= data.TRACES.size()) throwIllegalRule();
  const RuleMembers m = ruleMembers(kind);
  const std::size_t k = ruleIndex(data, rule[0]);
  impedance::CalibTrace& target = data.TRACES[row];
  target.*m.reference = data.TRACES[k].*m.reference;
  if (k != row) {
    const impedance::CalibTrace& source = data.TRACES[k];
    if (m.copiesFrequency) target.FREQUENCY = source.FREQUENCY;
    target.*m.data = source.*m.data;
    if (m.extra != nullptr) target.*m.extra = source.*m.extra;
  }
  const CalculationRuleBits bits = calculationRuleBits(kind);
  if (rule.size() == 3) {
    target.FLAGS |= bits.computed;
    // Row itself may be named as a ratio trace; its data are then those just copied from trace k.
    const ComplexTrace& a = data.TRACES[ruleIndex(data, rule[1])].*m.data;
    const ComplexTrace& b = data.TRACES[ruleIndex(data, rule[2])].*m.data;
    ComplexTrace& values = target.*m.data;
    // Points that one of the ratio traces lacks are left as they are.
    for (std::size_t j = 0; j < values.size() && j < a.size() && j < b.size(); ++j) {
      // A value of 100 with a = 6 and b = 3 becomes 200. The quotient is complete before values[j]
      // is written, so a row that is its own ratio trace still divides the unscaled point.
      const std::complex<double> q = a[j] / b[j];
      values[j] = values[j] * q;
    }
  } else if (rule.size() == 1) {
    target.FLAGS |= bits.copied;
  } else {
    throwIllegalRule();
  }
}

}  // namespace vantrel
