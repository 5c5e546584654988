#include "api/labview/LvVectorCluster.hpp"

#include <cstring>
#include <string>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "api/labview/LvMemory.hpp"
#include "api/labview/LvRecordArrays.hpp"

namespace vantrel::lv {

namespace {
namespace lvvec {
constexpr std::size_t kHeaderCopy = 38;  // timestamp .. element type, as the entry holds them
constexpr std::size_t kBlockNumber = 12;
constexpr std::size_t kSlots[] = {40, 48, 56, 64, 72, 80};
constexpr LvNumericType kTypes[] = {LV_NUMERIC_UINT8,  LV_NUMERIC_UINT16, LV_NUMERIC_UINT32,
                                    LV_NUMERIC_UINT64, LV_NUMERIC_FLOAT,  LV_NUMERIC_DOUBLE};
constexpr std::uint8_t kLastNumeric = 5, kLastKnown = 8;
}  // namespace lvvec
}  // namespace

// The header members of a vector cluster from a 296-byte entry header.
void writeVectorHeader(void* cluster, const std::uint8_t* entry) noexcept {
  // Bytes 12 to 15 of the entry hold the block number, which the cluster
  // does not carry: its bytes there are padding and are left alone.
  auto* out = static_cast<std::uint8_t*>(cluster);
  std::memcpy(out, entry, lvvec::kBlockNumber);
  std::memcpy(out + lvvec::kBlockNumber + 4, entry + lvvec::kBlockNumber + 4,
              lvvec::kHeaderCopy - lvvec::kBlockNumber - 4);
}

// The vector's elements into the slot of its element type. `available` bounds
// the element bytes readable behind the header.
VQResult_enum convertVectorElements(const std::uint8_t* entry, void* cluster, std::size_t n, std::size_t available) {
  const std::uint8_t type = entry[37];
  if (type > lvvec::kLastKnown) return result_code::kEventTypeMismatch;
  if (type > lvvec::kLastNumeric) return result_code::kSuccess;
  const LvNumericType lvType = lvvec::kTypes[type];
  const std::size_t width = elementSize(lvType);
  if (n > available / width) {
    VQ_THROW(
        VQOutOfRangeException("Vector block of " + std::to_string(n) + " elements exceeds the event's value area."));
  }
  HandleSlot* slot = slotAt(cluster, lvvec::kSlots[type]);
  if (!resizeArray(slot, lvType, n)) return result_code::kAllocationFailed;
  if (n > 0) std::memcpy(elements(*slot, lvType), entry + kVectorDataOffset, n * width);
  return result_code::kSuccess;
}

VQResult_enum convertVectorEntry(const std::uint8_t* entry, void* cluster, std::size_t available) {
  std::uint32_t blockElements;
  std::memcpy(&blockElements, entry + 32, 4);
  writeVectorHeader(cluster, entry);
  return convertVectorElements(entry, cluster, blockElements, available);
}

}  // namespace vantrel::lv
