/*
 * Executes a list of assembler records one at a time and collects what they did in a SequencerRun,
 * so that tests can check effects instead of instruction text. The constructor resolves labels to
 * record indices once, and each run starts from empty registers and a zero cycle count. User
 * registers belong to the simulator and keep their values between runs, so they have to be set
 * before the run that loads them.
 */
#include "vqAWG/vqAWGCompilerLib/driver/SequencerSimulator.hpp"

#include <stdexcept>

namespace vantrel::testing {

std::vector<std::int32_t> SequencerRun::storedAt(std::uint32_t address) const {
  std::vector<std::int32_t> values;
  for (const auto& store : stores) {
    if (store.address == address) values.push_back(store.value);
  }
  return values;
}

SequencerSimulator::SequencerSimulator(std::vector<Assembler> program) : program_(std::move(program)) {
  for (std::size_t i = 0; i < program_.size(); ++i) {
    if (program_[i].opcode == opcodes::label) labels_.emplace(program_[i].label, i);
  }
  // A second pass, because a branch may name a label that is defined further down. For duplicate
  // labels emplace has kept the first index.
  for (const auto& record : program_) {
    if (!record.label.empty() && record.opcode != opcodes::label && record.opcode != opcodes::message &&
        labels_.count(record.label) == 0) {
      throw std::invalid_argument("branch to unknown label " + record.label);
    }
  }
}

SequencerRun SequencerSimulator::run(std::uint64_t maxSteps) const {
  SequencerRun out;
  std::map<std::int32_t, std::int32_t>& regs = out.registers;
  const auto get = [&regs](std::int32_t r) -> std::int32_t {
    // Register 0 and negative numbers read zero and drop writes; a register never written also
    // reads zero.
    if (r <= 0) return 0;
    const auto it = regs.find(r);
    return it == regs.end() ? 0 : it->second;
  };
  const auto set = [&regs](std::int32_t r, std::uint32_t v) {
    if (r > 0) regs[r] = static_cast<std::int32_t>(v);
  };
  const auto imm = [](const Assembler& a) -> std::uint32_t { return a.immediates.empty() ? 0u : a.immediates[0]; };

  std::size_t pc = 0;
  while (pc < program_.size()) {
    // Running out of budget returns the partial trace with finished still false, which is how an
    // endless loop shows up.
    if (out.steps >= maxSteps) return out;
    const Assembler& a = program_[pc];
    std::size_t next = pc + 1;
    const std::uint32_t op = a.opcode;
    // These records cost neither a step nor cycles, so a branch can land on the label record
    // itself.
    if (op == opcodes::label || op == opcodes::empty || op == opcodes::message) {
      pc = next;
      continue;
    }
    ++out.steps;
    // Operands are taken as unsigned so that additions and subtractions wrap at 32 bits instead of
    // overflowing a signed type.
    const auto uc = static_cast<std::uint32_t>(get(a.regC));
    const auto ub = static_cast<std::uint32_t>(get(a.regB));
    switch (op) {
      case opcodes::end:
        out.cycles += static_cast<std::uint64_t>(opcodeCycles(op));
        out.finished = true;
        return out;
      case opcodes::addi: set(a.regA, uc + imm(a)); break;
      // The immediate supplies the bits from 12 upwards: addiu with 1 adds 4096.
      case opcodes::addiu: set(a.regA, uc + (imm(a) << 12)); break;
      case opcodes::andi: set(a.regA, uc & imm(a)); break;
      case opcodes::ori: set(a.regA, uc | imm(a)); break;
      case opcodes::xnori: set(a.regA, ~(uc ^ imm(a))); break;
      // The register forms read and overwrite regB, unlike the immediate forms above, which write
      // regA from regC.
      case opcodes::addr: set(a.regB, ub + uc); break;
      case opcodes::subr: set(a.regB, ub - uc); break;
      case opcodes::andr: set(a.regB, ub & uc); break;
      case opcodes::orr: set(a.regB, ub | uc); break;
      case opcodes::xnorr: set(a.regB, ~(ub ^ uc)); break;
      case opcodes::xorr: set(a.regB, ub ^ uc); break;
      case opcodes::ssl: set(a.regB, ub << 1); break;
      // Shifts the signed value, so the sign is kept: -4 becomes -2.
      case opcodes::ssr: set(a.regB, static_cast<std::uint32_t>(get(a.regB) >> 1)); break;
      case opcodes::brz:
        if (get(a.regC) == 0) next = labels_.at(a.label);
        break;
      case opcodes::brnz:
        if (get(a.regC) != 0) next = labels_.at(a.label);
        break;
      case opcodes::brgz:
        if (get(a.regC) > 0) next = labels_.at(a.label);
        break;
      case opcodes::jmp: next = labels_.at(a.label); break;
      case opcodes::st: out.stores.push_back({imm(a), get(a.regC), out.cycles}); break;
      case opcodes::ld: {
        const auto it = userRegisters_.find(imm(a));
        set(a.regA, static_cast<std::uint32_t>(it == userRegisters_.end() ? 0 : it->second));
        out.loads.push_back(imm(a));
        break;
      }
      case opcodes::cwvf: out.waves.push_back({"cwvf", imm(a), 0, 0}); break;
      // Recorded under the same name as the immediate form, so a trace doesn't depend on how the
      // word was passed.
      case opcodes::cwvfr: out.waves.push_back({"cwvf", uc, 0, 0}); break;
      case opcodes::prf: out.waves.push_back({"prf", ub, uc, imm(a)}); break;
      case opcodes::wprf:  // also the word of wwvfq
        out.waves.push_back({"wprf", 0, 0, 0});
        break;
      case opcodes::wvf:
      case opcodes::wvfi: out.waves.push_back({"wvf", ub, 0, uc + imm(a)}); break;
      case opcodes::wvfe:
      // Here regC holds the address and the immediate alone is the length, whereas wvf adds regC
      // to the immediate.
      case opcodes::wvfei: out.waves.push_back({"wvf", uc, 0, imm(a)}); break;
      case opcodes::wvfs: {
        const std::uint32_t hold = a.leadingValues.empty() ? 0u : static_cast<std::uint32_t>(a.leadingValues[0]);
        out.waves.push_back({"wvfs", hold, 0, uc + imm(a)});
        break;
      }
      case opcodes::wvfet: out.waves.push_back({"wvfet", 0, 0, uc + imm(a)}); break;
      case opcodes::nop:
      case opcodes::wtrig:
      case opcodes::wtrigi:
      case opcodes::wwvf:
      case opcodes::trap:  // the firmware's side of a request is not modelled
        break;
      default: throw std::logic_error("the simulator does not model " + mnemonicOf(op));
    }
    // Added after the switch, so a store carries the count before its own cycles; end returns
    // early and adds its own.
    out.cycles += static_cast<std::uint64_t>(opcodeCycles(op));
    pc = next;
  }
  // Running past the last record leaves finished false too.
  return out;
}

}  // namespace vantrel::testing
