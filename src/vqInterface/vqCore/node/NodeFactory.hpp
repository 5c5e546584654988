// Builds an empty node (one fresh chunk) for a value-type code.
#pragma once

#include <cstdint>
#include <memory>

#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

struct VQEvent;

// Raises VQException "Unknown node type (<code>). Consider to upgrade the
// Talvex API." for a code without a node class, and a VQException naming the
// code for a known payload kind whose node this build does not provide.
std::unique_ptr<VqNode> makeEmptyNode(std::uint32_t code, int apiLevel);
std::unique_ptr<VqNode> makeEmptyNode(const VQEvent& event, int apiLevel);

}  // namespace vantrel
