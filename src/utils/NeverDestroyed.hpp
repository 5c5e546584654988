// An object that is made once and never destroyed, held in static storage
// instead of on the heap: the form for the state that a noexcept function or
// a failure path makes on its first use, where an allocation that fails
// (memory has run out: the thread may be ending for that very reason) would
// end the process. As a function-local static it is made at the first call,
// thread-safely, and needs no memory but its own; its destructor does
// nothing, so library threads that still run while the process ends keep
// using it.
#pragma once

#include <new>
#include <utility>

namespace vantrel {

template <class T>
class NeverDestroyed {
 public:
  // Makes the object in place; whatever T's constructor throws propagates.
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vantrel
