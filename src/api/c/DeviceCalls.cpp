// Node-tree listing and the device, sync and echo calls.
#include <cstdint>
#include <string>
#include <vector>

#include "api/c/OutputCopy.hpp"
#include "api/c/SessionCall.hpp"
#include "utils/AsciiText.hpp"

using vantrel::ApiSession;
using vantrel::joinLines;
using vantrel::kApiInvalidArgument;
using vantrel::onSession;

namespace {

std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIListNodes(VQConnectionProxy* conn, const char* path, char* nodes, uint32_t bufferSize,
                                           uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return kApiInvalidArgument;
  std::string listing;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { listing = joinLines(s.listNodes(path, flags)); });
  return vantrel::copyListResult(result, listing, nodes, bufferSize);
}

VQ_API_EXPORT VQResult_enum vqAPIListNodesJSON(VQConnectionProxy* conn, const char* path, char* nodes,
                                               uint32_t bufferSize, uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return kApiInvalidArgument;
  std::string listing;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { listing = s.listNodesJson(path, flags); });
  return vantrel::copyListResult(result, listing, nodes, bufferSize);
}

VQ_API_EXPORT VQResult_enum vqAPIUpdateDevices(VQConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.updateDevices(); });
}

VQ_API_EXPORT VQResult_enum vqAPIConnectDevice(VQConnectionProxy* conn, const char* deviceSerial,
                                               const char* deviceInterface, const char* interfaceParams) {
  if (deviceSerial == nullptr || deviceInterface == nullptr) return kApiInvalidArgument;
  return onSession(
      conn, [&](ApiSession& s) { s.connectDevice(deviceSerial, deviceInterface, textOrEmpty(interfaceParams)); });
}

VQ_API_EXPORT VQResult_enum vqAPIDisconnectDevice(VQConnectionProxy* conn, const char* deviceSerial) {
  return onSession(conn, [&](ApiSession& s) { s.disconnectDevice(textOrEmpty(deviceSerial)); });
}

VQ_API_EXPORT VQResult_enum vqAPISync(VQConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.sync(); });
}

VQ_API_EXPORT VQResult_enum vqAPIEchoDevice(VQConnectionProxy* conn, const char* deviceSerial) {
  if (deviceSerial == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.echoDevice(deviceSerial); });
}

}  // extern "C"
