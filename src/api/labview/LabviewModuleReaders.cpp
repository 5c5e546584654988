// The module chunk exports: each runs its reader on the module's current
// result node through the handle's barrier, so the outcome becomes the
// handle's last error.
#include <cstdint>
#include <functional>
#include <memory>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/common/VQException.hpp"
#include "api/labview/LvChunkReaders.hpp"
#include "vqLabVIEW.h"

namespace {

using LvReader = void (*)(const std::shared_ptr<vantrel::VqNode>&, void*, std::uint64_t);

VQResult_enum lvReadModuleChunk(VQConnectionProxy* conn, std::uint64_t module, void* cluster, std::uint64_t n,
                                LvReader reader) {
  const std::function<void(vantrel::ApiSession&)> work = [&](vantrel::ApiSession& session) {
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
}  // extern "C"
