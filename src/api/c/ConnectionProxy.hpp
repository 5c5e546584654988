// The connection handle of the C API and the barrier through which every
// export that takes a handle runs its work. The handle record is the type
// that the public header declares opaque, so it lives in the global
// namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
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
  // Lets go of every property and JSON text handed out by the discovery
  // calls (each find and find-all does); the id of the last find stays.
  void clearDiscoveryCache() noexcept;
  // The id the last vqAPIDiscoveryFind handed out (empty after a failed
  // one); only the next find replaces it.
  std::string& cachedDeviceId();
  // Cache slots that keep texts handed out to C callers alive; a missing key
  // is inserted with an empty text.
  std::string& cachedJson();
  std::string& cacheSlot(const std::string& name);

  std::uint32_t tag = kAliveTag;
  std::unique_ptr<vantrel::ApiSession> session;
  std::unique_ptr<vantrel::CoreDefaultDeviceConnectivity> discoveryFrontEnd;
  // Holds kLastErrorReserve characters from the start, so that a failure's
  // text is stored without taking memory (a longer one may be cut when
  // memory runs out).
  std::string lastError;
  static constexpr std::size_t kLastErrorReserve = 4096;
  std::unordered_map<std::string, std::string> discoveryCache;
  // Kept apart from discoveryCache, so that a find-all between two finds
  // leaves it valid.
  std::string foundDeviceId;
};

namespace vantrel {

struct HandleGate;

// Exclusive use of one live handle for the length of a call. Handles made by
// vqAPIInit are kept in a process-wide registry until vqAPIDestroy; a lease is
// granted only for a registered handle, so a destroyed or foreign pointer is
// refused without reading the memory it points to. The lease holds the
// handle's call lock: calls on one handle from several threads run one after
// the other, in the order they asked for it (a thread that asks again at once
// queues behind the others; a thread may nest leases of a handle it holds, so
// an export that makes several calls holds the handle across them), and the
// handle cannot be destroyed while a call runs on it.
class HandleLease {
 public:
  HandleLease() = default;
  HandleLease(HandleLease&&) noexcept;
  HandleLease& operator=(HandleLease&&) noexcept;
  ~HandleLease();

  // The handle, or null when it is not a live registered handle.
  VQConnectionProxy* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  friend HandleLease leaseConnectionProxy(VQConnectionProxy* handle) noexcept;
  std::shared_ptr<HandleGate> gate_;
  VQConnectionProxy* handle_ = nullptr;
};

// Adds a handle made by vqAPIInit to the registry of live handles; false when
// the registry could not take it (out of memory).
bool registerConnectionProxy(VQConnectionProxy* handle) noexcept;

// A lease on the handle; empty when the handle is null, not registered or
// destroyed before its turn came. Blocks while other threads run or wait for
// calls on the handle that asked before; takes no memory.
HandleLease leaseConnectionProxy(VQConnectionProxy* handle) noexcept;

// Removes the handle from the registry, waits for the calls that asked for
// the handle before (later ones are refused), tears it down and frees it. False (and nothing touched) when the handle
// is not registered, so a second destroy is refused.
bool retireConnectionProxy(VQConnectionProxy* handle) noexcept;

// The handle when it is registered and alive, else null; never reads an
// unregistered pointer. Takes no call lock: for checks only.
VQConnectionProxy* checkConnectionProxy(VQConnectionProxy* handle) noexcept;

// Teardown of a handle: leaves the registry, then tag, discovery cache and
// found id, last error, discovery front end, then the session (modules stopped, server
// connection closed). Does not free the record.
void destroyConnectionProxy(VQConnectionProxy* handle) noexcept;

// Runs work on the handle's session (or discovery front end), creating it on
// first use, under a lease of the handle, and turns every exception into a
// result code. An invalid handle gives kConnectionInvalid and nothing is written. With storeError the handle's last
// error becomes the failure's text, or empty on success.
template <class Target>
VQResult_enum apiExceptionBarrier(VQConnectionProxy* handle, const std::function<void(Target&)>& work, bool storeError);
// The same for any other callable, handed on by reference (see
// exceptionBarrier: wrapping it takes no memory outside the barrier).
template <class Target, class Work>
requires(!std::is_same_v<std::decay_t<Work>, std::function<void(Target&)>>) VQResult_enum
    apiExceptionBarrier(VQConnectionProxy* handle, Work&& work, bool storeError) {
  return apiExceptionBarrier<Target>(handle, std::function<void(Target&)>(std::ref(work)), storeError);
}

extern template VQResult_enum apiExceptionBarrier<ApiSession>(VQConnectionProxy*,
                                                              const std::function<void(ApiSession&)>&, bool);
extern template VQResult_enum apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
    VQConnectionProxy*, const std::function<void(CoreDefaultDeviceConnectivity&)>&, bool);

// Runs work under the core barrier; the message (when not null) receives the
// failure's text.
VQResult_enum runBarrier(const std::function<void()>& work, std::string* message = nullptr);
// The same for any other callable, handed on by reference.
template <class Work>
requires(!std::is_same_v<std::decay_t<Work>, std::function<void()>>) VQResult_enum
    runBarrier(Work&& work, std::string* message = nullptr) {
  return runBarrier(std::function<void()>(std::ref(work)), message);
}

}  // namespace vantrel
