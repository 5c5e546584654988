/*
 * Scores trial coefficients on the running device and drives a simplex search over those scores.
 * The constructor subscribes the error stream and sets its rate, so that a cost call can write a
 * trial, sync, and poll until it has enough samples; the destructor ends the subscription. One
 * node table ties the mode bits to vector positions for reading and writing alike. The search part
 * reaches the device only through its cost and write callbacks, and it tracks the cheapest trial
 * itself so that a failed search can still put usable coefficients back.
 */
#include "modules/pid-advisor/PidTune.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "utils/AsciiText.hpp"
#include "utils/NumericConversion.hpp"
#include "utils/RawBytes.hpp"
#include "utils/Statistics.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

constexpr const char* kTuneP = "/$device$/pids/$pid$/p";
constexpr const char* kTuneI = "/$device$/pids/$pid$/i";
constexpr const char* kTuneD = "/$device$/pids/$pid$/d";
constexpr const char* kTuneDLimit = "/$device$/pids/$pid$/dlimittimeconstant";
constexpr const char* kTuneStreamRatePath = "/$device$/pids/$pid$/stream/rate";
constexpr const char* kTuneErrorPath = "/$device$/pids/$pid$/stream/error";
constexpr std::size_t kTuneRecordSize = 16;  // timestamp, value
constexpr double kTuneSilencePeriods = 10.0;

struct TuneCoefficientNode {
  std::int64_t bit;
  const char* path;
  const char* label;
};
// Row order is the packing order of the search vector, and a row whose bit is clear takes no slot:
// with only the P and D bits set, x[0] is P and x[1] is D. Reordering rows changes the meaning of
// those vectors.
constexpr TuneCoefficientNode kTuneNodes[] = {{pid_mode::kP, kTuneP, " P = "},
                                              {pid_mode::kI, kTuneI, " I = "},
                                              {pid_mode::kD, kTuneD, " D = "},
                                              {pid_mode::kDLimit, kTuneDLimit, " D Limit TC = "}};

}  // namespace

TuneMeasurement::TuneMeasurement(ClientSession& session, std::string device, std::uint64_t pidIndex,
                                 const PidAdvisorSettings& settings, const std::atomic<bool>* interruptFlag,
                                 TuneWaitOptions wait)
    : session_(&session),
      device_(std::move(device)),
      pidIndex_(pidIndex),
      placeholders_("device", device_),
      settings_(settings),
      interruptFlag_(interruptFlag),
      event_(new VQEvent),  // 4 MiB, filled by every poll: left uninitialised
      wait_(std::move(wait)) {
  // Must precede the first path() call, because the node paths contain $pid$ as well as $device$.
  placeholders_.set("pid", std::to_string(pidIndex_));
  clearEvent(*event_);
  session_->subscribe(path(kTuneErrorPath));
  try {
    session_->setDouble(path(kTuneStreamRatePath), kTuneStreamRate);
  } catch (...) {
    // No measurement exists to unsubscribe later: do it here.
    try {
      session_->unsubscribe(path(kTuneErrorPath));
    } catch (...) {
      LogRecord(logging::warning) << "PID Advisor: could not unsubscribe the error stream.";
    }
    // Passes on the failure of the rate write; one from unsubscribe was absorbed above and cannot
    // replace it.
    throw;
  }
}

TuneMeasurement::~TuneMeasurement() {
  // An exception leaving a destructor would end the program, so both handlers stop it here.
  try {
    session_->unsubscribe(path(kTuneErrorPath));
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "PID Advisor: could not unsubscribe the error stream: " << e.what();
  } catch (...) {
    LogRecord(logging::warning) << "PID Advisor: could not unsubscribe the error stream.";
  }
}

std::string TuneMeasurement::path(const char* leaf) const { return placeholders_.apply(leaf); }

std::chrono::steady_clock::time_point TuneMeasurement::now() const {
  return wait_.clock ? wait_.clock() : std::chrono::steady_clock::now();
}

SearchVector TuneMeasurement::readDeviceCoefficients() const {
  SearchVector x;
  for (const TuneCoefficientNode& node : kTuneNodes) {
    if (settings_.tunerMode & node.bit) x.push_back(session_->getDouble(path(node.path)));
  }
  return x;
}

std::string TuneMeasurement::writeCoefficients(const SearchVector& x) const {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  std::size_t k = 0;
  for (const TuneCoefficientNode& node : kTuneNodes) {
    if (!(settings_.tunerMode & node.bit)) continue;
    // Checked per selected coefficient, so those before the missing one are already written when
    // this throws. Surplus entries of x are ignored.
    if (k >= x.size()) throw std::out_of_range("vector");
    session_->setDouble(path(node.path), x[k]);
    text << node.label << x[k];
    ++k;
  }
  return text.str();
}

