#include "utils/PlaceholderMap.hpp"

#include <algorithm>

namespace vantrel {

void PlaceholderMap::set(const std::string& key, const std::string& value) {
  std::string stored = "$" + key + "$";
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == stored; });
  if (it != pairs_.end()) {
    it->second = value;
  } else {
    pairs_.emplace_back(std::move(stored), value);
  }
}

std::string PlaceholderMap::apply(const std::string& text) const {
  // A placeholder is a "$", at least one character, and the nearest "$" after
  // that (so "$$" alone is none); matches do not overlap.
  std::string result;
  std::size_t copied = 0;
  std::size_t start = text.find('$');
  while (start != std::string::npos) {
    const std::size_t end = start + 2 <= text.size() ? text.find('$', start + 2) : std::string::npos;
    if (end == std::string::npos) break;
    const std::string_view match(text.data() + start, end - start + 1);
    result.append(text, copied, start - copied);
    auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == match; });
    result.append(it != pairs_.end() ? std::string_view(it->second) : match);
    copied = end + 1;
    start = text.find('$', copied);
  }
  result.append(text, copied, std::string::npos);
  return result;
}

}  // namespace vantrel
