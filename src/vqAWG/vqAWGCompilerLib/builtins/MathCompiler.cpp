/*
 * Folds the math calls of the sequencer language to constants by looking the function name up in
 * two tables, one for functions of a single number and one for functions of a list. The
 * constructor fills both tables, and nothing in the code changes them later. A caller can ask
 * exists whether a name and argument count fit, then let call check the arguments and compute.
 * Refusals leave call as a MathCompilerException whose text comes from the message catalogue,
 * while results such as NaN or infinity are handed back as ordinary values.
 */
#include "vqAWG/vqAWGCompilerLib/builtins/MathCompiler.hpp"

#include <cmath>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

// The domain tests are ordered comparisons, so a NaN is never refused.
bool outsideUnitInterval(double x) { return x > 1.0 || x < -1.0; }
bool belowOne(double x) { return x < 1.0; }
// The bounds themselves are refused here, since atanh is infinite at 1 and -1, whereas acos and
// asin accept them.
bool outsideOpenUnitInterval(double x) { return x >= 1.0 || x <= -1.0; }
// Zero is not negative, so ln(0) passes this test and folds to minus infinity.
bool negative(double x) { return x < 0.0; }

double mathAbs(double x) { return std::fabs(x); }
double mathAcos(double x) { return std::acos(x); }
double mathAcosh(double x) { return std::acosh(x); }
double mathAsin(double x) { return std::asin(x); }
double mathAsinh(double x) { return std::asinh(x); }
double mathAtan(double x) { return std::atan(x); }
double mathAtanh(double x) { return std::atanh(x); }
double mathCos(double x) { return std::cos(x); }
double mathCosh(double x) { return std::cosh(x); }
double mathExp(double x) { return std::exp(x); }
double mathLn(double x) { return std::log(x); }
double mathLog10(double x) { return std::log10(x); }
// The natural logarithm over ln 2 (not the library's log2, whose results
// differ in the last bit for some arguments).
double mathLog2(double x) { return std::log(x) / 0.6931471805599453; }
// 1 with the sign of x: sign(0) is 1, sign(-0.0) is -1.
double mathSign(double x) { return std::copysign(1.0, x); }
double mathSin(double x) { return std::sin(x); }
double mathSinh(double x) { return std::sinh(x); }
double mathSqrt(double x) { return std::sqrt(x); }
double mathTan(double x) { return std::tan(x); }
double mathTanh(double x) { return std::tanh(x); }
double mathCeil(double x) { return std::ceil(x); }
double mathRound(double x) { return std::round(x); }  // halfway cases away from zero
double mathFloor(double x) { return std::floor(x); }

double listSum(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum;
}
// For (1, 2, 6) the sum 9 over the size 3 gives 3. An empty list divides zero by zero and gives
// NaN instead of raising an error.
double listAvg(const std::vector<double>& values) { return listSum(values) / static_cast<double>(values.size()); }
// The first of equal extremes wins; an element replaces the candidate only
// when it compares greater (less), so a NaN later in the list is passed over.
// An empty list (never passed by the built-in library) has no extreme: NaN.
double listMax(const std::vector<double>& values) {
  if (values.empty()) return std::nan("");
  double best = values.front();
  for (double v : values) {
    if (v > best) best = v;
  }
  return best;
}
double listMin(const std::vector<double>& values) {
  if (values.empty()) return std::nan("");
  double best = values.front();
  for (double v : values) {
    if (v < best) best = v;
  }
  return best;
}
double listPow(const std::vector<double>& values) {
  // The count is tested here because exists accepts a list function with any nonzero count, so pow
  // with three values gets this far.
  if (values.size() != 2) throw MathCompilerException(formatErrorMessage(bmsg::exactlyTwoArguments, "pow"));
  return std::pow(values[0], values[1]);
}

}  // namespace

// A name belongs in one table only, because exists and call search single_ first and would hide a
// list function of the same name. Note that "log" shares the base-10 function with "log10"; the
// natural logarithm is "ln".
MathCompiler::MathCompiler()
    : single_{
          {"abs", {mathAbs, nullptr}},
          {"acos", {mathAcos, outsideUnitInterval}},
          {"acosh", {mathAcosh, belowOne}},
          {"asin", {mathAsin, outsideUnitInterval}},
          {"asinh", {mathAsinh, nullptr}},
          {"atan", {mathAtan, nullptr}},
          {"atanh", {mathAtanh, outsideOpenUnitInterval}},
          {"cos", {mathCos, nullptr}},
          {"cosh", {mathCosh, nullptr}},
          {"exp", {mathExp, nullptr}},
          {"ln", {mathLn, negative}},
          {"log", {mathLog10, negative}},
          {"log2", {mathLog2, negative}},
          {"log10", {mathLog10, negative}},
          {"sign", {mathSign, nullptr}},
          {"sin", {mathSin, nullptr}},
          {"sinh", {mathSinh, nullptr}},
          {"sqrt", {mathSqrt, nullptr}},
          {"tan", {mathTan, nullptr}},
          {"tanh", {mathTanh, nullptr}},
          {"ceil", {mathCeil, nullptr}},
          {"round", {mathRound, nullptr}},
          {"floor", {mathFloor, nullptr}},
      },
      lists_{
          {"avg", listAvg}, {"max", listMax}, {"min", listMin}, {"pow", listPow}, {"sum", listSum},
      } {}

bool MathCompiler::exists(const std::string& name, std::size_t argumentCount, bool anyCount) const {
  if (single_.count(name) != 0) return anyCount || argumentCount == 1;
  if (lists_.count(name) != 0) return anyCount || argumentCount != 0;
  return false;
}

double MathCompiler::call(const std::string& name, const std::vector<double>& arguments) const {
  if (const auto s = single_.find(name); s != single_.end()) {
    if (arguments.size() != 1) throw MathCompilerException(formatErrorMessage(bmsg::singleArgument, name));
    const double x = arguments.front();
    // The count check above has to come first, as it guarantees the one element read by front(). A
    // null test means the whole range is accepted, so it must be checked before the call through
    // the pointer.
    if (s->second.refuses != nullptr && s->second.refuses(x)) {
      throw MathCompilerException(formatErrorMessage(bmsg::invalidMathArgument, name));
    }
    return s->second.compute(x);
  }
  if (const auto l = lists_.find(name); l != lists_.end()) {
    return l->second(arguments);
  }
  throw MathCompilerException(formatErrorMessage(bmsg::unknownFunction, name));
}

}  // namespace vantrel
