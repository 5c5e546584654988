// The two root scopes of a compilation and the compilation-wide counters.
// Registers and labels are numbered per thread and reset when a compilation
// makes its global scope, so compiling the same program twice gives the same
// numbers and compilations on different threads do not disturb each other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"

namespace vantrel {

class GlobalResources : public Resources {
 public:
  // Makes the "global" scope on the static scope and resets this thread's
  // register and label counters and random engine.
  explicit GlobalResources(const std::shared_ptr<Resources>& staticResources);
  ~GlobalResources() override;

  // The next register number (1 upwards; never reused in a compilation).
  static std::int32_t newRegister();
  // prefix (or "label" when empty) followed by the label counter.
  static std::string newLabel(const std::string& prefix);
  // The thread's random engine of the random waveform and number functions.
  static std::mt19937_64& initRandomEngine();

  // Thread-local state; exposed for the built-ins that re-seed or inspect it.
  static thread_local std::int32_t reg;
  static thread_local std::int32_t labelIndex;
};

class StaticResources : public Resources {
 public:
  using WarningSink = std::function<void(const std::string&)>;

  explicit StaticResources(WarningSink sink);
  ~StaticResources() override;

  // Marks sampleRateUsed for DEVICE_SAMPLE_RATE and warns on every lookup of
  // a deprecated constant.
  Variable* getVariable(const std::string& varName) override;

  bool sampleRateUsed = false;
  WarningSink warningSink;
};

}  // namespace vantrel
