// What one node history becomes in a MAT file: an empty matrix when it has
// no chunk, a 1 x n cell of chunk elements when the node is marked, else the
// element of its newest chunk (for scalar and text nodes an empty newest
// chunk is replaced by the node's last value). One visitor per node.
#pragma once

#include "vqInterface/vqCore/mat/MATElements.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"

namespace vantrel {

class MATVisitor final : public CoreNodeVisitor {
 public:
  MATVisitor() = default;
  ~MATVisitor() = default;

  void visit(VqNodeNone& node) override;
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

  // The element made by the last visit; null for payloads without a MAT
  // layout (the XLS vector records).
  MATBase::Ptr result;
};

}  // namespace vantrel
