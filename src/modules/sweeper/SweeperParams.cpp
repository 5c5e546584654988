/*
 * Holds the sweeper's parameters as constant data, built once on first use, and turns a row into
 * the limits a module parameter takes. The lookup by name reads the same table that callers can
 * walk in order, so name, default and range have one source. Converting the older time-constant
 * form of the settling stands apart: it computes a value and logs a warning but does not touch the
 * table.
 */
#include "modules/sweeper/SweeperParams.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/sweeper/SweeperTexts.hpp"

namespace vantrel::sweeper {

namespace {

constexpr std::int32_t kOrdinary = 1;
constexpr std::int32_t kReadOnlyRow = 2;
// 365 days of 86400 s, the upper limit of settling/time and averaging/time.
constexpr double kYearSeconds = 31536000.0;

ParameterRow text(const char* name, const char* value) { return {name, StringRow{value}, kOrdinary}; }
ParameterRow real(const char* name, double value, double minimum, double maximum, std::int32_t flags = kOrdinary) {
  return {name, DoubleRow{value, minimum, maximum}, flags};
}
ParameterRow integer(const char* name, std::int64_t value, std::int64_t minimum, std::int64_t maximum) {
  return {name, IntegerRow{value, minimum, maximum}, kOrdinary};
}

}  // namespace

const std::vector<ParameterRow>& parameterTable() {
  // The vector is allocated and never deleted, so references to its rows stay valid until the
  // process ends, even in destructors of other statics. The language runs this initialisation once
  // even when several threads arrive together.
  static const auto& table = *new const std::vector<ParameterRow>([] {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return std::vector<ParameterRow>{
        text("device", ""),
        text("gridnode", "oscs/0/freq"),
        real("start", 1000.0, -DBL_MAX, DBL_MAX),
        real("stop", 1000000.0, -DBL_MAX, DBL_MAX),
        integer("loopcount", 1, 1, 1000),
        integer("endless", 0, 0, 1),
        integer("samplecount", 100, 2, 100000),
        real("settling/time", 0.0, 0.0, kYearSeconds),
        real("settling/tc", 5.0, 0.0, 1000000.0),
        real("settling/inaccuracy", 0.01, 1e-15, 0.1),
        integer("xmapping", 0, 0, 1),
        integer("phaseunwrap", 0, 0, 1),
        integer("scan", 0, 0, 3),
        integer("order", 0, 0, 8),
        real("bandwidth", 100.0, -DBL_MAX, DBL_MAX),
        real("maxbandwidth", 1250000.0, 0.0, 600000000.0),
        integer("bandwidthoverlap", 0, 0, 1),
        real("omegasuppression", 60.0, 0.0, 1000.0),
        real("averaging/tc", 5.0, 0.0, DBL_MAX),
        integer("averaging/sample", 1, 1, std::numeric_limits<std::int64_t>::max()),
        real("averaging/time", 0.001, 0.0, kYearSeconds),
        integer("bandwidthcontrol", 2, 0, 2),
        integer("sincfilter", 0, 0, 1),
        integer("clearhistory", 0, 0, 1),
        integer("historylength", 100000, 0, 1000000),
        real("remainingtime", nan, -DBL_MAX, DBL_MAX, kReadOnlyRow),
        integer("awgcontrol", 0, 0, 1),
        integer("filtermode", 0, 0, 1),
    };
  }());
  return table;
}

const ParameterRow& parameterRow(const std::string& name) {
  // Linear scan with an exact, case-sensitive comparison; the returned reference points into the
  // table itself, not to a copy.
  for (const ParameterRow& row : parameterTable()) {
    if (row.name == name) return row;
  }
  throw std::out_of_range("no sweeper parameter " + name);
}

const std::vector<SaveParameterRow>& saveParameterRows() {
  static const auto& rows = *new const std::vector<SaveParameterRow>{
      {"save/fileformat", true}, {"save/directory", false}, {"save/filename", false},  {"save/csvseparator", false},
      {"save/csvlocale", false}, {"save/save", true},       {"save/saveonread", true},
  };
  return rows;
}

double deprecatedTcToInaccuracy(double tc) {
  // A tc of 5 gives about 0.0067. Small and large values leave the 1e-15 to 0.1 range of
  // settling/inaccuracy: a tc of 0 gives 1, a tc of 1000 gives 0.
  const double inaccuracy = std::exp(-tc);
  LogRecord(logging::warning) << texts::kDeprecatedTcBegin << texts::kDeprecatedTcUse << texts::kDeprecatedTcConvert
                              << tc << " tc to " << inaccuracy << " inaccuracy setting.";
  return inaccuracy;
}

ModuleParamLimits<double> limitsOf(const DoubleRow& row, std::int32_t flags) {
  // The last argument is true for a settable row. The remainingtime row carries flag 2 alone and
  // starts as NaN, so it has to arrive here with false.
  return boundedLimits(row.minimum, row.maximum, (flags & module_param_flags::kReadOnly) == 0);
}

ModuleParamLimits<std::int64_t> limitsOf(const IntegerRow& row) {
  ModuleParamLimits<std::int64_t> limits;
  limits.min = row.minimum;
  limits.max = row.maximum;
  return limits;
}

}  // namespace vantrel::sweeper
