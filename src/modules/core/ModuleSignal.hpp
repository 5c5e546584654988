// The device signals a module has subscribed: a subscription path parsed into
// node path, signal and operations, and one table entry per node path that
// records which signals of the node are held by the caller (user) and which
// by the module itself (internal), together with the module's consumers of
// the node's data. Plain data: the module thread is the only user.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel {

// "/dev1/demods/0/sample.x.avg": node path "/dev1/demods/0/sample", signal
// "x", operations {"avg"}. The first "." suffix is the signal unless it is an
// operation word (avg, fft, std, pwr, replace, sd, comp); paths under
// "/local" take every suffix as signal.
class ModuleSignal {
 public:
  // Parses the whole text.
  explicit ModuleSignal(const std::string& text) : pair_(text) {}
  // A node path taken unchanged and the signal part that follows it.
  ModuleSignal(const std::string& nodePath, const std::string& signalPart) : pair_(nodePath, signalPart) {}

  const std::string& nodePath() const noexcept { return pair_.path(); }
  const std::string& signal() const noexcept { return pair_.signal(); }
  // The signal and its operations joined with "." (the key of the signal table).
  const std::string& signalText() const noexcept { return pair_.signalText(); }
  const std::deque<std::string>& operations() const noexcept { return pair_.operations(); }
  // The node path, then "." and the signal when there is one.
  std::string toString() const;
  // The node path, then "." and the signal text (signal and operations) when
  // there is one: the text as subscribed.
  std::string fullText() const;

 private:
  PathSignalPair pair_;
};

// Who holds a signal of a node: bit value 1 the user, bit value 2 the module.
enum SubscriptionKind : int { kUserSubscription = 0, kInternalSubscription = 1 };
namespace signal_mode {
inline constexpr int kNone = 0;
inline constexpr int kUser = 1;
inline constexpr int kModule = 2;
inline constexpr int kBoth = 3;
}  // namespace signal_mode

// Something of the module that consumes a node's data (a trigger, a grid
// buffer ...); the framework only collects them per node.
class ModuleSignalConsumer {
 public:
  virtual ~ModuleSignalConsumer() = default;
};
using ModuleSignalConsumers = std::vector<std::shared_ptr<ModuleSignalConsumer>>;

// Per-signal data a module returns when it accepts a signal.
class ModuleSigInfo {
 public:
  virtual ~ModuleSigInfo() = default;
  // Adds the module's consumer of this signal to the list unless it is there.
  virtual void addConsumerTo(ModuleSignalConsumers& consumers) = 0;
};

struct SignalSubscription {
  int mode = signal_mode::kNone;
  std::shared_ptr<ModuleSigInfo> info;
};

struct SignalEntry {
  // path: lower-cased node path. The device id is its first level when that
  // begins with "dev" (any case), else empty.
  explicit SignalEntry(std::string path);

  // True when some signal is still held by someone.
  bool hasActiveSignal() const noexcept;
  // Clears consumers and flags, then gathers them again from every held signal.
  void rebuildConsumers();

  ModuleSignalConsumers consumers;
  bool internal = false;
  bool user = false;
  std::string path;
  std::string deviceId;
  std::unordered_map<std::string, SignalSubscription> signals;
};

// Records that kind (0 user, 1 internal) holds the signal: mode 0 becomes
// kind + 1, 1 becomes 3 for kind 1, 2 becomes 3 for kind 0; anything else
// stays. Returns whether the mode changed and the signal's record (which
// lives in the entry).
std::pair<bool, SignalSubscription*> insertSignal(SignalEntry& entry, const std::string& signal, int kind);

// The mode after kind releases the signal; the mode itself when kind does not
// hold it in a way that can be released.
int releasedSignalMode(int mode, int kind) noexcept;

}  // namespace vantrel
