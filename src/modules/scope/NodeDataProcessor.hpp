// Per data path of the scope module: what the polled data is and who turns
// it into records. Scope-shot events of the classic families go to a
// GeneralEventProcessor, XLS scope vectors to an XlsDataProcessor, integer
// events (the devices' "status/time") update the module's device-time map.
// Everything runs on the scope module's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "modules/scope/ScopeShotAssembler.hpp"
#include "modules/scope/XlsScopeDataProcessors.hpp"
#include "vqInterface/vqCore/session/NodeData.hpp"

namespace vantrel::detail {

// One XLS scope vector is one complete record: cut into the segments of its
// extra header, processed in time or FFT mode and appended to the node.
class XlsDataProcessor {
 public:
  XlsDataProcessor(std::shared_ptr<ScopeNode> node, ScopeModuleParams* params,
                   std::shared_ptr<ChunkNameGenerator> names);

  // True when a record was appended. Throws VQException "Unsupported data
  // element type in XlsDataProcessor." for element types other than double
  // and complex double. A vector with fewer samples than segments (or a
  // segment count of 0 and no samples) makes no record.
  bool processData(const XlsScopeVectorData& data, double timebase);

  double progress() const noexcept { return progress_; }
  std::uint64_t records() const noexcept { return records_; }

 private:
  void appendRecord(CoreScopeWave wave);

  std::variant<std::monostate, std::unique_ptr<ComplexScopeDataProcessor>, std::unique_ptr<XlsRealScopeDataProcessor>>
      processor_;
  double progress_ = 0.0;
  std::uint64_t records_ = 0;
  std::shared_ptr<ScopeNode> node_;
  ScopeModuleParams* params_;
  std::shared_ptr<ChunkNameGenerator> names_;
};

class NodeDataProcessor final : public NodeDataVisitor {
 public:
  NodeDataProcessor(std::shared_ptr<ScopeNode> node, ScopeModuleParams* params,
                    std::map<std::string, std::int64_t>* deviceTimes, std::int32_t apiLevel,
                    std::shared_ptr<TimeTracker> clock, double timebase, std::shared_ptr<ChunkNameGenerator> names);

  // Lets the data call its hook; true when a record was completed.
  bool process(NodeData& data);
  double progress() const noexcept;
  std::uint64_t records() const noexcept;

  using NodeDataVisitor::visit;
  void visit(const VQEvent& event) override;
  void visit(std::vector<XlsScopeVectorData>& vectors) override;

 private:
  std::variant<std::monostate, std::unique_ptr<GeneralEventProcessor>, std::unique_ptr<XlsDataProcessor>> handler_;
  std::shared_ptr<ScopeNode> node_;
  ScopeModuleParams* params_;
  std::map<std::string, std::int64_t>* deviceTimes_;
  std::int32_t apiLevel_;
  std::shared_ptr<TimeTracker> clock_;
  std::shared_ptr<ChunkNameGenerator> names_;
  double timebase_;
  bool recordDone_ = false;
};

}  // namespace vantrel::detail
