// The nodes of the four XLS vector records.
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"
#include "vqInterface/vqCore/node/VectorNodeAppend.hpp"

namespace vantrel {

// A completed waveform is converted to complex values before it is stored
// (appendVectorBlocks calls toComplex on every valid waveform record).
template <>
void vqData<XlsWaveformVectorData>::appendPlain(const VQEvent& event) {
  detail::appendVectorBlocks(*this, lastValue_, event);
}
template <>
void vqData<XlsResultLoggerVectorData>::appendPlain(const VQEvent& event) {
  detail::appendVectorBlocks(*this, lastValue_, event);
}
template <>
void vqData<XlsScopeVectorData>::appendPlain(const VQEvent& event) {
  detail::appendVectorBlocks(*this, lastValue_, event);
}
template <>
void vqData<XlsDemodulatorVectorData>::appendPlain(const VQEvent& event) {
  detail::appendVectorBlocks(*this, lastValue_, event);
}

template class vqData<XlsWaveformVectorData>;
template class vqData<XlsResultLoggerVectorData>;
template class vqData<XlsScopeVectorData>;
template class vqData<XlsDemodulatorVectorData>;

}  // namespace vantrel
