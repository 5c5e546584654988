/*
 * Turns the compact pattern tables of the device kinds into flat maps from node path to register
 * record. Each builder hands one table to expandPatterns, which adds to the caller's map without
 * clearing it.
 */
#include "vqAWG/vqAWGCompilerLib/regmaps/RegisterMaps.hpp"

namespace vantrel {

std::uint32_t nodeValueWords(std::uint32_t type) {
  switch (static_cast<NodeValueType>(type)) {
    case NodeValueType::int64:
    case NodeValueType::float64:
    case NodeValueType::frequency: return 2;
    default: return 1;
  }
}

namespace regmaps {

namespace {

// The key with its placeholders replaced by the indices, in order.
std::string expandKey(const char* pattern, const std::array<std::uint32_t, 3>& indices) {
  std::string key;
  std::size_t next = 0;
  for (const char* p = pattern; *p != '\0'; ++p) {
    // Placeholders are recognised by shape and filled from the left, whatever letter they hold:
    // "x/{i}/y/{j}" with indices 2, 0, 1 gives "x/2/y/0".
    if (p[0] == '{' && p[1] != '\0' && p[2] == '}' && next < indices.size()) {
      key += std::to_string(indices[next++]);
      p += 2;
    } else {
      key += *p;
    }
  }
  return key;
}

}  // namespace

void expandPatterns(const std::vector<RegisterPattern>& patterns, NodeAddressMap& map) {
  for (const RegisterPattern& p : patterns) {
    // An index the key does not use still needs a count of 1, since a count of 0 yields no rows.
    for (std::uint32_t i = 0; i < p.counts[0]; ++i) {
      for (std::uint32_t j = 0; j < p.counts[1]; ++j) {
        for (std::uint32_t k = 0; k < p.counts[2]; ++k) {
          NodeAddress& row = map[expandKey(p.key, {i, j, k})];
          row.address = p.address + i * p.strides[0] + j * p.strides[1] + k * p.strides[2];
          row.type = p.type;
          row.direct = p.direct != 0;
          // Base 100, step 2 and modulo 4 give i = 5 the target 102; with modulo 0 it is 110.
          row.target = p.targetBase + p.targetStep * (p.targetModulo != 0 ? i % p.targetModulo : i);
        }
      }
    }
  }
}

}  // namespace regmaps

void buildRegisterMapType1(NodeAddressMap& map) { regmaps::expandPatterns(regmaps::patternsVelmar(), map); }
void buildRegisterMapType2(NodeAddressMap& map) { regmaps::expandPatterns(regmaps::patternsMorzan(), map); }
void buildRegisterMapType4(NodeAddressMap& map) { regmaps::expandPatterns(regmaps::patternsDrosik(), map); }
void buildRegisterMapType8(NodeAddressMap& map) { regmaps::expandPatterns(regmaps::patternsPantorQa(), map); }
void buildRegisterMapType16And32(NodeAddressMap& map) { regmaps::expandPatterns(regmaps::patternsPantorSg(), map); }

}  // namespace vantrel
