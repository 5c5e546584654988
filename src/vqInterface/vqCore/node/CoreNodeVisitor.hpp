// Double dispatch over the node payload types. A node's accept calls the one
// visit overload of its payload; every default does nothing, so a visitor
// overrides only the payloads it handles. The order of the overloads is part
// of the interface (position 0 is the null node, position 4 is reserved).
#pragma once

#include <string>

namespace vantrel {

class VqNodeNone;
template <class T>
class vqData;

struct CoreString;
struct CoreInteger;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreDouble;
struct CoreComplex;
struct CorePwaWave;
struct CoreScopeWave;
struct CoreTreeChange;
struct CoreSweeperWave;
struct CoreSpectrumWave;
struct CoreAdvisorWave;
struct CoreAsyncReply;
struct CoreVectorData;
struct CoreImpedanceSample;
struct CoreCounterSample;
struct CoreTriggerSample;
struct XlsWaveformVectorData;
struct XlsResultLoggerVectorData;
struct XlsScopeVectorData;
struct XlsDemodulatorVectorData;

namespace detail {
// Placeholder payload of the reserved position 4; no node dispatches to it.
struct ReservedVisitPayload;
}  // namespace detail

class CoreNodeVisitor {
 public:
  virtual void visit(VqNodeNone&) {}                            // 0
  virtual void visit(vqData<CoreString>&) {}                    // 1
  virtual void visit(vqData<std::string>&) {}                   // 2
  virtual void visit(vqData<CoreInteger>&) {}                   // 3
  virtual void visit(vqData<detail::ReservedVisitPayload>&) {}  // 4
  virtual void visit(vqData<CoreDemodSample>&) {}               // 5
  virtual void visit(vqData<CoreAuxInSample>&) {}               // 6
  virtual void visit(vqData<CoreDioSample>&) {}                 // 7
  virtual void visit(vqData<CoreDouble>&) {}                    // 8
  virtual void visit(vqData<CoreComplex>&) {}                   // 9
  virtual void visit(vqData<CorePwaWave>&) {}                   // 10
  virtual void visit(vqData<CoreScopeWave>&) {}                 // 11
  virtual void visit(vqData<CoreTreeChange>&) {}                // 12
  virtual void visit(vqData<CoreSweeperWave>&) {}               // 13
  virtual void visit(vqData<CoreSpectrumWave>&) {}              // 14
  virtual void visit(vqData<CoreAdvisorWave>&) {}               // 15
  virtual void visit(vqData<CoreAsyncReply>&) {}                // 16
  virtual void visit(vqData<CoreVectorData>&) {}                // 17
  virtual void visit(vqData<CoreImpedanceSample>&) {}           // 18
  virtual void visit(vqData<CoreCounterSample>&) {}             // 19
  virtual void visit(vqData<CoreTriggerSample>&) {}             // 20
  virtual void visit(vqData<XlsWaveformVectorData>&) {}         // 21
  virtual void visit(vqData<XlsResultLoggerVectorData>&) {}     // 22
  virtual void visit(vqData<XlsScopeVectorData>&) {}            // 23
  virtual void visit(vqData<XlsDemodulatorVectorData>&) {}      // 24

 protected:
  // Not virtual: visitors are never deleted through this interface.
  CoreNodeVisitor() = default;
  CoreNodeVisitor(const CoreNodeVisitor&) = default;
  CoreNodeVisitor& operator=(const CoreNodeVisitor&) = default;
  ~CoreNodeVisitor() = default;
};

}  // namespace vantrel
