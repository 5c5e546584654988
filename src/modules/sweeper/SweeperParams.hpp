// The sweeper's parameter table: name, kind, limits, default and flags of
// every parameter, in registration order. The general sweeper registers one
// module parameter per row, the placeholder lists them while no device is
// chosen, and a family-specific sweeper takes names and defaults from it.
// Built on first use and never written afterwards; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vantrel {
template <class T>
struct ModuleParamLimits;
}  // namespace vantrel

namespace vantrel::sweeper {

struct StringRow {
  std::string defaultValue;
};
struct DoubleRow {
  double defaultValue;
  double minimum;
  double maximum;
};
struct IntegerRow {
  std::int64_t defaultValue;
  std::int64_t minimum;
  std::int64_t maximum;
};

struct ParameterRow {
  std::string name;  // relative to the module, e.g. "settling/tc"
  std::variant<StringRow, DoubleRow, IntegerRow> kind;
  std::int32_t flags;  // 1 ordinary, 2 read-only
};

// The 28 rows in their order.
const std::vector<ParameterRow>& parameterTable();
// The row of a name; throws std::out_of_range for an unknown name.
const ParameterRow& parameterRow(const std::string& name);

// A row's limits as the module parameter takes them (generic messages).
// A settable double (flags without the read-only bit) refuses NaN: it keeps
// the held value with the clamp warning; results may publish NaN.
ModuleParamLimits<double> limitsOf(const DoubleRow& row, std::int32_t flags);
ModuleParamLimits<std::int64_t> limitsOf(const IntegerRow& row);

// The save parameters every sweeper carries besides the table, with whether
// each is an integer.
struct SaveParameterRow {
  const char* name;
  bool integer;
};
const std::vector<SaveParameterRow>& saveParameterRows();

// The inaccuracy of a first-order filter after tc time constants (exp(-tc)),
// with the warning that the time-constant form of the settling is deprecated.
// Not limited here: the inaccuracy parameter clamps it when it is stored.
double deprecatedTcToInaccuracy(double tc);

}  // namespace vantrel::sweeper
