/*
 * Maps a numeric value-type code to a node of the matching payload class and hands it back with a
 * single empty chunk. Both public overloads end in the same path: a switch picks the payload type
 * and the timestamped flag, a small template builds the node, and the chunk is added last. No
 * state is kept between calls, and the API level changes the outcome for one code only.
 */
#include "vqInterface/vqCore/node/NodeFactory.hpp"

#include <string>

#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"

namespace vantrel {

namespace {

// Returns the base pointer, so that the switch cases, each with a different payload type, share
// one return type.
template <class T>
std::unique_ptr<VqNode> makeNode(bool timestamped) {
  return std::make_unique<vqData<T>>(timestamped);
}

// The node still has no chunks when it leaves here; makeEmptyNode adds the first.
std::unique_ptr<VqNode> constructNode(std::uint32_t code, int apiLevel) {
  switch (static_cast<VqValueType>(code)) {
    case VqValueType::Double: return makeNode<CoreDouble>(false);
    case VqValueType::DoubleTs: return makeNode<CoreDouble>(true);
    case VqValueType::Integer: return makeNode<CoreInteger>(false);
    case VqValueType::IntegerTs: return makeNode<CoreInteger>(true);
    case VqValueType::ComplexTs: return makeNode<CoreComplex>(true);
    case VqValueType::DemodSample: return makeNode<CoreDemodSample>(true);
    case VqValueType::AuxInSample: return makeNode<CoreAuxInSample>(true);
    case VqValueType::DioSample: return makeNode<CoreDioSample>(true);
    case VqValueType::ByteArray: return makeNode<std::string>(false);
    case VqValueType::ByteArrayTs:
      // Timestamped strings from API level 6 on; bare byte arrays before.
      if (apiLevel >= 6) return makeNode<CoreString>(true);
      // At level 5, for example, this gives the same std::string payload as ByteArray, but with
      // the timestamped flag set.
      return makeNode<std::string>(true);
    case VqValueType::TreeChange: return makeNode<CoreTreeChange>(false);
    case VqValueType::TreeChangeTs: return makeNode<CoreTreeChange>(true);
    case VqValueType::CounterSample: return makeNode<CoreCounterSample>(true);
    case VqValueType::TriggerSample: return makeNode<CoreTriggerSample>(true);
    case VqValueType::AsyncReply: return makeNode<CoreAsyncReply>(true);
    case VqValueType::ImpedanceSample: return makeNode<CoreImpedanceSample>(true);
    // The three scope codes share one payload class; this one differs only in its flag.
    case VqValueType::ScopeWaveV1: return makeNode<CoreScopeWave>(false);
    case VqValueType::ScopeWave:
    case VqValueType::ScopeWaveEx: return makeNode<CoreScopeWave>(true);
    case VqValueType::PwaWave: return makeNode<CorePwaWave>(true);
    case VqValueType::VectorData: return makeNode<CoreVectorData>(true);
    case VqValueType::XlsWaveformVector: return makeNode<XlsWaveformVectorData>(true);
    case VqValueType::XlsResultLoggerVector: return makeNode<XlsResultLoggerVectorData>(true);
    case VqValueType::XlsScopeVector: return makeNode<XlsScopeVectorData>(true);
    case VqValueType::XlsDemodulatorVector: return makeNode<XlsDemodulatorVectorData>(true);
    default:
      // 0 and the module result waves (64 to 66) have no node class here.
      VQ_THROW(VQException("Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Talvex API."));
  }
}

}  // namespace

std::unique_ptr<VqNode> makeEmptyNode(std::uint32_t code, int apiLevel) {
  std::unique_ptr<VqNode> node = constructNode(code, apiLevel);
  // Appending through lastChunk() needs a chunk to exist, so a node without this step would raise
  // an error on its first samples. An unknown code has already thrown above.
  node->resize(1);
  return node;
}

std::unique_ptr<VqNode> makeEmptyNode(const VQEvent& event, int apiLevel) {
  // Only the type code is read from the event; its values are not appended to the new node.
  return makeEmptyNode(event.valueType, apiLevel);
}

}  // namespace vantrel
