// The register maps of the AWG device kinds: for each kind, which instrument
// register a device-relative node path written by a sequencer program lands
// in, how its value is encoded and whether it is written directly. The maps
// are generated data, expanded from pattern lines when first needed; they
// hold plain values and are built fresh for each compilation that asks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantrel {

// The encoding of a node's value, with the number of 32-bit words it takes.
enum class NodeValueType : std::uint32_t {
  int32 = 0,
  int64 = 1,      // low word first
  float32 = 2,    // the double rounded to single precision
  float64 = 3,    // low word first
  frequency = 4,  // value * 2^48 / sample rate, truncated; low word first
  phase = 5,      // degrees as a 23-bit fraction of a turn
};

// Words of a value of that type (1 for codes outside the table).
std::uint32_t nodeValueWords(std::uint32_t type);

struct NodeAddress {
  std::uint32_t address = 0;  // the node's register; noted in the list of written nodes
  std::uint32_t type = 0;     // a NodeValueType code
  bool direct = false;        // written straight to `target`, not through the generic node write
  std::uint32_t target = 0;   // target register of a direct write; 0 for generic rows
};

// Device-relative path (lower case, no leading slash) -> record. Lookups are
// exact and case-sensitive.
using NodeAddressMap = std::map<std::string, NodeAddress>;

// The builders fill an empty map with the rows of one kind; none fails
// except for memory exhaustion.
void buildRegisterMapType1(NodeAddressMap& map);        // VRXDT, 566 rows
void buildRegisterMapType2(NodeAddressMap& map);        // KPGEN, 334 rows
void buildRegisterMapType4(NodeAddressMap& map);        // VRXRM, 209 rows
void buildRegisterMapType8(NodeAddressMap& map);        // XLSRM, 4 rows
void buildRegisterMapType16And32(NodeAddressMap& map);  // XLSPV and XLSRP, 72 rows

namespace regmaps {

// One line of a register-map table: the key with its numeric path elements
// written {i}, {j}, {k} from the left, how many values each index takes
// (from 0), the address at all indices 0 and the address step per index,
// the type and direct flag, and the direct target: targetBase +
// targetStep * i, with i taken modulo targetModulo when that is not 0.
struct RegisterPattern {
  const char* key;
  std::array<std::uint32_t, 3> counts;
  std::uint32_t address;
  std::array<std::uint32_t, 3> strides;
  std::uint32_t type;
  std::uint32_t direct;
  std::uint32_t targetBase;
  std::uint32_t targetStep;
  std::uint32_t targetModulo;
};

const std::vector<RegisterPattern>& patternsVelmar();
const std::vector<RegisterPattern>& patternsMorzan();
const std::vector<RegisterPattern>& patternsDrosik();
const std::vector<RegisterPattern>& patternsPantorQa();
const std::vector<RegisterPattern>& patternsPantorSg();

// Inserts every row of the patterns (a later row of the same key replaces
// the earlier one).
void expandPatterns(const std::vector<RegisterPattern>& patterns, NodeAddressMap& map);

}  // namespace regmaps
}  // namespace vantrel
