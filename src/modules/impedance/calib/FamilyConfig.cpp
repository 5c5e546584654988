#include "modules/impedance/calib/FamilyConfig.hpp"

#include <cmath>

#include "nodes/common/DeviceFamily.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel::impedance {
namespace {

using Steps = std::vector<std::int64_t>;

InputRangeSetting setting(float voltage, float current, float channel, std::int64_t currentGain,
                          std::int64_t voltageGain) {
  InputRangeSetting s;
  s.voltageRange = voltage;
  s.currentRange = current;
  s.channelRange = channel;
  s.currentGain = currentGain;
  s.voltageGain = voltageGain;
  return s;
}

// One row of the NK internal list: A step 0, A steps 2/3, A load step, then
// B step 0, B steps 2/3, B load step (no setting of the list has a step-1 rule).
struct NkRow {
  Steps a0, a23;
  std::int64_t aLoad;
  Steps b0, b23;
  std::int64_t bLoad;
};

const std::array<NkRow, 36>& nkInternalRows() {
  static const auto& rows = *new const std::array<NkRow, 36>{{
      {{}, {}, 2, {}, {}, 2},                     // 0
      {{}, {}, 2, {0}, {0}, 2},                   // 1
      {{}, {}, 2, {0}, {0}, 2},                   // 2
      {{}, {2, 15, 14}, 2, {0}, {0}, 2},          // 3
      {{}, {2, 16, 14}, 2, {0}, {0}, 2},          // 4
      {{}, {2, 17, 14}, 2, {0}, {0}, 2},          // 5
      {{10, 0, 4}, {}, 2, {}, {}, 2},             // 6
      {{10, 1, 4}, {}, 2, {6}, {6}, 2},           // 7
      {{10, 2, 4}, {}, 2, {6}, {6}, 2},           // 8
      {{10, 3, 4}, {8, 15, 14}, 2, {6}, {6}, 2},  // 9
      {{}, {8, 16, 14}, 2, {6}, {6}, 2},          // 10
      {{}, {8, 17, 14}, 2, {6}, {6}, 2},          // 11
      {{17, 0, 5}, {}, 2, {}, {}, 2},             // 12
      {{17, 1, 5}, {}, 2, {12}, {12}, 2},         // 13
      {{17, 2, 5}, {}, 2, {12}, {12}, 2},         // 14
      {{17, 3, 5}, {}, 2, {12}, {12}, 2},         // 15
      {{17, 4, 5}, {}, 2, {12}, {12}, 2},         // 16
      {{}, {}, 2, {12}, {12}, 2},                 // 17
      {{12}, {20, 12, 14}, 2, {12}, {}, 3},       // 18
      {{13}, {20, 13, 14}, 2, {12}, {18}, 3},     // 19
      {{14}, {}, 2, {12}, {18}, 3},               // 20
      {{15}, {22, 15, 16}, 2, {12}, {18}, 3},     // 21
      {{16}, {}, 2, {12}, {18}, 3},               // 22
      {{17}, {22, 17, 16}, 2, {12}, {18}, 3},     // 23
      {{12}, {}, 3, {12}, {}, 3},                 // 24
      {{13}, {}, 3, {12}, {24}, 3},               // 25
      {{14}, {}, 3, {12}, {24}, 3},               // 26
      {{15}, {}, 3, {12}, {24}, 3},               // 27
      {{16}, {}, 3, {12}, {24}, 3},               // 28
      {{17}, {}, 3, {12}, {24}, 3},               // 29
      {{12}, {33, 24, 27}, 3, {12}, {}, 3},       // 30
      {{13}, {33, 25, 27}, 3, {12}, {30}, 3},     // 31
      {{14}, {33, 26, 27}, 3, {12}, {30}, 3},     // 32
      {{15}, {}, 3, {12}, {30}, 3},               // 33
      {{16}, {33, 28, 27}, 3, {12}, {30}, 3},     // 34
      {{17}, {33, 29, 27}, 3, {12}, {30}, 3},     // 35
  }};
  return rows;
}

constexpr std::array<float, 6> kNkCurrents = {10e-3F, 1e-3F, 100e-6F, 10e-6F, 1e-6F, 100e-9F};
constexpr std::array<float, 6> kNkVoltages = {3.0F, 1.0F, 0.3F, 0.1F, 0.03F, 0.01F};

// Standard and high-impedance lists of NK: 3 V with the given currents;
// every setting after the first takes SHORT and OPEN from setting 0. With
// secondLoadForSmallRanges, the ranges up to 1 uA are measured with the second load.
std::vector<InputRangeSetting> nkThreeVoltList(const std::vector<float>& currents, bool secondLoadForSmallRanges) {
  std::vector<InputRangeSetting> list;
  for (std::size_t i = 0; i < currents.size(); ++i) {
    InputRangeSetting s = setting(3.0F, currents[i], currents[i], 1, 1);
    if (i > 0) s.setA.steps[STEP_LIST_SHORT] = s.setA.steps[STEP_LIST_OPEN] = {0};
    if (secondLoadForSmallRanges && currents[i] <= 1e-6F) s.setA.loadStep = 3;
    list.push_back(std::move(s));
  }
  return list;
}

RangeLists makeNkLists() {
  RangeLists lists;
  const auto& rows = nkInternalRows();
  for (std::size_t c = 0; c < kNkCurrents.size(); ++c) {
    for (std::size_t v = 0; v < kNkVoltages.size(); ++v) {
      InputRangeSetting s = setting(kNkVoltages[v], kNkCurrents[c], kNkCurrents[c], 1, 1);
      const NkRow& row = rows[6 * c + v];
      s.setA.steps[STEP_LIST_SHORT] = row.a0;
      s.setA.steps[STEP_LIST_LOAD] = row.a23;
      s.setA.loadStep = row.aLoad;
      s.setB.steps[STEP_LIST_SHORT] = row.b0;
      s.setB.steps[STEP_LIST_LOAD] = row.b23;
      s.setB.loadStep = row.bLoad;
      lists.internal.push_back(std::move(s));
    }
  }
  lists.standard = nkThreeVoltList({10e-3F, 100e-6F, 1e-6F}, false);
  lists.highImpedance = nkThreeVoltList({10e-3F, 1e-3F, 100e-6F, 10e-6F, 1e-6F, 100e-9F}, true);
  return lists;
}

RangeLists makeTq2Lists() {
  struct Current {
    float range;
    std::int64_t currentGain, voltageGain;
    float channel;
  };
  constexpr std::array<Current, 4> currents = {
      {{10e-3F, 100, 1, 1.0F}, {1e-3F, 1000, 1, 1.0F}, {100e-6F, 1000, 1, 0.1F}, {10e-6F, 1000, 10, 0.1F}}};
  constexpr std::array<float, 4> voltages = {1.5F, 1.0F, 0.3F, 0.05F};
  const std::array<std::pair<std::size_t, Steps>, 5> shortRules = {
      {{8, {10, 4, 6}}, {9, {10, 5, 6}}, {12, {15, 4, 7}}, {13, {15, 5, 7}}, {14, {15, 10, 11}}}};
  RangeLists lists;
  for (const auto& current : currents) {
    for (float voltage : voltages) {
      lists.internal.push_back(
          setting(voltage, current.range, current.channel, current.currentGain, current.voltageGain));
    }
  }
  lists.internal[2].setA.steps[STEP_LIST_LOAD] = {1, 6, 5};
  lists.internal[3].setA.steps[STEP_LIST_LOAD] = {1, 7, 5};
  for (const auto& [index, rule] : shortRules) {
    lists.internal[index].setA.steps[STEP_LIST_SHORT] = rule;
    lists.internal[index].setA.steps[STEP_LIST_LOAD] = rule;
  }
  lists.standard.push_back(setting(1.0F, 10e-3F, 1.0F, 100, 1));
  for (auto* list : {&lists.internal, &lists.standard}) {
    for (auto& s : *list) s.setB = s.setA;
  }
  return lists;
}

// The NK board tables are measured curves of which only a few points are
// known (0, 1, 100 and 200 of each table). The other points follow a smooth
// curve through them: the logarithm of the magnitude of each part, as a
// function of the point index (the sweep is logarithmic, so the index is
// log-frequency), is interpolated by a monotone piecewise cubic Hermite curve
// (Fritsch-Carlson slopes). The curve keeps the known signs and the
// monotonicity between the known points, and passes through them exactly.
struct KnownPoint {
  std::size_t index;
  std::complex<double> value;
};

std::vector<double> monotoneCubic(const std::array<double, 4>& x, const std::array<double, 4>& y, std::size_t n) {
  std::array<double, 3> h{}, delta{};
  for (std::size_t k = 0; k < 3; ++k) {
    h[k] = x[k + 1] - x[k];
    delta[k] = (y[k + 1] - y[k]) / h[k];
  }
  std::array<double, 4> d{};
  d[0] = delta[0];
  d[3] = delta[2];
  for (std::size_t k = 1; k < 3; ++k) {
    if (delta[k - 1] * delta[k] <= 0) {
      d[k] = 0;
    } else {
      const double w1 = 2 * h[k] + h[k - 1];
      const double w2 = h[k] + 2 * h[k - 1];
      d[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
    }
  }
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = static_cast<double>(i);
    std::size_t k = 0;
    while (k < 2 && xi > x[k + 1]) ++k;
    const double t = (xi - x[k]) / h[k];
    const double h00 = (1 + 2 * t) * (1 - t) * (1 - t);
    const double h10 = t * (1 - t) * (1 - t);
    const double h01 = t * t * (3 - 2 * t);
    const double h11 = t * t * (t - 1);
    out[i] = h00 * y[k] + h10 * h[k] * d[k] + h01 * y[k + 1] + h11 * h[k] * d[k + 1];
  }
  return out;
}

BoardCorrectionTable smoothTable(const std::array<KnownPoint, 4>& known) {
  std::array<double, 4> x{}, re{}, im{};
  for (std::size_t k = 0; k < 4; ++k) {
    x[k] = static_cast<double>(known[k].index);
    re[k] = std::log(std::abs(known[k].value.real()));
    im[k] = std::log(std::abs(known[k].value.imag()));
  }
  const auto reCurve = monotoneCubic(x, re, kBoardCorrectionPoints);
  const auto imCurve = monotoneCubic(x, im, kBoardCorrectionPoints);
  const double reSign = known[0].value.real() < 0 ? -1.0 : 1.0;
  const double imSign = known[0].value.imag() < 0 ? -1.0 : 1.0;
  BoardCorrectionTable table{};
  for (std::size_t i = 0; i < kBoardCorrectionPoints; ++i) {
    table[i] = {reSign * std::exp(reCurve[i]), imSign * std::exp(imCurve[i])};
  }
  for (const auto& point : known) table[point.index] = point.value;
  return table;
}

}  // namespace

