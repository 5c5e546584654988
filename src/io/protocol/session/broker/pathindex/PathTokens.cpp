#include "io/protocol/session/broker/pathindex/PathTokens.hpp"

namespace vantrel {

PathTokens tokenizePath(std::string_view path) { return PathTokens(path); }

}  // namespace vantrel
