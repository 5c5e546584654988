// The connect, disconnect and API-level calls of a handle, behind the exports
// vqAPIConnect, vqAPIConnectEx, vqAPIDisconnect and
// vqAPIGetConnectionAPILevel.
#pragma once

#include <cstdint>

#include "vqAPI.h"

namespace vantrel {

VQResult_enum apiConnect(VQConnectionProxy* conn, const char* host, std::uint16_t port);
VQResult_enum apiConnectEx(VQConnectionProxy* conn, const char* host, std::uint16_t port, std::int32_t apiLevel,
                           const char* implementation);
VQResult_enum apiDisconnect(VQConnectionProxy* conn);
VQResult_enum apiGetConnectionApiLevel(VQConnectionProxy* conn, std::int32_t* apiLevel);

}  // namespace vantrel
