/*
 * Translates assembly records into 32-bit machine words in two passes. The first builds an operand
 * tree for each instruction and notes the address of each label; the second encodes the trees, so
 * a jump can refer to a label that comes later. Errors are collected along the way and end in a
 * single exception after both passes. The words, labels, listing lines and errors remain available
 * for printing until the next assembly.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/AWGAssemblerImpl.hpp"

#include <cstdio>
#include <iostream>
#include <ostream>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmMessages.hpp"

namespace vantrel {

namespace {

// Operand forms of the machine-word encoding.
int operandForm(std::uint32_t op) {
  // Form 1 is a register and a value, form 3 two registers with an optional value, form 4 up to
  // two operands that depend on the opcode, and form 0 no operands.
  if (op == opcodes::ld) return 1;
  switch (op) {
    case opcodes::nop:
    case opcodes::prf:
    case opcodes::wvf:
    case opcodes::wvfi:
    case opcodes::wvfs:
    case opcodes::addi:
    case opcodes::addiu:
    case opcodes::andi:
    case opcodes::andiu:
    case opcodes::ori:
    case opcodes::oriu:
    case opcodes::xnori:
    case opcodes::xnoriu:
    case opcodes::wtrig: return 3;
    default: break;
  }
  if (op >= opcodes::addr && op <= opcodes::xorr) return 3;
  // Accepts opcodes whose top four bits are all set and whose low 24 bits are clear, which leaves
  // those bits free for operands: 0xF1000000 passes, 0xF1000001 doesn't.
  if ((op & 0x00FFFFFFu) == 0 && (op >> 28) == 0xFu) return 4;
  return 0;
}

bool isRegisterRegisterOp(std::uint32_t op) {
  return (op >= opcodes::addr && op <= opcodes::xnorr) || op == opcodes::xorr;
}

std::shared_ptr<AsmExpression> leaf(int kind, int value, std::string name = {}) {
  auto node = std::make_shared<AsmExpression>();
  node->kind = kind;
  node->value = value;
  node->name = std::move(name);
  return node;
}

// Flattens a record into one operand list: leading values, registers, immediates, then the label.
// encode() picks operands by position, so this order is part of the encoding.
std::shared_ptr<AsmExpression> commandTree(const Assembler& record) {
  auto node = std::make_shared<AsmExpression>();
  node->kind = AsmExpression::command;
  node->opcode = static_cast<int>(record.opcode);
  for (std::int32_t v : record.leadingValues) node->operands.push_back(leaf(AsmExpression::valueNode, v));
  for (std::int32_t r : {record.regA, record.regB, record.regC}) {
    // A negative number marks an unused register. It is left out, so later operands move up: with
    // only regB set and no leading values, regB becomes operand 0.
    if (r >= 0) node->operands.push_back(leaf(AsmExpression::registerNode, r));
  }
  for (std::uint32_t v : record.immediates) {
    node->operands.push_back(leaf(AsmExpression::valueNode, static_cast<std::int32_t>(v)));
  }
  if (!record.label.empty()) node->operands.push_back(leaf(AsmExpression::labelNode, 0, record.label));
  return node;
}

}  // namespace

int AsmContext::find(const std::string& name) const {
  for (const auto& label : labels) {
    if (label.name == name) return label.index;
  }
  // Index 0 is a valid label position, so callers test for a negative result.
  return -1;
}

void AsmContext::report(const std::string& text) {
  // Set here as well as in the callback, so an error counts even when no callback is installed.
  errorFlag = true;
  if (messageCallback) messageCallback(line, text);
}

// Both counts are exclusive limits: register numbers must lie below the first, addresses written
// by `st` below the second.
AWGAssemblerImpl::AWGAssemblerImpl(std::uint64_t registerCount, std::uint64_t sequencerRegisters)
    : registerCount_(registerCount), sequencerRegisters_(sequencerRegisters) {}

void AWGAssemblerImpl::assemble(const std::vector<Assembler>& list) { assembleAsmList(list); }

void AWGAssemblerImpl::error(const std::string& text) {
  errors_.push_back({static_cast<std::int64_t>(currentLine_), text});
  context_.errorFlag = true;
}

void AWGAssemblerImpl::assembleAsmList(const std::vector<Assembler>& list) {
  // Clears the results of the previous run, so one object can assemble several programs in turn.
  context_.labels.clear();
  errors_.clear();
  listing_.clear();
  words_.clear();
  context_.errorFlag = false;
  context_.line = 1;
  context_.messageCallback = [this](int line, const std::string& text) {
    errors_.push_back({line, text});
    context_.errorFlag = true;
  };

  // First pass: operand trees and the label table.
  std::vector<Command> commands;
  commands.reserve(list.size());
  int instructionCount = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Lines are positions in the record list counted from 1, labels included, and not lines of the
    // sequencer source.
    currentLine_ = i + 1;
    // A duplicate label is reported where it stands.
    context_.line = static_cast<int>(currentLine_);
    const Assembler& record = list[i];
    if (record.opcode == opcodes::label) {
      if (context_.find(record.label) >= 0) {
        context_.report("label " + record.label + " defined more than once\n");
      }
      // A label takes no word of its own; it gets the index of the next instruction. For label,
      // nop, label the two indexes are 0 and 1. After a duplicate, find() keeps returning the
      // first entry.
      context_.labels.push_back({instructionCount, record.label});
      continue;
    }
    commands.push_back({commandTree(record), currentLine_});
    // Kept in step with the commands, so listing line i belongs to word i.
    listing_.push_back(Assembler::toString(record));
    ++instructionCount;
  }

  // Second pass: one word per command, also when its encoding failed.
  words_.reserve(commands.size() + 1);
  for (const auto& command : commands) {
    currentLine_ = command.line;
    // A failed encoding still yields a word, which keeps later addresses right and lets the
    // remaining errors be found in the same run.
    words_.push_back(encode(*command.expression));
  }

  if (context_.errorFlag) {
    std::cout << getMessages() << std::endl;
    VQ_THROW(VQAWGCompilerException("Syntax error while assembling machine code"));
  }
  // Ends the program with a zero word unless it already has one. An empty list stays empty.
  if (!words_.empty() && words_.back() != 0) words_.push_back(0);
}

std::uint32_t AWGAssemblerImpl::encodeRegister(const AsmExpression& node) {
  if (node.kind != AsmExpression::registerNode) {
    error(asmmsg::text(asmmsg::expectedRegister));
    return 0;
  }
  if (node.value < 0 || static_cast<std::uint64_t>(node.value) >= registerCount_) {
    error(asmmsg::text(asmmsg::registerMissing));
    // Zero is only a filler here: the error flag set by error() makes the whole assembly fail
    // later.
    return 0;
  }
  return static_cast<std::uint32_t>(node.value);
}

std::uint32_t AWGAssemblerImpl::encodeValue(const AsmExpression& node, unsigned width) {
  // A width of 32 is handled apart because shifting a 32-bit one by 32 places is undefined.
  const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  if (node.kind == AsmExpression::valueNode) {
    // With width 20, 1048575 fits and 1048576 is reported. Negative values pass this test and keep
    // their low bits, so -1 becomes 0xFFFFF.
    if (static_cast<std::int64_t>(node.value) > static_cast<std::int64_t>(mask)) {
      error(asmmsg::format(asmmsg::valueOutOfRange, node.value, width));
      return 0;
    }
    return static_cast<std::uint32_t>(node.value) & mask;
  }
  if (node.kind == AsmExpression::labelNode) {
    const int index = context_.find(node.name);
    if (index < 0) {
      error(asmmsg::format(asmmsg::labelNotFound, node.name));
      return 0;
    }
    return static_cast<std::uint32_t>(index) & mask;
  }
  error(asmmsg::text(asmmsg::expectedValue));
  return 0;
}

std::uint32_t AWGAssemblerImpl::encode(const AsmExpression& node) {
  const auto op = static_cast<std::uint32_t>(node.opcode);
  if (op == opcodes::empty) return 0;
  const auto& operands = node.operands;
  const std::size_t n = operands.size();
  const int form = operandForm(op);
  // Neither helper checks the index, so each branch has to test the operand count before calling
  // them.
  const auto reg = [&](std::size_t i) { return encodeRegister(*operands[i]); };
  const auto val = [&](std::size_t i, unsigned width) { return encodeValue(*operands[i], width); };

  switch (form) {
    case 1:
      if (n < 2) {
        error(asmmsg::format(asmmsg::wrongArgumentCount, mnemonicOf(op), 1, 2));
        return 0;
      }
      return op | reg(0) << 24 | val(1, 20);

    case 3: {
      // The machine word for nop is addi with all its fields zero.
      if (op == opcodes::nop) return opcodes::addi;
      if (n < 2) {
        error(asmmsg::format(asmmsg::tooFewArguments, mnemonicOf(op), 3, 2, n));
        return 0;
      }
      // Reports the error but goes on, so faults in the operands themselves show up in the same
      // run.
      if (isRegisterRegisterOp(op) && n != 2) error(asmmsg::text(asmmsg::needsTwoArguments));
      // This form shares the opcode of wvfi; its first operand is a one-bit value at bit 24, where
      // the other instructions have a register.
      if (n == 3 && op == opcodes::wvfs) return opcodes::wvfi | val(0, 1) << 24 | reg(1) << 20 | val(2, 20);
      // Registers 1 and 2 with the value 5 give op | 0x01200005.
      if (n == 3) return op | reg(0) << 24 | reg(1) << 20 | val(2, 20);
      return op | reg(0) << 24 | reg(1) << 20;
    }

    case 4:
      if (n == 0) {
        switch (op) {
          case opcodes::wprf:
          case opcodes::wwvf:
          case opcodes::trap:
          case opcodes::irpt:
          case opcodes::sync: return op;
          default: error(asmmsg::format(asmmsg::tooFewArguments, mnemonicOf(op), 4, 1, 0)); return 0;
        }
      }
      if (n == 1) {
        switch (op) {
          case opcodes::cwvf: return op | val(0, 24);
          case opcodes::st:
          // In form 4 the register sits at bit 20 and not at bit 24, since bits 24 to 27 belong to
          // the opcode.
          case opcodes::cwvfr: return op | reg(0) << 20;
          case opcodes::jmp: return op | val(0, 20);
          case opcodes::wtrigi: return op | val(0, 5);
          default: error(asmmsg::format(asmmsg::wrongArgumentCount, mnemonicOf(op), 4, 2)); return 0;
        }
      }
      if (n == 2) {
        if (op == opcodes::st) {
          const std::uint32_t r = reg(0);
          const std::uint32_t address = val(1, 20);
          // The address fits its 20-bit field by now, but it must also name one of the existing
          // sequencer registers.
          if (address >= sequencerRegisters_) {
            error(asmmsg::format(asmmsg::userRegisterMissing, sequencerRegisters_));
            return op | r << 20;
          }
          return op | r << 20 | address;
        }
        // Register 3 and a label at index 16 give op | 0x00300010.
        return op | reg(0) << 20 | val(1, 20);
      }
      error(asmmsg::format(asmmsg::wrongArgumentCount, mnemonicOf(op), 4, 2));
      return op;

    default:
      if (n == 0) return op;
      error(asmmsg::format(asmmsg::wrongArgumentCount, mnemonicOf(op), 0, 0));
      return 0;
  }
}

std::string AWGAssemblerImpl::getMessages() const {
  std::string text;
  for (const auto& e : errors_) {
    text += "Assembler Error (line: " + std::to_string(e.line) + "): " + e.text + "\n";
  }
  return text;
}

void AWGAssemblerImpl::printListing(int offset) const { printListing(std::cout, offset); }

void AWGAssemblerImpl::printListing(std::ostream& out, int offset) const {
  // Two groups of eight hex digits, the separators and the terminator need 20 characters.
  char prefix[32];
  for (std::size_t i = 0; i < words_.size(); ++i) {
    for (const auto& label : context_.labels) {
      if (label.index >= 0 && static_cast<std::size_t>(label.index) == i) {
        out << label.name << "\n";
        // Several labels can share an address; only the first one defined is printed.
        break;
      }
    }
    // The offset shifts the printed addresses only: word 2 with offset 256 appears as 00000102.
    const auto address = static_cast<std::uint32_t>(static_cast<std::int64_t>(i) + offset);
    std::snprintf(prefix, sizeof prefix, "%08x: %08x ", static_cast<unsigned>(address),
                  static_cast<unsigned>(words_[i]));
    // The word list can be one longer than the listing because of the appended zero word, which is
    // shown as "end".
    if (i < listing_.size()) {
      out << prefix << listing_[i] << "\n";
    } else if (words_[i] == 0) {
      out << prefix << "\tend"
          << "\n";
    }
  }
}

}  // namespace vantrel
