// The node visitor of the HDF5 save. Collecting: records, per node path, the
// creation times of a marked node's chunks (or 0 for an unmarked node).
// Writing: writes the node's chunk of one pass into the chunk group
// "/<group number>" + node path: the chunk's columns as datasets (or, for a
// chunk without samples, the node's newest sample unless present), and for
// chunks with samples the chunk header (marked nodes), the sweeper header and
// the node attributes "nodetype"/"timebase". One visitor per node and walk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"

namespace vantrel {

class HDF5FileCreator;

using ChunkTimes = std::map<std::string, std::vector<std::uint64_t>>;

class HDF5CoreNodeVisitor final : public CoreNodeVisitor {
 public:
  // Collecting mode.
  explicit HDF5CoreNodeVisitor(std::string nodePath);
  // Writing mode: chunkPasses holds the pass of every chunk of marked nodes.
  HDF5CoreNodeVisitor(std::string nodePath, std::shared_ptr<HDF5FileCreator> fileCreator, ChunkTimes chunkPasses,
                      std::uint64_t pass, std::uint64_t groupNumber);
  ~HDF5CoreNodeVisitor() = default;

  void visit(vqData<CoreString>& node) override;
  void visit(vqData<std::string>& node) override;
  void visit(vqData<CoreInteger>& node) override;
  void visit(vqData<CoreDemodSample>& node) override;
  void visit(vqData<CoreAuxInSample>& node) override;
  void visit(vqData<CoreDioSample>& node) override;
  void visit(vqData<CoreDouble>& node) override;
  void visit(vqData<CoreComplex>& node) override;
  void visit(vqData<CorePwaWave>& node) override;
  void visit(vqData<CoreScopeWave>& node) override;
  void visit(vqData<CoreTreeChange>& node) override;
  void visit(vqData<CoreSweeperWave>& node) override;
  void visit(vqData<CoreSpectrumWave>& node) override;
  void visit(vqData<CoreAdvisorWave>& node) override;
  void visit(vqData<CoreAsyncReply>& node) override;
  void visit(vqData<CoreVectorData>& node) override;
  void visit(vqData<CoreImpedanceSample>& node) override;
  void visit(vqData<CoreCounterSample>& node) override;
  void visit(vqData<CoreTriggerSample>& node) override;

  const ChunkTimes& chunkTimes() const noexcept { return chunkTimes_; }

  // Implementation of the visits (one instance per payload type).
  template <class T>
  void visitNode(vqData<T>& node);

 private:
  std::string nodePath_;
  std::shared_ptr<HDF5FileCreator> fileCreator_;
  bool collecting_;
  ChunkTimes chunkTimes_;
  ChunkTimes chunkPasses_;
  std::uint64_t pass_ = 0;
  std::uint64_t groupNumber_ = 0;
};

// "/" + number formatted "%03d" + node path.
std::string hdf5GroupPath(std::uint64_t number, const std::string& nodePath);

}  // namespace vantrel
