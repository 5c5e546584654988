// The text of the VQException a call raises, for tests that compare messages.
#pragma once

#include <string>
#include <utility>

#include "api/common/VQException.hpp"

namespace vantrel::testing {

// what() of the VQException that f throws; "(no exception)" when it returns.
// Other exception types pass through.
template <class F>
std::string thrownMessage(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const VQException& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace vantrel::testing
