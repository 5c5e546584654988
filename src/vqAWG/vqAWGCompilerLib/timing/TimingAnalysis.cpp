/*
 * Walks the instruction list as a sequencer would and charges the cycles spent to the stretch
 * between one timing element and the next. The constructor resolves labels and cycle counts;
 * simulate then steps through the entries, execute returns each one's delay and updates registers
 * and countdowns, and combineDelays adds it to the running sum. Registers and block state belong
 * to one path, while step count, branch budgets and played elements are shared by all paths, so
 * the order in which paths run matters.
 */
#include "vqAWG/vqAWGCompilerLib/timing/TimingAnalysis.hpp"

#include <algorithm>
#include <bit>

#include "logging/Logging.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kLabelNotFound = 117;  // "label '%1%' not found"
constexpr const char* kNoEnd = "Ops! Sorry, your simulation didn't reach an end";
constexpr std::uint32_t kTimerAddress = 26;
constexpr std::int64_t kTimerLatency = 4;
constexpr std::int32_t kTriggerOnTimer = 0x20000000;
constexpr std::int32_t kPrefetchBytesPerCycle = 16;

bool isPlay(std::uint32_t op) { return op == opcodes::wvf || op == opcodes::wvfi || op == opcodes::wvfs; }
bool isConditional(std::uint32_t op) { return op == opcodes::brz || op == opcodes::brnz || op == opcodes::brgz; }

Delay exactDelay(std::int64_t cycles) { return Delay{cycles, 0, Delay::exact}; }

std::uint32_t timingImmediate(const Assembler& in) { return in.immediates.empty() ? 0 : in.immediates.front(); }

}  // namespace

Delay combineDelays(const Delay& a, const Delay& b) {
  // A kind beyond atLeast gives an exact 0, which drops the delay summed so far while the path
  // goes on.
  if (a.kind > Delay::atLeast || b.kind > Delay::atLeast) {
    logging::LogRecord(logging::debug) << "Delay + Delay: unexpected combination";
    return exactDelay(0);
  }
  if (a.kind == b.kind) return Delay{a.min + b.min, a.max + b.max, a.kind};
  // Order the pair so that `x` has the smaller kind.
  const Delay& x = a.kind < b.kind ? a : b;
  const Delay& y = a.kind < b.kind ? b : a;
  // An exact part only shifts the other one: exact 3 plus range 4 to 8 gives range 7 to 11.
  if (x.kind == Delay::exact) {
    if (y.kind == Delay::range) return Delay{y.min + x.min, y.max + x.min, Delay::range};
    return Delay{x.min + y.min, 0, y.kind};  // approximate or at least
  }
  if (x.kind == Delay::range) {
    if (y.kind == Delay::atLeast) return Delay{x.min + y.min, x.max + y.min, Delay::range};
    // The range collapses to its midpoint: range 4 to 8 plus approximate 10 gives approximate 16.
    return Delay{y.min + (x.min + x.max) / 2, 0, Delay::approximate};  // approximate and range
  }
  return Delay{x.min + y.min, 0, Delay::approximate};  // approximate and at least
}

TimingAnalysis::TimingAnalysis(const DeviceConstants& constants, const AsmList& list)
    : constants_(constants),
      list_(list),
      registers_(static_cast<std::size_t>(constants.registerCount) + 1),
      budgets_(list.size(), kVisitBudget) {
  // Register 0 starts as a known zero, the others as unknown. The extra slot makes registerCount
  // itself a valid register number.
  registers_[0] = Register{0, false};
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].instruction.opcode == opcodes::label) labels_.emplace(list[i].instruction.label, i);
  }
  cycles_.reserve(list.size());
  for (const AsmEntry& e : list) cycles_.push_back(opcodeCycles(e.instruction.opcode));
  // A missing label is no error yet: npos stays, and targetOf throws once a path needs the target.
  targets_.assign(list.size(), std::string::npos);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Assembler& r = list[i].instruction;
    if (!isConditional(r.opcode) && r.opcode != opcodes::jmp) continue;
    const auto found = labels_.find(r.label);
    if (found != labels_.end()) targets_[i] = found->second;
  }
}

