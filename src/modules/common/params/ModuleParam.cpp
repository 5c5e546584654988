#include "modules/common/params/ModuleParam.hpp"

#include <cmath>
#include <sstream>
#include <utility>

#include <locale>

#include <boost/format.hpp>

#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParamSetter.hpp"
#include "modules/common/params/ModuleParamTexts.hpp"
#include "modules/common/params/ModuleParamVectorImpl.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/NodeBuilders.hpp"

namespace vantrel {

namespace {

// Chunk flag that marks the node of a published advisor wave.
constexpr std::uint32_t kAdvisorWaveChunkFlag = 16;

// Writes the clamp warning. A limit's own message may leave arguments out or
// have too many placeholders; the generic one is checked in full. A malformed
// format text throws boost::io::format_error to the caller.
template <class V>
void logModuleParamClamp(const std::string& path, const char* ownMessage, V requested, V limit) {
  boost::format text(ownMessage != nullptr ? ownMessage : module_param_texts::kClamped, std::locale::classic());
  if (ownMessage != nullptr) {
    text.exceptions(boost::io::all_error_bits & ~(boost::io::too_many_args_bit | boost::io::too_few_args_bit));
  }
  text % path % requested % limit;
  LogRecord(logging::warning) << text.str();
}

// The value clamped to the limits, with the warning when it had to be.
template <class V>
V clampModuleParamValue(const std::string& path, const ModuleParamLimits<V>& limits, V value) {
  if (limits.min > value) {
    logModuleParamClamp(path, limits.belowMessage, value, limits.min);
    return limits.min;
  }
  if (value > limits.max) {
    logModuleParamClamp(path, limits.aboveMessage, value, limits.max);
    return limits.max;
  }
  return value;
}

template <class T>
std::unique_ptr<ModuleValueRefBase<T>> bindingOrVoid(std::unique_ptr<ModuleValueRefBase<T>> binding) {
  if (binding) return binding;
  return std::make_unique<ModuleValueRefVoid<T>>();
}

}  // namespace

void warnModuleParamClamped(const std::string& path, std::int64_t requested, std::int64_t limit) {
  logModuleParamClamp(path, nullptr, requested, limit);
}

void warnModuleParamClamped(const std::string& path, double requested, double limit) {
  logModuleParamClamp(path, nullptr, requested, limit);
}

bool doubleValueChanged(double a, double b) noexcept {
  if (std::fabs(a - b) > 1e-12 * std::fabs(b)) return true;
  if (std::isnan(a) != std::isnan(b)) return true;
  return std::isinf(a) != std::isinf(b);
}

// ---------------------------------------------------------------------------
// ModuleParam

ModuleParam::ModuleParam(std::mutex* mutex, const std::string& name, std::int32_t flags, Callback onChange)
    : mutex_(mutex), path_("/" + name), flags_(flags), onChange_(std::move(onChange)) {}

ModuleParam::~ModuleParam() = default;

void ModuleParam::warnIfDeprecated() const {
  if (!isDeprecated()) return;
  LogRecord(logging::warning) << module_param_texts::kDeprecatedPrefix << path_ << module_param_texts::kDeprecatedMiddle
                              << module_param_texts::kDeprecatedManual;
}

void ModuleParam::collectIfChanged(CoreNodeTree& nodes) {
  if (!subscribed_) return;
  if (hasChanged()) {
    auto node = makeNode();
    node->setLastTimestamp(readCounter_ + 1);
    nodes[path_] = std::move(node);
  }
  ++readCounter_;
}

void ModuleParam::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParam::setWriteHook(Callback hook) {
  std::shared_ptr<const Callback> made = hook ? std::make_shared<const Callback>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex());
  writeHook_.swap(made);
}

void ModuleParam::set(double value) {
  warnIfDeprecated();
  setDouble(value, false);
}

void ModuleParam::set(std::int64_t value) {
  warnIfDeprecated();
  setInt(value, false);
}

// ---------------------------------------------------------------------------
// ModuleParamDouble

