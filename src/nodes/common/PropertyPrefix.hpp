// Whether the node-properties rule of a path has a property whose key starts
// with a prefix. The rule engine is not part of the library yet, so no path
// has a rule and the answer is false.
#pragma once

#include <string>

namespace vantrel {

bool hasPropertyPrefix(const std::string& path, const std::string& prefix);

}  // namespace vantrel