// The branch target of entry i; message 117 when its label is missing.
std::size_t TimingAnalysis::targetOf(std::size_t i) const {
  return targets_[i] != std::string::npos ? targets_[i] : labelIndex(list_[i].instruction.label);
}

bool TimingAnalysis::played(std::int32_t timingId) const { return playedCount_.count(timingId) != 0; }

std::size_t TimingAnalysis::labelIndex(const std::string& label) const {
  const auto found = labels_.find(label);
  if (found == labels_.end()) throw TimingAnalysisException(formatErrorMessage(kLabelNotFound, label));
  return found->second;
}

// A slot the instruction needs; one that names no register (or one beyond
// the register file) ends the analysis with the instruction's text.
TimingAnalysis::Register& TimingAnalysis::reg(const Assembler& instruction, std::int32_t slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= registers_.size()) {
    throw TimingAnalysisException(Assembler::toString(instruction));
  }
  return registers_[static_cast<std::size_t>(slot)];
}

std::int64_t TimingAnalysis::duration(std::int64_t length) const {
  // Nothing plays without a channel.
  if (block_.channels == 0) return 0;
  // Both divisions truncate: length 1000 on 2 channels gives 250, which at rate 0 makes 250 * 1 /
  // 8 = 31 cycles.
  const std::int32_t perChannel = static_cast<std::int32_t>(length) / (2 * static_cast<std::int32_t>(block_.channels));
  const std::uint32_t cycles =
      static_cast<std::uint32_t>(perChannel) * static_cast<std::uint32_t>(block_.rate + 1) / 8u;
  return static_cast<std::int64_t>(cycles);
}

Delay TimingAnalysis::execute(const Assembler& in, std::int64_t n) {
  using namespace opcodes;
  switch (in.opcode) {
    case prf:
    case wvf:
    case wvfi:
    case wvfs:
    case cwvf: return executePlay(in, n);
    case wtrig:
    case wprf:
    case wwvf: return executeWait(in, n);
    default: executeRegisterWrite(in); return exactDelay(n);
  }
}

Delay TimingAnalysis::executePlay(const Assembler& in, std::int64_t n) {
  using namespace opcodes;
  const std::uint32_t imm = timingImmediate(in);
  switch (in.opcode) {
    case prf:
      reg(in, in.regB);
      reg(in, in.regC);
      // The reg calls above only check the slots. An immediate of 320 gives a countdown of 20
      // cycles, which wprf waits for.
      block_.prefetchRemaining = static_cast<std::int32_t>(imm) / kPrefetchBytesPerCycle;
      break;
    case wvf: {
      reg(in, in.regB);
      // The wait for the running play must be read before its countdown is overwritten. A negative
      // countdown means that play has ended, hence the clamp: with n = 1, 20 left gives 21 and -5
      // left gives 1.
      const Delay d = exactDelay(std::max<std::int64_t>(block_.playRemaining, 0) + n);
      block_.playRemaining = duration(imm);
      return d;
    }
    case wvfi:
      reg(in, in.regB);
      block_.playRemaining = duration(imm);
      break;
    case wvfs: {
      // The hold flag and the length register as the play builders lay them out.
      const std::int32_t hold = in.regB >= 0 ? in.regB : (in.leadingValues.empty() ? -1 : in.leadingValues.front());
      // Slot B carries the flag itself, not a register number. Without it the first leading value
      // is used; with neither, -1 fails this check.
      if (hold != 0 && hold != 1) throw TimingAnalysisException(Assembler::toString(in));
      const Register& length = reg(in, in.regA >= 0 ? in.regA : in.regC);
      block_.playRemaining = duration(static_cast<std::int64_t>(length.value) + imm);
      break;
    }
    case cwvf:
      // Bits 0 and 1 select channels and bits 2 to 5 hold the rate: 7 gives 2 channels at rate 1.
      // A play already counting down keeps its length.
      block_.channels = static_cast<std::uint16_t>(std::popcount(imm & 3u));
      block_.rate = static_cast<std::int32_t>((imm >> 2) & 15u);
      break;
    default: break;
  }
  return exactDelay(n);
}

