// What the parts of the XLS sweeper share: the sweep description that the
// parameter callbacks build (read-only for the strategy, the data path, the
// controllers and the result sink) and the run-time values that the strategy,
// the data path and the controllers write and signal. Module thread only.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/common/DeviceSerial.hpp"
#include "device/types/DeviceType.hpp"
#include "modules/sweeper/XlsDevicePaths.hpp"
#include "modules/sweeper/XlsObservable.hpp"
#include "utils/TypedValue.hpp"

namespace vantrel {

class ClientSession;

namespace detail {

struct DemodulatorIndexTag {};
using DemodulatorIndex = utils::TypedValue<std::uint64_t, DemodulatorIndexTag>;
// Ordered by serial number, then by index.
using DemodulatorKey = std::pair<DeviceSerial, DemodulatorIndex>;

struct DemodulatorProperties {
  double timeconstant = std::numeric_limits<double>::quiet_NaN();  // s
  double bandwidth = std::numeric_limits<double>::quiet_NaN();     // Hz, noise-equivalent
  std::uint64_t order = 0;
};
using DemodulatorPropertiesMap = std::map<DemodulatorKey, DemodulatorProperties>;

// Equal keys, almost equal time constants and bandwidths, equal orders.
template <>
struct ObservableEqual<DemodulatorPropertiesMap> {
  bool operator()(const DemodulatorPropertiesMap& a, const DemodulatorPropertiesMap& b) const;
};

struct XlsSweeperParameters {
  ObservableValue<std::uint64_t> gridPointIndex;  // grid size once a sweep passed its last point
  ObservableValue<std::uint64_t> dataStartTimestamp;
  ObservableValue<std::uint64_t> dataEndTimestamp;
  ObservableValue<double> settlingTime;  // s
  ObservableValue<DemodulatorPropertiesMap> demodulatorProperties;
};

struct ConstXlsSweeperParameters {
  explicit ConstXlsSweeperParameters(ClientSession& s) : session(s) {}

  std::uint64_t pollTimeoutMs = 500;
  std::vector<double> gridPoints;
  GridNodeSettings gridNodeSettings;
  std::uint64_t averagingSamples = 1;
  double averagingTime = 0.001;  // s
  double averagingTc = 5.0;      // time constants
  std::string device;
  double timebase = std::numeric_limits<double>::quiet_NaN();  // s per tick
  DeviceType deviceType;
  std::set<std::string> subscribedPaths;
  bool phaseUnwrap = false;
  std::int64_t scan = 0;
  std::int64_t bandwidthControl = 2;
  ClientSession& session;
};

}  // namespace detail
}  // namespace vantrel

namespace vantrel::detail {

// Follows the centre frequency in force while the sweep steps through its
// points: a point's synthesizer centre-frequency setting sets it, an RF path
// switched off sets 0, other points keep it. NaN until a point sets it.
class CenterFrequencyTracker {
 public:
  CenterFrequencyTracker(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters);
  double centerFrequency() const noexcept { return centerFrequency_; }

 private:
  void onPointIndex(std::uint64_t index);

  const ConstXlsSweeperParameters& configuration_;
  double centerFrequency_ = std::numeric_limits<double>::quiet_NaN();
  SignalConnection connection_;
};

}  // namespace vantrel::detail
