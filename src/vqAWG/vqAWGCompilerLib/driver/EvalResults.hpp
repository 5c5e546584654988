// What evaluating one syntax-tree node yields: its values, its instruction
// list and the bookkeeping that parents, the prefetch planner, the wave table
// and the timing recorder need. Always held by shared_ptr; a null pointer
// means the node produced nothing.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/EvalResultValue.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchTree.hpp"  // Node, lastInChain
#include "vqAWG/vqAWGCompilerLib/zarmo/VarType.hpp"

namespace vantrel {

struct Waveform;

struct EvalResults;
using EvalResultsPtr = std::shared_ptr<EvalResults>;

struct EvalResults {
  std::vector<EvalResultValue> values;
  AsmList asm_;                        // generated instructions in program order
  bool returned = false;               // a return statement ends every path through this code
  std::shared_ptr<Node> node;          // first prefetch node; more follow through Node::next
  std::shared_ptr<Waveform> waveform;  // produced (waveform functions) or addressed (array access)
  std::string text;                    // the expression as source-like text
  std::int32_t timingId = -1;
  EvalResultsPtr elementTarget;  // w[i]: the element the assignment writes through

  static EvalResultsPtr make() { return std::make_shared<EvalResults>(); }

  // Each setter replaces the whole value list by one value.
  void setValue(const EvalResultValue& v) { values.assign(1, v); }
  void setValue(std::int32_t varType, const Value& v) { setValue(varType, eSUBKIND_NONE, v, -1); }
  void setValue(std::int32_t varType, std::int32_t subkind, const Value& v) { setValue(varType, subkind, v, -1); }
  void setValue(std::int32_t varType, std::int32_t subkind, const Value& v, std::int32_t reg) {
    setValue(EvalResultValue{varType, subkind, v, reg});
  }
  void setRegisterValue(std::int32_t varType, std::int32_t reg) { setValue(varType, eSUBKIND_NONE, Value(), reg); }
  void setConstValue(const Value& v) { setValue(eCONST, v); }
  void setConstDouble(double x) { setValue(eCONST, Value(x)); }
  void setStringValue(std::int32_t varType, const std::string& text) { setValue(varType, Value(text)); }

  // The Value of the last value; the empty Value when there is none.
  Value lastValue() const { return values.empty() ? Value() : values.back().value; }
  // One value exactly, and its kind (0 otherwise).
  bool single() const { return values.size() == 1; }
  std::int32_t kind() const { return single() ? values.front().varType : eNOTYPE; }

  void append(const AsmList& entries) { asm_.insert(asm_.end(), entries.begin(), entries.end()); }
  // Takes the entries of a list nobody reads afterwards (a child's result
  // that is dropped): long unrolled bodies are moved, not copied.
  void append(AsmList&& entries) {
    if (asm_.empty()) {
      asm_ = std::move(entries);
    } else {
      asm_.insert(asm_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    entries.clear();
  }
  void append(const AsmEntry& entry) { asm_.push_back(entry); }
  // Writes the timing element id into every entry and into timingId.
  void tag(std::int32_t id);
};

// Appends `chain` at the end of `head`'s chain (or makes it the head).
void appendChain(std::shared_ptr<Node>& head, const std::shared_ptr<Node>& chain);
// Links `node` at the end of the owner's body sequence (or makes it the body);
// nothing when either is missing.
void appendBodyNode(const std::shared_ptr<Node>& owner, const std::shared_ptr<Node>& node);
// The same, after the node took the asm id of its predecessor (the owner when
// the body was empty).
void appendBodyNodeInheritingAsmId(const std::shared_ptr<Node>& owner, const std::shared_ptr<Node>& node);

}  // namespace vantrel
