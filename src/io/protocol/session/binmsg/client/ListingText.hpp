// Splitting of node listings as the server sends them.
#pragma once

#include <string>
#include <vector>

namespace vantrel {

// Splits at "," and newlines, trims white space from both ends of each piece
// and keeps the non-empty pieces in order.
std::vector<std::string> splitNodeList(const std::string& text);

}  // namespace vantrel
