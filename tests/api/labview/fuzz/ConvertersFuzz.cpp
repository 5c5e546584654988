// Event converters on arbitrary event contents: byte 0 picks the value type,
// bytes 1 to 4 are the count, bytes 5 to 8 the value pointer's offset into
// the value area, the rest the values. Arrays come from a small host stand-in.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "event/VQEvent.hpp"
#include "vqLabVIEW.h"

namespace {
// Every handle the stand-in made, freed after each conversion.
std::vector<void**>& fuzzHandles() {
  // The list lives inside the function, so it is built on first use. NumericArrayResize adds to it
  // and fuzzFreeHandles empties it.
  static std::vector<void**> handles;
  return handles;
}
}  // namespace

// Allocates the new block before touching the old one, so a failed allocation returns 2 and leaves
// the caller's handle as it was. Values are not carried over on a resize.
extern "C" std::int32_t NumericArrayResize(std::int32_t typeCode, std::int32_t, void* slot, std::size_t count) {
  // Bytes per element, with 1 for codes not named here. Type code 10 with count 3 gives 8 + 8 * 3
  // = 32 bytes.
  const std::size_t width = typeCode == 13                                       ? 16
                            : (typeCode == 4 || typeCode == 8 || typeCode == 10) ? 8
                            : (typeCode == 3 || typeCode == 7 || typeCode == 9)  ? 4
                            : (typeCode == 2 || typeCode == 6)                   ? 2
                                                                                 : 1;
  auto* handle = static_cast<void***>(slot);
  void* block = std::malloc(8 + width * count);
  if (block == nullptr) return 2;
  if (*handle == nullptr) {
    *handle = new void*(block);
    fuzzHandles().push_back(*handle);
  } else {
    // The handle itself stays the same and only its block is swapped, so the entry already in the
    // list remains valid and must not be added again.
    std::free(**handle);
    **handle = block;
  }
  return 0;
}

namespace {

constexpr std::uint32_t kFuzzTypes[] = {3, 4, 5, 6, 7, 8, 32, 33, 34, 35, 36, 38, 46, 47, 67, 68, 16, 48};

// Frees the block before the handle that points to it. Clearing the list keeps the next
// converter's pass from freeing the same handles twice.
void fuzzFreeHandles() {
  for (void** handle : fuzzHandles()) {
    std::free(*handle);
    delete handle;
  }
  fuzzHandles().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  // One event serves every input, so whatever an input leaves unset carries over from the one
  // before.
  static auto* event = new vantrel::VQEvent;
  // The modulo keeps the index inside the 18 entries: byte 20 gives index 2, value type 5.
  event->valueType = kFuzzTypes[data[0] % (sizeof kFuzzTypes / sizeof kFuzzTypes[0])];
  // The count is taken as it comes, so it may claim far more values than the input supplies.
  std::memcpy(&event->count, data + 1, 4);
  std::uint32_t offset;
  std::memcpy(&offset, data + 5, 4);
  // The offset runs from 0 to the area size inclusive, so the pointer can also sit exactly at the
  // end of the area, with no value behind it.
  event->value = event->data + offset % (vantrel::kVQEventValueAreaSize + 1);
  // Clearing first keeps the values of a longer earlier input from showing behind a shorter one.
  // Input past 4096 value bytes is ignored.
  std::memset(event->data, 0, 4096);
  std::memcpy(event->data, data + 9, std::min<std::size_t>(size - 9, 4096));
  // Fifteen characters and the terminating null.
  std::memcpy(event->path, "/DEV1/DEMODS/S/", 16);
  auto* e = reinterpret_cast<const VQEvent*>(event);
  using Converter = VQResult_enum (*)(const VQEvent*, void*);
  const Converter converters[] = {vqDemodSampleToLV,   vqDemodSampleToLVEx, vqDoubleDataTSToLV, vqIntDataTSToLV,
                                  vqComplexDataTSToLV, vqAuxInSampleToLV,   vqDIOSampleToLV,    vqCNTSampleToLV,
                                  vqTRIGSampleToLV,    vqImpSampleToLVEx,   vqByteArrayToLV,    vqPWAWaveToLVSingle,
                                  vqScopeWaveToLV,     vqCoreVector};
  for (Converter convert : converters) {
    std::uint8_t cluster[152] = {};
    // The result is ignored, since refusing an event is a valid outcome here.
    convert(e, cluster);
    fuzzFreeHandles();
  }
  return 0;
}
