// Tuning of a PID's coefficients on the running instrument: the trial
// coefficients are written to the device's PID, its error stream is
// recorded for a set time and the cost is the noise of the error (variance
// squared plus mean squared). The measurement talks to the device through
// the module's session on the module thread; only the interrupt flag is
// shared with other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modules/pid-advisor/PidCoefficientSearch.hpp"
#include "utils/PlaceholderMap.hpp"

namespace vantrel {

class ClientSession;
struct VQEvent;

inline constexpr double kTuneStreamRate = 220000.0;  // error samples per second asked of the device

// How the tune cost waits for error samples. The clock is a seam for tests
// (empty: the steady clock).
struct TuneWaitOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock;
  std::chrono::milliseconds pollTimeout{200};
  // A measurement gives up when the error stream stays silent this long (or
  // ten sample periods of the reported rate, when that is longer).
  std::chrono::milliseconds silenceLimit{5000};
};

class TuneMeasurement {
 public:
  // Subscribes the PID's error stream and sets its rate (waits for the
  // device); throws what the session throws. The interrupt flag must
  // outlive the measurement; null means never interrupted.
  TuneMeasurement(ClientSession& session, std::string device, std::uint64_t pidIndex,
                  const PidAdvisorSettings& settings, const std::atomic<bool>* interruptFlag,
                  TuneWaitOptions wait = {});
  // One measurement owns the subscription: a copy would end it twice.
  TuneMeasurement(const TuneMeasurement&) = delete;
  TuneMeasurement& operator=(const TuneMeasurement&) = delete;
  // Unsubscribes the error stream; a failure is logged.
  ~TuneMeasurement();

  // The device PID's coefficients that "tuner/mode" selects, in packing order.
  SearchVector readDeviceCoefficients() const;
  // Writes the coefficients of x selected by "tuner/mode" to the device's
  // PID; an x shorter than the bits require throws std::out_of_range
  // "vector". Returns the log text (" P = 1 I = 2").
  std::string writeCoefficients(const SearchVector& x) const;
  // The tune cost of x: writes x, syncs, and takes "tuner/averagetime" times
  // the reported stream rate error samples. Not a number when that is no
  // sample. Throws VQInterruptException when the flag is raised and
  // VQTimeoutException when the error stream stays silent (see
  // TuneWaitOptions).
  double operator()(const SearchVector& x) const;

 private:
  std::chrono::steady_clock::time_point now() const;
  std::string path(const char* leaf) const;

  ClientSession* session_;
  std::string device_;
  std::uint64_t pidIndex_;
  PlaceholderMap placeholders_;
  PidAdvisorSettings settings_;
  const std::atomic<bool>* interruptFlag_;
  std::unique_ptr<VQEvent> event_;
  TuneWaitOptions wait_;
};

using CoefficientWriter = std::function<void(const SearchVector&)>;

struct PidTuneResult {
  SearchVector written;  // what the device holds afterwards
  std::uint64_t costEvaluations = 0;
};

// One tuning pass: the simplex search from x0 over cost, after which write
// puts the best coefficients on the device, not the trial of the last
// evaluation: the search's best vertex, or x0 when no evaluation gave a
// number. When the cost throws (interrupt, silent stream, device error)
// the best measured coefficients (else x0) are written before the
// exception passes on; a failed write there is logged and the cost's
// exception kept.
PidTuneResult tuneCoefficients(const SearchVector& x0, const SearchCost& cost, const CoefficientWriter& write,
                               std::uint64_t maxIterations = kSimplexMaxIterations);

}  // namespace vantrel
