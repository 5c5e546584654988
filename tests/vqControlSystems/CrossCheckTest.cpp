// The control-systems mathematics against an independent computation in
// numpy (and scipy.signal where installed): crosscheck.py works from the same
// table of models with other methods. Skipped when no Python with numpy is
// available.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ReferencePython.hpp"
#include "vqControlSystems/StabilityMargins.hpp"
#include "vqControlSystems/StateSpace.hpp"
#include "vqControlSystems/TransferFn.hpp"

namespace vantrel::control {
namespace {

namespace fs = std::filesystem;

// Coefficients run from the highest power down, so {0.1} over {1, -0.9} is 0.1/(z - 0.9). A ts of
// 0 marks a continuous model.
struct Model {
  Poly num;
  Poly den;
  double ts;
  double delay;
  double stepEnd;  // simulated span for the step response
};

// The row position identifies a model: reference results are looked up by this index, and failure
// messages print it.
const std::vector<Model>& models() {
  static const std::vector<Model> table = {
      {{1}, {1, 1}, 0, 0, 10},
      {{1}, {1, 3, 3, 1}, 0, 0, 20},
      {{4}, {1, 3, 3, 1}, 0, 0, 40},
      {{2, 1}, {1, 0.6, 1}, 0, 0, 30},
      {{10, 20}, {1, 6, 5, 0}, 0, 0, 5},
      {{5}, {1, 4, 6, 4, 1}, 0, 0, 20},
      {{1, 0.1, 4}, {1, 2, 3, 1}, 0, 0, 20},
      {{2, 2}, {1, 3}, 0, 0, 5},
      {{3}, {1, 1}, 0, 0.3, 5},
      {{0.1}, {1, -0.9}, 0.01, 0, 1},
      {{0.5, 0.25}, {1, -1.2, 0.5}, 0.1, 0, 1},
      {{0.2}, {1, -1}, 0.05, 2, 1},
  };
  return table;
}

using Reference = std::map<std::pair<std::size_t, std::string>, std::vector<std::vector<double>>>;

// Writes one line per model, runs the script on that file and reads its answers back, keyed by
// model index and quantity name.
Reference runReference(const std::string& python, const fs::path& dir) {
  const fs::path in = dir / "models.txt";
  const fs::path out = dir / "reference.txt";
  {
    // The enclosing block closes the stream, so the whole file is on disk before the script
    // starts.
    std::ofstream f(in);
    // 17 significant digits let each double survive the trip through text unchanged.
    f.precision(17);
    for (const Model& m : models()) {
      f << m.ts << ' ' << m.delay << " ;";
      for (double c : m.num) f << ' ' << c;
      f << " ;";
      for (double c : m.den) f << ' ' << c;
      f << " ; " << m.stepEnd << '\n';
    }
  }
  const std::string command = python + " " + VQ_CROSSCHECK_SCRIPT + " " + in.string() + " " + out.string();
  // EXPECT is used because an ASSERT cannot return from a function with a result. If the script
  // wrote nothing, the map stays empty and SetUp reports it.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Reference ref;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::size_t index = 0;
    std::string key;
    s >> index >> key;
    // Starting with one empty group means a line with a key but no numbers still has a group 0, as
    // for the zeros of a model that has none. "1 2 | 3" becomes the groups {1, 2} and {3}.
    std::vector<std::vector<double>> groups(1);
    std::string token;
    while (s >> token) {
      if (token == "|") {
        groups.emplace_back();
      } else {
        // std::stod also accepts "nan" and "inf", which reading a double with >> need not do.
        groups.back().push_back(std::stod(token));
      }
    }
    ref[{index, key}] = groups;
  }
  return ref;
}

// Multiplies out (z - r) for each root, so roots 1 and 2 give {1, -3, 2}. No roots give the
// constant 1.
CPoly fromRoots(const CPoly& roots) {
  CPoly poly{1.0};
  for (const auto& r : roots) poly = polyMul(poly, CPoly{1.0, -r});
  return poly;
}

// The roots rebuild the same monic polynomial (well-conditioned even for
// multiple roots), and each reference root has its own found root nearby
// (multiple roots are only determined to about eps^(1/multiplicity)).
void expectSameRoots(const CPoly& ours, const std::vector<double>& flat, double tol, const std::string& what) {
  // The reference list holds a real and an imaginary part per root. Equal counts also guarantee
  // that both rebuilt polynomials have the same length for the loop below.
  ASSERT_EQ(ours.size() * 2, flat.size()) << what;
  CPoly theirs;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) theirs.emplace_back(flat[i], flat[i + 1]);
  const CPoly a = fromRoots(ours);
  const CPoly b = fromRoots(theirs);
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_LT(std::abs(a[k] - b[k]), 1e-10 * std::max(1.0, std::abs(b[k]))) << what << " coefficient " << k;
  }
  // Each found root can be matched once, so a double reference root needs two found roots nearby,
  // not the same one twice.
  std::vector<bool> used(ours.size(), false);
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::complex<double> r(flat[i], flat[i + 1]);
    std::size_t best = ours.size();
    double bestDistance = 1e300;
    for (std::size_t k = 0; k < ours.size(); ++k) {
      if (!used[k] && std::abs(ours[k] - r) < bestDistance) {
        best = k;
        bestDistance = std::abs(ours[k] - r);
      }
    }
    // If no unused root gives a usable distance, for example because they are NaN, best keeps its
    // start value and must not be used as an index.
    ASSERT_LT(best, ours.size()) << what;
    used[best] = true;
    EXPECT_LT(bestDistance, tol * std::max(1.0, std::abs(r))) << what << " root " << r;
  }
}

