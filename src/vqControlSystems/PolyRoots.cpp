#include "vqControlSystems/PolyRoots.hpp"

#include <array>
#include <cfloat>
#include <cmath>

#include "logging/Logging.hpp"

namespace vantrel::control {

namespace {

using Work = std::array<double, MAXDEGREE + 1>;

constexpr double kEta = 2.220446049250313e-16;  // machine precision, 2^-52
constexpr double kAre = kEta;                   // relative error of addition
constexpr double kMre = kEta;                   // relative error of multiplication
constexpr double kInfin = 1.7976931348623157e308;
constexpr double kSmalno = 2.2250738585072014e-308;
constexpr double kLo = kSmalno / kEta;
constexpr double kCosr = -0.06975647374412533;  // rotation by 94 degrees
constexpr double kSinr = 0.9975640502598242;
constexpr int kNoShiftSteps = 5;
constexpr int kShifts = 20;
constexpr int kLinearSteps = 10;
constexpr int kQuadraticSteps = 20;
// Bounds of the two loops of the lower root-modulus estimate. Dividing by 10
// reaches the smallest double from any finite start within 630 steps; the
// Newton refinement converges quadratically from an estimate below the root.
constexpr int kModulusScaleSteps = 700;
constexpr int kModulusNewtonSteps = 100;

bool rootSearchStopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// The state of one search; everything lives on the caller's stack.
struct RootSearch {
  Work p{}, qp{}, k{}, qk{}, svk{};
  int n = 0;
  double sr = 0, si = 0, u = 0, v = 0, a = 0, b = 0, c = 0, d = 0;
  double a1 = 0, a3 = 0, a7 = 0, e = 0, f = 0, g = 0, h = 0;
  double szr = 0, szi = 0, lzr = 0, lzi = 0;

  int fixedShiftIterations(int l2);
  int quadraticShiftIteration(double uu, double vv);
  int linearShiftIteration(double& sss, bool& cluster);
  int updateShiftScalars();
  void nextShiftPolynomial(int kind);
  void newEstimate(int kind, double& uu, double& vv) const;

