// Module parameters: the settings and scalar results of a measurement module,
// one object per parameter path. A parameter holds a typed value with
// optional limits, a flags word, an optional callback run after a change and
// an optional binding that copies every new value into a member of the
// module, so module code reads its settings as plain members. It publishes
// its value as a node for module gets and reads and keeps the bookkeeping
// that lets a read report only the parameters changed since the previous one.
//
// Locking: every parameter of a module shares the module's parameter mutex
// (a plain std::mutex that also guards the module's parameter map). The set
// operations lock it themselves and call the callback after unlocking, so a
// callback may set parameters of its module again; no set may be called while
// the caller holds that mutex. Getters, the subscription and change
// bookkeeping, collectIfChanged and makeNode take no lock: their callers hold
// the mutex, or run on the module thread, which is the only writer.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "modules/common/params/ModuleValueRef.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"

namespace vantrel {

class VqNode;
class CoreNodeTree;

namespace detail {
class ModuleParamVisitor;
}  // namespace detail

// Bits of a parameter's flags word. Only kReadOnly and kDeprecated are
// interpreted; other bits are stored unchanged.
namespace module_param_flags {
inline constexpr std::int32_t kSettable = 1;    // given to settable parameters by convention
inline constexpr std::int32_t kReadOnly = 2;    // published results: the module's set path refuses them
inline constexpr std::int32_t kDeprecated = 4;  // every set logs a deprecation warning
}  // namespace module_param_flags

// Limits of a numeric parameter. The defaults are the full range of the type
// (no restriction). A limit's own message replaces the generic clamp warning;
// it is a Boost.Format text receiving the path, the requested value and the
// limit, of which it may use any subset (positional placeholders allowed).
// A NaN passes the limits unless finiteOnly is set: then a NaN request keeps
// the held value, with the generic clamp warning naming the held value as the
// limit (for settings that size memory, time or iteration counts, where NaN
// has no meaning). Integer parameters never see a NaN.
template <class T>
struct ModuleParamLimits {
  T min = std::numeric_limits<T>::lowest();
  T max = std::numeric_limits<T>::max();
  const char* belowMessage = nullptr;  // static text, not owned
  const char* aboveMessage = nullptr;  // static text, not owned
  bool finiteOnly = false;
};

// Limits [min, max] without own messages; finiteOnly as given.
template <class T>
constexpr ModuleParamLimits<T> boundedLimits(T min, T max, bool finiteOnly = true) noexcept {
  ModuleParamLimits<T> limits;
  limits.min = min;
  limits.max = max;
  limits.finiteOnly = finiteOnly;
  return limits;
}

class ModuleParam {
 public:
  using Callback = std::function<void()>;

  // mutex: the module's parameter mutex, not owned, must outlive the parameter.
  // name: the path without its leading "/" ("save/filename" gives "/save/filename").
  ModuleParam(std::mutex* mutex, const std::string& name, std::int32_t flags, Callback onChange);
  virtual ~ModuleParam();
  ModuleParam(const ModuleParam&) = delete;
  ModuleParam& operator=(const ModuleParam&) = delete;

  // A new node holding a copy of the current value; shares nothing with the parameter.
  virtual std::shared_ptr<VqNode> makeNode() const = 0;
  // The kind's type word ("Double", "Integer (64 bit)", "String", "VQAdvisorWave", "VQVectorData").
  virtual std::string typeName() const = 0;
  // Calls the visitor's operation for the parameter's kind.
  virtual void accept(detail::ModuleParamVisitor& visitor);
  // The numeric entry points of every kind; silent suppresses the callback.
  virtual void setDouble(double value, bool silent) = 0;
  virtual void setInt(std::int64_t value, bool silent) = 0;

  const std::string& path() const noexcept { return path_; }
  std::int32_t flags() const noexcept { return flags_; }
  bool isReadOnly() const noexcept { return (flags_ & module_param_flags::kReadOnly) != 0; }
  bool isDeprecated() const noexcept { return (flags_ & module_param_flags::kDeprecated) != 0; }

  void subscribe() noexcept { subscribed_ = true; }
  void unsubscribe() noexcept { subscribed_ = false; }
  bool isSubscribed() const noexcept { return subscribed_; }
  // Changed since the last read that reported it (a new parameter counts as changed).
  bool hasChanged() const noexcept { return changeMarker_ >= readCounter_; }
  void markChanged() noexcept { changeMarker_ = readCounter_; }
  void notifyChanged() const {
    if (onChange_) onChange_();
  }
  // Logs the deprecation warning when the parameter is deprecated (every call).
  void warnIfDeprecated() const;
  // One step of a module read: a subscribed parameter that changed puts a
  // node of its value under its path, stamped with the read's number; every
  // read of a subscribed parameter advances its read counter.
  void collectIfChanged(CoreNodeTree& nodes);

