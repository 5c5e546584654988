// Per-path sample-loss state of a command processor: every polled NodeData
// passes through it before it becomes node history. It keeps the timing
// record that the path's chunks mirror, runs the detector over decoded
// demodulator samples and checks the block starts of XLS demodulator vectors.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "event/ContinuousTime.hpp"
#include "event/SampleLossDetector.hpp"
#include "vqInterface/vqCore/session/NodeData.hpp"

namespace vantrel {

namespace detail {

class MissingSampleHandler {
 public:
  MissingSampleHandler();

  // Updates the path's state from the poll flags and the data; raises
  // ApiSampleLossException "Sample loss in '<path>' detected." when throw on
  // loss is set and this data revealed a loss. The record stays valid until
  // the path's entry is erased.
  ContinuousTime& process(NodeData& data, std::uint32_t flags);

  void erase(const std::vector<std::string>& paths);
  void clear() noexcept { entries_.clear(); }
  std::size_t size() const noexcept { return entries_.size(); }

  class Impl final : public NodeDataVisitor {
   public:
    using NodeDataVisitor::visit;
    void visit(std::vector<CoreDemodSample>& samples) override;
    void visit(std::vector<CoreVectorData>& vectors) override { takeLastTimestamp(vectors); }
    void visit(std::vector<XlsWaveformVectorData>& vectors) override { takeLastTimestamp(vectors); }
    void visit(std::vector<XlsResultLoggerVectorData>& vectors) override { takeLastTimestamp(vectors); }
    void visit(std::vector<XlsScopeVectorData>& vectors) override { takeLastTimestamp(vectors); }
    void visit(std::vector<XlsDemodulatorVectorData>& vectors) override;

    ContinuousTime timing;
    SampleLossDetectorState detector;
    bool lossMarked = false;  // by the data of the current pass

   private:
    template <class V>
    void takeLastTimestamp(const std::vector<V>& vectors) {
      if (!vectors.empty()) timing.lastTimestamp = vectors.back().timestamp();
    }
    void ignoreFill();
  };

 private:
  std::unordered_map<std::string, Impl> entries_;
};

}  // namespace detail
}  // namespace vantrel
