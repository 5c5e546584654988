// Bookkeeping of one chunk of node history that modules fill and the file
// writers save. Chunks share headers through shared pointers.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

struct ChunkHeader {
  // Value-initialised header: every field zero, name empty (flags bit 3 clear).
  ChunkHeader() = default;
  // Constructed header of a module result chunk: systemtime now, created and
  // changed timestamp at the device timestamp, flags 0x38.
  ChunkHeader(std::uint64_t timestamp, std::string name);

  void setFlag(std::uint32_t mask, bool on) noexcept { flags = on ? (flags | mask) : (flags & ~mask); }
  bool isFinished() const noexcept { return (flags & 1u) != 0; }
  bool isInitialized() const noexcept { return (flags & 8u) != 0; }
  // Replaces moduleFlags by value shifted into the mask; a zero mask is ignored.
  void setMaskedField(std::uint32_t mask, std::uint32_t value) noexcept;

  std::uint64_t systemtime = 0;  // whole seconds since 1970-01-01 UTC
  std::uint64_t createdtimestamp = 0;
  std::uint64_t changedtimestamp = 0;
  std::uint32_t flags = 0;
  std::uint32_t moduleFlags = 0;
  std::uint64_t chunksizebytes = 0;
  std::string name;
  std::uint32_t status = 0;  // bit 0 selected, bit 1 color set, bit 2 name set
  std::uint32_t groupindex = 0;
  std::uint32_t color = 0;
  std::uint32_t activerow = 0;
  std::uint64_t triggernumber = 0;
  std::uint32_t gridrows = 0;
  std::uint32_t gridcols = 0;
  std::uint32_t gridreserved = 0;
  std::uint32_t gridmode = 0;
  std::uint32_t gridoperation = 0;
  std::uint32_t griddirection = 0;
  std::uint32_t gridrepetitions = 0;
  double gridcoldelta = 0.0;
  double gridcoloffset = 0.0;
  double gridrowdelta = 0.0;
  double gridrowoffset = 0.0;
  double bandwidth = 0.0;
  double center = 0.0;
  double nenbw = 0.0;
};

}  // namespace vantrel
