/*
 * Runs one frequency sweep through the path-named parameters of a CoreModule and turns the nodes
 * it returns into plain vectors. configure has to come before measure, since measure finds the
 * impedance, voltage and current streams by the paths that configure stored. measure blocks the
 * calling thread in a poll loop, and finish ends a sweep that was abandoned halfway. A second
 * implementation answers both calls with an exception carrying a fixed reason, so the owner can
 * hold a sweep object in either case.
 */
#include "modules/impedance/module/CalibrationSweep.hpp"

#include <algorithm>
#include <utility>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/core/CoreModule.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

// Sweeper settings of a compensation trace: standard and high precision.
struct CalibrationSweepPrecision {
  double maxBandwidth;      // Hz
  double omegaSuppression;  // dB
  double settlingInaccuracy;
  double averagingTc;    // time constants
  double averagingTime;  // s
};
constexpr CalibrationSweepPrecision kStandardSweep{10.0, 160.0, 4.5e-5, 20.0, 0.1};
constexpr CalibrationSweepPrecision kHighPrecisionSweep{2.0, 200.0, 4.5e-6, 50.0, 0.5};
constexpr const char* kCalibrationGridNode = "oscs/0/freq";
constexpr std::int64_t kLogarithmicGrid = 1;
constexpr std::int64_t kSequentialScan = 0;
constexpr double kSettlingTime = 0.001;  // s
constexpr std::int64_t kAveragingSamples = 20;

// The newest sweep of a node of the read, or null. Device paths name the
// same node in any letter case.
const CoreSweeperWave* newestSweep(const CoreNodeTree& nodes, const std::string& path) {
  // The exact lookup comes first; the linear scan that ignores letter case runs only when it
  // misses.
  auto it = nodes.find(path);
  if (it == nodes.end()) {
    it = std::find_if(nodes.begin(), nodes.end(),
                      [&](const CoreNodeTree::value_type& entry) { return equalsIgnoreAsciiCase(entry.first, path); });
  }
  if (it == nodes.end() || !it->second) return nullptr;
  // A node that holds another sample type casts to null and counts as missing.
  const auto* data = dynamic_cast<const vqData<CoreSweeperWave>*>(it->second.get());
  if (data == nullptr || data->chunks().empty()) return nullptr;
  const auto& chunk = data->chunks().back();
  if (!chunk || chunk->samples.empty()) return nullptr;
  // The pointer leads into data held by nodes, so it is good only while that tree lives; measure
  // copies the signals out before its tree goes out of scope.
  return &chunk->samples.front();
}

// A signal the wave lacks comes back as an empty vector.
std::vector<double> signalOf(const CoreSweeperWave& wave, const char* name) {
  auto it = wave.signals().find(name);
  return it == wave.signals().end() ? std::vector<double>() : it->second;
}

class SweeperCalibrationSweep final : public CalibrationSweep {
 public:
  SweeperCalibrationSweep(std::shared_ptr<CoreModule> sweeper, std::function<void()> pollWait)
      : sweeper_(std::move(sweeper)), pollWait_(std::move(pollWait)) {}

  std::shared_ptr<threading::Runnable> runnable() override { return sweeper_; }

  void configure(const CalibrationSweepSettings& s, const std::function<bool()>& ownerStopping) override {
    // A sweeper whose step failed runs again before the first setting below
    // reaches it, but never for a module that is being stopped: the sweeper
    // is its child, and its restart belongs to the module's next start.
    if (ownerStopping()) VQ_THROW(VQInterruptException("SweeperCalibrationSweep::configure"));
    if (sweeper_->isStopping()) sweeper_->restartThread();
    const CalibrationSweepPrecision& p = s.highPrecision ? kHighPrecisionSweep : kStandardSweep;
    CoreModule& m = *sweeper_;
    m.setString("sweep/device", s.device);
    m.setString("sweep/gridnode", kCalibrationGridNode);
    m.setDouble("sweep/start", s.start);
    m.setDouble("sweep/stop", s.stop);
    m.setInt("sweep/samplecount", s.sampleCount);
    m.setInt("sweep/loopcount", 1);
    m.setInt("sweep/xmapping", kLogarithmicGrid);
    m.setInt("sweep/scan", kSequentialScan);
    m.setDouble("sweep/bandwidth", 0.0);
    m.setDouble("sweep/maxbandwidth", p.maxBandwidth);
    m.setInt("sweep/bandwidthoverlap", 1);
    m.setDouble("sweep/omegasuppression", p.omegaSuppression);
    m.setDouble("sweep/settling/time", kSettlingTime);
    m.setDouble("sweep/settling/inaccuracy", p.settlingInaccuracy);
    m.setDouble("sweep/averaging/tc", p.averagingTc);
    m.setInt("sweep/averaging/sample", kAveragingSamples);
    m.setDouble("sweep/averaging/time", p.averagingTime);
    m.subscribe(s.impedancePath);
    m.subscribe(s.voltageDemodPath);
    m.subscribe(s.currentDemodPath);
    // Stored last: when a setting or subscription above throws, the settings of the previous
    // configure stay in place.
    settings_ = s;
  }

