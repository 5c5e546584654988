// A value whose changes are signalled to connected slots, synchronously and
// on the writing thread. Slots run ordered by group, then by connection
// order; a slot may connect or disconnect slots (itself included) while the
// signal runs: a slot disconnected during an emission is not called later in
// it, one connected during it is called from the next emission on.
// Single-threaded: no locks; every use belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/common/VQException.hpp"

namespace vantrel::detail {

// Disconnects its slot when destroyed or reset; movable, not copyable.
class SignalConnection {
 public:
  SignalConnection() = default;
  explicit SignalConnection(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
  SignalConnection(SignalConnection&& other) noexcept : disconnect_(std::exchange(other.disconnect_, {})) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      reset();
      disconnect_ = std::exchange(other.disconnect_, {});
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { reset(); }

  void reset() noexcept {
    if (auto d = std::exchange(disconnect_, {})) d();
  }

 private:
  std::function<void()> disconnect_;
};

template <class T>
class Signal {
 public:
  using Slot = std::function<void(const T&)>;

  SignalConnection connect(Slot slot, int group = 0) {
    auto entry = std::make_shared<Entry>(Entry{group, std::move(slot), true});
    auto& list = state_->entries;
    auto at = list.end();
    while (at != list.begin() && (*(at - 1))->group > group) --at;
    list.insert(at, entry);
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<Entry> weakEntry = entry;
    return SignalConnection([weakState, weakEntry]() noexcept {
      auto e = weakEntry.lock();
      if (!e) return;
      e->connected = false;
      if (auto s = weakState.lock()) std::erase(s->entries, e);
    });
  }

  void emit(const T& value) {
    // A snapshot: slots may change the list while it is walked.
    const auto snapshot = state_->entries;
    for (const auto& entry : snapshot) {
      if (entry->connected) entry->slot(value);
    }
  }

  std::size_t size() const noexcept { return state_->entries.size(); }

 private:
  struct Entry {
    int group;
    Slot slot;
    bool connected;
  };
  struct State {
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Equality of stored and new values; specialised for types whose == is not
// the equality wanted (the demodulator property map compares its filter
// values nearly). Doubles compare exactly, so a NaN is signalled every time.
template <class T>
struct ObservableEqual {
  bool operator()(const T& a, const T& b) const { return a == b; }
};

template <class T>
class ObservableValue {
 public:
  using Slot = typename Signal<T>::Slot;

  // Throws VQInternalException when nothing was stored: every reader runs
  // after its writer, so an empty read is a fault of the data path.
  const T& get() const {
    if (!value_) VQ_THROW(VQInternalException("An observable sweep value was read before it was set."));
    return *value_;
  }
  bool hasValue() const noexcept { return value_.has_value(); }
  // Stores and signals unless an equal value is stored.
  void set(const T& value) {
    if (value_ && ObservableEqual<T>{}(*value_, value)) return;
    value_ = value;
    const T copy = *value_;  // a slot may set the value again
    signal_.emit(copy);
  }
  // Forgets the value without signalling.
  void reset() noexcept { value_.reset(); }
  SignalConnection connect(Slot slot, int group = 0) { return signal_.connect(std::move(slot), group); }

 private:
  std::optional<T> value_;
  Signal<T> signal_;
};

}  // namespace vantrel::detail
