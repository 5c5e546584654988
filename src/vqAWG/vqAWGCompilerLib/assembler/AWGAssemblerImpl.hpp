// Turns a final instruction list into 32-bit sequencer words in two passes
// (operand trees and labels first, encoding second), collects every encoding
// error with the position of its record, and renders the program as text.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"

namespace vantrel {

struct AsmError {
  std::int64_t line = 0;
  std::string text;
};

struct AsmLabel {
  int index = 0;
  std::string name;
};

// Label table with its error state.
struct AsmContext {
  bool errorFlag = false;
  int line = 1;  // line at which the context reports its own errors
  std::function<void(int, const std::string&)> messageCallback;
  std::vector<AsmLabel> labels;

  // Index of the first label of that name, or -1.
  int find(const std::string& name) const;
  void report(const std::string& text);
};

// One node of an operand tree.
struct AsmExpression {
  enum Kind : int { command = 0, registerNode = 1, labelNode = 2, valueNode = 3 };

  int kind = command;
  std::string name;
  int opcode = 0;
  int value = 0;
  std::vector<std::shared_ptr<AsmExpression>> operands;
};

class AWGAssemblerImpl {
 public:
  // registerCount: sequencer registers r0..r(n-1); userRegisters: the
  // addresses a st/ld may reach.
  AWGAssemblerImpl(std::uint64_t registerCount, std::uint64_t userRegisters);
  // From the device constants (registerCount, userRegisterCount).
  explicit AWGAssemblerImpl(const DeviceConstants& constants)
      : AWGAssemblerImpl(constants.registerCount, constants.userRegisterCount) {}

  // Raises VQAWGCompilerException "Syntax error while assembling machine code"
  // when any record failed to encode; the details are in getMessages().
  void assemble(const std::vector<Assembler>& list);
  void assembleAsmList(const std::vector<Assembler>& list);

  const std::vector<std::uint32_t>& machineCode() const { return words_; }
  std::string getMessages() const;
  const std::vector<AsmError>& errors() const { return errors_; }
  const std::vector<std::string>& listingTexts() const { return listing_; }

  void printListing(int offset) const;
  void printListing(std::ostream& out, int offset) const;

 private:
  struct Command {
    std::shared_ptr<AsmExpression> expression;
    std::uint64_t line;
  };

  std::uint32_t encode(const AsmExpression& node);
  std::uint32_t encodeRegister(const AsmExpression& node);
  std::uint32_t encodeValue(const AsmExpression& node, unsigned width);
  void error(const std::string& text);

  std::uint64_t registerCount_;
  std::uint64_t sequencerRegisters_;
  std::vector<std::uint32_t> words_;
  std::uint64_t currentLine_ = 0;
  std::vector<std::string> listing_;
  std::vector<AsmError> errors_;
  AsmContext context_;
};

}  // namespace vantrel
