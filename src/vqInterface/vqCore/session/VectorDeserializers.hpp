// The per-path deserializers of vector values: they assemble the blocks of a
// path's transfers into complete vectors, give the XLS kinds their decoding,
// and hand each complete vector on once. Also the decoding that `get` applies
// to the XLS vector nodes it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vqInterface/vqCore/session/NodeData.hpp"

namespace vantrel {

class ClientSession;
class VqNode;

// Value type 67.
class CoreVectorDeserializer final : public VqEventProcessor {
 public:
  explicit CoreVectorDeserializer(std::string lowerCasePath) : path_(std::move(lowerCasePath)) {}
  std::unique_ptr<NodeData> process(const VQEvent& event) override;

 private:
  CoreVectorData partial_;
  std::string path_;
};

// Value types 69 to 72, T one of the four XLS vector records.
template <class T>
class XlsDeserializer final : public VqEventProcessor {
 public:
  XlsDeserializer(std::string lowerCasePath, ClientSession& session)
      : path_(std::move(lowerCasePath)), session_(&session) {}
  std::unique_ptr<NodeData> process(const VQEvent& event) override;

 private:
  CoreVectorData partial_;
  std::string path_;
  ClientSession* session_;
};

// XLS demodulator vectors turned into ordinary demodulator samples.
class XlsDemodSampleDeserializer final : public VqEventProcessor {
 public:
  XlsDemodSampleDeserializer(std::string lowerCasePath, ClientSession& session)
      : inner_(std::make_unique<XlsDeserializer<XlsDemodulatorVectorData>>(std::move(lowerCasePath), session)) {}
  std::unique_ptr<NodeData> process(const VQEvent& event) override;

 private:
  std::unique_ptr<XlsDeserializer<XlsDemodulatorVectorData>> inner_;
};

// The deserializer for a path, chosen by the value type of its first event.
std::unique_ptr<VqEventProcessor> makeEventDeserializer(std::uint32_t valueType, bool demodSampleOutput,
                                                        const std::string& lowerCasePath, ClientSession& session);

// Samples of one XLS demodulator vector: t0 + i x interval, x and y scaled.
std::vector<CoreDemodSample> demodSamplesFromXlsVector(const XlsDemodulatorVectorData& vector);

// Gives XLS scope and demodulator vector nodes the decoding that polled
// vectors get; every other node is left alone.
void decodeXlsVectorNode(VqNode& node, ClientSession& session);

extern template class XlsDeserializer<XlsWaveformVectorData>;
extern template class XlsDeserializer<XlsResultLoggerVectorData>;
extern template class XlsDeserializer<XlsScopeVectorData>;
extern template class XlsDeserializer<XlsDemodulatorVectorData>;

}  // namespace vantrel
