#include "api/c/ConnectionProxy.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/c/ApiSession.hpp"
#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"

namespace {
using vantrel::result_code::kConnectionInvalid;
}  // namespace

VQConnectionProxy::VQConnectionProxy() {
  discoveryCache.max_load_factor(1.0f);
  lastError.reserve(kLastErrorReserve);
}

VQConnectionProxy::~VQConnectionProxy() = default;

void VQConnectionProxy::setLastError(const std::string& text) noexcept {
  try {
    lastError = text;
  } catch (...) {}
}

void VQConnectionProxy::resetSession() noexcept { session.reset(); }

vantrel::CoreDefaultDeviceConnectivity& VQConnectionProxy::discovery() {
  if (!discoveryFrontEnd) discoveryFrontEnd = std::make_unique<vantrel::CoreDefaultDeviceConnectivity>();
  return *discoveryFrontEnd;
}

void VQConnectionProxy::clearDiscoveryCache() noexcept { discoveryCache.clear(); }

std::string& VQConnectionProxy::cachedDeviceId() { return foundDeviceId; }

std::string& VQConnectionProxy::cachedJson() { return discoveryCache["reserved/json"]; }

std::string& VQConnectionProxy::cacheSlot(const std::string& name) { return discoveryCache[name]; }

namespace vantrel {

// The call lock of one handle. It lives apart from the handle record (shared
// by the registry and the leases), so that a thread waiting for it never
// touches a record that another thread has just freed. Calls get the handle
// in the order they asked for it (each draws a ticket and waits for its
// number to be served), so a thread that gives the handle back and asks
// again at once, as a poll loop does, queues behind the calls that came
// meanwhile. The holding thread may take it again without a ticket (nested
// calls); it is handed on when its outermost hold ends. Nothing here
// allocates.
struct HandleGate {
  std::mutex lock;
  std::condition_variable turn;
  std::uint64_t nextTicket = 0;  // guarded by `lock`
  std::uint64_t serving = 0;     // the ticket whose turn it is; guarded by `lock`
  std::thread::id holder;        // guarded by `lock`; none while nobody holds it
  std::uint32_t depth = 0;       // nested holds of `holder`; guarded by `lock`
  bool live = true;              // guarded by `lock`

  // Waits for this thread's turn (at once when it holds the gate already);
  // false, and nothing held, when the handle was retired before the turn came.
  bool enter() noexcept {
    std::unique_lock guard(lock);
    const std::thread::id self = std::this_thread::get_id();
    if (depth > 0 && holder == self) {
      ++depth;
      return true;
    }
    const std::uint64_t ticket = nextTicket++;
    turn.wait(guard, [&] { return serving == ticket; });
    holder = self;
    depth = 1;
    if (live) return true;
    handOn(guard);
    return false;
  }

  // Ends one hold of the holding thread; the last one hands the gate on.
  void leave() noexcept {
    std::unique_lock guard(lock);
    if (--depth == 0) handOn(guard);
  }

  // Marks the handle retired under the holder's own hold: later turns see it.
  void retire() noexcept {
    std::lock_guard guard(lock);
    live = false;
  }

 private:
  void handOn(std::unique_lock<std::mutex>& guard) noexcept {
    depth = 0;
    holder = std::thread::id();
    ++serving;
    guard.unlock();
    turn.notify_all();
  }
};

namespace {

struct HandleRegistry {
  std::mutex lock;
  std::unordered_map<const VQConnectionProxy*, std::shared_ptr<HandleGate>> live;
};

HandleRegistry& handleRegistry() {
  static auto& instance = *new HandleRegistry();
  return instance;
}

std::shared_ptr<HandleGate> findGate(const VQConnectionProxy* handle, bool remove) {
  HandleRegistry& registry = handleRegistry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.live.find(handle);
  if (found == registry.live.end()) return nullptr;
  std::shared_ptr<HandleGate> gate = found->second;
  if (remove) registry.live.erase(found);
  return gate;
}

}  // namespace

HandleLease::HandleLease(HandleLease&& other) noexcept
    : gate_(std::move(other.gate_)), handle_(std::exchange(other.handle_, nullptr)) {}

HandleLease& HandleLease::operator=(HandleLease&& other) noexcept {
  if (this != &other) {
    if (gate_ && handle_ != nullptr) gate_->leave();
    gate_ = std::move(other.gate_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

HandleLease::~HandleLease() {
  if (gate_ && handle_ != nullptr) gate_->leave();
}

bool registerConnectionProxy(VQConnectionProxy* handle) noexcept {
  try {
    auto gate = std::make_shared<HandleGate>();
    HandleRegistry& registry = handleRegistry();
    std::lock_guard guard(registry.lock);
    return registry.live.emplace(handle, std::move(gate)).second;
  } catch (...) {
    return false;
  }
}

HandleLease leaseConnectionProxy(VQConnectionProxy* handle) noexcept {
  HandleLease lease;
  if (handle == nullptr) return lease;
  std::shared_ptr<HandleGate> gate;
  try {
    gate = findGate(handle, false);
  } catch (...) {
    return lease;
  }
  // Destroyed while this thread waited for its turn.
  if (!gate || !gate->enter()) return lease;
  if (handle->tag != VQConnectionProxy::kAliveTag) {
    gate->leave();
    return lease;
  }
  lease.gate_ = std::move(gate);
  lease.handle_ = handle;
  return lease;
}

bool retireConnectionProxy(VQConnectionProxy* handle) noexcept {
  if (handle == nullptr) return false;
  std::shared_ptr<HandleGate> gate;
  try {
    gate = findGate(handle, true);
  } catch (...) {
    return false;
  }
  if (!gate) return false;
  // Waits for the calls that asked before; those that ask later are refused.
  if (!gate->enter()) return false;
  gate->retire();
  destroyConnectionProxy(handle);
  gate->leave();
  delete handle;
  return true;
}

VQConnectionProxy* checkConnectionProxy(VQConnectionProxy* handle) noexcept {
  if (handle == nullptr) return nullptr;
  try {
    if (!findGate(handle, false)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return handle->tag == VQConnectionProxy::kAliveTag ? handle : nullptr;
}

void destroyConnectionProxy(VQConnectionProxy* handle) noexcept {
  if (handle == nullptr) return;
  try {
    (void)findGate(handle, true);
  } catch (...) {}
  handle->tag = 0;
  // Swapping with empty objects frees the entries, the bucket array and the
  // text's storage.
  std::unordered_map<std::string, std::string>().swap(handle->discoveryCache);
  std::string().swap(handle->foundDeviceId);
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
  const HandleLease lease = leaseConnectionProxy(handle);
  VQConnectionProxy* proxy = lease.get();
  if (proxy == nullptr) return kConnectionInvalid;
  // The failure's text goes straight into the handle's reserved storage: a
  // copy made afterwards could run out of memory and lose what the call
  // reports (a loss the poll took from its queue).
  const VQResult_enum result = runBarrier(
      [&] {
        Target& target = ensureTarget(*proxy, static_cast<Target*>(nullptr));
        work(target);
      },
      storeError ? &proxy->lastError : nullptr);
  if (storeError && result == result_code::kSuccess) proxy->lastError.clear();
  return result;
}

template VQResult_enum apiExceptionBarrier<ApiSession>(VQConnectionProxy*, const std::function<void(ApiSession&)>&,
                                                       bool);
template VQResult_enum apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
    VQConnectionProxy*, const std::function<void(CoreDefaultDeviceConnectivity&)>&, bool);

}  // namespace vantrel
