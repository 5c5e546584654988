/*
 * Joins one path's statistics with the state of the sweep at that moment and hands both to the
 * result tree. accept reads the shared parameters when it is called, so it must run while
 * gridPointIndex still names the point the statistics belong to, before the sweep advances. The
 * filter data comes from a lookup by device and demodulator index, both parsed from the path; a
 * failed lookup still yields a point.
 */
#include "modules/sweeper/XlsSweeperStatisticsSink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/sweeper/SweepGrid.hpp"
#include "modules/sweeper/SweepTicks.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel::detail {

namespace {

template <class T>
T valueOr(const ObservableValue<T>& value, T fallback) {
  return value.hasValue() ? value.get() : fallback;
}

}  // namespace

XlsSweeperStatisticsSink::XlsSweeperStatisticsSink(const ConstXlsSweeperParameters& configuration,
                                                   XlsSweeperParameters& parameters,
                                                   std::shared_ptr<ChunkNameGenerator> names)
    : configuration_(configuration),
      parameters_(parameters),
      tree_(std::move(names)),
      tracker_(configuration, parameters) {}

void XlsSweeperStatisticsSink::accept(const std::string& path, const SampleStatistics& statistics) {
  const auto& grid = configuration_.gridPoints;
  if (!parameters_.gridPointIndex.hasValue()) return;
  const std::uint64_t g = parameters_.gridPointIndex.get();
  // After the last point the index equals the grid size, so a late value ends here instead of
  // reading past the grid.
  if (g >= grid.size()) return;

  const DemodulatorProperties* entry = nullptr;
  const auto demodulator = parseDemodulatorSamplePath(path);
  const std::string id = extractDeviceId(path);
  if (demodulator && !id.empty() && parameters_.demodulatorProperties.hasValue()) {
    const auto& map = parameters_.demodulatorProperties.get();
    const auto found = map.find({DeviceSerial(id), DemodulatorIndex(*demodulator)});
    if (found != map.end()) entry = &found->second;
  }

  SweepPointInfo info;
  info.timebase = configuration_.timebase;
  info.gridValue = grid[g];
  // NaN marks the bandwidth as unknown, which 0 would not; the time constants then keep their
  // defaults.
  info.bandwidth = entry != nullptr ? entry->bandwidth : std::numeric_limits<double>::quiet_NaN();
  if (entry != nullptr) {
    info.timeConstant = entry->timeconstant;
    info.measuredTimeConstant = entry->timeconstant;
  }
  const double settling = valueOr(parameters_.settlingTime, 0.0);
  const std::uint64_t dataStart = valueOr<std::uint64_t>(parameters_.dataStartTimestamp, 0);
  info.settlingTime = settling;
  info.dataStart = dataStart;
  if (configuration_.deviceType.isXlsdt()) info.centreFrequency = tracker_.centerFrequency();
  info.dataEnd = valueOr<std::uint64_t>(parameters_.dataEndTimestamp, 0);
  info.settledTimestamp = sweeper::saturatingAdd(dataStart, sweeper::ticksOf(settling, configuration_.timebase));
  info.pointCount = grid.size();
  // For the binary scan the position is the number of smaller grid values, not the visiting order:
  // with the grid 1, 9, 5 the third point (g = 2) gets position 1. Equal values share a position.
  if (configuration_.scan == sweeper::kScanBinary) {
    info.position = static_cast<std::uint64_t>(
        std::count_if(grid.begin(), grid.end(), [&](double x) { return x < info.gridValue; }));
  } else {
    info.position = g;
  }
  info.scan = configuration_.scan;
  info.bandwidthMode = configuration_.bandwidthControl;
  // The variant index decides, so reordering the alternatives of SampleStatistics would change
  // which kinds report a phase.
  const std::size_t kind = statistics.index();
  info.hasPhase = kind == 1 || kind == 2 || kind == 4;
  info.sincFilter = false;
  info.phaseUnwrap = configuration_.phaseUnwrap;
  tree_.addPoint(path, statistics, info);
}

}  // namespace vantrel::detail