double TuneMeasurement::operator()(const SearchVector& x) const {
  // The write is part of the log expression: dropping this line would also keep the trial from
  // reaching the device.
  LogRecord(logging::debug) << writeCoefficients(x);
  session_->sync();
  // Uses the rate the device reports, not the one requested: 0.5 s at a reported 220000 gives
  // 110000 samples.
  const double rate = session_->getDouble(path(kTuneStreamRatePath));
  // Samples to take: the truncation of averageTime * rate (none for no
  // number, the largest count when it does not fit).
  const std::uint64_t wanted = utils::truncateSaturating<std::uint64_t>(settings_.tunerAverageTime * rate);
  const std::string errorPath = toAsciiLower(path(kTuneErrorPath));
  // A device that stops streaming must not hold the module thread: the wait
  // ends after a silence of the limit or ten sample periods, if longer.
  auto silence = std::chrono::duration<double>(wait_.silenceLimit);
  // Keeps zero, negative, infinite and NaN rates out of the division. At 1 sample per second ten
  // periods make 10 s and override the default 5 s; at 220000 they are about 45 microseconds and
  // the limit stands.
  if (rate > 0.0 && std::isfinite(rate)) {
    silence = std::max(silence, std::chrono::duration<double>(kTuneSilencePeriods / rate));
  }
  auto lastSample = now();
  RunningStatistics error;
  VQEvent& event = *event_;
  while (error.count() < wanted) {
    if (interruptFlag_ != nullptr && interruptFlag_->load()) VQ_THROW(VQInterruptException());
    // Cleared before each poll, so that a poll that delivers nothing cannot make the previous
    // samples count twice.
    clearEvent(event);
    session_->poll(event, wait_.pollTimeout);
    bool received = false;
    if (isEventFilled(event) && equalsIgnoreAsciiCase(eventPathView(event), errorPath)) {
      const bool plain = event.valueType == VqValueType::Double;
      const std::size_t size = plain ? sizeof(double) : kTuneRecordSize;
      const std::uint8_t* values = checkedEventValues(event, size);
      for (std::uint32_t k = 0; k < event.count && error.count() < wanted; ++k) {
        // A plain event holds bare doubles, a record puts an 8-byte timestamp first: sample 2
        // starts at byte 16 in the former, its value at byte 40 in the latter.
        error.add(loadRaw<double>(values + static_cast<std::size_t>(k) * size + (plain ? 0 : sizeof(std::uint64_t))));
        received = true;
      }
    }
    const auto t = now();
    if (received) {
      // Only samples of the error path restart the silence; events of other paths do not.
      lastSample = t;
    } else if (t - lastSample > silence) {
      std::ostringstream text;
      text.imbue(std::locale::classic());
      text << "PID Advisor: no samples of " << errorPath << " within " << silence.count() << " s.";
      VQ_THROW(VQTimeoutException(text.str()));
    }
  }
  const double variance = error.populationVariance();
  // The mean term penalises a steady offset that the variance cannot see: variance 0.5 and mean 2
  // cost 0.25 + 4 = 4.25.
  return variance * variance + error.mean() * error.mean();
}

PidTuneResult tuneCoefficients(const SearchVector& x0, const SearchCost& cost, const CoefficientWriter& write,
                               std::uint64_t maxIterations) {
  PidTuneResult result;
  bool measured = false;
  SearchVector bestMeasured = x0;
  double bestCost = std::numeric_limits<double>::infinity();
  const SearchCost tracked = [&](const SearchVector& x) {
    ++result.costEvaluations;
    const double f = cost(x);
    if (!std::isnan(f)) measured = true;
    // A NaN cost compares false and so never becomes the best.
    if (f < bestCost) {
      bestCost = f;
      bestMeasured = x;
    }
    return f;
  };
  std::vector<SearchVector> simplex;
  SearchVector best;
  try {
    best = simplexMinimize(x0, tracked, simplex, maxIterations, {}, kSimplexTolerance);
  } catch (...) {
    // The device holds the last trial; put the best measured coefficients
    // back (or the starting ones) before the failure passes on.
    try {
      // If trials cost 5, 3 and 4 and the next one throws, the coefficients of the second go back
      // to the device.
      write(bestMeasured);
    } catch (const std::exception& e) {
      LogRecord(logging::warning) << "PID Advisor: could not restore the best coefficients: " << e.what();
    } catch (...) {
      LogRecord(logging::warning) << "PID Advisor: could not restore the best coefficients.";
    }
    throw;
  }
  result.written = measured ? best : x0;
  // Unlike the restoring write above, a failure here reaches the caller.
  write(result.written);
  return result;
}

}  // namespace vantrel
