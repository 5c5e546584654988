/*
 * Converts a node's chunk history into one MAT element by pairing each payload type with its chunk
 * converter. Every typed visit goes through convertNode, which alone decides which chunks are
 * used, while the converter decides only how one chunk is laid out. The outcome is left in result,
 * which each visit overwrites, so the caller has to take it before visiting another node.
 */
#include "vqInterface/vqCore/mat/MATVisitor.hpp"

#include "vqInterface/vqCore/mat/MATConverters.hpp"
#include "vqInterface/vqCore/mat/MATMatrix.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

namespace {

// The element of one node history (see the header for the rules).
template <class T, class Convert>
MATBase::Ptr convertNode(const vqData<T>& node, bool useLastValue, Convert convert) {
  const auto& chunks = node.chunks();
  const bool timestamped = node.isTimestamped();
  // Created once per instantiation and deliberately never destroyed, so the reference stays usable
  // even while other statics are torn down at exit.
  static const auto& kEmptyChunk = *new const vqDataChunk<T>();
  // Chunk pointers may be null; such a chunk counts as one without samples, so the code below
  // needs no null checks.
  auto chunkAt = [&](std::size_t k) -> const vqDataChunk<T>& { return chunks[k] ? *chunks[k] : kEmptyChunk; };
  const std::size_t n = chunks.size();
  if (n == 0) return std::make_shared<MATArray<std::uint8_t>>();
  if (node.isMarked()) {
    // A marked node whose single chunk has no samples becomes a 0 x 0 cell. With two or more
    // chunks, empty ones keep their place: three chunks always give a 1 x 3 cell.
    if (n == 1 && chunkAt(0).samples.empty()) return std::make_shared<MATCell>(std::string(), 0, 0);
    auto cell = std::make_shared<MATCell>(std::string(), 1, n);
    for (std::size_t k = 0; k < n; ++k) cell->setCell(k, convert(chunkAt(k), timestamped));
    return cell;
  }
  // Chunks are ordered oldest to newest; n is at least 1 here, so n - 1 cannot wrap.
  const vqDataChunk<T>& newest = chunkAt(n - 1);
  // Applies to unmarked nodes only. For example, an integer node whose newest chunk is empty is
  // saved as one sample holding lastValue, whereas a demodulator node in the same state passes its
  // empty chunk to the converter.
  if (newest.samples.empty() && useLastValue) {
    vqDataChunk<T> substitute;
    substitute.samples.push_back(node.lastValue());
    return convert(substitute, timestamped);
  }
  return convert(newest, timestamped);
}

}  // namespace

// Sets an empty matrix rather than leaving result null.
void MATVisitor::visit(VqNodeNone&) { result = std::make_shared<MATArray<std::uint8_t>>(); }
// The flag is true for text, integer, double and complex nodes, whose last value can stand in for
// an empty chunk; the record and wave types below pass false.
void MATVisitor::visit(vqData<CoreString>& n) { result = convertNode(n, true, convertCoreStringChunk); }
void MATVisitor::visit(vqData<std::string>& n) { result = convertNode(n, true, convertStringChunk); }
void MATVisitor::visit(vqData<CoreInteger>& n) { result = convertNode(n, true, convertIntegerChunk); }
void MATVisitor::visit(vqData<CoreDemodSample>& n) { result = convertNode(n, false, convertDemodChunk); }
void MATVisitor::visit(vqData<CoreAuxInSample>& n) { result = convertNode(n, false, convertAuxInChunk); }
void MATVisitor::visit(vqData<CoreDioSample>& n) { result = convertNode(n, false, convertDioChunk); }
void MATVisitor::visit(vqData<CoreDouble>& n) { result = convertNode(n, true, convertDoubleChunk); }
void MATVisitor::visit(vqData<CoreComplex>& n) { result = convertNode(n, true, convertComplexChunk); }
void MATVisitor::visit(vqData<CorePwaWave>& n) { result = convertNode(n, false, convertPwaWaveChunk); }
void MATVisitor::visit(vqData<CoreScopeWave>& n) { result = convertNode(n, false, convertScopeWaveChunk); }
void MATVisitor::visit(vqData<CoreTreeChange>& n) { result = convertNode(n, false, convertTreeChangeChunk); }
void MATVisitor::visit(vqData<CoreSweeperWave>& n) { result = convertNode(n, false, convertSweeperWaveChunk); }
void MATVisitor::visit(vqData<CoreSpectrumWave>& n) { result = convertNode(n, false, convertSpectrumWaveChunk); }
void MATVisitor::visit(vqData<CoreAdvisorWave>& n) { result = convertNode(n, false, convertAdvisorWaveChunk); }
void MATVisitor::visit(vqData<CoreAsyncReply>& n) { result = convertNode(n, false, convertAsyncReplyChunk); }
void MATVisitor::visit(vqData<CoreVectorData>& n) { result = convertNode(n, false, convertVectorDataChunk); }
void MATVisitor::visit(vqData<CoreImpedanceSample>& n) { result = convertNode(n, false, convertImpedanceChunk); }
void MATVisitor::visit(vqData<CoreCounterSample>& n) { result = convertNode(n, false, convertCounterChunk); }
void MATVisitor::visit(vqData<CoreTriggerSample>& n) { result = convertNode(n, false, convertTriggerChunk); }

}  // namespace vantrel