const RangeLists& rangeListsForFamily(std::uint32_t family) {
  static const auto& none = *new const RangeLists();
  static const auto& nk = *new const RangeLists(makeNkLists());
  static const auto& tq2 = *new const RangeLists(makeTq2Lists());
  if (family == DEVICE_FAMILY_NK) return nk;
  if (family == DEVICE_FAMILY_TQ2) return tq2;
  return none;
}

std::optional<FamilyConstants> familyConstants(std::uint32_t family) {
  if (family == DEVICE_FAMILY_TQ2) return FamilyConstants{1000, 1e8, 201, 2e-14, 0, 5e10};
  if (family == DEVICE_FAMILY_NK) return FamilyConstants{80, 1e7, 201, 3.09e-13, 0, 1e14};
  return std::nullopt;
}

const BoardCorrectionTable& nkBoardCorrectionRev13() {
  static const BoardCorrectionTable table = smoothTable({{
      {0, {27798438.482721, -6172510269.605996}},
      {1, {26214154.262683, -5821822426.363943}},
      {100, {243390.49966, -17926620.214892}},
      {200, {3408.314895, -53241.559252}},
  }});
  return table;
}

const BoardCorrectionTable& nkBoardCorrectionOther() {
  static const BoardCorrectionTable table = smoothTable({{
      {0, {98096604.616587, -5916279822.517369}},
      {1, {74480963.058932, -5582498263.20686}},
      {100, {303254.898441, -17228657.970168}},
      {200, {2141.626623, -51916.413982}},
  }});
  return table;
}

std::optional<BoardCorrection> chooseBoardCorrection(std::string_view boardRevision) {
  if (startsWithIgnoreAsciiCase(boardRevision, "1.3")) return BoardCorrection{3.09e-13, &nkBoardCorrectionRev13()};
  if (startsWithIgnoreAsciiCase(boardRevision, "1.5")) return std::nullopt;
  return BoardCorrection{3.33e-13, &nkBoardCorrectionOther()};
}

}  // namespace vantrel::impedance
