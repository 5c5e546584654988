/*
 * Assembles vector blocks that arrive in separate events and turns each finished transfer into one
 * NodeData. The factory picks a deserializer from the value type, and that object then keeps the
 * unfinished vector between calls, returning null until a block completes it. XLS kinds are
 * decoded before they are handed on, with the session supplying device type, time base or
 * demodulator rate where a kind needs them. The demodulator sample variant wraps the XLS one and
 * flattens its vectors into samples. Vectors already stored in a node take a separate route,
 * through a node visitor that decodes them in place.
 */
#include "vqInterface/vqCore/session/VectorDeserializers.hpp"

#include <cctype>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/LazyDeviceType.hpp"

namespace vantrel {
namespace {

// Feeds the event's block record to the transfer being assembled; returns
// the completed vector (sharing the assembled buffers) when the block ended
// a transfer. The next block starts a fresh vector.
std::optional<CoreVectorData> feedBlock(CoreVectorData& partial, const VQEvent& event) {
  // An event without values leaves the unfinished transfer as it was.
  if (event.count == 0) return std::nullopt;
  const std::uint8_t* area = checkedEventValues(event, 1);
  VQVectorData block;
  std::memcpy(&block, area, sizeof block);
  const std::span<const std::uint8_t> data(area + kVectorBlockHeaderSize,
                                           kVQEventValueAreaSize - kVectorBlockHeaderSize);
  if (!partial.appendBlock(block, data)) return std::nullopt;
  std::optional<CoreVectorData> completed(std::in_place, partial);
  // Partial gets a new object instead of being emptied, because the completed copy shares its
  // buffers.
  partial = CoreVectorData{};
  partial.transferState().reset();
  return completed;
}

// The branch is chosen at compile time. Waveforms become complex only if they hold valid data,
// scope vectors are scaled by device type, demodulator intervals become ticks, and result logger
// vectors pass unchanged.
template <class T>
void decodeKind(T& value, const std::string& path, ClientSession& session) {
  if constexpr (std::is_same_v<T, XlsWaveformVectorData>) {
    if (value.hasValidData()) value.toComplex();
  } else if constexpr (std::is_same_v<T, XlsScopeVectorData>) {
    LazyDeviceType deviceType(session, extractDeviceId(path));
    value.applyScaling(deviceType);
  } else if constexpr (std::is_same_v<T, XlsDemodulatorVectorData>) {
    SessionXlsQueries queries(session);
    value.convertIntervalToTicks(path, queries);
  }
}

// Takes the XLS demodulator vectors out of a NodeData.
class XlsDemodulatorVectorDataExtracter final : public NodeDataVisitor {
 public:
  using NodeDataVisitor::visit;
  // Moving strips the records from the holder but leaves its path usable. Data of another kind
  // leaves the list empty.
  void visit(std::vector<XlsDemodulatorVectorData>& v) override { vectors = std::move(v); }
  std::vector<XlsDemodulatorVectorData> vectors;
};

class XlsNodeDecoder final : public CoreNodeVisitor {
 public:
  explicit XlsNodeDecoder(ClientSession& session) : session_(&session) {}
  using CoreNodeVisitor::visit;
  void visit(vqData<XlsScopeVectorData>& node) override {
    // One object serves all chunks, so a device type once obtained is reused for the rest of the
    // node.
    LazyDeviceType deviceType(*session_, extractDeviceId(node.path()));
    for (auto& chunk : node.chunks())
      for (auto& vector : chunk->samples) vector.applyScaling(deviceType);
  }
  void visit(vqData<XlsDemodulatorVectorData>& node) override {
    SessionXlsQueries queries(*session_);
    for (auto& chunk : node.chunks())
      for (auto& vector : chunk->samples) vector.convertIntervalToTicks(node.path(), queries);
  }

