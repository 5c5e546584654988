/*
 * Builds the process-wide node-properties engine with the waveform preprocessor registered, and
 * answers the sessions' questions from it through one shared, stateless object.
 */
#include "vqInterface/vqCore/session/DeviceNodeProperties.hpp"

#include "nodes/common/NodeDocuments.hpp"
#include "vqInterface/vqCore/session/XlsWaveformPreprocessor.hpp"

namespace vantrel {
namespace {

NodeProps makeDeviceNodeProps() {
  NodeProps engine(makeDeviceNodePropsContext());
  engine.addValuePreprocessor(xlsWaveformPreprocessor());
  return engine;
}

class SharedDeviceNodeProperties final : public DeviceNodeProperties {
 public:
  bool hasPropertyPrefix(const std::string& path, const std::string& prefix) override {
    return deviceNodeProps().hasPropertyPrefix(path, prefix);
  }

  std::optional<PreprocessedValue> preprocess(const std::string& path, const std::string& familyName, const void* data,
                                              std::uint32_t elementType, std::uint64_t count) override {
    const ValuePreprocessor& preprocessor = deviceNodeProps().getValuePreprocessor(path, familyName);
    // The comparison is by address: getting the default preprocessor object itself means the
    // values pass unchanged, so process is not run.
    if (&preprocessor == &defaultValuePreprocessor()) return std::nullopt;
    return preprocessor.process(data, elementType, count);
  }
};

}  // namespace

const NodeProps& deviceNodeProps() {
  // Allocated and never deleted, so the reference stays valid for threads or static destructors
  // that still use it at process exit.
  static const auto& engine = *new const NodeProps(makeDeviceNodeProps());
  return engine;
}

DeviceNodeProperties& sharedDeviceNodeProperties() {
  static auto& properties = *new SharedDeviceNodeProperties();
  return properties;
}

}  // namespace vantrel
