// A stand-in for the LabVIEW host's memory manager: handles laid out as the
// host lays them out (int32 count, elements at byte 4 or 8), resizes counted,
// and refusals injected on demand. The test executable exports
// NumericArrayResize so that the library resolves it as it would in a host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel::lvtest {

using Handle = void**;

// Atomic: the exports may resize from several threads at once.
struct HostState {
  std::atomic<int> resizeCalls{0};
  std::atomic<int> refuseFromCall{-1};  // refuse every call from this (0-based) call on; -1 never
};
HostState& host();
// Resets the counters and stops refusing.
void resetHost();

// Frees a handle made by the host stand-in (null is fine).
void freeHandle(Handle handle);

// A new handle of n elements of the type code, count set.
Handle makeHandle(std::int32_t typeCode, std::int32_t n);

std::int32_t handleCount(Handle handle);
std::size_t hostElementOffset(std::int32_t typeCode);

template <class V>
std::vector<V> handleValues(Handle handle, std::int32_t typeCode) {
  std::vector<V> out(static_cast<std::size_t>(handleCount(handle)));
  if (!out.empty()) {
    std::memcpy(out.data(), static_cast<std::uint8_t*>(*handle) + hostElementOffset(typeCode), out.size() * sizeof(V));
  }
  return out;
}

inline std::string handleText(Handle handle) {
  const auto bytes = handleValues<char>(handle, 5);
  return std::string(bytes.begin(), bytes.end());
}

// A caller's cluster: zeroed bytes whose handle slots are freed at the end.
class Cluster {
 public:
  explicit Cluster(std::size_t size, std::uint8_t fill = 0) : bytes_(size, fill) {}
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  void* data() { return bytes_.data(); }
  Handle& slot(std::size_t offset) { return *reinterpret_cast<Handle*>(bytes_.data() + offset); }
  template <class V>
  V at(std::size_t offset) const {
    V v;
    std::memcpy(&v, bytes_.data() + offset, sizeof v);
    return v;
  }
  // Marks the offsets that hold handles (freed by the destructor).
  void handlesAt(std::initializer_list<std::size_t> offsets) { slots_.insert(slots_.end(), offsets); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> slots_;
};

}  // namespace vantrel::lvtest
