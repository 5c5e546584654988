/*
 * Normalises, checks, splits and joins node paths, and turns wildcard patterns into regular
 * expressions. The functions keep no state apart from three expressions that are compiled on first
 * use and never destroyed. White space is trimmed through one helper that returns a view into the
 * caller's text, so its result must not outlive that text.
 */
#include "nodes/common/NodePathHelpers.hpp"

#include <algorithm>

#include <boost/regex.hpp>

#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"

namespace vantrel {
namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmedView(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The closing "/" is part of the prefix, so "/dev12" alone has none.
const boost::regex& devicePrefixExpression() {
  static const auto& expression = *new const boost::regex(
      classicRegex<boost::regex>("^(/dev[0-9]+/|/vq/)", boost::regex::perl | boost::regex::icase));
  return expression;
}

// The third alternative is anchored at the start only, so anything may follow the "/" after the
// wildcard.
const boost::regex& wildcardPathExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>(R"(^\*$|^\/\*$|^\/[^\*]*\*[^\*]*\/)", boost::regex::perl));
  return expression;
}

// Has no anchors; containsDeviceId gets its whole-text check from regex_match.
const boost::regex& deviceSerialExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("dev[0-9]+", boost::regex::perl | boost::regex::icase));
  return expression;
}

}  // namespace

// The length is passed in, so element needs no terminator. From a default PathLevel, "dev1" gives
// level 1 and path "/dev1".
PathLevel PathLevel::child(const PathLevel& parent, const char* element, std::size_t length) {
  std::string name(element, length);
  std::string path = parent.path_;
  path += '/';
  path += name;
  return PathLevel(parent.level_ + 1, std::move(name), std::move(path));
}

void normalisePathUpper(std::string& path) {
  // The view points into path itself, hence the temporary string before the assignment.
  path = std::string(trimmedView(path));
  // Also true for the empty text, so front() and back() below always have a character. "
  // dev1/demods/ " ends as "/DEV1/DEMODS".
  if (path.find_first_not_of('/') == std::string::npos) {
    path.clear();
    return;
  }
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path.pop_back();
  for (char& c : path) c = asciiUpper(c);
}

std::string normalisedPathUpper(std::string path) {
  normalisePathUpper(path);
  return path;
}

bool isValidPathPattern(std::string_view text) {
  for (char c : trimmedView(text)) {
    const bool ok =
        c == '/' || c == '_' || c == '*' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool containsComma(std::string_view text) noexcept { return text.find(',') != std::string_view::npos; }

bool containsWildcard(std::string_view text) noexcept { return text.find('*') != std::string_view::npos; }

bool isWildcardPath(const std::string& path) {
  // Each alternative of the expression needs a "*", so this cheap test spares the regex search for
  // plain paths.
  if (!containsWildcard(path)) return false;
  return boost::regex_search(path, wildcardPathExpression());
}

bool containsDeviceId(const std::string& text) { return boost::regex_match(text, deviceSerialExpression()); }

bool allPathsContainDeviceId(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (!containsDeviceId(std::string(trimmedView(text)))) return false;
  }
  return true;
}

bool pathListContainsDeviceIds(const std::string& text) {
  // Split at "," with adjacent separators counting as one; the empty text is
  // one empty element, and a separator at either end leaves an empty one.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t stop = text.find(',', start);
    pieces.emplace_back(text, start, stop == std::string::npos ? std::string::npos : stop - start);
    if (stop == std::string::npos) break;
    // Skips a run of commas: in "dev1,,dev2" stop is 4 and start becomes 6. In "dev1," nothing
    // follows, so an empty piece is added and the whole list fails.
    start = text.find_first_not_of(',', stop);
    if (start == std::string::npos) {
      pieces.emplace_back();
      break;
    }
  }
  return allPathsContainDeviceId(pieces);
}

bool isRootWildcard(std::string_view text) noexcept { return text == "*" || text == "/*"; }

boost::regex wildcardToRegex(const std::string& path, bool subPaths) {
  static constexpr std::string_view kLevel = R"([^\/]+)";
  std::string text;
  text.reserve(path.size() + 16);
  for (char c : path) {
    if (c == '*') {
      text += kLevel;
    } else {
      text += c;
    }
  }
  if (subPaths) {
    if (text.ends_with(kLevel)) {
      text.replace(text.size() - kLevel.size(), kLevel.size(), ".*");
    } else {
      text += ".*";
    }
  }
  return classicRegex<boost::regex>(text, boost::regex::perl | boost::regex::icase);
}

bool regexSearch(const std::string& text, const boost::regex& expression) {
  return boost::regex_match(text, expression);
}

std::string stripDevicePrefix(const std::string& path) {
  boost::smatch match;
  if (!boost::regex_search(path, match, devicePrefixExpression())) return path;
  // The "/" after the device goes too: "/dev123/demods/0" gives "demods/0", without a leading "/".
  return path.substr(static_cast<std::size_t>(match.length(0)));
}

bool hasDevicePrefix(const std::string& path) { return boost::regex_search(path, devicePrefixExpression()); }

std::string joinPath(const std::string& base, const std::string& subPath) {
  std::string path = "/" + base;
  // An empty sub-path still gets the separator, so "dev1" and "" give "/dev1/".
  if (subPath.empty() || subPath.front() != '/') path += '/';
  return path + subPath;
}

std::vector<std::string> splitNodeList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(",\n", start);
    if (stop == std::string::npos) stop = text.size();
    const std::string_view piece = trimmedView(std::string_view(text).substr(start, stop - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    // At the last piece stop equals the size, so start passes it and the loop ends.
    start = stop + 1;
  }
  return pieces;
}

std::vector<std::string> splitNodePath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    // Empty elements are dropped except the first, so a trailing "/" adds nothing, while the empty
    // path yields one empty element.
    if (end > start || first) parts.push_back(path.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return parts;
}

std::string firstPathSegment(const std::string& path) {
  // The first character is skipped without being checked, so callers pass an absolute path;
  // "dev1/x" would give "ev1".
  if (path.size() < 2) return {};
  const std::size_t stop = path.find('/', 1);
  return path.substr(1, stop == std::string::npos ? std::string::npos : stop - 1);
}

// Compares in place without allocating. kBranch must stay lower case, since only the path's
// characters are folded. Both slashes count: "/dev1/DEMODS/0" matches, "/dev1/demods" does not.
bool containsDemodsBranch(std::string_view path) noexcept {
  static constexpr std::string_view kBranch = "/demods/";
  if (path.size() < kBranch.size()) return false;
  for (std::size_t i = 0; i + kBranch.size() <= path.size(); ++i) {
    std::size_t k = 0;
    while (k < kBranch.size() && asciiLower(path[i + k]) == kBranch[k]) ++k;
    if (k == kBranch.size()) return true;
  }
  return false;
}

}  // namespace vantrel
