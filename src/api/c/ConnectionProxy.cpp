#include "api/c/ConnectionProxy.hpp"

#include <utility>

#include "api/c/ApiSession.hpp"
#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"

namespace {
using vantrel::result_code::kConnectionInvalid;
}  // namespace

VQConnectionProxy::VQConnectionProxy() { discoveryCache.max_load_factor(1.0f); }

VQConnectionProxy::~VQConnectionProxy() = default;

void VQConnectionProxy::setLastError(const std::string& text) noexcept {
  try {
    lastError = text;
  } catch (...) {
  }
}

void VQConnectionProxy::resetSession() noexcept { session.reset(); }

vantrel::CoreDefaultDeviceConnectivity& VQConnectionProxy::discovery() {
  if (!discoveryFrontEnd) discoveryFrontEnd = std::make_unique<vantrel::CoreDefaultDeviceConnectivity>();
  return *discoveryFrontEnd;
}

void VQConnectionProxy::clearDiscoveryCache() noexcept { discoveryCache.clear(); }

std::string& VQConnectionProxy::cachedDeviceId() { return discoveryCache["reserved/deviceId"]; }

std::string& VQConnectionProxy::cachedJson() { return discoveryCache["reserved/json"]; }

std::string& VQConnectionProxy::cacheSlot(const std::string& name) { return discoveryCache[name]; }

namespace vantrel {

VQConnectionProxy* checkConnectionProxy(VQConnectionProxy* handle) noexcept {
  return handle != nullptr && handle->tag == VQConnectionProxy::kAliveTag ? handle : nullptr;
}

void destroyConnectionProxy(VQConnectionProxy* handle) noexcept {
  if (handle == nullptr) return;
  handle->tag = 0;
  // Swapping with empty objects frees the entries, the bucket array and the
  // text's storage.
  std::unordered_map<std::string, std::string>().swap(handle->discoveryCache);
  std::string().swap(handle->lastError);
  handle->discoveryFrontEnd.reset();
  handle->session.reset();
}

VQResult_enum runBarrier(const std::function<void()>& work, std::string* message) {
  return static_cast<VQResult_enum>(exceptionBarrier(work, message));
}

namespace {

ApiSession& ensureTarget(VQConnectionProxy& handle, ApiSession*) {
  if (!handle.session) handle.session = std::make_unique<ApiSession>();
  return *handle.session;
}

CoreDefaultDeviceConnectivity& ensureTarget(VQConnectionProxy& handle, CoreDefaultDeviceConnectivity*) {
  return handle.discovery();
}

}  // namespace

template <class Target>
VQResult_enum apiExceptionBarrier(VQConnectionProxy* handle, const std::function<void(Target&)>& work,
                                  bool storeError) {
  VQConnectionProxy* proxy = checkConnectionProxy(handle);
  if (proxy == nullptr) return kConnectionInvalid;
  std::string message;
  const VQResult_enum result = runBarrier(
      [&] {
        Target& target = ensureTarget(*proxy, static_cast<Target*>(nullptr));
        work(target);
      },
      &message);
  if (storeError) proxy->setLastError(message);
  return result;
}

template VQResult_enum apiExceptionBarrier<ApiSession>(VQConnectionProxy*, const std::function<void(ApiSession&)>&,
                                                       bool);
template VQResult_enum apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
    VQConnectionProxy*, const std::function<void(CoreDefaultDeviceConnectivity&)>&, bool);

}  // namespace vantrel