  // Seam for tests that hold the writing thread at the moment a value is
  // published: `hook` runs on the writer's thread after every stored write
  // of an integer, double or text value (also a silent or assigned one),
  // after the parameter's mutex is released, so it may read any parameter
  // and block. An empty hook removes it. Callable from any thread; a write
  // already running may still call the hook it took before.
  void setWriteHook(Callback hook);
  // How module code changes a setting so that the callback runs: the
  // deprecation warning, then setDouble / setInt with silent false.
  void set(double value);
  void set(std::int64_t value);
  // Any other integral type is taken as a 64-bit integer (an int literal must
  // not turn into a double).
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, std::int64_t> && !std::is_same_v<I, bool>) void set(I value) {
    set(static_cast<std::int64_t>(value));
  }

 protected:
  std::mutex& mutex() const noexcept { return *mutex_; }
  // Calls the callback when the member changed and the set was not silent.
  // A callback that fails (memory ran out in it) leaves the stored value
  // unapplied: the next set counts as a change even with the same value and
  // runs the callback again, so a caller who repeats the failed set is heard.
  void finishSet(bool memberChanged, bool silent) {
    if (!(memberChanged || unapplied_) || silent) return;
    // Lowered while the callback runs: a callback that sets its own
    // parameter to the held value again changes nothing, as always.
    unapplied_ = false;
    try {
      notifyChanged();
    } catch (...) {
      unapplied_ = true;
      throw;
    }
  }
  // True while the last callback of a set failed; only the module thread,
  // the one writer, reads and writes it.
  bool unapplied() const noexcept { return unapplied_; }
  // The write hook as it is now; the caller holds the parameter's mutex.
  std::shared_ptr<const Callback> writeHookLocked() const noexcept { return writeHook_; }
  // Runs a write hook taken by writeHookLocked, outside the mutex.
  static void runWriteHook(const std::shared_ptr<const Callback>& hook) {
    if (hook) (*hook)();
  }

 private:
  std::mutex* mutex_;
  std::string path_;
  std::int32_t flags_;
  bool subscribed_ = false;
  bool unapplied_ = false;
  std::uint64_t changeMarker_ = 0;
  std::uint64_t readCounter_ = 0;
  Callback onChange_;
  std::shared_ptr<const Callback> writeHook_;  // guarded by the parameter's mutex
};

// Writes the clamp warning ("Module parameter %s clamped from %s to %s") for a
// limit that module code applies beyond the parameter's own limits.
void warnModuleParamClamped(const std::string& path, std::int64_t requested, std::int64_t limit);
void warnModuleParamClamped(const std::string& path, double requested, double limit);

// Relative change test of doubles: |a - b| > 1e-12 |b|, or exactly one of
// them NaN, or exactly one of them infinite.
bool doubleValueChanged(double a, double b) noexcept;

class ModuleParamDouble final : public ModuleParam {
 public:
  using Binding = ModuleValueRefBase<double>;
  // A null binding leaves the value unbound.
  ModuleParamDouble(std::mutex* mutex, const std::string& name, double defaultValue,
                    std::unique_ptr<Binding> binding = nullptr, Callback onChange = {},
                    ModuleParamLimits<double> limits = {}, std::int32_t flags = module_param_flags::kSettable);

  std::shared_ptr<VqNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // Clamps to the limits (warning logged; NaN passes unless the limits are
  // finite-only, then it keeps the held value), stores the clamped
  // value; a change of the requested value against the held one writes the
  // binding, marks the parameter and runs the callback.
  void setDouble(double value, bool silent) override;
  void setInt(std::int64_t value, bool silent) override;

  double get() const noexcept { return value_; }
  void setSilent(double value) { setDouble(value, true); }
  const ModuleParamLimits<double>& limits() const noexcept { return limits_; }

 private:
  double value_;
  std::unique_ptr<Binding> valueRef_;
  ModuleParamLimits<double> limits_;
};

class ModuleParamInt final : public ModuleParam {
 public:
  using Binding = ModuleValueRefBase<std::int64_t>;
  ModuleParamInt(std::mutex* mutex, const std::string& name, std::int64_t defaultValue,
                 std::unique_ptr<Binding> binding = nullptr, Callback onChange = {},
                 ModuleParamLimits<std::int64_t> limits = {}, std::int32_t flags = module_param_flags::kSettable);

  std::shared_ptr<VqNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // The held value requested again does nothing at all; otherwise clamps
  // (warning logged), stores, writes the binding (which may narrow the value
  // to its member's range), marks and runs the callback on a member change.
  void setInt(std::int64_t value, bool silent) override;
  // Truncates toward zero; NaN gives 0 and values beyond the 64-bit range saturate.
  void setDouble(double value, bool silent) override;

  std::int64_t get() const noexcept { return value_; }
  double getAsDouble() const noexcept { return static_cast<double>(value_); }
  void setSilent(std::int64_t value) { setInt(value, true); }
  // Publishes a result: stores and marks without test, clamp, binding or callback.
  void assign(std::int64_t value);
  const ModuleParamLimits<std::int64_t>& limits() const noexcept { return limits_; }

 private:
  std::int64_t value_;
  std::unique_ptr<Binding> valueRef_;
  ModuleParamLimits<std::int64_t> limits_;
};

