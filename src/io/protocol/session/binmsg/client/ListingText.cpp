#include "io/protocol/session/binmsg/client/ListingText.hpp"

#include <cctype>

namespace vantrel {

std::vector<std::string> splitNodeList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(",\n", start);
    if (stop == std::string::npos) stop = text.size();
    std::size_t a = start, b = stop;
    while (a < b && std::isspace(static_cast<unsigned char>(text[a])) != 0) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1])) != 0) --b;
    if (b > a) pieces.emplace_back(text, a, b - a);
    start = stop + 1;
  }
  return pieces;
}

}  // namespace vantrel