Delay TimingAnalysis::executeWait(const Assembler& in, std::int64_t n) {
  using namespace opcodes;
  switch (in.opcode) {
    case wtrig: {
      const Register c = reg(in, in.regC);
      const Register b = reg(in, in.regB);
      // The wait has an exact length only if both registers hold the timer value and the stored
      // time was known: 30 left gives 30 + n, an expired timer gives n. For other triggers n is
      // just the lower bound.
      if (c.value == kTriggerOnTimer && b.value == kTriggerOnTimer && !block_.timerUnknown) {
        const std::int64_t w = block_.timerRemaining;
        if (w > 0) {
          block_.timerRemaining = 0;
          return exactDelay(w + n);
        }
        return exactDelay(n);
      }
      return Delay{n, 0, Delay::atLeast};
    }
    // Approximate outlasts every other valid kind in combineDelays, so the whole stretch stays
    // approximate after this wait.
    case wprf: return Delay{std::max<std::int64_t>(block_.prefetchRemaining, 0) + n, 0, Delay::approximate};
    case wwvf: return exactDelay(std::max<std::int64_t>(block_.playRemaining, 0) + n);
    default: return exactDelay(n);
  }
}

void TimingAnalysis::executeRegisterWrite(const Assembler& in) {
  using namespace opcodes;
  const std::uint32_t imm = timingImmediate(in);
  const std::uint32_t op = in.opcode;
  switch (op) {
    case addi:
    case addiu: {
      const Register c = reg(in, in.regC);
      // The upper form scales the immediate by 4096, so addiu with 2 adds 8192. The unsigned sum
      // wraps on overflow instead of being undefined.
      const std::uint32_t k = op == addiu ? imm * 4096u : imm;
      setRegister(in, in.regA, static_cast<std::int32_t>(static_cast<std::uint32_t>(c.value) + k), c.unknown);
      break;
    }
    case addr:
    case subr:
    case andr:
    case orr:
    case xnorr: {
      const Register c = reg(in, in.regC);
      // Slot B is both left operand and destination, so subr computes B - C. The write below
      // bypasses setRegister and therefore guards register 0 itself.
      Register& b = reg(in, in.regB);
      const auto x = static_cast<std::uint32_t>(b.value);
      const auto y = static_cast<std::uint32_t>(c.value);
      std::uint32_t v = 0;
      switch (op) {
        case addr: v = x + y; break;
        case subr: v = x - y; break;
        case andr: v = x & y; break;
        case orr: v = x | y; break;
        default: v = x ^ y; break;  // xnorr: the sequencer model takes exclusive or
      }
      if (in.regB != 0) b = Register{static_cast<std::int32_t>(v), b.unknown || c.unknown};
      break;
    }
    case ssl:
    case ssr: {
      const Register c = reg(in, in.regC);
      const std::int32_t v =
          op == ssl ? static_cast<std::int32_t>(static_cast<std::uint32_t>(c.value) << 1) : (c.value >> 1);
      setRegister(in, in.regB, v, c.unknown);
      break;
    }
    case andi:
    case andiu:
    case ori:
    case oriu:
    case xnori:
    case xnoriu: {
      const Register c = reg(in, in.regC);
      const bool upper = op == andiu || op == oriu || op == xnoriu;
      const std::uint32_t k = upper ? imm * 4096u : imm;
      const auto x = static_cast<std::uint32_t>(c.value);
      const std::uint32_t v = (op == andi || op == andiu) ? (k & x) : (op == ori || op == oriu) ? (k | x) : (k ^ x);
      setRegister(in, in.regA, static_cast<std::int32_t>(v), c.unknown);
      break;
    }
    // Marking the loaded value unknown makes a later branch on it follow both ways.
    case ld: setRegister(in, in.regA, 0, true); break;
    case brz:
    case brnz:
    case brgz: reg(in, in.regC); break;
    case st: {
      const Register c = reg(in, in.regC);
      // Storing 100 sets the countdown to 104, from which simulate then takes the store's own
      // cycles.
      if (imm == kTimerAddress) {
        block_.timerUnknown = c.unknown;
        block_.timerRemaining = static_cast<std::int64_t>(c.value) + kTimerLatency;
      }
      break;
    }
    default: break;  // xorr, the pseudo entries and everything without timing effect
  }
}

