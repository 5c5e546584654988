// The module chunk exports: each runs its reader on the module's current
// result node through the handle's barrier, so the outcome becomes the
// handle's last error.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "api/labview/LvChunkReaders.hpp"
#include "api/labview/LvMemory.hpp"
#include "api/labview/LvVectorCluster.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqLabVIEW.h"

namespace {

using namespace vantrel::result_code;

using LvReader = void (*)(const std::shared_ptr<vantrel::VqNode>&, void*, std::uint64_t);

// The node lookup, both checks and the reader run inside the barrier, so an exception from any of
// them comes back as a result code instead of leaving a C function. conn is not tested here but
// handed straight to the barrier.
VQResult_enum lvReadModuleChunk(VQConnectionProxy* conn, std::uint64_t module, void* cluster, std::uint64_t n,
                                LvReader reader) {
  // A lambda, not a std::function: making one could take memory outside the barrier.
  const auto work = [&](vantrel::ApiSession& session) {
    // The reader holds its own reference, so the node outlives a concurrent
    // replacement of the module's results.
    const std::shared_ptr<vantrel::VqNode> node = session.moduleResultNode(module).second;
    // A module without a result node is refused before the cluster is looked at, so no reader gets
    // an empty pointer on this path.
    if (!node) VQ_THROW(vantrel::ApiCommandException());
    // Tested inside the barrier so that the message can become the handle's last error; the vector
    // export below tests its pointers first and returns a bare code.
    if (cluster == nullptr) VQ_THROW(vantrel::VQException("The cluster address is null."));
    reader(node, cluster, n);
  };
  return vantrel::apiExceptionBarrier<vantrel::ApiSession>(conn, work, true);
}

}  // namespace

// A negative n becomes a huge unsigned position: -1 turns into 18446744073709551615, which the
// readers' range check refuses. The reader argument is looked up in vantrel::lv and must have the
// LvReader signature.
#define VQ_LV_CHUNK_EXPORT(name, reader)                                                                 \
  VQ_API_EXPORT VQResult_enum name(VQConnectionProxy* conn, uint64_t module, void* cluster, int64_t n) { \
    return lvReadModuleChunk(conn, module, cluster, static_cast<std::uint64_t>(n), vantrel::lv::reader); \
  }

extern "C" {
VQ_LV_CHUNK_EXPORT(vqAPILVModGetSweeperDemodWaveChunk, lookupToSweeperDemodWave)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetSweeperDoubleWaveChunk, lookupToSweeperDoubleWave)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetSweeperImpedanceWaveChunk, lookupToSweeperImpedanceWave)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetSpectrumWaveChunk, lookupToSpectrumWave)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetAdvisorWaveChunk, lookupToAdvisorWave)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetDoubleChunk, lookupToDoubleDataTS)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetIntegerChunk, lookupToIntegerDataTS)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetStringChunk, lookupToBytesDataTS)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetDemodSample, lookupToDemodSample)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetCntSample, lookupToCntSample)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetTrigSample, lookupToTrigSample)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetImpSample, lookupToImpSample)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetAuxinSample, lookupToAuxInData)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetHeader, lookupToChunkHeader)
VQ_LV_CHUNK_EXPORT(vqAPILVModGetScopeWave, lookupToScopeWave)

VQ_API_EXPORT VQResult_enum vqAPIModGetVectorLV(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                void* cluster) {
  if (path == nullptr || cluster == nullptr) return kInvalidArgument;
  // The vector is read once, its size and its elements together, so neither
  // another thread's set of it nor the module's own update comes between
  // them. An empty vector writes nothing, as a size query that fits.
  std::vector<std::uint8_t> buffer;
  std::int32_t elementType = 0;
  std::uint32_t elements = 0;
  std::uint32_t bytes = 0;
  const auto work = [&](vantrel::ApiSession& session) {
    const vantrel::CoreVectorData vector = session.getVector(handle, path);
    const std::size_t size = vector.data() ? vector.data()->size() : 0;
    if (size == 0) return;
    // The byte count and the element count are both handed on as 32-bit values, so a longer vector
    // is refused before anything is copied.
    if (size > UINT32_MAX) VQ_THROW(vantrel::ApiLengthException());
    // Leaves room for the header in front of the elements, zeroed, so header bytes not set below
    // stay zero.
    buffer.assign(vantrel::lv::kVectorDataOffset + size, 0);
    std::memcpy(buffer.data() + vantrel::lv::kVectorDataOffset, vector.data()->data(), size);
    elementType = static_cast<std::int32_t>(vector.elementType());
    const std::size_t width = vantrel::vectorElementSize(vector.elementType());
    // Counts whole elements: 24 bytes of width 8 give 3. A type of width 0 gives 0 instead of a
    // division by zero.
    elements = static_cast<std::uint32_t>(width == 0 ? 0 : size / width);
    bytes = static_cast<std::uint32_t>(size);
  };
  const VQResult_enum r = vantrel::apiExceptionBarrier<vantrel::ApiSession>(conn, work, true);
  if (r != kSuccess || buffer.empty()) return r;
  // The type gets a single byte of the header, so a value outside 0 to 255 is refused while the
  // cluster is still untouched.
  if (elementType < 0 || elementType > 255) return kEventTypeMismatch;
  const std::uint64_t count = elements;
  // The element count is stored twice, as 64 bits at offset 16 and as 32 bits at offset 32.
  std::memcpy(buffer.data() + 16, &count, 8);
  std::memcpy(buffer.data() + 32, &elements, 4);
  buffer[37] = static_cast<std::uint8_t>(elementType);
  vantrel::lv::writeVectorHeader(cluster, buffer.data());
  VQResult_enum converted = kSuccess;
  // The session work is done by now, so the conversion runs on the private copy under a barrier
  // that takes no handle. The conversion's own code comes out through converted; a barrier failure
  // takes precedence over it.
  const VQResult_enum barrier = vantrel::runBarrier(
      [&] { converted = vantrel::lv::convertVectorElements(buffer.data(), cluster, elements, bytes); });
  return barrier != kSuccess ? barrier : converted;
}

VQ_API_EXPORT VQResult_enum vqDemodSingleSampleToLV(VQConnectionProxy* conn, const char* path, void* cluster) {
  if (path == nullptr || cluster == nullptr) return kInvalidArgument;
  VQDemodSample s{};
  const VQResult_enum r = vqAPIGetDemodSample(conn, path, &s);
  // A failed read returns with the cluster as the caller left it.
  if (r != kSuccess) return r;
  // Each field starts at a multiple of eight, from 0 to 64, whatever its own width.
  vantrel::lv::putAt(cluster, 0, s.timeStamp);
  vantrel::lv::putAt(cluster, 8, s.x);
  vantrel::lv::putAt(cluster, 16, s.y);
  vantrel::lv::putAt(cluster, 24, s.phase);
  vantrel::lv::putAt(cluster, 32, s.frequency);
  vantrel::lv::putAt(cluster, 40, s.bits);
  vantrel::lv::putAt(cluster, 48, s.auxIn0);
  vantrel::lv::putAt(cluster, 56, s.auxIn1);
  vantrel::lv::putAt(cluster, 64, s.trigger);
  return kSuccess;
}

}  // extern "C"