 private:
  ClientSession* session_;
};

}  // namespace

// The result carries the path given at construction, not the event's own, and partial_ spans
// calls, so blocks of different paths must not share an object.
std::unique_ptr<NodeData> CoreVectorDeserializer::process(const VQEvent& event) {
  auto completed = feedBlock(partial_, event);
  if (!completed) return nullptr;
  std::vector<CoreVectorData> vectors;
  vectors.push_back(std::move(*completed));
  return std::make_unique<NodeDataHolder<CoreVectorData>>(path_, std::move(vectors));
}

template <class T>
std::unique_ptr<NodeData> XlsDeserializer<T>::process(const VQEvent& event) {
  auto completed = feedBlock(partial_, event);
  if (!completed) return nullptr;
  T value;
  // The base assignment parses the kind's extra header of a non-empty vector.
  static_cast<CoreVectorData&>(value) = *completed;
  // Decoding needs the extra header parsed by the assignment above. The partial vector is already
  // reset here, so if decoding throws, this vector is gone and the next block starts a new one.
  decodeKind(value, path_, *session_);
  std::vector<T> vectors;
  vectors.push_back(std::move(value));
  return std::make_unique<NodeDataHolder<T>>(path_, std::move(vectors));
}

// The template's process is defined in this source file only and the header declares these
// instantiations extern, so a new kind needs a line in both places.
template class XlsDeserializer<XlsWaveformVectorData>;
template class XlsDeserializer<XlsResultLoggerVectorData>;
template class XlsDeserializer<XlsScopeVectorData>;
template class XlsDeserializer<XlsDemodulatorVectorData>;

std::vector<CoreDemodSample> demodSamplesFromXlsVector(const XlsDemodulatorVectorData& vector) {
  const XlsDemodulatorHeader& header = vector.extraHeader();
  const std::size_t n = vector.sampleCount();
  std::vector<CoreDemodSample> samples;
  samples.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const XlsDemodRawSample raw = vector.rawSample(i);
    CoreDemodSample s;
    // The interval must already be in timestamp ticks, which decodeKind arranges for polled
    // vectors. With timestamp 1000, interval 8 and scale 0.5, sample 2 gets timestamp 1016, and a
    // raw x of 6 becomes 3.0.
    s.timestamp = header.timestamp + static_cast<std::uint64_t>(i) * header.interval;
    s.x = static_cast<double>(raw.x) * header.scale;
    s.y = static_cast<double>(raw.y) * header.scale;
    samples.push_back(s);
  }
  return samples;
}

std::unique_ptr<NodeData> XlsDemodSampleDeserializer::process(const VQEvent& event) {
  std::unique_ptr<NodeData> holder = inner_->process(event);
  if (!holder) return nullptr;
  XlsDemodulatorVectorDataExtracter extracter;
  holder->accept(extracter);
  std::vector<CoreDemodSample> samples;
  for (const auto& vector : extracter.vectors) {
    auto part = demodSamplesFromXlsVector(vector);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  // A complete vector without samples still yields a holder with an empty list; null is kept for
  // unfinished transfers.
  return std::make_unique<NodeDataHolder<CoreDemodSample>>(holder->path, std::move(samples));
}

std::unique_ptr<VqEventProcessor> makeEventDeserializer(std::uint32_t valueType, bool demodSampleOutput,
                                                        const std::string& lowerCasePath, ClientSession& session) {
  switch (static_cast<VqValueType>(valueType)) {
    case VqValueType::VectorData: return std::make_unique<CoreVectorDeserializer>(lowerCasePath);
    case VqValueType::XlsWaveformVector:
      return std::make_unique<XlsDeserializer<XlsWaveformVectorData>>(lowerCasePath, session);
    case VqValueType::XlsResultLoggerVector:
      return std::make_unique<XlsDeserializer<XlsResultLoggerVectorData>>(lowerCasePath, session);
    case VqValueType::XlsScopeVector:
      return std::make_unique<XlsDeserializer<XlsScopeVectorData>>(lowerCasePath, session);
    case VqValueType::XlsDemodulatorVector:
      // The output flag matters for this value type alone.
      if (demodSampleOutput) return std::make_unique<XlsDemodSampleDeserializer>(lowerCasePath, session);
      return std::make_unique<XlsDeserializer<XlsDemodulatorVectorData>>(lowerCasePath, session);
    // Other value types, unknown numbers included, are passed on as raw events.
    default: return std::make_unique<VqEventIdentityProcessor>();
  }
}

void decodeXlsVectorNode(VqNode& node, ClientSession& session) {
  XlsNodeDecoder decoder(session);
  node.accept(decoder);
}

std::unique_ptr<NodeData> VqEventIdentityProcessor::process(const VQEvent& event) {
  // The path comes from the event itself, so this processor keeps no state between calls.
  return std::make_unique<VqEventHolder>(lowerCaseEventPath(event), event);
}

}  // namespace vantrel
