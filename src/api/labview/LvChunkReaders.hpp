// The module chunk readers of the LabVIEW layer: one chunk of a result node
// copied into a caller's cluster. Each reader takes the node itself (the
// exports pass the module's current result node), keeps its own reference to
// it while reading, and reports a chunk position outside the node's chunks
// as an error.
#pragma once

#include <cstdint>
#include <memory>

namespace vantrel {

class VqNode;

namespace lv {

// Readers by payload; a null node or a node of another payload type raises
// ApiCommandException, an out-of-range position VQOutOfRangeException, a
// refused host resize std::bad_alloc.
void lookupToSweeperDemodWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToSweeperDoubleWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToSweeperImpedanceWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToSpectrumWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToAdvisorWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToDoubleDataTS(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToIntegerDataTS(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToBytesDataTS(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToDemodSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToCntSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToTrigSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToImpSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
void lookupToAuxInData(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
// The chunk header of any node but the XLS vector records (those succeed
// without writing).
void lookupToChunkHeader(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);
// One scope shot: the first shot of chunk n.
void lookupToScopeWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n);

}  // namespace lv
}  // namespace vantrel
