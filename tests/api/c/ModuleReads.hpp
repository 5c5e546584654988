// A module's results as a caller reads them through the exports.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Everything one read of the module hands over (vqAPIModRead with an empty
// path): each entry of the walk in its order, with a record of each of its
// chunks (vqAPIModGetChunk into a record of its own; null where the call
// converts nothing, as for vectors, or fails, as for a record still empty).
// The records belong to the module and are given back when this goes; it
// must go before the module does.
class ModuleResults {
 public:
  struct Entry {
    std::string path;
    std::uint32_t valueType = 0;
    std::vector<VQModuleEvent*> chunks;
  };

  ModuleResults(VQConnectionProxy* handle, std::uint64_t module) : handle_(handle), module_(module) {
    result_ = vqAPIModRead(handle, module, "");
    if (result_ != 0) return;
    char path[VQ_EVENT_PATH_SIZE];
    Entry entry;
    std::uint64_t chunks = 0;
    while (vqAPIModNextNode(handle, module, path, sizeof path, &entry.valueType, &chunks) == 0) {
      entry.path = path;
      entry.chunks.clear();
      for (std::uint64_t i = 0; i < chunks; ++i) {
        VQModuleEvent* record = nullptr;
        const VQResult_enum converted = vqAPIModGetChunk(handle, module, i, &record);
        if (converted != 0 && chunkResult_ == 0) {
          chunkResult_ = converted;
          char text[1024] = "";
          vqAPIGetLastError(handle, text, sizeof text);
          chunkError_ = path + std::string(": ") + text;
        }
        entry.chunks.push_back(converted == 0 ? record : nullptr);
      }
      entries_.push_back(entry);
    }
  }
  ~ModuleResults() {
    for (const Entry& entry : entries_) {
      for (VQModuleEvent* record : entry.chunks) {
        if (record != nullptr) vqAPIModEventDeallocate(handle_, module_, record);
      }
    }
  }
  ModuleResults(const ModuleResults&) = delete;
  ModuleResults& operator=(const ModuleResults&) = delete;

  // 0 when the read succeeded.
  VQResult_enum result() const { return result_; }
  // The first failure of a chunk's conversion (0 when all were converted)
  // and its path and last-error text.
  VQResult_enum chunkResult() const { return chunkResult_; }
  const std::string& chunkError() const { return chunkError_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry of the path, or null.
  const Entry* find(const std::string& path) const {
    for (const Entry& entry : entries_) {
      if (entry.path == path) return &entry;
    }
    return nullptr;
  }
  // The converted chunks of the path, oldest first (none when the read has
  // no such entry).
  std::vector<VQModuleEvent*> chunksOf(const std::string& path) const {
    std::vector<VQModuleEvent*> chunks;
    if (const Entry* entry = find(path)) {
      for (VQModuleEvent* record : entry->chunks) {
        if (record != nullptr) chunks.push_back(record);
      }
    }
    return chunks;
  }

 private:
  VQConnectionProxy* handle_;
  std::uint64_t module_;
  VQResult_enum result_ = VQ_RESULT_SUCCESS;
  VQResult_enum chunkResult_ = VQ_RESULT_SUCCESS;
  std::string chunkError_;
  std::vector<Entry> entries_;
};

}  // namespace vantrel::testing
