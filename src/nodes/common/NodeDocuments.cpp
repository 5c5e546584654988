/*
 * Exposes the two embedded XML documents as views between their assembler labels, and builds
 * property contexts and the shared module engine from those views.
 */
#include "nodes/common/NodeDocuments.hpp"

// The documents themselves are assembled in NodeDocumentData.cpp.
extern "C" {
// C linkage keeps the names unmangled, as the assembly defines them. Declared as arrays, the names
// themselves give the addresses of the labels.
extern const char vq_device_node_document_begin[];
extern const char vq_device_node_document_end[];
extern const char vq_module_node_document_begin[];
extern const char vq_module_node_document_end[];
}

namespace vantrel {

std::string_view deviceNodeDocument() noexcept {
  // The length is the distance between the labels, so no terminator is searched for.
  return {vq_device_node_document_begin,
          static_cast<std::size_t>(vq_device_node_document_end - vq_device_node_document_begin)};
}

std::string_view moduleNodeDocument() noexcept {
  return {vq_module_node_document_begin,
          static_cast<std::size_t>(vq_module_node_document_end - vq_module_node_document_begin)};
}

std::shared_ptr<GenericNodePropsContext> makeDeviceNodePropsContext() {
  const auto text = deviceNodeDocument();
  return std::make_shared<GenericNodePropsContext>(std::string(kDeviceNodeDocumentName), text.data(), text.size());
}

std::shared_ptr<GenericNodePropsContext> makeModuleNodePropsContext() {
  const auto text = moduleNodeDocument();
  return std::make_shared<GenericNodePropsContext>(std::string(kModuleNodeDocumentName), text.data(), text.size());
}

const NodeProps& moduleNodeProps() {
  // If the constructor throws, the static stays uninitialised, which is what lets a later call
  // retry.
  static const auto& engine = *new const NodeProps(makeModuleNodePropsContext());
  return engine;
}

}  // namespace vantrel
