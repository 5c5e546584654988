// The compiler message texts the assembler and the instruction builders raise,
// formatted like the compiler's numbered catalogue (%1%, %2%, ... replaced in
// order; texts as they are, integers in decimal, floating-point numbers in
// default stream formatting).
//
// This is a stand-in until the compiler's full catalogue is available; it
// holds only the numbers this folder uses, with the catalogue's texts.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vantrel::asmmsg {

enum : int {
  noValidRegister = 0,      // "%1% command without valid register"
  registerMissing = 3,      // "register does not exist"
  tooFewArguments = 4,      // "instruction %1% (opcode %2%) expects at least ..."
  valueOutOfRange = 5,      // "value %1% is out of range for %2% bits"
  needsTwoArguments = 6,    // "addr, subr, andr, orr and xnorr expect exactly 2 arguments"
  wrongArgumentCount = 7,   // "instruction %1% (opcode %2%) expects %3% arguments"
  expectedRegister = 8,     // "wrong argument type, expected register"
  expectedValue = 9,        // "wrong argument type, expected value"
  userRegisterMissing = 10, // "user register does not exist, just %1% registers available"
  invalidOpcode = 11,       // "%1% is not a valid opcode"
  labelNotFound = 117,      // "label '%1%' not found"
  outOfRegisters = 168,     // "run out of free registers, please reduce complexity"
  unknownFunction = 210,    // "calling unknown function '%1%'"
};

// The unformatted text of a message; throws std::out_of_range for a number
// this table does not hold.
const std::string& text(int number);

std::string substitute(const std::string& pattern, const std::vector<std::string>& arguments);

template <class... Args>
std::string format(int number, const Args&... args) {
  std::vector<std::string> texts;
  texts.reserve(sizeof...(Args));
  auto add = [&texts](const auto& value) {
    std::ostringstream os;
    os << value;
    texts.push_back(os.str());
  };
  (add(args), ...);
  return substitute(text(number), texts);
}

}  // namespace vantrel::asmmsg
