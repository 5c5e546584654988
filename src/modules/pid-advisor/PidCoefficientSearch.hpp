// Derivative-free simplex (Nelder–Mead) search for PID coefficients and the
// model cost of the advise search. Runs on the caller's thread; the cost
// may throw (interrupts, model errors), which ends the search.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "modules/pid-advisor/PidLoopModel.hpp"

namespace vantrel {

using SearchVector = std::vector<double>;
using SearchCost = std::function<double(const SearchVector&)>;
using SearchProgress = std::function<void(double)>;  // 0 .. 1; may be empty

inline constexpr std::uint64_t kSimplexMaxIterations = 100000;
inline constexpr double kSimplexTolerance = 2.220446049250313e-8;  // 1e8 * 2^-52

// Minimises cost from x0. An empty simplex is replaced by the start
// simplex around x0 (5 % steps); the simplex holds the final vertices
// afterwards. Never fails on the iteration limit: logs a warning and
// returns the best vertex of the last evaluation.
SearchVector simplexMinimize(const SearchVector& x0, const SearchCost& cost, std::vector<SearchVector>& simplex,
                             std::uint64_t maxIterations, const SearchProgress& progress, double tolerance);

// The coefficients that the mode bits select, in the order P, I, D, T_dl;
// a selected T_dl of exactly 0 is first set to 1e-4 in the target.
SearchVector packCoefficients(PidFitTarget& target);
// Writes x into the settings fields that the mode bits select; an x shorter
// than the bits require throws std::out_of_range "vector".
void unpackCoefficients(std::int64_t mode, const SearchVector& x, double& p, double& i, double& d, double& dLimit);
// Mean absolute deviation between the simulated closed-loop step response
// with coefficients x and the target's step response.
double modelFitCost(PidFitTarget& target, const SearchVector& x);

}  // namespace vantrel
