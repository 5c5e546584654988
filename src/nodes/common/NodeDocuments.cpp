#include "nodes/common/NodeDocuments.hpp"

// The documents are assembled into read-only data straight from their XML
// files (VQ_NODE_DOCS_DIR is set by the build), so the source holds no copy
// of them. Each is followed by a zero byte that is not part of its size.
__asm__(
    ".pushsection .rodata.vq_node_documents,\"a\",@progbits\n"
    ".global vq_device_node_document_begin\n"
    ".hidden vq_device_node_document_begin\n"
    ".global vq_device_node_document_end\n"
    ".hidden vq_device_node_document_end\n"
    ".global vq_module_node_document_begin\n"
    ".hidden vq_module_node_document_begin\n"
    ".global vq_module_node_document_end\n"
    ".hidden vq_module_node_document_end\n"
    "vq_device_node_document_begin:\n"
    ".incbin \"" VQ_NODE_DOCS_DIR
    "/node_props.xml\"\n"
    "vq_device_node_document_end:\n"
    ".byte 0\n"
    "vq_module_node_document_begin:\n"
    ".incbin \"" VQ_NODE_DOCS_DIR
    "/module_node_props.xml\"\n"
    "vq_module_node_document_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" {
extern const char vq_device_node_document_begin[];
extern const char vq_device_node_document_end[];
extern const char vq_module_node_document_begin[];
extern const char vq_module_node_document_end[];
}

namespace vantrel {

std::string_view deviceNodeDocument() noexcept {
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
  static const auto& engine = *new const NodeProps(makeModuleNodePropsContext());
  return engine;
}

}  // namespace vantrel
