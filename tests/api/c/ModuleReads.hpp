// A module's results as a caller reads them through the exports.
#pragma once

#include <cstdint>
#include <cstring>

#include "vqAPI.h"

namespace vantrel::testing {

// One read of the module: whether it hands over chunks of a node whose path
// holds `part`.
inline bool readBringsChunksOf(VQConnectionProxy* handle, std::uint64_t module, const char* part) {
  if (vqAPIModRead(handle, module, "") != 0) return false;
  char path[256];
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
  bool found = false;
  while (vqAPIModNextNode(handle, module, path, sizeof path, &valueType, &chunks) == 0) {
    found = found || (chunks > 0 && std::strstr(path, part) != nullptr);
  }
  return found;
}

}  // namespace vantrel::testing
