// The implementation names that a connect accepts.
#pragma once

#include <string>

namespace vantrel {

// The one implementation this library offers, "vqAPI_Core"; built while the
// library loads and never changed.
const std::string& implementationName();

}  // namespace vantrel
