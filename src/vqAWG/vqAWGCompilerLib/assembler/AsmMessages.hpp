// The numbers of the compiler catalogue messages that the assembler and the
// instruction builders raise, with the catalogue's lookup and formatting.
#pragma once

#include <string>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel::asmmsg {

enum : int {
  noValidRegister = 0,       // "%1% command without valid register"
  registerMissing = 3,       // "register does not exist"
  tooFewArguments = 4,       // "instruction %1% (opcode %2%) expects at least ..."
  valueOutOfRange = 5,       // "value %1% is out of range for %2% bits"
  needsTwoArguments = 6,     // "addr, subr, andr, orr and xnorr expect exactly 2 arguments"
  wrongArgumentCount = 7,    // "instruction %1% (opcode %2%) expects %3% arguments"
  expectedRegister = 8,      // "wrong argument type, expected register"
  expectedValue = 9,         // "wrong argument type, expected value"
  userRegisterMissing = 10,  // "user register does not exist, just %1% registers available"
  invalidOpcode = 11,        // "%1% is not a valid opcode"
  labelNotFound = 117,       // "label '%1%' not found"
  outOfRegisters = 168,      // "run out of free registers, please reduce complexity"
  unknownFunction = 210,     // "calling unknown function '%1%'"
};

// The unformatted text of a message; throws std::out_of_range for a number
// the catalogue does not hold.
inline const std::string& text(int number) { return catalogueText(number); }

template <class... Args>
std::string format(int number, const Args&... args) {
  return formatErrorMessage(number, args...);
}

}  // namespace vantrel::asmmsg