  // The steps of one root (or pair) of the remaining polynomial p of degree n.
  int load(const double* coeffs, int degree, double* re, double* im);
  void scaleCoefficients();
  double rootModulusLowerBound() const;
  void noShiftSteps();
  int variableShifts(double bound, double& xx, double& yy, const std::atomic<bool>* stop);
  void deflate(int found);
};

// Divides p (degree nn) by z² + u·z + v: quotient q, remainder a·z + b… in
// the published form (b, a are the last two synthetic-division values).
void quadraticDivision(int nn, double u, double v, const Work& p, Work& q, double& a, double& b) {
  b = p[0];
  q[0] = b;
  a = p[1] - u * b;
  q[1] = a;
  for (int i = 2; i <= nn; ++i) {
    const double c = p[i] - u * a - v * b;
    q[i] = c;
    b = a;
    a = c;
  }
}

// Kind 3: the shift polynomial is almost a multiple of the quadratic;
// kinds 1 and 2 select the normalisation by c or by d.
int RootSearch::updateShiftScalars() {
  quadraticDivision(n - 1, u, v, k, qk, c, d);
  if (std::fabs(c) <= std::fabs(k[n - 1]) * 100.0 * kEta && std::fabs(d) <= std::fabs(k[n - 2]) * 100.0 * kEta) {
    return 3;
  }
  if (std::fabs(d) < std::fabs(c)) {
    e = a / c;
    f = d / c;
    g = u * e;
    h = v * b;
    a3 = a * e + (h / c + g) * b;
    a1 = b - a * (d / c);
    a7 = a + g * d + h * f;
    return 1;
  }
  e = a / d;
  f = c / d;
  g = u * b;
  h = v * b;
  a3 = (a + g) * e + h * (b / d);
  a1 = b * f - a;
  a7 = (f + u) * a + h;
  return 2;
}

void RootSearch::nextShiftPolynomial(int kind) {
  if (kind == 3) {
    k[0] = 0.0;
    k[1] = 0.0;
    for (int i = 2; i < n; ++i) k[i] = qk[i - 2];
    return;
  }
  const double reference = kind == 1 ? b : a;
  if (std::fabs(a1) <= std::fabs(reference) * kEta * 10.0) {
    // a1 nearly zero: the special form of the recurrence.
    k[0] = 0.0;
    k[1] = -a7 * qp[0];
    for (int i = 2; i < n; ++i) k[i] = a3 * qk[i - 2] - a7 * qp[i - 1];
    return;
  }
  a7 /= a1;
  a3 /= a1;
  k[0] = qp[0];
  k[1] = qp[1] - a7 * qp[0];
  for (int i = 2; i < n; ++i) k[i] = a3 * qk[i - 2] - a7 * qp[i - 1] + qp[i];
}

void RootSearch::newEstimate(int kind, double& uu, double& vv) const {
  if (kind == 3) {
    uu = 0.0;
    vv = 0.0;
    return;
  }
  double a4 = 0.0;
  double a5 = 0.0;
  if (kind == 2) {
    a4 = (a + g) * f + h;
    a5 = (f + u) * c + v * d;
  } else {
    a4 = a + u * b + h * f;
    a5 = c + (u + v * f) * d;
  }
  const double b1 = -k[n - 1] / p[n];
  const double b2 = -(k[n - 2] + b1 * p[n - 1]) / p[n];
  const double c1 = v * b2 * a1;
  const double c2 = b1 * a7;
  const double c3 = b1 * b1 * a3;
  const double c4 = c1 - c2 - c3;
  const double temp = a5 + b1 * a4 - c4;
  if (temp == 0.0) {
    uu = 0.0;
    vv = 0.0;
    return;
  }
  uu = u - (u * (c3 + c2) + v * (b1 * a1 + b2 * a7)) / temp;
  vv = v * (1.0 + c4 / temp);
}

int RootSearch::quadraticShiftIteration(double uu, double vv) {
  bool tried = false;
  double omp = 0.0;
  double relstp = 0.0;
  u = uu;
  v = vv;
  int j = 0;
  for (;;) {
    solveQuadratic(1.0, u, v, szr, szi, lzr, lzi);
    // Real roots that are not close: this is no quadratic factor.
    if (std::fabs(std::fabs(szr) - std::fabs(lzr)) > 0.01 * std::fabs(lzr)) return 0;
    quadraticDivision(n, u, v, p, qp, a, b);
    const double mp = std::fabs(a - szr * b) + std::fabs(szi * b);
    // Rigorous bound on the rounding error of the evaluation.
    const double zm = std::sqrt(std::fabs(v));
    double ee = 2.0 * std::fabs(qp[0]);
    const double t = -szr * b;
    for (int i = 1; i < n; ++i) ee = ee * zm + std::fabs(qp[i]);
    ee = ee * zm + std::fabs(a + t);
    ee = (5.0 * kMre + 4.0 * kAre) * ee - (5.0 * kMre + 2.0 * kAre) * (std::fabs(a + t) + std::fabs(b) * zm) +
         2.0 * kAre * std::fabs(t);
    if (mp <= 20.0 * ee) return 2;
    ++j;
    if (j > kQuadraticSteps) return 0;
    if (j >= 2 && !(relstp > 0.01 || mp < omp || tried)) {
      // A cluster stalls the convergence: a few fixed-shift steps with a
      // quadratic close to it.
      if (relstp < kEta) relstp = kEta;
      relstp = std::sqrt(relstp);
      u = u - u * relstp;
      v = v + v * relstp;
      quadraticDivision(n, u, v, p, qp, a, b);
      for (int i = 0; i < 5; ++i) nextShiftPolynomial(updateShiftScalars());
      tried = true;
      j = 0;
    }
    omp = mp;
    nextShiftPolynomial(updateShiftScalars());
    double ui = 0.0;
    double vi = 0.0;
    newEstimate(updateShiftScalars(), ui, vi);
    if (vi == 0.0) return 0;
    relstp = std::fabs((vi - v) / vi);
    u = ui;
    v = vi;
  }
}

int RootSearch::linearShiftIteration(double& sss, bool& cluster) {
  cluster = false;
  double s = sss;
  double omp = 0.0;
  double t = 0.0;
  int j = 0;
  for (;;) {
    double pv = p[0];
    qp[0] = pv;
    for (int i = 1; i <= n; ++i) {
      pv = pv * s + p[i];
      qp[i] = pv;
    }
    const double mp = std::fabs(pv);
    const double ms = std::fabs(s);
    double ee = (kMre / (kAre + kMre)) * std::fabs(qp[0]);
    for (int i = 1; i <= n; ++i) ee = ee * ms + std::fabs(qp[i]);
    if (mp <= 20.0 * ((kAre + kMre) * ee - kMre * mp)) {
      szr = s;
      szi = 0.0;
      return 1;
    }
    ++j;
    if (j > kLinearSteps) return 0;
    if (j >= 2 && !(std::fabs(t) > 0.001 * std::fabs(s - t) || mp < omp)) {
      // A cluster of roots near the real axis: let the quadratic iteration try.
      cluster = true;
      sss = s;
      return 0;
    }
    omp = mp;
    double kv = k[0];
    qk[0] = kv;
    for (int i = 1; i < n; ++i) {
      kv = kv * s + k[i];
      qk[i] = kv;
    }
    if (std::fabs(kv) <= std::fabs(k[n - 1]) * 10.0 * kEta) {
      k[0] = 0.0;
      for (int i = 1; i < n; ++i) k[i] = qk[i - 1];
    } else {
      t = -pv / kv;
      k[0] = qp[0];
      for (int i = 1; i < n; ++i) k[i] = t * qk[i - 1] + qp[i];
    }
    kv = k[0];
    for (int i = 1; i < n; ++i) kv = kv * s + k[i];
    t = 0.0;
    if (std::fabs(kv) > std::fabs(k[n - 1]) * 10.0 * kEta) t = -pv / kv;
    s += t;
  }
}

int RootSearch::fixedShiftIterations(int l2) {
  double betav = 0.25;
  double betas = 0.25;
  double oss = sr;
  double ovv = v;
  double otv = 0.0;
  double ots = 0.0;
  quadraticDivision(n, u, v, p, qp, a, b);
  int kind = updateShiftScalars();
  for (int j = 1; j <= l2; ++j) {
    nextShiftPolynomial(kind);
    kind = updateShiftScalars();
    double ui = 0.0;
    double vi = 0.0;
    newEstimate(kind, ui, vi);
    const double vv = vi;
    double ss = 0.0;
    if (k[n - 1] != 0.0) ss = -p[n] / k[n - 1];
    double tv = 1.0;
    double ts = 1.0;
    if (j != 1 && kind != 3) {
      if (vv != 0.0) tv = std::fabs((vv - ovv) / vv);
      if (ss != 0.0) ts = std::fabs((ss - oss) / ss);
      const double tvv = tv < otv ? tv * otv : 1.0;
      const double tss = ts < ots ? ts * ots : 1.0;
      const bool vpass = tvv < betav;
      const bool spass = tss < betas;
      if (spass || vpass) {
        const double svu = u;
        const double svv = v;
        svk = k;
        double s = ss;
        bool vtry = false;
        bool stry = false;
        // Try the iteration of the faster converging sequence first; a
        // failed iteration tightens its criterion and may hand over to the
        // other one.
        enum class Next {
          quadratic,
          linear,
          restore
        } next = ((spass && !vpass) || tss < tvv) ? Next::linear : Next::quadratic;
        for (;;) {
          if (next == Next::quadratic) {
            const int nz = quadraticShiftIteration(ui, vi);
            if (nz > 0) return nz;
            vtry = true;
            betav *= 0.25;
            if (stry || !spass) {
              next = Next::restore;
              continue;
            }
            k = svk;
            next = Next::linear;
            continue;
          }
          if (next == Next::linear) {
            bool cluster = false;
            const int nz = linearShiftIteration(s, cluster);
            if (nz > 0) return nz;
            stry = true;
            betas *= 0.25;
            if (cluster) {
              // An almost double real root: try it as a quadratic factor.
              ui = -(s + s);
              vi = s * s;
              next = Next::quadratic;
              continue;
            }
            next = Next::restore;
            continue;
          }
          u = svu;
          v = svv;
          k = svk;
          if (vpass && !vtry) {
            next = Next::quadratic;
            continue;
          }
          break;
        }
        quadraticDivision(n, u, v, p, qp, a, b);
        kind = updateShiftScalars();
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
  return 0;
}

// Roots at the origin go to the front of re and im; the rest of the
// polynomial becomes p. Returns its degree.
int RootSearch::load(const double* coeffs, int degree, double* re, double* im) {
  int m = degree;
  while (coeffs[m] == 0.0) {
    re[degree - m] = 0.0;
    im[degree - m] = 0.0;
    --m;
  }
  for (int i = 0; i <= m; ++i) p[i] = coeffs[i];
  return m;
}

// Scales the coefficients by a power of two to avoid overflow and underflow
// in the search.
void RootSearch::scaleCoefficients() {
  double max = 0.0;
  double min = kInfin;
  for (int i = 0; i <= n; ++i) {
    const double x = std::fabs(p[i]);
    if (x > max) max = x;
    if (x != 0.0 && x < min) min = x;
  }
  double sc = kLo / min;
  if ((sc <= 1.0 && max >= 10.0) || (sc > 1.0 && max <= kInfin / sc)) {
    if (sc == 0.0) sc = kSmalno;
    const int l = static_cast<int>(std::log2(sc) + 0.5);
    const double factor = std::ldexp(1.0, l);
    if (factor != 1.0) {
      for (int i = 0; i <= n; ++i) p[i] *= factor;
    }
  }
}

// Lower bound of the root moduli: the positive root of the Cauchy
// polynomial, approached from above by division and refined by Newton steps.
double RootSearch::rootModulusLowerBound() const {
  Work pt{};
  for (int i = 0; i <= n; ++i) pt[i] = std::fabs(p[i]);
  pt[n] = -pt[n];
  double x = std::exp((std::log(-pt[n]) - std::log(pt[0])) / n);
  if (pt[n - 1] != 0.0) {
    const double xm = -pt[n] / pt[n - 1];
    if (xm < x) x = xm;
  }
  for (int step = 0; step < kModulusScaleSteps; ++step) {
    const double xm = x * 0.1;
    double ff = pt[0];
    for (int i = 1; i <= n; ++i) ff = ff * xm + pt[i];
    if (!(ff > 0.0)) break;
    x = xm;
  }
  double dx = x;
  for (int step = 0; step < kModulusNewtonSteps && std::fabs(dx / x) > 0.005; ++step) {
    double ff = pt[0];
    double df = ff;
    for (int i = 1; i < n; ++i) {
      ff = ff * x + pt[i];
      df = df * x + ff;
    }
    ff = ff * x + pt[n];
    dx = ff / df;
    x -= dx;
  }
  return x;
}

// First stage: the derivative as the shift polynomial k, then five steps
// without a shift.
void RootSearch::noShiftSteps() {
  const int nm1 = n - 1;
  for (int i = 1; i < n; ++i) k[i] = (n - i) * p[i] / n;
  k[0] = p[0];
  const double aa = p[n];
  const double bb = p[n - 1];
  bool zerok = k[n - 1] == 0.0;
  for (int jj = 0; jj < kNoShiftSteps; ++jj) {
    const double cc = k[n - 1];
    if (!zerok) {
      const double t = -aa / cc;
      for (int i = 1; i <= nm1; ++i) {
        const int j = n - i;
        k[j] = t * k[j - 1] + p[j];
      }
      k[0] = p[0];
      zerok = std::fabs(k[n - 1]) <= std::fabs(bb) * kEta * 10.0;
    } else {
      for (int i = 1; i <= nm1; ++i) {
        const int j = n - i;
        k[j] = k[j - 1];
      }
      k[0] = 0.0;
      zerok = k[n - 1] == 0.0;
    }
  }
}

// Second and third stage: up to 20 shifts on the circle of the bound, each
// rotated by 94 degrees from the last (xx, yy carry the direction across
// roots), each starting from the first stage's shift polynomial. Returns
// the number of roots found (0 after the last shift or a stop).
int RootSearch::variableShifts(double bound, double& xx, double& yy, const std::atomic<bool>* stop) {
  const Work saved = k;
  int found = 0;
  for (int shift = 1; shift <= kShifts && !rootSearchStopped(stop); ++shift) {
    const double xxx = kCosr * xx - kSinr * yy;
    yy = kSinr * xx + kCosr * yy;
    xx = xxx;
    sr = bound * xx;
    si = bound * yy;
    u = -2.0 * sr;
    v = bound;
    found = fixedShiftIterations(20 * shift);
    if (found != 0) break;
    k = saved;
  }
  return found;
}

// The quotient by the roots found becomes the polynomial to search.
void RootSearch::deflate(int found) {
  n -= found;
  for (int i = 0; i <= n; ++i) p[i] = qp[i];
}

// Refuses a degree above MAXDEGREE, a zero leading coefficient and a
// coefficient that is not finite (logged, degree set to -1 or 0); false also
// when there is nothing to search.
bool polyRootsInputAccepted(const double* coeffs, std::int32_t& degree) {
  if (degree > MAXDEGREE) {
    LogRecord(logging::error) << "Polynom root finding terminated. The entered Degree is greater than MAXDEGREE.";
    degree = -1;
    return false;
  }
  if (degree <= 0) return false;
  if (coeffs[0] == 0.0) {
    LogRecord(logging::warning)
        << "Polynom root finding terminated. The leading coefficient is zero. No further action taken.";
    degree = 0;
    return false;
  }
  for (std::int32_t i = 0; i <= degree; ++i) {
    if (!std::isfinite(coeffs[i])) {
      LogRecord(logging::warning)
          << "Polynom root finding terminated. A coefficient is not finite. No further action taken.";
      degree = 0;
      return false;
    }
  }
  return true;
}

}  // namespace

void solveQuadratic(double a, double b1, double c, double& sr, double& si, double& lr, double& li) {
  sr = si = lr = li = 0.0;
  if (a == 0.0) {
    if (b1 != 0.0) sr = -c / b1;
    return;
  }
  if (c == 0.0) {
    lr = -b1 / a;
    return;
  }
  const double h = b1 / 2.0;
  double e = 0.0;
  double d = 0.0;
  if (std::fabs(h) < std::fabs(c)) {
    e = c >= 0.0 ? a : -a;
    e = h * (h / std::fabs(c)) - e;
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  } else {
    e = (c / h) * (-a / h) + 1.0;
    d = std::sqrt(std::fabs(e)) * std::fabs(h);
  }
  if (e < 0.0) {
    sr = -h / a;
    lr = sr;
    si = std::fabs(d / a);
    li = -si;
    return;
  }
  if (h >= 0.0) d = -d;
  lr = (d - h) / a;
  if (lr != 0.0) sr = (c / lr) / a;
}

void findPolyRoots(const double* coeffs, std::int32_t& degree, double* re, double* im, const std::atomic<bool>* stop) {
  if (!polyRootsInputAccepted(coeffs, degree)) return;
  RootSearch rs;
  rs.n = rs.load(coeffs, degree, re, im);
  // The shift direction, turned before every shift.
  double xx = 0.7071067811865476;
  double yy = -0.7071067811865476;
  while (rs.n > 0) {
    const int n = rs.n;
    if (rootSearchStopped(stop)) {
      degree -= n;
      return;
    }
    if (n == 1) {
      re[degree - 1] = -rs.p[1] / rs.p[0];
      im[degree - 1] = 0.0;
      return;
    }
    if (n == 2) {
      solveQuadratic(rs.p[0], rs.p[1], rs.p[2], re[degree - 2], im[degree - 2], re[degree - 1], im[degree - 1]);
      return;
    }
    rs.scaleCoefficients();
    const double bound = rs.rootModulusLowerBound();
    rs.noShiftSteps();
    const int found = rs.variableShifts(bound, xx, yy, stop);
    if (found == 0) {
      if (!rootSearchStopped(stop)) {
        LogRecord(logging::warning) << "Polynom root finding terminated. No convergence after 20 shifts.";
      }
      degree -= n;
      return;
    }
    const int j = degree - n;
    re[j] = rs.szr;
    im[j] = rs.szi;
    if (found != 1) {
      re[j + 1] = rs.lzr;
      im[j + 1] = rs.lzi;
    }
    rs.deflate(found);
  }
}

}  // namespace vantrel::control
