/*
 * Holds the opcode table and what is derived from it: mnemonics, cycle counts and the listing text
 * of a record. toString gets its mnemonic from mnemonicOf, and opcodeCycles uses the same lookup
 * to tell real instructions from pseudo-opcodes. An opcode missing from the table therefore lists
 * without a name and, unless the switch names it, counts 0 cycles. The entry constructors draw ids
 * from a per-thread counter.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"

#include <iomanip>
#include <locale>
#include <sstream>
#include <utility>

namespace vantrel {

thread_local std::int32_t asmIdCounter = 0;
thread_local std::int32_t timingIdCounter = 0;

const OpcodeMap& opcodeMap() {
  // Allocated and never deleted, so the reference stays valid even while other static objects are
  // being destroyed.
  static const auto& table = *new const OpcodeMap([] {
    using namespace opcodes;
    const std::pair<const char*, std::uint32_t> entries[] = {
        {"prf", prf},     {"wprf", wprf},     {"wvf", wvf},     {"wvfi", wvfi},     {"wvfs", wvfs},   {"wvfe", wvfe},
        {"wvfei", wvfei}, {"wvfet", wvfet},   {"wwvf", wwvf},   {"cwvf", cwvf},     {"cwvfr", cwvfr}, {"brz", brz},
        {"brnz", brnz},   {"brgz", brgz},     {"addi", addi},   {"addiu", addiu},   {"addr", addr},   {"subr", subr},
        {"andi", andi},   {"andiu", andiu},   {"andr", andr},   {"ori", ori},       {"oriu", oriu},   {"orr", orr},
        {"xnori", xnori}, {"xnoriu", xnoriu}, {"xnorr", xnorr}, {"ssl", ssl},       {"ssr", ssr},     {"xorr", xorr},
        {"ld", ld},       {"st", st},         {"wtrig", wtrig}, {"wtrigi", wtrigi}, {"jmp", jmp},     {"trap", trap},
        {"irpt", irpt},   {"end", end},       {"nop", nop},     {"wwvfq", wwvfq},   {"sync", sync},
    };
    OpcodeMap map;
    for (const auto& [name, word] : entries) map.emplace(name, word);
    return map;
  }());
  return table;
}

std::string mnemonicOf(std::uint32_t word) {
  for (const auto& [name, value] : opcodeMap()) {
    if (value == word) return name;
  }
  return {};
}

int opcodeCycles(std::uint32_t word) {
  switch (word) {
    case opcodes::brz:
    case opcodes::brnz:
    case opcodes::brgz: return 3;
    case opcodes::end: return 0;
    default: break;
  }
  return mnemonicOf(word).empty() ? 0 : 1;
}

std::string Assembler::toString(const Assembler& record) {
  if (record.opcode == opcodes::label) return record.label + ":";
  // Appended piece by piece: a one-character literal prefixed to a temporary
  // string sets off a false -Wrestrict in g++ 12's inlined insert.
  std::string text = "\t";
  text += mnemonicOf(record.opcode);
  const auto field = [&text](const char* prefix, std::int32_t value) {
    text += prefix;
    text += std::to_string(value);
    text += ',';
  };
  for (std::int32_t v : record.leadingValues) field(" ", v);
  for (std::int32_t r : {record.regA, record.regB, record.regC}) {
    if (r >= 0) field(" R", r);
  }
  // Shown as signed: 0xFFFFFFFF lists as -1.
  for (std::uint32_t v : record.immediates) field(" ", static_cast<std::int32_t>(v));
  if (!record.label.empty()) text += " " + record.label;
  // A comma is last only when no label follows: "wvf R1, R2, 100," loses it, whereas "brz R5,
  // loop" keeps its inner one.
  if (!text.empty() && text.back() == ',') text.pop_back();
  if (!record.comment.empty()) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // Pads to 25 characters, the tab counting as one; longer text is not cut.
    os << std::left << std::setw(25) << text << "// " << record.comment;
    text = os.str();
  }
  return text;
}

AsmEntry::AsmEntry() : asmId(asmIdCounter++) {}

// Copying an entry keeps its id, as only these two constructors draw from the counter.
AsmEntry::AsmEntry(const Assembler& record, std::int32_t sourceLine)
    : asmId(asmIdCounter++), instruction(record), line(sourceLine) {}

}  // namespace vantrel
