// What a session asks of the device node properties before a vector write,
// and the one process-wide object that answers for every session. Sessions of
// many threads (the caller's and every module's) share that object, so its
// lookups and its path cache are serialised by a lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// A vector after its node's value preprocessor ran: owned bytes, their
// element type and count.
struct PreprocessedVector {
  std::vector<std::uint8_t> buffer;
  std::uint32_t elementType = 0;
  std::uint64_t count = 0;
};

class DeviceNodeProperties {
 public:
  virtual ~DeviceNodeProperties() = default;
  // True when the rule of the (lower-cased) path has a property whose key
  // starts with prefix; always true for an empty prefix.
  virtual bool hasPropertyPrefix(const std::string& path, const std::string& prefix) = 0;
  // Runs the value preprocessor the node names for the device family on the
  // caller's data; nothing when the node's values pass unchanged. Errors of
  // the preprocessor propagate.
  virtual std::optional<PreprocessedVector> preprocess(const std::string& path, const std::string& familyName,
                                                       const void* data, std::uint32_t elementType,
                                                       std::uint64_t count) = 0;
};

// The shared device node properties, built once (thread-safely) on first use
// and kept for the life of the process; safe to call from any thread.
DeviceNodeProperties& sharedDeviceNodeProperties();

}  // namespace vantrel