void TimingAnalysis::setRegister(const Assembler& in, std::int32_t slot, std::int32_t value, bool unknown) {
  Register& r = reg(in, slot);
  // Writes to register 0 have no effect: it always reads zero.
  if (slot != 0) r = Register{value, unknown};
}

// Decides whether a branch on a known register is still followed both ways, which also reaches
// elements its value would skip. "true" in the label is looked for before "end", and an "end"
// branch on register 0 is not forced. Once the branch's own timing id has been played, the
// register value alone decides.
bool TimingAnalysis::forcesBothPaths(std::size_t i) const {
  const AsmEntry& e = list_[i];
  const bool notPlayed = !played(e.timingId);
  if (e.instruction.label.find("true") != std::string::npos) return notPlayed;
  if (e.instruction.label.find("end") != std::string::npos) return notPlayed && e.instruction.regC != 0;
  return false;
}

void TimingAnalysis::simulate(TimingGraph& graph, std::size_t index, Delay accumulated, std::int32_t lastElement) {
  if (lastElement < 0) lastElement = graph.elements().empty() ? 0 : graph.elements().front().id;
  // The taken ways of unknown branches wait here, each with the state it
  // starts from, while the way not taken runs first (no recursion).
  struct Pending {
    std::size_t index;
    Delay accumulated;
    std::int32_t lastElement;
    std::vector<Register> registers;
    Block block;
  };
  std::vector<Pending> pending;
  for (;;) {
    while (index < list_.size()) {
      const AsmEntry& e = list_[index];
      const Assembler& in = e.instruction;
      const std::int32_t t = e.timingId;
      // Recording comes before execution, so an element's own cycles count towards the stretch
      // after it. Entries with an id of 0 or below, or the current element's id, extend the
      // running stretch. If recordDelay returns false, this path ends and the next waiting one
      // resumes.
      if (t > 0 && t != lastElement && in.opcode != opcodes::empty) {
        if (!graph.recordDelay(lastElement, t, accumulated)) break;
        accumulated = exactDelay(0);
        lastElement = t;
      }
      if (isPlay(in.opcode)) {
        playedList_.push_back(t);
        ++playedCount_[t];
      }
      const Delay d = execute(in, cycles_[index]);
      // Countdowns may fall below zero, so their readers clamp or test them. An open-ended wait
      // takes off only its minimum.
      block_.prefetchRemaining -= d.min;
      block_.playRemaining -= d.min;
      block_.timerRemaining -= d.min;
      accumulated = combineDelays(accumulated, d);

      std::size_t next = index + 1;
      const bool branch = isConditional(in.opcode) || in.opcode == opcodes::jmp;
      // A spent budget ends the path quietly, whereas the step limit throws. Branches whose
      // element has been played use no budget, so an endless loop through them is stopped by the
      // step limit.
      if (budgets_[index] <= 0) {
        next = list_.size();
      } else if (branch) {
        if (!played(t)) --budgets_[index];
        if (in.opcode == opcodes::jmp || (in.opcode == opcodes::brz && in.regC == 0)) {
          next = targetOf(index);
        } else {
          const Register& c = reg(in, in.regC);
          if (!(c.unknown || forcesBothPaths(index))) {
            const bool taken = in.opcode == opcodes::brz    ? c.value == 0
                               : in.opcode == opcodes::brnz ? c.value != 0
                                                            : c.value >= 0;
            next = taken ? targetOf(index) : index + 1;
          } else {
            // Registers and block are copied because the way not taken changes them before this
            // one resumes. The target is resolved now, so a missing label throws here.
            pending.push_back(Pending{targetOf(index), accumulated, lastElement, registers_, block_});
            next = index + 1;  // the way not taken first
          }
        }
      }
      if (++steps_ >= kStepLimit) throw TimingAnalysisException(kNoEnd);
      index = next;
    }
    if (pending.empty()) return;
    Pending p = std::move(pending.back());
    pending.pop_back();
    index = p.index;
    accumulated = p.accumulated;
    lastElement = p.lastElement;
    // Budgets, played elements and the step count are deliberately absent here: they carry on as
    // the previous path left them.
    registers_ = std::move(p.registers);
    block_ = p.block;
  }
}

}  // namespace vantrel
