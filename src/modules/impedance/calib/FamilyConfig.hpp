// Per-family configuration of the impedance compensation as data: the input
// range combinations measured per family with the rules that derive the
// unmeasured ones, the family constants and the NK board corrections.
// Everything here is immutable and safe to read from any thread.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::impedance {

// Steps of a compensation whose step lists a setting has.
enum ImpedanceStepList : std::size_t {
  STEP_LIST_SHORT = 0,  // step 0
  STEP_LIST_OPEN = 1,   // step 1
  STEP_LIST_LOAD = 2,   // steps 2 and 3
};

// One trace set (four-terminal A or two-terminal B) of a setting. An empty
// step list: the setting is measured in that step; one index k: it takes the
// data of setting k; a triple (k, a, b): the data of k times the ratio of the
// data of a to the data of b (indices within the same range list).
struct StepLists {
  std::array<std::vector<std::int64_t>, 3> steps;
  std::int64_t loadStep = 2;  // which of the load steps 2 or 3 measures it
  bool operator==(const StepLists&) const = default;
};

struct InputRangeSetting {
  float voltageRange = 0;  // V
  float currentRange = 0;  // A
  float channelRange = 0;  // range of the input carrying the amplified current
  std::int64_t currentGain = 1;
  std::int64_t voltageGain = 1;
  double amplifierOffset = 0;
  StepLists setA;  // four-terminal
  StepLists setB;  // two-terminal
};

struct RangeLists {
  std::vector<InputRangeSetting> internal;
  std::vector<InputRangeSetting> standard;
  std::vector<InputRangeSetting> highImpedance;
};

// The lists of the family (family bits: TQ2 1, NK 4); every other family has
// three empty lists.
const RangeLists& rangeListsForFamily(std::uint32_t family);

struct FamilyConstants {
  double freqStart = 0;
  double freqStop = 0;
  std::int64_t sampleCount = 0;
  // First part of the internal open capacitance (F); the full value adds
  // kOpenCapacitanceOffset. For NK it is chosen by board revision.
  double openCapacitanceFirstPart = 0;
  double internalShortResistance = 0;
  double internalOpenResistance = 0;
};
inline constexpr double kOpenCapacitanceOffset = 6.57e-15;

// The constants of TQ2 or NK; nothing for other families.
std::optional<FamilyConstants> familyConstants(std::uint32_t family);

// Points of the NK default sweep (80 Hz to 10 MHz) and of each board table.
inline constexpr std::size_t kBoardCorrectionPoints = 201;
using BoardCorrectionTable = std::array<std::complex<double>, kBoardCorrectionPoints>;

struct BoardCorrection {
  double openCapacitanceFirstPart;
  const BoardCorrectionTable* table;  // static, never null
};

// The NK board correction of a board revision text: "1.3..." (any case) the
// first table with 3.09e-13 F, "1.5..." none (the caller warns and keeps its
// capacitance), anything else the second table with 3.33e-13 F.
std::optional<BoardCorrection> chooseBoardCorrection(std::string_view boardRevision);

// The two NK tables: impedances (Ohm) of the internal open load at the
// points of the NK default sweep.
const BoardCorrectionTable& nkBoardCorrectionRev13();
const BoardCorrectionTable& nkBoardCorrectionOther();

}  // namespace vantrel::impedance
