// Estimates the time between the elements of a program's timing graph: runs
// the final instruction list on a symbolic sequencer (registers known or
// unknown, prefetch, play and timer countdowns), follows both ways of a
// branch whose outcome is unknown, and records the delay of every stretch
// between two elements on the graph. Bounded by a step limit over all paths
// and by a visit budget per branch. One analysis per run, compiling thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/TimingGraph.hpp"

namespace vantrel {

class TimingAnalysisException : public std::exception {
 public:
  explicit TimingAnalysisException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override {
    return message_.empty() ? "TimingAnalysis Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// The sum of two delays; the kinds decide how ranges, approximations and
// lower bounds combine.
Delay combineDelays(const Delay& a, const Delay& b);

class TimingAnalysis {
 public:
  // Both must outlive the analysis.
  TimingAnalysis(const DeviceConstants& constants, const AsmList& list);

  // Runs one path from `index` with the delay accumulated since element
  // `lastElement` (negative: the graph's first element). Delays go into
  // `graph`. TimingAnalysisException for a missing register, an unknown
  // label or when all paths together exceed the step limit.
  void simulate(TimingGraph& graph, std::size_t index, Delay accumulated, std::int32_t lastElement);

  static constexpr std::uint32_t kStepLimit = 1000000;
  static constexpr std::int32_t kVisitBudget = 1000;

 private:
  struct Register {
    std::int32_t value = -1;
    bool unknown = true;
  };
  // What both ways of a branch start from.
  struct Block {
    std::int64_t prefetchRemaining = 0;
    std::int64_t playRemaining = 0;
    std::int64_t timerRemaining = 0;
    bool timerUnknown = false;
    std::int32_t rate = 0;
    std::uint16_t channels = 1;
  };

  // The delay one instruction adds to the path (its own cycles plus what
  // it waits for), and its effect on the registers and the block state.
  Delay execute(const Assembler& instruction, std::int64_t cycles);
  Delay executePlay(const Assembler& instruction, std::int64_t cycles);  // prefetch and plays
  Delay executeWait(const Assembler& instruction, std::int64_t cycles);  // trigger, prefetch and play waits
  void executeRegisterWrite(const Assembler& instruction);               // arithmetic, loads, timer store
  void setRegister(const Assembler& instruction, std::int32_t slot, std::int32_t value, bool unknown);
  bool forcesBothPaths(std::size_t i) const;
  std::size_t labelIndex(const std::string& label) const;
  std::size_t targetOf(std::size_t i) const;
  bool played(std::int32_t timingId) const;
  std::int64_t duration(std::int64_t length) const;
  Register& reg(const Assembler& instruction, std::int32_t slot);

  const DeviceConstants& constants_;
  const AsmList& list_;
  std::uint32_t steps_ = 0;
  std::vector<Register> registers_;
  Block block_;
  std::vector<std::int32_t> budgets_;
  std::vector<std::int32_t> playedList_;
  std::unordered_map<std::int32_t, std::size_t> playedCount_;  // fast lookup of the played list
  std::unordered_map<std::string, std::size_t> labels_;        // first label entry of each text
  std::vector<std::int64_t> cycles_;                           // per entry, from the opcode table
  std::vector<std::size_t> targets_;                           // per branch entry: its label's index, or npos
};

}  // namespace vantrel