  std::optional<CalibrationSweepResult> measure(const CalibrationSweepPoll& poll) override {
    sweeper_->execute();
    // A sweep that has finished by the first check is read without a poll. When beforeWait throws,
    // the loop is left while the sweeper still executes, and the caller has to end it with
    // finish().
    while (!sweeper_->finished()) {
      if (poll.beforeWait) poll.beforeWait();
      pollWait_();
      if (poll.afterWait) poll.afterWait(sweeper_->progress());
    }
    CoreNodeTree nodes;
    sweeper_->readNodes(nodes);
    const CoreSweeperWave* z = newestSweep(nodes, settings_.impedancePath);
    const CoreSweeperWave* v = newestSweep(nodes, settings_.voltageDemodPath);
    const CoreSweeperWave* i = newestSweep(nodes, settings_.currentDemodPath);
    // The three streams belong together: a missing one discards the whole sweep, not just its own
    // columns.
    if (z == nullptr || v == nullptr || i == nullptr) return std::nullopt;
    CalibrationSweepResult r;
    r.grid = signalOf(*z, "grid");
    r.realz = signalOf(*z, "realz");
    r.imagz = signalOf(*z, "imagz");
    // The flags come from a header, not from a signal. Without that header r.flags stays empty and
    // the result still counts as complete.
    if (auto it = z->headers().find("flags"); it != z->headers().end()) r.flags = it->second;
    r.voltageX = signalOf(*v, "x");
    r.voltageY = signalOf(*v, "y");
    r.currentX = signalOf(*i, "x");
    r.currentY = signalOf(*i, "y");
    return r;
  }

  void finish() noexcept override {
    // The function is noexcept, so an exception leaving it would terminate the process; a failed
    // stop is logged instead.
    try {
      sweeper_->finish();
    } catch (const std::exception& e) {
      LogRecord(logging::warning) << "Impedance module: could not finish the inner sweep. " << e.what();
    }
  }

 private:
  std::shared_ptr<CoreModule> sweeper_;
  std::function<void()> pollWait_;
  CalibrationSweepSettings settings_;
};

// runnable() is not overridden and returns null, so the owner starts no child thread for it. The
// reason surfaces only when a step calls configure or measure, and constructing the object
// succeeds.
class UnavailableCalibrationSweep final : public CalibrationSweep {
 public:
  explicit UnavailableCalibrationSweep(std::string reason) : reason_(std::move(reason)) {}
  void configure(const CalibrationSweepSettings&, const std::function<bool()>&) override {
    VQ_THROW(VQException(reason_));
  }
  std::optional<CalibrationSweepResult> measure(const CalibrationSweepPoll&) override {
    VQ_THROW(VQException(reason_));
  }
  void finish() noexcept override {}

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<CalibrationSweep> makeSweeperCalibrationSweep(std::shared_ptr<CoreModule> sweeper,
                                                              std::function<void()> pollWait) {
  return std::make_unique<SweeperCalibrationSweep>(std::move(sweeper), std::move(pollWait));
}

std::unique_ptr<CalibrationSweep> makeUnavailableCalibrationSweep(std::string reason) {
  return std::make_unique<UnavailableCalibrationSweep>(std::move(reason));
}

}  // namespace vantrel
