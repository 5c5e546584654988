// Handle creation and destruction, and the two calls that turn result codes
// into texts.
#include <cstring>
#include <new>

#include "api/c/ConnectionProxy.hpp"
#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "vqAPI.h"

namespace {
using vantrel::result_code::kAllocationFailed;
using vantrel::result_code::kInvalidArgument;
using vantrel::result_code::kSuccess;
}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIInit(VQConnectionProxy** conn) {
  if (conn == nullptr) return kInvalidArgument;
  try {
    auto* handle = new (std::nothrow) VQConnectionProxy();
    if (handle == nullptr) return kAllocationFailed;
    if (!vantrel::registerConnectionProxy(handle)) {
      delete handle;
      return kAllocationFailed;
    }
    *conn = handle;
    return kSuccess;
  } catch (const std::bad_alloc&) {
    return kAllocationFailed;
  } catch (...) {
    return vantrel::result_code::kError;
  }
}

VQ_API_EXPORT VQResult_enum vqAPIDestroy(VQConnectionProxy* conn) {
  // A destroyed or foreign handle is refused without being read.
  return vantrel::retireConnectionProxy(conn) ? kSuccess : kInvalidArgument;
}

VQ_API_EXPORT VQResult_enum vqAPIGetError(VQResult_enum result, const char** buffer, uint32_t* base) {
  if (buffer == nullptr) return kInvalidArgument;
  return vantrel::runBarrier([&] {
    const char* text = vantrel::errorCodeMessage(result).c_str();
    if (base != nullptr) *base = vantrel::errorCodeBase(result);
    *buffer = text;
  });
}

VQ_API_EXPORT VQResult_enum vqAPIGetLastError(VQConnectionProxy* conn, char* buffer, uint32_t length) {
  if (buffer == nullptr) return kInvalidArgument;
  const vantrel::HandleLease lease = vantrel::leaseConnectionProxy(conn);
  VQConnectionProxy* handle = lease.get();
  if (handle == nullptr) return kInvalidArgument;
  return vantrel::runBarrier([&] {
    const std::string& text = handle->lastError;
    if (text.size() >= length) VQ_THROW(vantrel::ApiLengthException());
    std::memset(buffer, 0, length - 1);
    std::memcpy(buffer, text.data(), text.size());
    buffer[length - 1] = '\0';
  });
}

}  // extern "C"
