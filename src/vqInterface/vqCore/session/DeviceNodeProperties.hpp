// What a session asks of the device node properties before a vector write,
// and the one process-wide object that answers for every session. Sessions
// of many threads (the caller's and every module's) share that object; the
// node-properties engine behind it is safe for concurrent queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nodes/common/NodeProps.hpp"
#include "nodes/common/ValuePreprocessor.hpp"

namespace vantrel {

class DeviceNodeProperties {
 public:
  virtual ~DeviceNodeProperties() = default;
  // True when the rule of the (lower-cased) path has a property whose key
  // starts with prefix; always true for an empty prefix on a documented node.
  virtual bool hasPropertyPrefix(const std::string& path, const std::string& prefix) = 0;
  // Runs the value preprocessor the node names for the device family on the
  // caller's data; nothing when the node's values pass unchanged. Errors of
  // the preprocessor propagate.
  virtual std::optional<PreprocessedValue> preprocess(const std::string& path, const std::string& familyName,
                                                      const void* data, std::uint32_t elementType,
                                                      std::uint64_t count) = 0;
};

// The device-node engine of the sessions: built once (thread-safely) on first
// use over the compiled-in device-node document, with the XLS waveform
// preprocessor registered, and kept for the life of the process.
const NodeProps& deviceNodeProps();

// The shared device node properties over deviceNodeProps(); safe to call from
// any thread.
DeviceNodeProperties& sharedDeviceNodeProperties();

}  // namespace vantrel
