// The texts of the module parameter family: type words, log messages, the
// set tasks' refusal and the refusal of a grid without memory. Constant
// arrays, so they exist before any code runs.
#pragma once

namespace vantrel::module_param_texts {

// Type words of the parameter kinds, as messages and listings name them.
inline constexpr char kTypeDouble[] = "Double";
inline constexpr char kTypeInteger[] = "Integer (64 bit)";
inline constexpr char kTypeString[] = "String";
inline constexpr char kTypeAdvisorWave[] = "VQAdvisorWave";
inline constexpr char kTypeVector[] = "VQVectorData";

// Names of the value types that reach a parameter from outside.
inline constexpr char kValueInteger[] = "Integer";
inline constexpr char kValueDouble[] = "Double";
inline constexpr char kValueComplex[] = "Complex";
inline constexpr char kValueString[] = "String";
inline constexpr char kValueVector[] = "Vector";

// Boost.Format text with the path, the requested value and the limit.
inline constexpr char kClamped[] = "Module parameter %s clamped from %s to %s";

// "Module parameter " + path + " is deprecated. " + manual hint.
inline constexpr char kDeprecatedPrefix[] = "Module parameter ";
inline constexpr char kDeprecatedMiddle[] = " is deprecated. ";
inline constexpr char kDeprecatedManual[] = "See the Talvex Programming Manual for more information.";

// "Cannot set a " + value name + " to a " + type word + " module parameter for the node " + path + ".".
inline constexpr char kMismatchPrefix[] = "Cannot set a ";
inline constexpr char kMismatchTo[] = " to a ";
inline constexpr char kMismatchNode[] = " module parameter for the node ";
inline constexpr char kMismatchEnd[] = ".";

// "Not enough memory for a grid of " + rows + " x " + cols + " points per signal; ..."
inline constexpr char kGridMemoryPrefix[] = "Not enough memory for a grid of ";
inline constexpr char kGridMemoryBy[] = " x ";
inline constexpr char kGridMemoryTail[] =
    " points per signal; the previous grid is kept. Choose fewer rows or columns.";

}  // namespace vantrel::module_param_texts
