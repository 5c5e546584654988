// Merging one polled NodeData into node history: a new node made from the
// data, or the data appended to the node already stored for its path.
#pragma once

#include <cstdint>
#include <memory>

#include "event/ContinuousTime.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"
#include "vqInterface/vqCore/session/NodeData.hpp"

namespace vantrel {

class ClientSession;

struct NodeConversionContext {
  ClientSession* session = nullptr;  // asked for the time base of new nodes
  std::uint32_t flags = 0;           // poll flags (1 fill, 4 throw on loss, 8 detect)
  std::int32_t apiLevel = 0;
  const ContinuousTime* timing = nullptr;  // the path's record after the sample-loss step
};

// True for the PID and boxcar streams, whose nodes are equisampled.
bool isEquisampledStreamPath(const std::string& path);

std::unique_ptr<VqNode> makeNodeFromData(const NodeConversionContext& context, NodeData& data);
void appendDataToNode(const NodeConversionContext& context, NodeData& data, VqNode& node);

}  // namespace vantrel
