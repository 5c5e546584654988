// Base of classes whose instances exist only as shared-owned objects: they
// are made through T::create, never on the stack or by plain new.
#pragma once

#include <memory>
#include <utility>

namespace vantrel {

template <class T>
class SharedMaker {
 public:
  template <class... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    // The constructor may be protected: reach it through a derived helper.
    struct Made : T {
      explicit Made(Args&&... a) : T(std::forward<Args>(a)...) {}
    };
    return std::make_shared<Made>(std::forward<Args>(args)...);
  }

 protected:
  SharedMaker() = default;
  ~SharedMaker() = default;
};

}  // namespace vantrel