ModuleParamDouble::ModuleParamDouble(std::mutex* mutex, const std::string& name, double defaultValue,
                                     std::unique_ptr<Binding> binding, Callback onChange,
                                     ModuleParamLimits<double> limits, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(defaultValue),
      valueRef_(bindingOrVoid(std::move(binding))),
      limits_(limits) {}

std::shared_ptr<VqNode> ModuleParamDouble::makeNode() const { return makeOneSampleNode(false, CoreDouble(value_)); }

std::string ModuleParamDouble::typeName() const { return module_param_texts::kTypeDouble; }

void ModuleParamDouble::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamDouble::setDouble(double value, bool silent) {
  if (limits_.finiteOnly && std::isnan(value)) {
    // Refused like an out-of-range request: the held value stays, with the
    // clamp warning, and nothing downstream sees the NaN.
    logModuleParamClamp(path(), nullptr, value, value_);
    return;
  }
  double clamped = clampModuleParamValue(path(), limits_, value);
  // The request, not the clamped value, decides: a repeated request beyond a
  // limit counts as a change every time.
  const bool changed = doubleValueChanged(value_, value) || unapplied();
  bool memberChanged = false;
  std::shared_ptr<const Callback> hook;
  {
    std::lock_guard lock(mutex());
    value_ = clamped;
    hook = writeHookLocked();
    if (changed) {
      memberChanged = valueRef_->store(clamped);
      markChanged();
    }
  }
  runWriteHook(hook);
  if (!changed) return;
  finishSet(memberChanged, silent);
}

void ModuleParamDouble::setInt(std::int64_t value, bool silent) { setDouble(static_cast<double>(value), silent); }

// ---------------------------------------------------------------------------
// ModuleParamInt

ModuleParamInt::ModuleParamInt(std::mutex* mutex, const std::string& name, std::int64_t defaultValue,
                               std::unique_ptr<Binding> binding, Callback onChange,
                               ModuleParamLimits<std::int64_t> limits, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(defaultValue),
      valueRef_(bindingOrVoid(std::move(binding))),
      limits_(limits) {}

std::shared_ptr<VqNode> ModuleParamInt::makeNode() const { return makeOneSampleNode(false, CoreInteger(value_)); }

std::string ModuleParamInt::typeName() const { return module_param_texts::kTypeInteger; }

void ModuleParamInt::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamInt::setInt(std::int64_t value, bool silent) {
  // Only the module thread writes the value, so this read needs no lock.
  if (value == value_ && !unapplied()) return;
  std::int64_t clamped = clampModuleParamValue(path(), limits_, value);
  bool memberChanged = false;
  std::shared_ptr<const Callback> hook;
  {
    std::lock_guard lock(mutex());
    memberChanged = valueRef_->store(clamped);
    value_ = clamped;
    markChanged();
    hook = writeHookLocked();
  }
  runWriteHook(hook);
  finishSet(memberChanged, silent);
}

void ModuleParamInt::setDouble(double value, bool silent) {
  setInt(utils::truncateSaturating<std::int64_t>(value), silent);
}

void ModuleParamInt::assign(std::int64_t value) {
  std::shared_ptr<const Callback> hook;
  {
    std::lock_guard lock(mutex());
    value_ = value;
    markChanged();
    hook = writeHookLocked();
  }
  runWriteHook(hook);
}

// ---------------------------------------------------------------------------
// ModuleParamString

ModuleParamString::ModuleParamString(std::mutex* mutex, const std::string& name, std::string defaultValue,
                                     std::unique_ptr<Binding> binding, Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(std::move(defaultValue)),
      valueRef_(bindingOrVoid(std::move(binding))) {}

std::shared_ptr<VqNode> ModuleParamString::makeNode() const { return makeOneSampleNode(false, std::string(value_)); }

std::string ModuleParamString::typeName() const { return module_param_texts::kTypeString; }

void ModuleParamString::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamString::setDouble(double value, bool silent) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  setValue(text.str(), silent);
}

void ModuleParamString::setInt(std::int64_t value, bool silent) { setValue(std::to_string(value), silent); }

void ModuleParamString::setValue(const std::string& text, bool silent) {
  warnIfDeprecated();
  if (text == value_ && !unapplied()) return;
  bool memberChanged = false;
  std::shared_ptr<const Callback> hook;
  // The copy is made, and the member written, before the parameter takes
  // the text: a copy that fails (memory ran out) leaves parameter and member
  // as they were, never a parameter that reads the new text its module never
  // took.
  std::string next = text;
  {
    std::lock_guard lock(mutex());
    memberChanged = valueRef_->store(next);
    value_.swap(next);
    markChanged();
    hook = writeHookLocked();
  }
  runWriteHook(hook);
  finishSet(memberChanged, silent);
}

// ---------------------------------------------------------------------------
// ModuleParamCoreAdvisorWave

ModuleParamCoreAdvisorWave::ModuleParamCoreAdvisorWave(std::mutex* mutex, const std::string& name, std::int32_t flags)
    : ModuleParam(mutex, name, flags | module_param_flags::kReadOnly, {}) {}

std::shared_ptr<VqNode> ModuleParamCoreAdvisorWave::makeNode() const {
  auto node = makeOneSampleNode(true, value_);
  node->lastChunkHeader()->setFlag(kAdvisorWaveChunkFlag, true);
  return node;
}

std::string ModuleParamCoreAdvisorWave::typeName() const { return module_param_texts::kTypeAdvisorWave; }

void ModuleParamCoreAdvisorWave::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamCoreAdvisorWave::assign(const CoreAdvisorWave& wave) {
  warnIfDeprecated();
  std::lock_guard lock(mutex());
  if (&wave != &value_) value_ = wave;
  markChanged();
}

void ModuleParamCoreAdvisorWave::assign(CoreAdvisorWave&& wave) {
  warnIfDeprecated();
  std::lock_guard lock(mutex());
  if (&wave != &value_) std::swap(value_, wave);
  markChanged();
}

// ---------------------------------------------------------------------------
// ModuleParamFactory

void ModuleParamFactory::registerParam(std::shared_ptr<ModuleParam> param) {
  std::string key = param->path();
  param->subscribe();
  (*params_)[key] = std::move(param);
}

template class ModuleParamVector<std::uint8_t>;
template class ModuleParamVector<std::uint16_t>;
template class ModuleParamVector<std::uint32_t>;
template class ModuleParamVector<std::uint64_t>;
template class ModuleParamVector<float>;
template class ModuleParamVector<double>;

}  // namespace vantrel
