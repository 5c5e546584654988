// The common shape of the exports that work on a handle's session: the
// pointer arguments are checked by the export, then the work runs through the
// handle barrier, which stores the failure text as the last error.
#pragma once

#include <functional>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/common/ResultCode.hpp"
#include "vqAPI.h"

namespace vantrel {

inline constexpr VQResult_enum kApiInvalidArgument = result_code::kInvalidArgument;

// The barrier takes the work by reference, so wrapping it costs no memory.
template <class Work>
VQResult_enum onSession(VQConnectionProxy* conn, Work&& work) {
  return apiExceptionBarrier<ApiSession>(conn, work, true);
}

}  // namespace vantrel
