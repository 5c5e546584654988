// The XLSDT data path of the XLS sweeper: routing of polled node data by
// path, the gate that holds back data recorded before the current grid point
// was applied, and per demodulator the accumulation of one statistics value
// per grid point. All stages are data_stream sinks and run on the module
// thread inside the poll task's push.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/common/NodePath.hpp"
#include "modules/sweeper/DataStream.hpp"
#include "modules/sweeper/XlsSweeperParameters.hpp"
#include "vqInterface/vqCore/node/SampleStatistics.hpp"
#include "vqInterface/vqCore/session/NodeData.hpp"

namespace vantrel {

class ClientSession;

namespace detail {

using NodeDataPtr = std::unique_ptr<NodeData>;
// The statistics of one node path for one grid point.
using PathStatistics = std::pair<NodePath, SampleStatistics>;

// Routes node data to the source registered for its path; data of any other
// path goes to a default sink that raises "Data received for unregistered
// subscription: <path>". Paths are compared lower-cased.
class NodeDataPathDispatcher {
 public:
  NodeDataPathDispatcher();
  NodeDataPathDispatcher(NodeDataPathDispatcher&&) noexcept = default;
  NodeDataPathDispatcher& operator=(NodeDataPathDispatcher&&) noexcept = default;

  // The source of the path, made on first request; the same one afterwards.
  data_stream::Source<NodeDataPtr> sourceFor(const std::string& path);
  // The sink call.
  void operator()(NodeDataPtr&& data);

 private:
  std::map<std::string, std::unique_ptr<data_stream::SourceDefinition<NodeDataPtr>>> sources_;
  std::unique_ptr<data_stream::detail::SourceDefinitionState<NodeDataPtr>> defaultState_;
  data_stream::ScopedConnection defaultConnection_;
};

// Throws VQAPIException "The XLSDT sweeper only supports demodulator data."
// unless path is a demodulator sample path with a single-digit index.
void checkSupportedNode(const std::string& path);

// After every grid point change reads the device's sync timestamp and passes
// on only data whose first sample is not older (data without a timestamp
// passes). Nothing passes before the first grid point was announced.
data_stream::Source<NodeDataPtr> makeXlsdtNodeDataSync(data_stream::Source<NodeDataPtr> input,
                                                       const DeviceSerial& device, XlsSweeperParameters& parameters,
                                                       ClientSession& session);

// Accumulates the demodulator vectors of one sample path after the settling
// time of each grid point and emits (path, statistics) once enough samples
// and enough time are collected; again with every later list of the point.
data_stream::Source<PathStatistics> makeXlsdtNodeDataProcessor(data_stream::Source<NodeDataPtr> input,
                                                               const std::string& path,
                                                               const ConstXlsSweeperParameters& configuration,
                                                               XlsSweeperParameters& parameters);

}  // namespace detail
}  // namespace vantrel
