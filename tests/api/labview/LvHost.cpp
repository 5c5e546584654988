#include "api/labview/LvHost.hpp"

#include <cstdlib>

namespace vantrel::lvtest {

namespace {

std::size_t hostElementSize(std::int32_t typeCode) {
  switch (typeCode) {
    case 2:
    case 6: return 2;
    case 3:
    case 7:
    case 9: return 4;
    case 4:
    case 8:
    case 10: return 8;
    case 13: return 16;
    default: return 1;
  }
}

}  // namespace

HostState& host() {
  static HostState state;
  return state;
}

void resetHost() {
  host().resizeCalls = 0;
  host().refuseFromCall = -1;
}

std::size_t hostElementOffset(std::int32_t typeCode) { return hostElementSize(typeCode) >= 8 ? 8 : 4; }

void freeHandle(Handle handle) {
  if (handle == nullptr) return;
  std::free(*handle);
  delete handle;
}

std::int32_t handleCount(Handle handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  std::int32_t n;
  std::memcpy(&n, *handle, sizeof n);
  return n;
}

Handle makeHandle(std::int32_t typeCode, std::int32_t n) {
  Handle h = new void*(std::calloc(1, hostElementOffset(typeCode) + hostElementSize(typeCode) * n + 1));
  std::memcpy(*h, &n, sizeof n);
  return h;
}

Cluster::~Cluster() {
  for (std::size_t offset : slots_) freeHandle(slot(offset));
}

}  // namespace vantrel::lvtest

// The host's resize: a new handle when the slot is empty, else the block is
// reallocated in place of the old one. The count is left to the caller; the
// new elements hold garbage (0xCD) so that a caller relying on them shows.
extern "C" __attribute__((visibility("default"))) std::int32_t NumericArrayResize(std::int32_t typeCode,
                                                                                  std::int32_t numDims,
                                                                                  void* handleSlot, std::size_t count) {
  using namespace vantrel::lvtest;
  HostState& state = host();
  const int call = state.resizeCalls++;
  if (state.refuseFromCall >= 0 && call >= state.refuseFromCall) return 2;
  if (numDims != 1 || handleSlot == nullptr) return 1;
  auto* slot = static_cast<Handle*>(handleSlot);
  const std::size_t bytes = hostElementOffset(typeCode) + hostElementSize(typeCode) * count;
  if (*slot == nullptr) {
    void* block = std::malloc(bytes + 1);
    if (block == nullptr) return 2;
    std::memset(block, 0xCD, bytes + 1);
    std::memset(block, 0, 4);
    *slot = new void*(block);
    return 0;
  }
  const std::int32_t old = handleCount(*slot);
  void* block = std::realloc(**slot, bytes + 1);
  if (block == nullptr) return 2;
  const std::size_t oldBytes = hostElementOffset(typeCode) + hostElementSize(typeCode) * static_cast<std::size_t>(old);
  if (bytes + 1 > oldBytes) std::memset(static_cast<std::uint8_t*>(block) + oldBytes, 0xCD, bytes + 1 - oldBytes);
  **slot = block;
  return 0;
}
