// The discovery calls: finding devices on the local networks and reading the
// properties their data servers announced. The property and JSON texts handed
// to the caller live in the handle's discovery cache until the next find or
// find-all (each lets go of every such text handed out before, with the
// records they came from) or the handle's end; the id of the last find lives
// until the next find or the handle's end. A caller may pass any of these
// texts back: each call copies its text arguments before it lets any text go.
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/c/ConnectionProxy.hpp"
#include "api/c/OutputCopy.hpp"
#include "api/common/ResultCode.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"

using vantrel::CoreDefaultDeviceConnectivity;
using vantrel::joinLines;

namespace {

using vantrel::result_code::kInvalidArgument;

// Device ids are matched without regard to case by the discovery; the cache
// keys use the same spelling so that "dev2" and "DEV2" share their texts.
using vantrel::toAsciiUpper;

// Cache keys name the device as well as the property, so that a request for
// one device never returns a text obtained for another. A newline cannot
// appear in a device id or a property name, so the keys cannot collide with
// each other or with the reserved slots.
std::string jsonKey(const std::string& deviceId) { return "reserved/json\n" + toAsciiUpper(deviceId); }
std::string propertyKey(const std::string& deviceId, const std::string& name) {
  return "property\n" + toAsciiUpper(deviceId) + "\n" + name;
}

// The cached text of the key, asking the discovery only when the key is not
// cached yet. The slot is created only once the discovery answered, so a
// failed request leaves nothing behind that a later call could hand out as a
// success.
const char* cachedText(VQConnectionProxy& handle, const std::string& key, const std::function<std::string()>& ask) {
  const auto found = handle.discoveryCache.find(key);
  if (found != handle.discoveryCache.end()) return found->second.c_str();
  std::string text = ask();
  std::string& slot = handle.cacheSlot(key);
  slot = std::move(text);
  return slot.c_str();
}

// The core-barrier pattern: the handle's last error becomes the call's
// message whatever the result (empty on success).
// The work is taken by reference: wrapping it costs no memory outside the barrier.
template <class Work>
VQResult_enum onDiscoveryCore(VQConnectionProxy& handle, Work&& work) {
  std::string message;
  const VQResult_enum result = vantrel::runBarrier(work, &message);
  handle.setLastError(message);
  return result;
}

}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIDiscoveryFindAll(VQConnectionProxy* conn, char* deviceIds, uint32_t bufferSize) {
  if (deviceIds == nullptr) return kInvalidArgument;
  std::string text;
  const VQResult_enum result = vantrel::apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
      conn,
      [&](CoreDefaultDeviceConnectivity& discovery) {
        // The scan replaces the records the texts came from: every property
        // and JSON text handed out before goes, and what is read afterwards
        // is its value. The last find's id stays; its record is kept among
        // the latest finds' or replaced by this scan's.
        conn->clearDiscoveryCache();
        text = joinLines(discovery.findAll());
      },
      true);
  return vantrel::copyListResult(result, text, deviceIds, bufferSize);
}

VQ_API_EXPORT VQResult_enum vqAPIDiscoveryFind(VQConnectionProxy* conn, const char* deviceAddress,
                                               const char** deviceId) {
  const vantrel::HandleLease lease = vantrel::leaseConnectionProxy(conn);
  VQConnectionProxy* handle = lease.get();
  if (handle == nullptr || deviceAddress == nullptr || deviceId == nullptr) return kInvalidArgument;
  return onDiscoveryCore(*handle, [&] {
    // The address may be a text handed out before (the last find's id, a
    // property text): it is copied before those go.
    const std::string address = deviceAddress;
    // Every text handed out before becomes invalid here.
    handle->clearDiscoveryCache();
    std::string& slot = handle->cachedDeviceId();
    slot.clear();
    slot = handle->discovery().find(address);
    *deviceId = slot.c_str();
  });
}

VQ_API_EXPORT VQResult_enum vqAPIDiscoveryGet(VQConnectionProxy* conn, const char* deviceId, const char** propsJson) {
  const vantrel::HandleLease lease = vantrel::leaseConnectionProxy(conn);
  VQConnectionProxy* handle = lease.get();
  if (handle == nullptr || deviceId == nullptr || propsJson == nullptr) return kInvalidArgument;
  return onDiscoveryCore(*handle, [&] {
    const std::string id = deviceId;
    *propsJson = cachedText(*handle, jsonKey(id), [&] { return handle->discovery().getAsJson(id); });
  });
}

VQ_API_EXPORT VQResult_enum vqAPIDiscoveryGetValueI(VQConnectionProxy* conn, const char* deviceId, const char* propName,
                                                    int64_t* value) {
  if (deviceId == nullptr || propName == nullptr || value == nullptr) return kInvalidArgument;
  std::int64_t read = 0;
  const VQResult_enum result = vantrel::apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
      conn,
      [&](CoreDefaultDeviceConnectivity& discovery) {
        read = static_cast<std::int64_t>(discovery.getPropInteger(deviceId, propName));
      },
      true);
  if (result == 0) *value = read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIDiscoveryGetValueS(VQConnectionProxy* conn, const char* deviceId, const char* propName,
                                                    const char** value) {
  const vantrel::HandleLease lease = vantrel::leaseConnectionProxy(conn);
  VQConnectionProxy* handle = lease.get();
  if (handle == nullptr || deviceId == nullptr || propName == nullptr || value == nullptr) return kInvalidArgument;
  return onDiscoveryCore(*handle, [&] {
    const std::string id = deviceId;
    const std::string name = propName;
    *value = cachedText(*handle, propertyKey(id, name), [&] { return handle->discovery().getPropString(id, name); });
  });
}

}  // extern "C"
