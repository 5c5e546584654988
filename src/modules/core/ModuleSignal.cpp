#include "modules/core/ModuleSignal.hpp"

#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

std::string ModuleSignal::toString() const {
  if (signal().empty()) return nodePath();
  return nodePath() + "." + signal();
}

std::string ModuleSignal::fullText() const {
  if (signalText().empty()) return nodePath();
  return nodePath() + "." + signalText();
}

SignalEntry::SignalEntry(std::string nodePath) : path(std::move(nodePath)) {
  signals.max_load_factor(1.0f);
  std::string first = firstPathSegment(path);
  if (startsWithIgnoreAsciiCase(first, "dev")) deviceId = std::move(first);
}

bool SignalEntry::hasActiveSignal() const noexcept {
  for (const auto& [name, subscription] : signals) {
    if (subscription.mode != signal_mode::kNone) return true;
  }
  return false;
}

void SignalEntry::rebuildConsumers() {
  consumers.clear();
  internal = false;
  user = false;
  for (auto& [name, subscription] : signals) {
    if (subscription.mode == signal_mode::kNone) continue;
    if (subscription.info) subscription.info->addConsumerTo(consumers);
    if ((subscription.mode & signal_mode::kModule) != 0) internal = true;
    if ((subscription.mode & signal_mode::kUser) != 0) user = true;
  }
}

std::pair<bool, SignalSubscription*> insertSignal(SignalEntry& entry, const std::string& signal, int kind) {
  SignalSubscription& subscription = entry.signals[signal];
  const int before = subscription.mode;
  if (before == signal_mode::kNone) {
    subscription.mode = kind + 1;
  } else if (before == signal_mode::kUser && kind == kInternalSubscription) {
    subscription.mode = signal_mode::kBoth;
  } else if (before == signal_mode::kModule && kind == kUserSubscription) {
    subscription.mode = signal_mode::kBoth;
  }
  return {subscription.mode != before, &subscription};
}

int releasedSignalMode(int mode, int kind) noexcept {
  if (mode == signal_mode::kBoth) return 2 - kind;
  if (mode == signal_mode::kModule && kind == kInternalSubscription) return signal_mode::kNone;
  if (mode == signal_mode::kUser && kind == kUserSubscription) return signal_mode::kNone;
  return mode;
}

}  // namespace vantrel
