/*
 * Joins JSON object texts by cutting strings at their braces, without parsing; fewer than two
 * closing braces counts as an empty listing.
 */
#include "io/protocol/session/client/JsonListing.hpp"

namespace vantrel {

const std::string& emptyJsonListing() {
  // Never deleted, so the reference stays valid during static destruction.
  static const auto& text = *new const std::string("{\n}\n");
  return text;
}

namespace {

// Position of the second-to-last closing brace, npos when there are fewer than two.
std::string::size_type secondLastClosingBrace(const std::string& text) {
  const auto last = text.rfind('}');
  if (last == std::string::npos || last == 0) return std::string::npos;
  return text.rfind('}', last - 1);
}

}  // namespace

std::string& mergeJsonObjectText(std::string& accumulated, const std::string& further) {
  const auto cut = secondLastClosingBrace(accumulated);
  if (cut == std::string::npos) {
    accumulated = further;
    return accumulated;
  }
  if (secondLastClosingBrace(further) == std::string::npos) return accumulated;
  // Joining {"a":{}} and {"b":{}} keeps {"a":{} here, then adds the comma and "b":{}}, giving
  // {"a":{},"b":{}}.
  accumulated.erase(cut + 1);
  accumulated += ',';
  const auto open = further.find('{');
  accumulated.append(further, open == std::string::npos ? 0 : open + 1, std::string::npos);
  return accumulated;
}

}  // namespace vantrel
