// The frequency sweep behind one compensation trace: the impedance module
// configures it before the traces of a step and runs it once per trace. The
// module owns exactly one; everything here runs on the module thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

class CoreModule;
class ClientSession;
namespace threading {
class ExceptionCarrier;
class Runnable;
}  // namespace threading

// What a compensation sweep covers: a logarithmic, sequential grid of the
// device's first oscillator, read from the three sample streams.
struct CalibrationSweepSettings {
  std::string device;
  double start = 0;  // Hz
  double stop = 0;   // Hz
  std::int64_t sampleCount = 0;
  bool highPrecision = false;    // slower, lower-noise bandwidth, settling and averaging
  std::string impedancePath;     // "/dev/imps/0/sample"
  std::string voltageDemodPath;  // "/dev/demods/N/sample"
  std::string currentDemodPath;  // "/dev/demods/M/sample"
};

// One finished sweep, one value per grid point in grid order.
struct CalibrationSweepResult {
  std::vector<double> grid;  // Hz
  std::vector<double> realz, imagz;
  std::vector<std::uint64_t> flags;
  std::vector<double> voltageX, voltageY;
  std::vector<double> currentX, currentY;
};

// Called while a sweep runs: beforeWait ahead of every wait for the sweep (it
// may throw to abandon the sweep, the sweep then keeps running), afterWait
// with the sweep's progress (0..1) after it.
struct CalibrationSweepPoll {
  std::function<void()> beforeWait;
  std::function<void(double progress)> afterWait;
};

class CalibrationSweep {
 public:
  virtual ~CalibrationSweep() = default;
  // The thread to run beside the module's (its child), or null.
  virtual std::shared_ptr<threading::Runnable> runnable() { return nullptr; }
  // Restarts the sweep's thread when it stopped, then applies the settings
  // and subscriptions. Failures throw (the step fails). ownerStopping: true
  // while the module that runs the sweep (whose child the sweep's thread is)
  // is asked to stop, or was given up by a stop, until its next start; the
  // sweep's thread is then not started again, and VQInterruptException
  // ends the step before anything reaches the sweep.
  virtual void configure(const CalibrationSweepSettings& settings, const std::function<bool()>& ownerStopping) = 0;
  // Runs one sweep with the last settings until it finished, polling as
  // described above. No value when the result is incomplete (a stream or its
  // data missing). Failures and the poll's exceptions pass through.
  virtual std::optional<CalibrationSweepResult> measure(const CalibrationSweepPoll& poll) = 0;
  // Stops a sweep that may still run (after a failed command). Never throws.
  virtual void finish() noexcept = 0;
};

// Drives a sweeper module (any module with the sweeper's parameters and
// results) through its public operations; shares ownership of it.
// pollWait: the wait between two progress polls (100 ms in production).
std::unique_ptr<CalibrationSweep> makeSweeperCalibrationSweep(std::shared_ptr<CoreModule> sweeper,
                                                              std::function<void()> pollWait);

// Used while no sweeper module is part of the build: configure and measure
// throw VQException with the reason; finish does nothing.
std::unique_ptr<CalibrationSweep> makeUnavailableCalibrationSweep(std::string reason);

}  // namespace vantrel
