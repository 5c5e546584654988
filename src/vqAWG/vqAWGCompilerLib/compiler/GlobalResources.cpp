/*
 * Implements the two root scopes along with the register counter, label counter and random engine,
 * which are kept per thread. Constructing a GlobalResources resets all three, so a second one on
 * the same thread restarts the numbering.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

#include <utility>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kDeprecatedConstant = 50;
constexpr std::uint64_t kDefaultSeed = 5489;

bool isDeprecatedConstant(const std::string& varName) {
  return varName == "AWG_MONITOR_TRIGGER" || varName == "AWG_INTEGRATION_TRIGGER" || varName == "AWG_INTEGRATION_ARM";
}

}  // namespace

thread_local std::int32_t GlobalResources::reg = 1;
thread_local std::int32_t GlobalResources::labelIndex = 0;

GlobalResources::GlobalResources(const std::shared_ptr<Resources>& staticResources) : Resources("global", nullptr) {
  staticScope = staticResources;
  reg = 1;
  labelIndex = 0;
  initRandomEngine().seed(kDefaultSeed);
}

GlobalResources::~GlobalResources() = default;

std::int32_t GlobalResources::newRegister() { return reg++; }

// The counter is shared by all prefixes: from 0, an empty prefix gives "label0" and then "loop"
// gives "loop1".
std::string GlobalResources::newLabel(const std::string& prefix) {
  std::string label = prefix.empty() ? std::string("label") : prefix;
  label += std::to_string(labelIndex++);
  return label;
}

std::mt19937_64& GlobalResources::initRandomEngine() {
  // Seeded on a thread's first use, and returned by reference so that callers can reseed it in
  // place.
  thread_local std::mt19937_64 engine(kDefaultSeed);
  return engine;
}

StaticResources::StaticResources(WarningSink sink) : Resources("static", nullptr), warningSink(std::move(sink)) {}

StaticResources::~StaticResources() = default;

Resources::Variable* StaticResources::getVariable(const std::string& varName) {
  if (varName == "DEVICE_SAMPLE_RATE") sampleRateUsed = true;
  Variable* found = Resources::getVariable(varName);
  // A name that is not found gives no deprecation warning, whereas sampleRateUsed is set before
  // the lookup regardless of its outcome.
  if (found && isDeprecatedConstant(varName)) {
    warningSink(formatErrorMessage(kDeprecatedConstant, varName, "'startQA' function"));
  }
  return found;
}

}  // namespace vantrel
