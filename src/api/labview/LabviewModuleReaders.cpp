// The module chunk exports: each runs its reader on the module's current
// result node through the handle's barrier, so the outcome becomes the
// handle's last error.
#include <cstdint>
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
#include "vqLabVIEW.h"

namespace {

using namespace vantrel::result_code;

using LvReader = void (*)(const std::shared_ptr<vantrel::VqNode>&, void*, std::uint64_t);

VQResult_enum lvReadModuleChunk(VQConnectionProxy* conn, std::uint64_t module, void* cluster, std::uint64_t n,
                                LvReader reader) {
  // A lambda, not a std::function: making one could take memory outside the barrier.
  const auto work = [&](vantrel::ApiSession& session) {
    // The reader holds its own reference, so the node outlives a concurrent
    // replacement of the module's results.
    const std::shared_ptr<vantrel::VqNode> node = session.moduleResultNode(module).second;
    if (!node) VQ_THROW(vantrel::ApiCommandException());
    if (cluster == nullptr) VQ_THROW(vantrel::VQException("The cluster address is null."));
    reader(node, cluster, n);
  };
  return vantrel::apiExceptionBarrier<vantrel::ApiSession>(conn, work, true);
}

}  // namespace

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
  // The size query and the read hold the handle as one call does, so no
  // other thread's set of the vector comes between them.
  const vantrel::HandleLease lease = vantrel::leaseConnectionProxy(conn);
  std::uint8_t probe = 0;
  std::uint32_t size = 0;
  std::int32_t elementType = 0;
  std::uint32_t elements = 0;
  VQResult_enum r = vqAPIModGetVector(conn, handle, path, &probe, &size, &elementType, &elements);
  if (r != kBufferTooSmall) return r;
  std::vector<std::uint8_t> buffer;
  try {
    buffer.assign(vantrel::lv::kVectorDataOffset + std::size_t{size}, 0);
  } catch (const std::bad_alloc&) {
    return kAllocationFailed;
  }
  std::uint32_t bytes = size;
  r = vqAPIModGetVector(conn, handle, path, buffer.data() + vantrel::lv::kVectorDataOffset, &bytes, &elementType,
                        &elements);
  if (r != kSuccess) return r;
  if (elementType < 0 || elementType > 255) return kEventTypeMismatch;
  const std::uint64_t count = elements;
  std::memcpy(buffer.data() + 16, &count, 8);
  std::memcpy(buffer.data() + 32, &elements, 4);
  buffer[37] = static_cast<std::uint8_t>(elementType);
  vantrel::lv::writeVectorHeader(cluster, buffer.data());
  VQResult_enum converted = kSuccess;
  const VQResult_enum barrier = vantrel::runBarrier(
      [&] { converted = vantrel::lv::convertVectorElements(buffer.data(), cluster, elements, bytes); });
  return barrier != kSuccess ? barrier : converted;
}

VQ_API_EXPORT VQResult_enum vqDemodSingleSampleToLV(VQConnectionProxy* conn, const char* path, void* cluster) {
  if (path == nullptr || cluster == nullptr) return kInvalidArgument;
  VQDemodSample s{};
  const VQResult_enum r = vqAPIGetDemodSample(conn, path, &s);
  if (r != kSuccess) return r;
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
