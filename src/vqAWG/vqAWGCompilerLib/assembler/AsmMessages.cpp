/*
 * Keeps message patterns by number and fills numbered placeholders with arguments. text supplies a
 * pattern and substitute expands one; neither calls the other.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/AsmMessages.hpp"

#include <map>

namespace vantrel::asmmsg {

const std::string& text(int number) {
  static const std::map<int, std::string> table = {
      {0, "%1% command without valid register"},
      {3, "register does not exist"},
      {4, "instruction %1% (opcode %2%) expects at least %3% argument(s), %4% argument(s) given"},
      {5, "value %1% is out of range for %2% bits"},
      {6, "addr, subr, andr, orr and xnorr expect exactly 2 arguments"},
      {7, "instruction %1% (opcode %2%) expects %3% arguments"},
      {8, "wrong argument type, expected register"},
      {9, "wrong argument type, expected value"},
      {10, "user register does not exist, just %1% registers available"},
      {11, "%1% is not a valid opcode"},
      {117, "label '%1%' not found"},
      {168, "run out of free registers, please reduce complexity"},
      {210, "calling unknown function '%1%'"},
  };
  // The numbers have gaps: 0 and 3 exist, while 1 throws.
  return table.at(number);
}

std::string substitute(const std::string& pattern, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '%') {
      std::size_t j = i + 1;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
      if (j > i + 1 && j < pattern.size() && pattern[j] == '%') {
        const std::size_t index = std::stoul(pattern.substr(i + 1, j - i - 1));
        // Numbering starts at 1. A placeholder without an argument stays as written: "%1% of %2%"
        // with just "7" gives "7 of %2%".
        if (index >= 1 && index <= arguments.size()) {
          out += arguments[index - 1];
          i = j + 1;
          continue;
        }
      }
    }
    // A percent sign that starts no placeholder is copied alone and scanning resumes right after
    // it, so "%%1%" with "x" gives "%x".
    out += pattern[i++];
  }
  return out;
}

}  // namespace vantrel::asmmsg
