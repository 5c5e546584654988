// The two node-properties documents compiled into the library, and the
// module framework's engine over the module-parameter document.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "nodes/common/NodeProps.hpp"

namespace vantrel {

inline constexpr std::string_view kDeviceNodeDocumentName = "node_props.xml";
inline constexpr std::string_view kModuleNodeDocumentName = "module_node_props.xml";

// The compiled-in texts (UTF-8 XML, valid for the life of the process).
std::string_view deviceNodeDocument() noexcept;
std::string_view moduleNodeDocument() noexcept;

// Contexts over the compiled-in documents; a readable file of the document's
// name in the working directory replaces the text when an engine is built.
std::shared_ptr<GenericNodePropsContext> makeDeviceNodePropsContext();
std::shared_ptr<GenericNodePropsContext> makeModuleNodePropsContext();

// The module framework's engine over the module-parameter document, built on
// first use (thread-safe) and kept for the life of the process. Safe to query
// from any thread. A document the XML reader rejects raises here, and the
// next call tries again.
const NodeProps& moduleNodeProps();

}  // namespace vantrel
