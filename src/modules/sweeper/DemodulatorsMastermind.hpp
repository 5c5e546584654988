// Bandwidth and settling control of the XLS sweeper. DemodulatorsMastermind
// keeps the recorded demodulators and one bandwidth mode: manual (read the
// device's filters), fixed (write one bandwidth) or auto (a time constant per
// point from the omega suppression, capped so that the bands of neighbouring
// points do not overlap). It publishes the filter of every demodulator in
// demodulatorProperties; SettlingTimeMastermind turns those into the sweep's
// settling time. Module thread only; session errors propagate out of the
// notification that caused the device access.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "modules/sweeper/XlsSweeperParameters.hpp"

namespace vantrel {

class ClientSession;

namespace detail {

enum class BandwidthMode : std::uint64_t { Manual = 0, Fixed = 1, Auto = 2 };

// The settings the modes read live; defaults as the module parameters.
struct BandwidthSettings {
  double bandwidth = 100.0;         // Hz
  std::uint64_t order = 0;          // 0: keep the device's order
  double omegaSuppression = 60.0;   // dB
  double maxBandwidth = 1250000.0;  // Hz
  bool bandwidthOverlap = false;
};

class DemodulatorsMastermind {
 public:
  class Impl;

  // Starts in auto mode and publishes an empty map. The three references
  // outlive the mastermind.
  DemodulatorsMastermind(ClientSession& session, const ConstXlsSweeperParameters& configuration,
                         XlsSweeperParameters& parameters);
  ~DemodulatorsMastermind();

  // 0 manual, 1 fixed (applied at once), 2 auto; another value throws
  // VQException "Unsupported bandwidth mode.". A failing mode leaves the
  // previous one active.
  void setMode(std::uint64_t mode);
  // Store the setting, then tell the mode; true when the mode's demodulator
  // settings depend on it. The setting stays stored when the mode throws.
  bool setBandwidth(double value);
  bool setOrder(std::uint64_t value);
  bool setOmegaSuppression(double value);
  bool setBandwidthOverlap(bool value);
  bool setMaxBandwidth(double value);

  void addDemodulator(const DeviceSerial& serial, std::uint64_t index);
  void removeDemodulator(const DeviceSerial& serial, std::uint64_t index);
  void clearDemodulators();

  const BandwidthSettings& settings() const noexcept { return settings_; }
  const std::set<DemodulatorKey>& demodulators() const noexcept { return demodulators_; }

 private:
  ClientSession& session_;
  const ConstXlsSweeperParameters& configuration_;
  XlsSweeperParameters& parameters_;
  BandwidthSettings settings_;
  std::set<DemodulatorKey> demodulators_;
  std::unique_ptr<Impl> mode_;
  SignalConnection pointConnection_;
};

class SettlingTimeMastermind {
 public:
  explicit SettlingTimeMastermind(XlsSweeperParameters& parameters);
  void setSettlingTime(double minimum);
  void setInaccuracy(double inaccuracy);

 private:
  void recompute();

  XlsSweeperParameters& parameters_;
  double minimum_ = 0.0;
  double inaccuracy_ = 0.01;
  SignalConnection connection_;
};

// Per grid point (oscillator frequency, demodulation frequency) of one
// demodulator once the point's settings are written.
std::vector<std::pair<double, double>> perPointFrequencies(const DemodulatorKey& key, const GridNodeSettings& settings,
                                                           const DeviceType& deviceType, ClientSession& session);
// Per point the widest bandwidth that keeps its band off the bands of points
// at other demodulation frequencies (the largest finite double: no limit).
std::vector<double> spacingLimits(const std::vector<std::pair<double, double>>& frequencies);

// The time constant of the omega-suppression rule before clamping.
double omegaSuppressionTimeConstant(double suppressionDb, std::uint64_t order, double frequency);

}  // namespace detail
}  // namespace vantrel
