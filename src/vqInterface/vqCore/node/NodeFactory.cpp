#include "vqInterface/vqCore/node/NodeFactory.hpp"

#include <string>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/VqValueType.hpp"
#include "vqInterface/vqCore/session/VQEvent.hpp"

namespace vantrel {

namespace {

template <class T>
std::unique_ptr<VqNode> makeNode(bool timestamped) {
  return std::make_unique<vqData<T>>(timestamped);
}

[[noreturn]] void throwNotAvailable(std::uint32_t code) {
  VQ_THROW(VQException("Node type (" + std::to_string(code) + ") is not available in this build of the library."));
}

std::unique_ptr<VqNode> constructNode(std::uint32_t code, int apiLevel) {
  switch (static_cast<VqValueType>(code)) {
    case VqValueType::Double:
      return makeNode<CoreDouble>(false);
    case VqValueType::DoubleTs:
      return makeNode<CoreDouble>(true);
    case VqValueType::Integer:
      return makeNode<CoreInteger>(false);
    case VqValueType::IntegerTs:
      return makeNode<CoreInteger>(true);
    case VqValueType::ComplexTs:
      return makeNode<CoreComplex>(true);
    // Payload kinds whose nodes are not part of this build yet.
    case VqValueType::DemodSample:
    case VqValueType::ScopeWaveV1:
    case VqValueType::AuxInSample:
    case VqValueType::DioSample:
    case VqValueType::ByteArray:
    case VqValueType::PwaWave:
    case VqValueType::TreeChange:
    case VqValueType::ScopeWave:
    case VqValueType::ScopeWaveEx:
    case VqValueType::ByteArrayTs:
    case VqValueType::CounterSample:
    case VqValueType::TriggerSample:
    case VqValueType::TreeChangeTs:
    case VqValueType::AsyncReply:
    case VqValueType::VectorData:
    case VqValueType::ImpedanceSample:
    case VqValueType::XlsWaveformVector:
    case VqValueType::XlsResultLoggerVector:
    case VqValueType::XlsScopeVector:
    case VqValueType::XlsDemodulatorVector:
      (void)apiLevel;  // selects the byte-array or string node for code 38
      throwNotAvailable(code);
    default:
      // 0 and the module result waves (64 to 66) have no node class here.
      VQ_THROW(VQException("Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Talvex API."));
  }
}

}  // namespace

std::unique_ptr<VqNode> makeEmptyNode(std::uint32_t code, int apiLevel) {
  std::unique_ptr<VqNode> node = constructNode(code, apiLevel);
  node->resize(1);
  return node;
}

std::unique_ptr<VqNode> makeEmptyNode(const VQEvent& event, int apiLevel) {
  return makeEmptyNode(event.valueType, apiLevel);
}

}  // namespace vantrel
