// Base of interfaces whose implementations are handed out as copies: the
// first virtual operation makes an owning copy of the most derived object.
#pragma once

#include <memory>

namespace vantrel::utils {

template <class Interface>
class Clonable {
 public:
  virtual std::unique_ptr<Interface> clone() const = 0;
  virtual ~Clonable() = default;

 protected:
  Clonable() = default;
  Clonable(const Clonable&) = default;
  Clonable& operator=(const Clonable&) = default;
};

}  // namespace vantrel::utils
