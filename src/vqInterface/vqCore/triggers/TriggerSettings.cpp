/*
 * Derives both arm levels from edge as it stands, so set edge before calling.
 */
#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {

void TriggerSettings::setHysteresis(double h) noexcept {
  hysteresis = h;
  risingArmLevel = (edge & trigger_edge::kRising) != 0 ? -h : 0.0;
  fallingArmLevel = (edge & trigger_edge::kFalling) != 0 ? h : 0.0;
}

}  // namespace vantrel
