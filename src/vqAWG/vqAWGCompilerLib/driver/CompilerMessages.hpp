// The numbers of the catalogue messages that the evaluator reports.
#pragma once

#include <cstdint>

namespace vantrel::msg {

enum : std::int32_t {
  arrayNeedsWave = 13,         // "arrays are just supported with type wave"
  arrayIndexNotConst = 14,     // "an array index always needs to be a const or cvar value"
  arrayIndexOutOfRange = 15,   // "the array index is out of the array range"
  cannotInvertLogically = 16,  // "can't logically invert a variable of type %1%"
  notBoolean = 17,             // "can't interpret %1% as boolean expression"
  brokenList = 18,             // "broken or empty %1% list detected"
  caseNeedsConst = 23,         // "case needs to be a const"
  redefinedCase = 24,          // "redefined case %1%"
  redefinedDefault = 25,       // "redefined default case"
  caseBeforeStatement = 26,    // "required to define a case before any statement"
  negativeCase = 27,           // "case has to be a positive natural number, %1% not valid"
  roundedCase = 28,            // "case should be a natural number, gets rounded from %1% to %2%"
  caseOutsideSwitch = 29,      // "case should only be called out of a switch statment"
  conditionalArgument = 31,    // "conditional expression expects a var, cvar or const argument"
  expectedCommand = 33,        // "expected a command"
  neverReached = 34,           // "this command will never be reached"
  expectsVarOrConst = 38,      // "%1% expects a var or const argument"
  invalidDeviceNumber = 39,    // "invalid device nr %1%, just %2% devices activated"
  divisionByZero = 40,         // "division by zero"
  constDividedByWave = 41,     // "can't divide a const by a wave"
  emptyOperation = 43,         // "empty operation, something went wrong"
  emptyFunction = 57,          // "function '%1% %2%%3%' is empty"
  invalidArgumentType = 67,    // "invalid argument type %1% in function '%2%'; expects argument '%3%' to be %4%"
  functionWithoutName = 68,    // "function does not have a name"
  missingReturn = 69,          // "function '%1%' reaches end without returning a %2%"
  predefinedFunction = 72,     // "function '%1%' is a predefined function and cannot be overwritten"
  functionNotFound = 73,       // "function '%1%' not found, possible alternatives are"
  argumentCount = 74,          // "function '%1%' expects %2% argument(s), %3% argument(s) given"
  cannotIncrement = 108,       // "can't increment %1% value %2%"
  cannotDecrement = 109,       // "can't decrement %1% value %2%"
  cannotAdd = 112,             // "can't add variables of type %1% and %2%"
  cannotSubtract = 113,        // "can't subtract variables of type %1% and %2%"
  cannotInvert = 116,          // "only const or var types can be inverted, %1% given"
  tooManyIterations = 120,     // "too many iterations to unroll this loop, ..."
  cannotNegate = 121,          // "only const or var types can be negated, %1% given"
  noOperator = 122,
  invalidBranchArgument =
      123,  // "no valid argument for branch command"             // "operation without operator, something went wrong"
  cannotNot = 130,          // "const or var types can be logically inverted, %1% given"
  naturalMultiplier = 134,  // "a var variable can just be multiplied with a natural number"
  cannotAssign = 135,       // "can't assign a %1% to a %2% variable"
  cannotMultiply = 136,     // "can't multiply a %1% and a %2% variable"
  cannotDivide = 137,       // "can't divide a %1% and a %2% variable"
  cannotModulo = 138,       // "can't apply modulo on a %1% with a %2% variable"
  cannotAnd = 139,          // "can't apply bitwise AND on a %1% and a %2% variable"
  cannotOr = 140,           // "can't apply bitwise OR on a %1% and a %2% variable"
  cannotCompare = 142,      // "can't compare data type %1% with %2%"
  noOperationType = 143,    // "no valid operation type"
  returnValueMissing = 174,
  negativeRepeat = 179,  // "repeat only accepts non-negative number of repetitions"     // "expected a return value of
                         // type %1% but no value given"
  returnLabelStackEmpty = 175,  // "return label stack is empty"
  returnValueUnexpected = 176,  // "expected no return value but value of type %1% given"
  returnValueKind = 177,        // "expected a return value of type %1%, %2% given"
  invalidReturnArgument = 178,  // "invalid return argument"
  cannotShift = 206,            // "can't shift a %1% variable depending on a %2%"
  statementNotSupported = 207,
  emptySwitch = 208,      // "switch statement contains no case statements and will, therefore, be ignored"  // "%1%
                          // statement is not supported"
  unknownFunction = 210,  // "calling unknown function '%1%'"
  varDivision = 217,      // "division is not supported for var, only for const"
  typelessVariable = 218,
  dependsOnVar = 222,     // "can't modify a %1% variable depending on a var or inside of a repeat loop"       // "can't
                          // assign the type-less variable '%1%'"
  noWaveformNamed = 227,  // "no waveform with the name '%1%' found"
  xorNotSupported = 236,  // "XOR operations are not supported"
  unexpectedError = 247,  // "unexpected error"
};

}  // namespace vantrel::msg
