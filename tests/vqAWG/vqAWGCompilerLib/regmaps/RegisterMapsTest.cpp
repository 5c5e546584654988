// The register maps: row counts per map, per branch and per type, and sample
// rows of every pattern kind (strides, direct targets, parenthesised keys).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "vqAWG/vqAWGCompilerLib/regmaps/RegisterMaps.hpp"

namespace vantrel {
namespace {

// Fills a fresh map with each register map builder and checks it in two ways: by counting rows and
// by looking up single keys. The counts, taken per branch, per value type and per direct flag,
// catch rows that are lost or added, while the looked-up rows pin address, type, direct flag and
// target at chosen indices. Keys just past the last index must be absent, which fixes the ranges.
// A changed builder therefore needs its totals, branch counts and type counts changed together.
NodeAddressMap build(void (*builder)(NodeAddressMap&)) {
  NodeAddressMap map;
  builder(map);
  return map;
}

// Keys per first path element ("triggers/in" and "triggers/out" apart).
std::map<std::string, int> branches(const NodeAddressMap& map) {
  std::map<std::string, int> out;
  for (const auto& [key, row] : map) {
    std::string branch = key.substr(0, key.find('/'));
    // The search starts at 9, just behind "triggers/", and so finds the second slash:
    // "triggers/out/3/delay" gives "triggers/out". With no second slash the whole key would be the
    // branch.
    if (branch == "triggers") branch = key.substr(0, key.find('/', 9));
    ++out[branch];
  }
  return out;
}

std::map<std::uint32_t, int> types(const NodeAddressMap& map) {
  std::map<std::uint32_t, int> out;
  for (const auto& [key, row] : map) ++out[row.type];
  return out;
}

int directRows(const NodeAddressMap& map) {
  int n = 0;
  for (const auto& [key, row] : map) n += row.direct ? 1 : 0;
  return n;
}

void expectRow(const NodeAddressMap& map, const std::string& key, std::uint32_t address, std::uint32_t type,
               bool direct, std::uint32_t target) {
  const auto it = map.find(key);
  // Ends this helper before the end iterator is read; the caller goes on with its next row.
  ASSERT_NE(it, map.end()) << key;
  EXPECT_EQ(it->second.address, address) << key;
  EXPECT_EQ(it->second.type, type) << key;
  EXPECT_EQ(it->second.direct, direct) << key;
  EXPECT_EQ(it->second.target, target) << key;
}

TEST(RegisterMaps, EveryMapHoldsItsRows) {
  const NodeAddressMap velmar = build(buildRegisterMapType1);
  const NodeAddressMap morzan = build(buildRegisterMapType2);
  const NodeAddressMap drosik = build(buildRegisterMapType4);
  const NodeAddressMap qa = build(buildRegisterMapType8);
  const NodeAddressMap sg = build(buildRegisterMapType16And32);
  // The branch counts below add up to these totals: for type 4, 28 + 53 + 1 + 1 + 36 + 16 + 42 +
  // 12 + 20 = 209.
  EXPECT_EQ(velmar.size(), 566u);
  EXPECT_EQ(morzan.size(), 334u);
  EXPECT_EQ(drosik.size(), 209u);
  EXPECT_EQ(qa.size(), 4u);
  EXPECT_EQ(sg.size(), 72u);

  // Comparing whole maps also fails on a branch that is not listed, not just on a wrong count.
  EXPECT_EQ(branches(velmar), (std::map<std::string, int>{{"__setDIO", 1},
                                                          {"aucarts", 22},
                                                          {"aupolars", 26},
                                                          {"auxouts", 28},
                                                          {"awgs", 53},
                                                          {"boxcars", 18},
                                                          {"demods", 80},
                                                          {"inputpwas", 20},
                                                          {"mods", 72},
                                                          {"oscs", 8},
                                                          {"outputpwas", 24},
                                                          {"pids", 88},
                                                          {"scopes", 36},
                                                          {"sigins", 16},
                                                          {"sigouts", 42},
                                                          {"triggers/in", 12},
                                                          {"triggers/out", 20}}));
  EXPECT_EQ(branches(morzan),
            (std::map<std::string, int>{
                {"__setDIO", 1}, {"awgs", 172}, {"modulation", 40}, {"oscs", 17}, {"sigouts", 48}, {"sines", 56}}));
  EXPECT_EQ(branches(drosik), (std::map<std::string, int>{{"auxouts", 28},
                                                          {"awgs", 53},
                                                          {"oscs", 1},
                                                          {"qas", 1},
                                                          {"scopes", 36},
                                                          {"sigins", 16},
                                                          {"sigouts", 42},
                                                          {"triggers/in", 12},
                                                          {"triggers/out", 20}}));
  EXPECT_EQ(types(drosik), (std::map<std::uint32_t, int>{{0, 144}, {2, 60}, {3, 4}, {4, 1}}));
  EXPECT_EQ(directRows(drosik), 2);
  const auto morzanTypes = types(morzan);
  // count() on a std::map is 0 or 1, so a sum of 0 means that neither type occurs.
  EXPECT_EQ(morzanTypes.count(1) + morzanTypes.count(3), 0u);
  EXPECT_EQ(directRows(morzan), 41);
  // 64 and 8 fit eight oscillators and one sine on each of eight channels, the highest indices
  // looked up below.
  EXPECT_EQ(types(sg), (std::map<std::uint32_t, int>{{4, 64}, {5, 8}}));
  // Neither count can be negative, so the sum is 0 just when both maps have no direct row.
  EXPECT_EQ(directRows(sg) + directRows(qa), 0);

  // 208 of the 209 rows of type 4 stand alike in the map of type 1.
  int shared = 0;
  // A row counts as shared when its key and its four fields agree. The type 1 map has no "qas"
  // branch, so the one row left over is the qas row.
  for (const auto& [key, row] : drosik) {
    const auto it = velmar.find(key);
    if (it != velmar.end() && it->second.address == row.address && it->second.type == row.type &&
        it->second.direct == row.direct && it->second.target == row.target) {
      ++shared;
    }
  }
  EXPECT_EQ(shared, 208);
}

TEST(RegisterMaps, SampleRowsOfEachKind) {
  const NodeAddressMap velmar = build(buildRegisterMapType1);
  expectRow(velmar, "demods/7/phaseshift", 0x1898, 0, true, 0x3000024c);
  expectRow(velmar, "demods/7/oscselect", 0x1890, 0, true, 0x3000005c);
  // Direct with target 0: a zero target does not mean that a row is not direct, so the flag has to
  // be compared by itself.
  expectRow(velmar, "oscs/0/freq", 0x1400, 4, true, 0x0);
  // Address and target both move by 8 per oscillator: 7 * 8 = 0x38, giving 0x1400 + 0x38 = 0x1438.
  expectRow(velmar, "oscs/7/freq", 0x1438, 4, true, 0x38);
  expectRow(velmar, "awgs/0/triggers/1/gate/inputselect", 0x5268, 0, false, 0);
  expectRow(velmar, "scopes/0/trighysteresis/absolute", 0x1a50, 2, false, 0);
  expectRow(velmar, "__setDIO/dios/0/output", 0x1c0c, 0, false, 0);
  // Four keys lie one past the last index; the fifth shows that keys are held in lower case and
  // matched exactly.
  for (const char* absent : {"demods/8/rate", "awgs/1/enable", "sigins/2/ac", "scopes/1/enable", "SIGOUTS/0/ON"}) {
    EXPECT_EQ(velmar.count(absent), 0u) << absent;
  }

  const NodeAddressMap morzan = build(buildRegisterMapType2);
  expectRow(morzan, "awgs/0/outputs/0/modulation/carriers/0/oscselect", 0x43000, 0, false, 0);
  expectRow(morzan, "awgs/3/outputs/1/modulation/carriers/3/harmonic", 0x433e8, 0, false, 0);
  expectRow(morzan, "sines/5/phaseshift", 0x1654, 5, true, 0xac);
  expectRow(morzan, "sines/6/oscselect", 0x1690, 0, true, 0x9c);
  // The target again grows by 8 per oscillator: 15 * 8 = 0x78.
  expectRow(morzan, "oscs/15/freq", 0x14f8, 4, true, 0x78);
  // This key has no index; with the oscillators 0 to 15 it fits the 17 rows counted for "oscs".
  expectRow(morzan, "oscs/phasereset", 0xdcac, 0, true, 0x88);
  // The parentheses are part of the key; the same path without "(1)" is expected to be absent
  // below.
  expectRow(morzan, "modulation/3/gain_1(1)", 0x6ddc, 2, false, 0);
  expectRow(morzan, "awgs/3/userregs/15", 0x569c, 0, false, 0);
  expectRow(morzan, "sigouts/7/delay", 0x1ecc, 2, false, 0);
  expectRow(morzan, "sines/7/amplitudes/1", 0x16cc, 2, false, 0);
  // Same key as in the type 1 map but another address (0x1a0c, not 0x1c0c), so a lookup must use
  // the map of its own device.
  expectRow(morzan, "__setDIO/dios/0/output", 0x1a0c, 0, false, 0);
  for (const char* absent : {"modulation/3/gain_1", "awgs/0/userregs/16", "oscs/16/freq", "dios/0/output"}) {
    EXPECT_EQ(morzan.count(absent), 0u) << absent;
  }

  const NodeAddressMap drosik = build(buildRegisterMapType4);
  expectRow(drosik, "sigouts/1/amplitudes/7", 0x207c, 2, false, 0);
  expectRow(drosik, "scopes/0/channels/1/limitupper", 0x1ab0, 2, false, 0);
  expectRow(drosik, "scopes/0/channels/1/bwlimit", 0x1a34, 0, false, 0);
  expectRow(drosik, "auxouts/3/preoffset", 0xd7c0, 3, false, 0);
  expectRow(drosik, "triggers/out/3/delay", 0xda74, 2, false, 0);
  // One of the two direct rows counted for this map.
  expectRow(drosik, "qas/0/integration/length", 0x673c, 0, true, 0x34);
  EXPECT_EQ(drosik.count("__setDIO/dios/0/output"), 0u);

  const NodeAddressMap qa = build(buildRegisterMapType8);
  expectRow(qa, "qachannels/3/oscs/0/freq", 0x83660, 4, false, 0);
  const NodeAddressMap sg = build(buildRegisterMapType16And32);
  expectRow(sg, "sgchannels/7/sines/0/phaseshift", 0x901dc, 5, false, 0);
  expectRow(sg, "sgchannels/1/oscs/0/freq", 0x91480, 4, false, 0);
  // 0x370 above the row before it, which fits six channel steps of 0x80 and seven oscillator steps
  // of 0x10.
  expectRow(sg, "sgchannels/7/oscs/7/freq", 0x917f0, 4, false, 0);
  EXPECT_EQ(sg.count("sgchannels/0/sines/1/phaseshift"), 0u);
}

TEST(RegisterMaps, WordsPerValueType) {
  EXPECT_EQ(nodeValueWords(0), 1u);
  EXPECT_EQ(nodeValueWords(1), 2u);
  EXPECT_EQ(nodeValueWords(2), 1u);
  EXPECT_EQ(nodeValueWords(3), 2u);
  EXPECT_EQ(nodeValueWords(4), 2u);
  EXPECT_EQ(nodeValueWords(5), 1u);
  // 9 is none of the types 0 to 5 checked above; such a type counts as one word.
  EXPECT_EQ(nodeValueWords(9), 1u);
}

}  // namespace
}  // namespace vantrel
