// Roots of real polynomials (Jenkins–Traub three-stage algorithm for real
// coefficients) for the zeros, poles and crossing frequencies of the control
// models.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantrel::control {

// Highest degree the root finder accepts; its work storage is fixed.
inline constexpr std::int32_t MAXDEGREE = 100;

// Finds all roots of coeffs[0]·z^degree + … + coeffs[degree] (descending
// powers; coeffs holds degree + 1 elements and is not changed).
// On return degree holds the number of valid roots in re[0..degree) and
// im[0..degree); -1 (degree above MAXDEGREE) or 0 (leading coefficient zero)
// after a refusal. When all 20 shifts fail the roots found so far stay valid
// at the front. Failures are logged, never thrown. Allocates nothing; re and
// im need room for the incoming degree. Thread-safe (no shared state).
// Every loop is bounded: a coefficient that is not finite is refused (degree
// 0, no roots), and a raised stop flag (may be null) ends the search between
// steps with the roots found so far at the front, as a failed shift does.
void findPolyRoots(const double* coeffs, std::int32_t& degree, double* re, double* im,
                   const std::atomic<bool>* stop = nullptr);

// Roots of a·z² + b·z + c: the smaller root (sr, si) and the larger (lr, li);
// a complex pair comes with the positive imaginary part first.
void solveQuadratic(double a, double b, double c, double& sr, double& si, double& lr, double& li);

}  // namespace vantrel::control
