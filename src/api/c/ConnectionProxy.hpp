// The connection handle of the C API and the barrier through which every
// export that takes a handle runs its work. The handle record is the type
// that the public header declares opaque, so it lives in the global
// namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "vqAPI.h"

namespace vantrel {
class ApiSession;
class CoreDefaultDeviceConnectivity;
}  // namespace vantrel

struct VQConnectionProxy {
  static constexpr std::uint32_t kAliveTag = 0x6d41c7c3;

  VQConnectionProxy();
  ~VQConnectionProxy();
  VQConnectionProxy(const VQConnectionProxy&) = delete;
  VQConnectionProxy& operator=(const VQConnectionProxy&) = delete;

  // Assigns the last error; a failure while assigning is swallowed.
  void setLastError(const std::string& text) noexcept;
  // Destroys and forgets the session (after a failed connect).
  void resetSession() noexcept;
  // The discovery front end, made on first use.
  vantrel::CoreDefaultDeviceConnectivity& discovery();
  void clearDiscoveryCache() noexcept;
  // Cache slots that keep texts handed out to C callers alive; a missing key
  // is inserted with an empty text.
  std::string& cachedDeviceId();
  std::string& cachedJson();
  std::string& cacheSlot(const std::string& name);

  std::uint32_t tag = kAliveTag;
  std::unique_ptr<vantrel::ApiSession> session;
  std::unique_ptr<vantrel::CoreDefaultDeviceConnectivity> discoveryFrontEnd;
  std::string lastError;
  std::unordered_map<std::string, std::string> discoveryCache;
};

namespace vantrel {

// The handle when it is non-null and alive, else null. A handle that is not
// alive is never read beyond its tag.
VQConnectionProxy* checkConnectionProxy(VQConnectionProxy* handle) noexcept;

// Teardown of a handle: tag, discovery cache, last error, discovery front
// end, then the session (modules stopped, server connection closed).
void destroyConnectionProxy(VQConnectionProxy* handle) noexcept;

// Runs work on the handle's session (or discovery front end), creating it on
// first use, and turns every exception into a result code. An invalid handle
// gives 0x800C and nothing is written. With storeError the handle's last
// error becomes the failure's text, or empty on success.
template <class Target>
VQResult_enum apiExceptionBarrier(VQConnectionProxy* handle, const std::function<void(Target&)>& work,
                                  bool storeError);

extern template VQResult_enum apiExceptionBarrier<ApiSession>(VQConnectionProxy*,
                                                              const std::function<void(ApiSession&)>&, bool);
extern template VQResult_enum apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
    VQConnectionProxy*, const std::function<void(CoreDefaultDeviceConnectivity&)>&, bool);

// Runs work under the core barrier; the message (when not null) receives the
// failure's text.
VQResult_enum runBarrier(const std::function<void()>& work, std::string* message = nullptr);

}  // namespace vantrel
