// An instruction-level model of the AWG sequencer for tests: 32-bit
// registers (r0 reads zero), the arithmetic and branch instructions the
// compiler emits, a trace of st/ld addresses, a trace of the waveform
// commands with their operand values, and a cycle count taken from the
// assembler's opcode cycles. Trigger instructions only take their cycles.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"

namespace vantrel::testing {

struct SequencerStore {
  std::uint32_t address;
  std::int32_t value;
  std::uint64_t cycle;  // cycles spent before the store
  friend bool operator==(const SequencerStore&, const SequencerStore&) = default;
};

// One waveform command as the sequencer issued it, its register operands
// read: cwvf/cwvfr (a = configuration word), prf (a = memory address,
// b = cache position, length), wprf, wvf/wvfe/wvfi (a = address, length =
// length register + immediate), wvfs (a = hold flag, length), wvfet
// (length = register + immediate).
struct WaveCommand {
  std::string mnemonic;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t length = 0;
  friend bool operator==(const WaveCommand&, const WaveCommand&) = default;
};

struct SequencerRun {
  bool finished = false;  // reached `end` within the step budget
  std::uint64_t cycles = 0;
  std::uint64_t steps = 0;             // instructions executed
  std::vector<SequencerStore> stores;  // every st, in order
  std::vector<std::uint32_t> loads;    // every ld address, in order
  std::vector<WaveCommand> waves;      // every waveform command, in order
  std::map<std::int32_t, std::int32_t> registers;

  // The values stored to one address, in order.
  std::vector<std::int32_t> storedAt(std::uint32_t address) const;
};

class SequencerSimulator {
 public:
  // Throws std::invalid_argument for a branch to an unknown label.
  explicit SequencerSimulator(std::vector<Assembler> program);

  // What a ld of that address reads (0 when never set).
  void setUserRegister(std::uint32_t address, std::int32_t value) { userRegisters_[address] = value; }

  // Runs from the first record until `end` or the step budget. Throws
  // std::logic_error for an instruction the model does not know.
  SequencerRun run(std::uint64_t maxSteps = 1000000) const;

 private:
  std::vector<Assembler> program_;
  std::map<std::string, std::size_t> labels_;
  std::map<std::uint32_t, std::int32_t> userRegisters_;
};

}  // namespace vantrel::testing