class ModuleParamString final : public ModuleParam {
 public:
  using Binding = ModuleValueRefBase<std::string>;
  ModuleParamString(std::mutex* mutex, const std::string& name, std::string defaultValue,
                    std::unique_ptr<Binding> binding = nullptr, Callback onChange = {},
                    std::int32_t flags = module_param_flags::kSettable);

  std::shared_ptr<VqNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // The number as a default output stream writes it (six significant digits).
  void setDouble(double value, bool silent) override;
  // The number in signed decimal.
  void setInt(std::int64_t value, bool silent) override;

  std::string get() const { return value_; }
  void set(const std::string& text) { setValue(text, false); }
  using ModuleParam::set;
  // Deprecation warning; an equal text does nothing; otherwise stores, writes
  // the binding, marks and runs the callback on a member change.
  void setValue(const std::string& text, bool silent);

 private:
  std::string value_;
  std::unique_ptr<Binding> valueRef_;
};

// An advisor's model curve published as a result; always read-only.
class ModuleParamCoreAdvisorWave final : public ModuleParam {
 public:
  ModuleParamCoreAdvisorWave(std::mutex* mutex, const std::string& name,
                             std::int32_t flags = module_param_flags::kReadOnly);

  std::shared_ptr<VqNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // Numbers have no meaning for a wave: both do nothing.
  void setDouble(double, bool) override {}
  void setInt(std::int64_t, bool) override {}

  const CoreAdvisorWave& value() const noexcept { return value_; }
  // Deprecation warning, then copies the wave in and marks; no callback.
  void assign(const CoreAdvisorWave& wave);
  // The same, taking over the wave's vectors; the replaced wave is handed
  // back in `wave` and freed by the caller, outside the parameter's lock.
  void assign(CoreAdvisorWave&& wave);

 private:
  CoreAdvisorWave value_;
};

// Vector parameters, for the element types uint8, uint16, uint32, uint64,
// float and double (instantiated for exactly these).
template <class T>
class ModuleParamVector final : public ModuleParam {
 public:
  using Binding = ModuleValueRefBase<std::vector<T>>;
  ModuleParamVector(std::mutex* mutex, const std::string& name, std::vector<T> defaultValue,
                    std::unique_ptr<Binding> binding = nullptr, Callback onChange = {},
                    std::int32_t flags = module_param_flags::kSettable);

  std::shared_ptr<VqNode> makeNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // Fills every existing element with the number converted to T (integers
  // wrap, floating values truncate and saturate); the length stays. No mark,
  // no binding write, no callback; silent is ignored.
  void setDouble(double value, bool silent) override;
  void setInt(std::int64_t value, bool silent) override;

  const std::vector<T>& get() const noexcept { return value_; }
  using ModuleParam::set;
  // Deprecation warning; an element-wise equal vector does nothing (a NaN
  // element never compares equal); otherwise moves the vector in, writes the
  // binding, marks and runs the callback on a member change.
  void set(std::vector<T> values, bool silent);

 private:
  template <class N>
  void fill(N number);

  std::vector<T> value_;
  std::unique_ptr<Binding> valueRef_;
};

extern template class ModuleParamVector<std::uint8_t>;
extern template class ModuleParamVector<std::uint16_t>;
extern template class ModuleParamVector<std::uint32_t>;
extern template class ModuleParamVector<std::uint64_t>;
extern template class ModuleParamVector<float>;
extern template class ModuleParamVector<double>;

// The module's parameters by path, ordered by path.
using ModuleParamMap = std::map<std::string, std::shared_ptr<ModuleParam>>;

// What module constructors make and register their parameters with. It owns
// nothing: the map and the mutex belong to the module and must outlive every
// parameter made. Construction runs before the module is shared and takes no
// lock.
class ModuleParamFactory {
 public:
  ModuleParamFactory(ModuleParamMap& params, std::mutex& mutex) noexcept : params_(&params), mutex_(&mutex) {}

  // Constructs Param with the module's mutex followed by args (name, default,
  // binding, callback, limits for the numeric kinds, flags), registers it and
  // returns it. Bindings come from bindTo (ModuleValueRef.hpp); nullptr leaves
  // the value unbound.
  template <class Param, class... Args>
  std::shared_ptr<Param> makeParam(Args&&... args) {
    auto param = std::make_shared<Param>(mutex_, std::forward<Args>(args)...);
    registerParam(param);
    return param;
  }

  // Subscribes the parameter and puts it into the map under its path; an
  // earlier parameter under that path is replaced and released.
  void registerParam(std::shared_ptr<ModuleParam> param);

  // A callback that calls a member function of the module.
  template <class Module>
  static ModuleParam::Callback memberCallback(Module* module, void (Module::*function)()) {
    return [module, function] { (module->*function)(); };
  }

  std::mutex* mutex() const noexcept { return mutex_; }

 private:
  ModuleParamMap* params_;
  std::mutex* mutex_;
};

}  // namespace vantrel
