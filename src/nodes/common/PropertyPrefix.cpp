#include "nodes/common/PropertyPrefix.hpp"

namespace vantrel {

bool hasPropertyPrefix(const std::string& /*path*/, const std::string& /*prefix*/) { return false; }

}  // namespace vantrel