// NaN and infinity need their own branches: NaN equals nothing, and the difference of two
// infinities is NaN, which would fail the tolerance check. The tolerance is relative for
// references above 1 and absolute below that.
void expectClose(double ours, double ref, double relTol, const std::string& what) {
  if (std::isnan(ref)) {
    EXPECT_TRUE(std::isnan(ours)) << what << ": " << ours;
  } else if (std::isinf(ref)) {
    EXPECT_EQ(ours, ref) << what;
  } else {
    EXPECT_NEAR(ours, ref, relTol * std::max(1.0, std::fabs(ref))) << what;
  }
}

// Holds the Python command and the parsed reference as static members, filled before the first
// test and only read by the tests. An empty command skips a test, while a command without
// reference data fails it.
class ControlCrossCheckTest : public ::testing::Test {
 protected:
  // The reference is computed once for all tests of the suite.
  static void SetUpTestSuite() {
    // scipy adds the state-space reference; numpy alone covers the rest.
    python_ = testing::pythonWith("scipy.signal");
    if (python_.empty()) python_ = testing::pythonWith("numpy");
    if (python_.empty()) return;
    std::string tmpl = (fs::temp_directory_path() / "control-crosscheck-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards. If it fails, ref_ stays empty.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    ref_ = runReference(python_, tmpl);
    fs::remove_all(tmpl);
  }
  void SetUp() override {
    if (python_.empty()) GTEST_SKIP() << "no Python with numpy installed";
    ASSERT_FALSE(ref_.empty());
  }

  // A missing entry yields a shared empty list instead of being inserted. Callers either test for
  // empty() or use at(0), which then throws and fails the test.
  const std::vector<std::vector<double>>& ref(std::size_t i, const std::string& key) {
    static const std::vector<std::vector<double>> none;
    auto it = ref_.find({i, key});
    return it == ref_.end() ? none : it->second;
  }

  static inline std::string python_;
  static inline Reference ref_;
};

TransferFn makeModel(const Model& m) {
  TransferFnProperties p;
  p.samplingTime = m.ts;
  p.timeDelay = m.delay;
  return TransferFn(m.num, m.den, p);
}

TEST_F(ControlCrossCheckTest, RootsAndFrequencyResponse) {
  for (std::size_t i = 0; i < models().size(); ++i) {
    const TransferFn g = makeModel(models()[i]);
    const std::string name = "model " + std::to_string(i);
    const Zpk zpk = tf2zpk(g);
    // The loose 1e-3 allows for multiple roots: the fourfold pole of 5/(s+1)^4 is only determined
    // to about eps^(1/4), or 1.2e-4.
    expectSameRoots(zpk.poles, ref(i, "poles").at(0), 1e-3, name + " poles");
    expectSameRoots(zpk.zeros, ref(i, "zeros").at(0), 1e-3, name + " zeros");
    const std::vector<double>& f = ref(i, "freq").at(0);
    // The values are flat triples of frequency, real part and imaginary part, and the response is
    // computed at exactly the reference frequencies.
    ASSERT_EQ(f.size() % 3, 0u);
    std::vector<double> w;
    for (std::size_t k = 0; k < f.size(); k += 3) w.push_back(f[k]);
    const CPoly h = freqresp(g, w, 0);
    for (std::size_t k = 0; k < w.size(); ++k) {
      const std::complex<double> expected(f[3 * k + 1], f[3 * k + 2]);
      EXPECT_LT(std::abs(h[k] - expected), 1e-10 * std::max(1.0, std::abs(expected))) << name << " at " << w[k];
    }
  }
}

TEST_F(ControlCrossCheckTest, MarginsAndBandwidth) {
  for (std::size_t i = 0; i < models().size(); ++i) {
    const Model& model = models()[i];
    const TransferFn g = makeModel(model);
    const std::string name = "model " + std::to_string(i);
    // A continuous delay enters the margins through its Padé model.
    const double tol = model.delay != 0.0 && model.ts == 0.0 ? 1e-3 : 1e-6;
    const std::vector<double>& r = ref(i, "margins").at(0);
    ASSERT_EQ(r.size(), 4u);
    const StabilityMargins m = margin(g);
    expectClose(m.gainMargins[0], r[0], tol, name + " gain margin");
    expectClose(m.phaseCrossoverFrequencies[0], r[1], tol, name + " phase crossover");
    // Phase margins are in degrees and so numerically larger, hence the factor 100. With tol 1e-6,
    // a 60 degree margin may differ by 0.006.
    expectClose(m.phaseMargins[0], r[2], tol * 100, name + " phase margin");
    expectClose(m.gainCrossoverFrequencies[0], r[3], tol, name + " gain crossover");
    // Written as a negated comparison so that a NaN phase margin counts as stable, which r[2] >= 0
    // would not allow.
    EXPECT_EQ(m.stable, !(r[2] < 0)) << name;
    // With a pole at s = 0 or z = 1 the steady-state gain is infinite, so there is no level to
    // measure the bandwidth from and the result must be NaN.
    if (g.dcgain() == std::numeric_limits<double>::infinity()) {
      EXPECT_TRUE(std::isnan(bandwidth(g, 0))) << name;
    } else {
      expectClose(bandwidth(g, 0), ref(i, "bandwidth").at(0).at(0), tol, name + " bandwidth");
    }
  }
}

TEST_F(ControlCrossCheckTest, StepResponse) {
  int checked = 0;
  for (std::size_t i = 0; i < models().size(); ++i) {
    const auto& r = ref(i, "step");
    // Models without a step reference are passed over, and the count at the end keeps the test
    // from succeeding with hardly any comparisons.
    if (r.empty()) continue;
    ++checked;
    const Model& model = models()[i];
    const auto y = tf2ss(makeModel(model)).integrate(250, nullptr, 0.0, model.stepEnd, 0.0);
    ASSERT_EQ(y.size(), r.at(0).size());
    // The tolerance grows with the largest reference value. The model with an integrator climbs by
    // about 4 per second, and a fixed limit would be much stricter for it than for the others.
    double scale = 1.0;
    for (double v : r[0]) scale = std::max(scale, std::fabs(v));
    for (std::size_t k = 0; k < y.size(); ++k) {
      EXPECT_NEAR(y[k].second, r[0][k], 2e-4 * scale) << "model " << i << " t=" << y[k].first;
    }
  }
  EXPECT_GE(checked, 6);
}

TEST_F(ControlCrossCheckTest, StateSpaceAgainstScipy) {
  int checked = 0;
  for (std::size_t i = 0; i < models().size(); ++i) {
    const auto& r = ref(i, "ss");
    if (r.empty()) continue;
    ++checked;
    const StateSpace ss = tf2ss(makeModel(models()[i]));
    // The order must match the groups of the reference line: A, B, C, then D.
    const Matrix* ours[] = {&ss.A, &ss.B, &ss.C, &ss.D};
    ASSERT_EQ(r.size(), 4u);
    for (int k = 0; k < 4; ++k) {
      const Matrix& m = *ours[k];
      // Only the number of elements is compared, not the shape. The elements are then checked in
      // storage order, so the reference has to list them in the same order.
      ASSERT_EQ(m.size1() * m.size2(), r[k].size()) << "model " << i << " matrix " << k;
      for (std::size_t e = 0; e < r[k].size(); ++e) {
        EXPECT_NEAR(m.data()[e], r[k][e], 1e-12) << "model " << i << " matrix " << k;
      }
    }
  }
  // Without any state-space reference nothing was compared, so the test is reported as skipped
  // instead of passed.
  if (checked == 0) GTEST_SKIP() << "scipy.signal not installed";
}

}  // namespace
}  // namespace vantrel::control
