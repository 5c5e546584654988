// What the module pages of the reference (docs/modules) tell a caller about
// results, run as the pages describe it: a handle connected to a new
// simulated data server, modules made and used through the exported calls
// only, and the results walked as docs/README.md "Reading module results"
// says.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "support/Eventually.hpp"
#include "vqAPI.h"

namespace vantrel::docs {

// One result path of a walk and its first chunk's record, copied.
struct WalkedEntry {
  std::string path;
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
  std::uint32_t count = 0;          // entries of chunk 0 (0 when it was not converted)
  std::vector<std::uint8_t> value;  // the payload of chunk 0 as vqAPIModGetChunk filled it
};

// The bytes of a file (empty when it cannot be read).
inline std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A point of an advisor wave (value type 66).
struct WavePoint {
  double grid = 0;
  double x = 0;
  double y = 0;
};

// The points of an advisor-wave payload: a 32-byte header with the point
// count at offset 8, then three doubles a point. Empty for a short payload.
inline std::vector<WavePoint> wavePoints(const std::vector<std::uint8_t>& payload) {
  std::vector<WavePoint> points;
  if (payload.size() < 32) return points;
  std::uint64_t count = 0;
  std::memcpy(&count, payload.data() + 8, sizeof count);
  if (count > (payload.size() - 32) / 24) return points;
  points.resize(count);
  for (std::uint64_t k = 0; k < count; ++k) std::memcpy(&points[k], payload.data() + 32 + 24 * k, 24);
  return points;
}

class PageRun : public testing::SimHandle {
 protected:
  std::uint64_t create(const char* name) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, name), 0u) << lastError();
    return module;
  }

  std::int64_t getInt(std::uint64_t module, const char* path) {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIModGetInteger(handle_, module, path, &value), 0u) << path << ": " << lastError();
    return value;
  }
  double getDouble(std::uint64_t module, const char* path) {
    double value = -1;
    EXPECT_EQ(vqAPIModGetDouble(handle_, module, path, &value), 0u) << path << ": " << lastError();
    return value;
  }
  std::string getString(std::uint64_t module, const char* path) {
    std::vector<char> text(1 << 16);
    std::int32_t length = 0;
    EXPECT_EQ(vqAPIModGetString(handle_, module, path, text.data(), &length, static_cast<std::int32_t>(text.size())),
              0u)
        << path << ": " << lastError();
    return std::string(text.data());
  }
  void setInt(std::uint64_t module, const char* path, std::int64_t value) {
    EXPECT_EQ(vqAPIModSetIntegerData(handle_, module, path, value), 0u) << path << ": " << lastError();
  }
  void setDouble(std::uint64_t module, const char* path, double value) {
    EXPECT_EQ(vqAPIModSetDoubleData(handle_, module, path, value), 0u) << path << ": " << lastError();
  }
  void setString(std::uint64_t module, const char* path, const std::string& value) {
    EXPECT_EQ(vqAPIModSetString(handle_, module, path, value.c_str()), 0u) << path << ": " << lastError();
  }

  // vqAPIModRead(path) and the walk over what it handed over, chunk 0 of
  // every entry converted.
  std::vector<WalkedEntry> read(std::uint64_t module, const char* path) {
    std::vector<WalkedEntry> entries;
    EXPECT_EQ(vqAPIModRead(handle_, module, path), 0u) << lastError();
    char name[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    VQModuleEvent* record = nullptr;
    while (vqAPIModNextNode(handle_, module, name, sizeof name, &valueType, &chunks) == 0) {
      WalkedEntry entry;
      entry.path = name;
      entry.valueType = valueType;
      entry.chunks = chunks;
      if (chunks > 0 && vqAPIModGetChunk(handle_, module, 0, &record) == 0 && record != nullptr &&
          record->valueType == valueType) {
        entry.count = record->count;
        const std::uint64_t start = offsetof(VQModuleEvent, chunkHeader) + sizeof(VQChunkHeader);
        const std::uint64_t payload = record->allocatedSize > start ? record->allocatedSize - start : 0;
        const auto* bytes = static_cast<const std::uint8_t*>(record->value);
        entry.value.assign(bytes, bytes + payload);
      }
      entries.push_back(std::move(entry));
    }
    if (record != nullptr) {
      EXPECT_EQ(vqAPIModEventDeallocate(handle_, module, record), 0u) << lastError();
    }
    return entries;
  }

  static const WalkedEntry* find(const std::vector<WalkedEntry>& entries, const std::string& path) {
    for (const WalkedEntry& entry : entries) {
      if (entry.path == path) return &entry;
    }
    return nullptr;
  }

  // Waits (bounded) until the integer parameter reads `value`. A get that
  // returns a failure of the module's thread instead adds its text to
  // failures_.
  bool waitForInt(std::uint64_t module, const char* path, std::int64_t value) {
    return testing::eventually([&] {
      std::int64_t now = -1;
      if (vqAPIModGetInteger(handle_, module, path, &now) != 0) {
        failures_.push_back(lastError());
        return false;
      }
      return now == value;
    });
  }

  std::vector<std::string> failures_;
};

}  // namespace vantrel::docs
