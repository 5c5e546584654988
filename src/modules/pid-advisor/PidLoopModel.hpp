// The linear model of a PID loop: a ring of five continuous transfer
// functions (input, demodulator, PID, output, device under test) built from
// the advisor's settings and the instrument family's timing record, the
// paths between two ring elements, the fit target of the coefficient search
// and a first estimate of the gains. Plain values rebuilt for every
// computation; used on the advisor's module thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "modules/pid-advisor/PidAdvisorSettings.hpp"
#include "vqControlSystems/TransferFn.hpp"

namespace vantrel {

// Ring indices of the loop elements.
namespace pid_element {
inline constexpr std::size_t kInput = 0;
inline constexpr std::size_t kDemodulator = 1;
inline constexpr std::size_t kPid = 2;
inline constexpr std::size_t kOutput = 3;
inline constexpr std::size_t kDut = 4;
inline constexpr std::size_t kCount = 5;
}  // namespace pid_element

struct PidLoopModel {
  PidDeviceRecord timing;
  PidAdvisorSettings settings;
  double sumTimeConstants = 0.0;
  double dominantTimeConstant = 0.0;
  std::int64_t dominantOrder = 1;
  std::int64_t integratorCount = 0;
  std::array<control::TransferFn, pid_element::kCount> elements;

  // Element 0..4; another index throws VQException
  // "Unknown system index in PID model.".
  const control::TransferFn& getSystemByIdx(std::int64_t index) const;
};

using StepResponse = std::vector<std::pair<double, double>>;

struct PidFitTarget {
  PidDeviceRecord timing;
  PidAdvisorSettings settings;                       // the search writes its trial coefficients here
  const std::atomic<bool>* interruptFlag = nullptr;  // not owned; may be null
  double fitStart = 0.0;
  double fitStop = 60.0;
  std::uint64_t fitPoints = 250;
  StepResponse targetStep;
  double loopDelay = 0.0;
  bool wholeLoop = true;
};

// Throws what the signal-type lookups and the transfer-function algebra
// throw (unknown input/output selection, singular loops).
PidLoopModel buildLoopModel(const PidDeviceRecord& timing, const PidAdvisorSettings& settings);
// Products of ring elements from the element after tf/input up to tf/output
// (forward) and from the element after tf/output up to tf/input (feedback);
// wholeLoop takes both ends at the demodulator.
control::TransferFn forwardPath(const PidLoopModel& model, bool wholeLoop);
control::TransferFn feedbackPath(const PidLoopModel& model, bool wholeLoop);
// The fit problem of the advise search. Throws VQInterruptException when
// the flag is raised during the target simulation.
PidFitTarget buildFitTarget(const PidDeviceRecord& timing, const PidAdvisorSettings& settings,
                            const std::atomic<bool>* interruptFlag, bool wholeLoop);
// Overwrites P (and I, D by the mode bits) in the target's settings with
// gains that put the open loop at magnitude 0.6 at the target bandwidth.
void estimateInitialGains(PidFitTarget& target);

}  // namespace vantrel
