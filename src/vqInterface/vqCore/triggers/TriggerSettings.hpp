// What a software trigger is told: the settings record that the data
// acquisition and recorder modules fill from their trigger parameters, and
// the trigger record that evaluators append to a module's trigger queue.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace vantrel {

// Trigger types, as the modules' "type" parameters number them.
enum class TriggerType : std::uint64_t {
  Continuous = 0,
  Edge = 1,
  Digital = 2,
  Pulse = 3,
  TrackingEdge = 4,
  Change = 5,
  Hardware = 6,
  TrackingPulse = 7,
  EventCount = 8,
};

// Bits of TriggerSettings::edge.
namespace trigger_edge {
inline constexpr std::uint64_t kRising = 1;   // rising edge, positive pulse
inline constexpr std::uint64_t kFalling = 2;  // falling edge, negative pulse
inline constexpr std::uint64_t kBoth = 3;
}  // namespace trigger_edge

// Grid mode in which trigger times are taken as sampled, not interpolated.
inline constexpr std::int32_t kTriggerGridModeExact = 4;

// Owned by the module and read by its evaluators at every sample, so a change
// takes effect at once (except gridMode, read when an evaluator is made).
// Written and read on the module thread only.
struct TriggerSettings {
  explicit TriggerSettings(std::uint64_t index = 0) : index(index) {}

  // hysteresis := h; the arm levels (relative to level) follow the edge bits:
  // rising arm -h with the rising bit, falling arm +h with the falling bit,
  // else 0. The arm levels change only here.
  void setHysteresis(double h) noexcept;

  std::string triggerNode;  // trigger node parameter: node path, ".", signal
  std::string pathText;     // the recorder's deprecated path parameter
  std::string triggerPath;  // resolved trigger node path, lower case
  std::uint64_t type = 1;   // TriggerType
  std::uint64_t edge = trigger_edge::kRising;
  std::uint64_t source = 2;  // signalIndexFromNode: 0 to 9, or 254 (trigger bits)
  std::uint64_t eventCountMode = 1;
  std::uint64_t count = 1;
  double level = 0.0;
  double hysteresis = 0.0;
  double risingArmLevel = 0.0;
  double fallingArmLevel = 0.0;
  bool findLevel = false;
  std::uint64_t holdoffCount = 0;
  double holdoffTime = 0.2;  // seconds
  double delay = -0.001;     // seconds; negative: pre-trigger
  double duration = 0.01;    // seconds
  double bandwidth = 0.0;    // Hz; 0 or less: no low-pass filter
  std::uint64_t bits = 1;    // digital pattern (low 32 bits used)
  std::uint32_t bitmask = 1;
  std::uint64_t hwTriggerMask = 4;
  bool retrigger = false;
  double pulseMin = 0.0;    // seconds, exclusive
  double pulseMax = 0.001;  // seconds, inclusive
  bool endless = false;
  std::int32_t gridMode = 0;
  std::uint32_t gridOperation = 1;
  std::uint32_t gridCols = 512;
  std::uint32_t gridRows = 1;
  std::uint32_t gridRepetitions = 1;
  bool gridRowRepetition = false;
  std::int32_t gridDirection = 0;
  std::uint64_t index;  // N of trigger/N/...
};

// One accepted trigger: its time in device ticks and the trigger word of the
// sample that fired (0 for samples without one).
struct TriggerRecord {
  std::uint64_t timestamp = 0;
  std::uint32_t value = 0;
};

using TriggerQueue = std::deque<TriggerRecord>;

}  // namespace vantrel
