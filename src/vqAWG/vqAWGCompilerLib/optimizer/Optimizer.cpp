/*
 * Runs the small rewriting steps and drives register packing over work_, a copy of the caller's
 * list that optimize() and run() each replace when called. The steps here drop an entry by
 * emptying it, so indices stay valid while a step walks the list. The order in run() matters: a
 * removed branch can leave a label unused, which the label step then drops. packRegisters()
 * reports failure by exception, and run() answers with a single retry.
 */
#include "vqAWG/vqAWGCompilerLib/optimizer/Optimizer.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchTree.hpp"

namespace vantrel {

namespace {

bool isEmptyEntry(const AsmEntry& e) { return e.instruction.opcode == opcodes::empty; }
bool isLabelEntry(const AsmEntry& e) { return e.instruction.opcode == opcodes::label; }

// Changes the opcode alone; label and registers stay. convertMessages() still reads the text
// afterwards, and the constant re-load recognises an emptied clear by its regA and regC.
void makeEmpty(AsmEntry& e) { e.instruction.opcode = opcodes::empty; }

}  // namespace

int registerUsage(std::uint32_t opcode) {
  using namespace opcodes;
  switch (opcode) {
    case prf:
    case wvf:
    case wvfi:
    case wvfs:
    case wtrig:
    case brz:
    case brnz:
    case brgz:
    case st:
    case cwvfr:
    case wvfe:
    case wvfei:
    case wvfet: return regusage::read;
    case ld: return regusage::write;
    case addi:
    case addiu:
    case andi:
    case andiu:
    case ori:
    case oriu:
    case xnori:
    case xnoriu: return regusage::writeRead;
    case addr:
    case subr:
    case andr:
    case orr:
    case xnorr:
    case ssl:
    case ssr:
    case xorr: return regusage::readModify;
    default: return regusage::none;
  }
}

bool isBranch(const Assembler& record) {
  const std::uint32_t op = record.opcode;
  return op == opcodes::brz || op == opcodes::brnz || op == opcodes::brgz || op == opcodes::jmp;
}

Optimizer::Optimizer(const DeviceConstants& constants, std::uint64_t flags, MessageCallback error, MessageCallback info,
                     std::weak_ptr<CompileCancelCallback> cancel)
    : constants_(constants),
      flags_(flags),
      error_(std::move(error)),
      info_(std::move(info)),
      cancel_(std::move(cancel)) {}

bool Optimizer::cancelled() const {
  // An expired or absent callback counts as not cancelled; the locked pointer keeps the object
  // alive during the call.
  const std::shared_ptr<CompileCancelCallback> callback = cancel_.lock();
  return callback && callback->cancel();
}

AsmList Optimizer::optimize(const AsmList& list) {
  work_ = list;
  if (flags_ & optflags::unreachable) removeUnreachable();
  return work_;
}

AsmList Optimizer::run(const AsmList& list) {
  work_ = list;
  if (flags_ & optflags::branchToNext) removeBranchesToNext();
  if (flags_ & optflags::labels) removeLabels();
  if (flags_ & optflags::registerWrites) mergeClearAndAddUpper();
  if (flags_ & optflags::registerPacking) {
    const std::int32_t bound = scanRegisters();
    // packRegisters() renames registers as it goes, so a failure leaves the list half merged. The
    // retry has to start from this copy.
    const AsmList beforePacking = work_;
    try {
      packRegisters(bound);
    } catch (const OptimizeException&) {
      // Too many registers live at once: constants loaded far from their
      // uses are loaded again right in front of them, and packing retried.
      work_ = beforePacking;
      reloadConstants();
      // The re-load brings in fresh registers that the first bound may not cover, so the highest
      // one is looked up again. A second failure leaves run() as the exception.
      packRegisters(highestRegister());
    }
  }
  convertMessages();
  return work_;
}

// Behind an unconditional jump nothing runs until a label that an earlier
// branch jumps to.
void Optimizer::removeUnreachable() {
  std::unordered_set<std::string> targets;  // named by branches seen so far
  bool reachable = true;
  for (AsmEntry& e : work_) {
    const Assembler& r = e.instruction;
    if (reachable) {
      if (isBranch(r)) targets.insert(r.label);
      // Register 0 reads as zero, so brz on it is always taken and ends the reachable stretch just
      // as jmp does.
      if (r.opcode == opcodes::jmp || (r.opcode == opcodes::brz && r.regC == 0)) reachable = false;
      continue;
    }
    // The label entry itself stays even if the code behind it is unreachable; removeLabels() can
    // drop it later. For jmp L, addi, L the addi is emptied and code counts as reachable again
    // from L on.
    if (isLabelEntry(e)) {
      reachable = targets.count(r.label) != 0;
      continue;
    }
    makeEmpty(e);
    if (e.node) removeNode(e.node);  // a play that never runs needs no load
  }
}

void Optimizer::removeBranchesToNext() {
  for (std::size_t i = 0; i < work_.size(); ++i) {
    AsmEntry& branch = work_[i];
    if (!isBranch(branch.instruction) || branch.noOptimize) continue;
    // Empty entries and other labels are passed over, and the first real instruction ends the
    // search. In brz L2, L1, L2 the branch goes, because taken or not it arrives at the same
    // place.
    for (std::size_t j = i + 1; j < work_.size(); ++j) {
      const AsmEntry& e = work_[j];
      if (isEmptyEntry(e)) continue;
      if (!isLabelEntry(e)) break;
      if (e.instruction.label == branch.instruction.label) {
        makeEmpty(branch);
        break;
      }
    }
  }
}

void Optimizer::removeLabels() {
  // Branch positions by the label they name.
  std::unordered_map<std::string, std::vector<std::size_t>> branches;
  for (std::size_t i = 0; i < work_.size(); ++i) {
    if (isBranch(work_[i].instruction)) branches[work_[i].instruction.label].push_back(i);
  }
  for (AsmEntry& e : work_) {
    if (isLabelEntry(e) && branches.count(e.instruction.label) == 0) {
      makeEmpty(e);
      e.instruction.label.clear();
    }
  }
  // Directly adjacent labels: the first one takes over the branches of the others.
  for (std::size_t i = 0; i < work_.size(); ++i) {
    if (!isLabelEntry(work_[i])) continue;
    const std::string kept = work_[i].instruction.label;
    for (std::size_t j = i + 1; j < work_.size() && isLabelEntry(work_[j]); ++j) {
      AsmEntry& merged = work_[j];
      const auto found = branches.find(merged.instruction.label);
      if (found != branches.end()) {
        // Moved out first, since the erase destroys the stored list. With L1, L2 and a jmp L2, the
        // jump is rewritten to L1 and its position filed under L1, which keeps the map in step
        // with the list.
        std::vector<std::size_t> moved = std::move(found->second);
        branches.erase(found);
        for (const std::size_t b : moved) work_[b].instruction.label = kept;
        auto& keptBranches = branches[kept];
        keptBranches.insert(keptBranches.end(), moved.begin(), moved.end());
      }
      makeEmpty(merged);
      merged.instruction.label.clear();
    }
  }
}

// addi r, R0, 0 followed by addiu r, r, v is addiu r, R0, v.
void Optimizer::mergeClearAndAddUpper() {
  for (std::size_t i = 0; i + 1 < work_.size(); ++i) {
    AsmEntry& p = work_[i];
    Assembler& q = work_[i + 1].instruction;
    const Assembler& a = p.instruction;
    const bool clear =
        !p.noOptimize && a.opcode == opcodes::addi && a.regC == 0 && a.immediates.size() == 1 && a.immediates[0] == 0;
    // Only directly neighbouring entries pair up. The add must read and write the very register
    // that was cleared; otherwise the cleared value could still be needed by a later entry.
    if (clear && q.opcode == opcodes::addiu && q.regC == q.regA && q.regA == a.regA) {
      makeEmpty(p);
      q.regC = 0;
    }
  }
}

void Optimizer::convertMessages() {
  for (AsmEntry& e : work_) {
    if (e.instruction.opcode != opcodes::message) continue;
    makeEmpty(e);
    // The first character picks the callback and the rest is the message: "iDone" calls info_ with
    // "Done". Text with another first character is dropped without a call.
    const std::string& text = e.instruction.label;
    if (text.empty()) continue;
    if (text[0] == 'i') info_(text.substr(1), e.line);
    if (text[0] == 'e') error_(text.substr(1), e.line);
  }
}

}  // namespace vantrel
