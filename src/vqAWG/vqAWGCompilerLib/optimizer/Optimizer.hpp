// Rewrites the instruction list of one compilation before it is assembled:
// removes unreachable code, branches to the next instruction, unused labels
// and dead register writes, packs the compiler's unlimited registers into
// the sequencer's few (re-loading constants near their uses when they do
// not fit), and turns the error and info entries into compiler messages.
// Removed entries become empty entries; the order of the rest never changes.
// One optimizer per compilation, used on the compiling thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/CompileCancelCallback.hpp"

namespace vantrel {

// Bits of the optimisation flag word.
namespace optflags {
inline constexpr std::uint64_t branchToNext = 1;      // branches to a label right behind them
inline constexpr std::uint64_t labels = 2;            // unused and adjacent labels
inline constexpr std::uint64_t unreachable = 4;       // code behind unconditional jumps
inline constexpr std::uint64_t registerWrites = 8;    // clear + add-upper; with 16 dead writes and moves
inline constexpr std::uint64_t registerPacking = 16;  // virtual registers into physical ones
}  // namespace optflags

class OptimizeException : public std::exception {
 public:
  OptimizeException(std::string message, std::int32_t sourceLine) : line(sourceLine), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "Optimize Exception" : message_.c_str(); }

  std::int32_t line;  // source line of the failure; negative when unknown

 private:
  std::string message_;
};

// How an opcode uses its registers: bit 1 reads, bit 2 writes.
namespace regusage {
inline constexpr int none = 0;
inline constexpr int read = 1;        // slot C (or slot B)
inline constexpr int write = 2;       // slot A
inline constexpr int writeRead = 3;   // writes slot A, reads slot C
inline constexpr int readModify = 7;  // reads and writes slot B, reads slot C
}  // namespace regusage
int registerUsage(std::uint32_t opcode);
// brz, brnz, brgz and jmp: the entries whose label names a jump target.
bool isBranch(const Assembler& record);

class Optimizer {
 public:
  using MessageCallback = std::function<void(const std::string& text, std::int32_t line)>;

  // `constants` must outlive the optimizer. The callbacks receive the texts
  // of the error and info entries; the cancel callback is asked during the
  // register scan and packing.
  Optimizer(const DeviceConstants& constants, std::uint64_t flags, MessageCallback error, MessageCallback info,
            std::weak_ptr<CompileCancelCallback> cancel = {});

  // Right after evaluation: removes unreachable code (flag 4), taking the
  // prefetch nodes of removed marker entries out of the prefetch tree.
  AsmList optimize(const AsmList& list);
  // On the final list: branches, labels, register writes and packing as the
  // flags say, then always the message entries. OptimizeException "run out
  // of free registers, please reduce complexity" when the registers do not
  // suffice even after re-loading constants; std::bad_function_call for a
  // message entry whose callback is missing.
  AsmList run(const AsmList& list);

 private:
  bool cancelled() const;
  void removeUnreachable();
  void removeBranchesToNext();
  void removeLabels();
  void mergeClearAndAddUpper();
  // Dead writes and moves; returns the highest register in use.
  std::int32_t scanRegisters();
  std::int32_t highestRegister() const;
  void packRegisters(std::int32_t bound);
  void reloadConstants();
  void convertMessages();

  const DeviceConstants& constants_;
  std::uint64_t flags_;
  MessageCallback error_;
  MessageCallback info_;
  std::weak_ptr<CompileCancelCallback> cancel_;
  AsmList work_;
};

}  // namespace vantrel
