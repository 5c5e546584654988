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

// The work is handed to the barrier by reference: a std::function holding a
// reference takes no memory, whereas one holding the work itself may, before
// the barrier could catch memory running out (which would then leave the
// export).
template <class Work>
VQResult_enum onSession(VQConnectionProxy* conn, Work&& work) {
  return apiExceptionBarrier<ApiSession>(conn, std::function<void(ApiSession&)>(std::ref(work)), true);
}

}  // namespace vantrel
