// Fills text templates whose placeholders are names between dollar signs,
// such as "/$device$/demods/$demod$/rate".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantrel {

class PlaceholderMap {
 public:
  PlaceholderMap() = default;
  PlaceholderMap(const std::string& key, const std::string& value) { set(key, value); }

  // key is given without dollar signs; setting a key again replaces its value.
  void set(const std::string& key, const std::string& value);

  // Replaces every placeholder that has a value; unknown ones stay unchanged.
  std::string apply(const std::string& text) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const noexcept { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;  // keys stored as "$key$"
};

}  // namespace vantrel
