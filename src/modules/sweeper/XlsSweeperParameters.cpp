/*
 * Decides when two sets of demodulator properties count as equal, and which centre frequency
 * applies at a grid point.
 */
#include "modules/sweeper/XlsSweeperParameters.hpp"

#include "utils/Statistics.hpp"

namespace vantrel::detail {

bool ObservableEqual<DemodulatorPropertiesMap>::operator()(const DemodulatorPropertiesMap& a,
                                                           const DemodulatorPropertiesMap& b) const {
  if (a.size() != b.size()) return false;
  // Both maps are sorted by key and equal in size, so walking them in step pairs up matching
  // entries and j needs no end check.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (!(i->first == j->first) || !almostEqual(i->second.timeconstant, j->second.timeconstant) ||
        !almostEqual(i->second.bandwidth, j->second.bandwidth) || i->second.order != j->second.order) {
      return false;
    }
  }
  return true;
}

CenterFrequencyTracker::CenterFrequencyTracker(const ConstXlsSweeperParameters& configuration,
                                               XlsSweeperParameters& parameters)
    : configuration_(configuration),
      connection_(parameters.gridPointIndex.connect([this](std::uint64_t i) { onPointIndex(i); })) {}

void CenterFrequencyTracker::onPointIndex(std::uint64_t index) {
  // The index equals the grid size once a sweep is over; the last frequency then stays in force.
  if (index >= configuration_.gridNodeSettings.size()) return;
  const NodeSettings& list = configuration_.gridNodeSettings[index];
  for (const NodeSetting& setting : list) {
    if (parseCenterFrequencyPath(setting.path)) {
      centerFrequency_ = std::get<double>(setting.value);
      return;
    }
  }
  // A second pass, so that a centre frequency anywhere in the list wins over a switched-off RF
  // path listed before it.
  for (const NodeSetting& setting : list) {
    if (parseRfPath(setting.path) && std::get<std::int64_t>(setting.value) == 0) {
      centerFrequency_ = 0.0;
      return;
    }
  }
}

}  // namespace vantrel::detail
