/*
 * Connects and disconnects a handle and reports its API level, turning failures into result codes.
 * The exports forward to functions that check pointer arguments first and then run the work on the
 * handle's ApiSession inside apiExceptionBarrier, which leases the handle and records the error
 * text. Both connect calls share connectHandle, which also clears the session after a failure.
 */
#include "api/c/ConnectCalls.hpp"

#include <cstring>
#include <functional>
#include <string>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/Implementations.hpp"
#include "api/common/ResultCode.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

using vantrel::result_code::kConnectionInvalid;
using vantrel::result_code::kInvalidArgument;
constexpr std::int32_t kDefaultApiLevel = 1;

// Connecting replaces whatever the session held; a failure then leaves the
// handle without a session. When it had a working connection the caller is
// told so in the last error, not left to find out from the next call.
VQResult_enum connectHandle(VQConnectionProxy* conn, const char* host, std::uint16_t port, std::int32_t apiLevel) {
  // One lease over the connect and its clean-up, so that no other call of the
  // handle runs between them.
  const HandleLease lease = leaseConnectionProxy(conn);
  // Stays false when the barrier refuses the handle or fails before the work starts, so no closed
  // connection is reported then.
  bool wasConnected = false;
  const VQResult_enum result = apiExceptionBarrier<ApiSession>(
      conn,
      [&](ApiSession& session) {
        // Must be read before connectWithLevel, which replaces the connection being asked about.
        wasConnected = session.isConnected();
        session.connectWithLevel(host, port, apiLevel);
      },
      true);
  if (result != 0) {
    VQConnectionProxy* handle = lease.get();
    // Null when the lease was refused, for example for a null or retired handle; the barrier has
    // then returned kConnectionInvalid and there is nothing to clean up.
    if (handle != nullptr) {
      handle->resetSession();
      if (wasConnected) {
        static const char* const kNote =
            " The previous connection of this handle was closed; the handle is now disconnected.";
        LogRecord(logging::warning) << "Connect failed, previous connection closed: " << handle->lastError;
        // Appending may allocate and throw; swallowing that keeps the connect's own error text and
        // result code intact.
        try {
          handle->lastError += kNote;
        } catch (...) {}
      }
    }
  }
  return result;
}

}  // namespace

VQResult_enum apiConnect(VQConnectionProxy* conn, const char* host, std::uint16_t port) {
  if (host == nullptr) return kInvalidArgument;
  return connectHandle(conn, host, port, kDefaultApiLevel);
}

VQResult_enum apiConnectEx(VQConnectionProxy* conn, const char* host, std::uint16_t port, std::int32_t apiLevel,
                           const char* implementation) {
  if (host == nullptr) return kInvalidArgument;
  // A null name skips the check; any other must match exactly, including case. A mismatch returns
  // before the handle is leased, so an existing connection and its last error stay as they were.
  if (implementation != nullptr && std::strcmp(implementation, implementationName().c_str()) != 0) {
    return kConnectionInvalid;
  }
  return connectHandle(conn, host, port, apiLevel);
}

VQResult_enum apiDisconnect(VQConnectionProxy* conn) {
  return apiExceptionBarrier<ApiSession>(
      conn, [](ApiSession& session) { session.disconnect(); }, true);
}

VQResult_enum apiGetConnectionApiLevel(VQConnectionProxy* conn, std::int32_t* apiLevel) {
  if (apiLevel == nullptr) return kInvalidArgument;
  std::int32_t level = 0;
  const VQResult_enum result = apiExceptionBarrier<ApiSession>(
      conn, [&](ApiSession& session) { level = session.connectionApiLevel(); }, true);
  // The caller's variable is written only on success; after a failure it keeps its old value.
  if (result == 0) *apiLevel = level;
  return result;
}

}  // namespace vantrel

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIConnect(VQConnectionProxy* conn, const char* hostname, uint16_t port) {
  return vantrel::apiConnect(conn, hostname, port);
}

VQ_API_EXPORT VQResult_enum vqAPIConnectEx(VQConnectionProxy* conn, const char* hostname, uint16_t port,
                                           VQAPIVersion_enum apiLevel, const char* implementation) {
  return vantrel::apiConnectEx(conn, hostname, port, static_cast<std::int32_t>(apiLevel), implementation);
}

VQ_API_EXPORT VQResult_enum vqAPIDisconnect(VQConnectionProxy* conn) { return vantrel::apiDisconnect(conn); }

VQ_API_EXPORT VQResult_enum vqAPIGetConnectionAPILevel(VQConnectionProxy* conn, int32_t* apiLevel) {
  return vantrel::apiGetConnectionApiLevel(conn, apiLevel);
}

}  // extern "C"
