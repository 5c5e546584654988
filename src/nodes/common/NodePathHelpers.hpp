// Small text operations on node paths shared by the session, the
// connections, the module framework and the broker's routing. None of them
// reports errors: malformed input gives false or the empty text. All may run
// on any thread; the expressions they use are compiled once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex_fwd.hpp>

namespace vantrel {

// One level of a node path as a tree walk meets it.
class PathLevel {
 public:
  PathLevel() = default;
  PathLevel(std::uint64_t level, std::string name, std::string path)
      : level_(level), name_(std::move(name)), path_(std::move(path)) {}
  // The level below parent named by the element: level + 1, path extended by
  // "/" and the element.
  static PathLevel child(const PathLevel& parent, const char* element, std::size_t length);

  std::uint64_t level() const noexcept { return level_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& path() const noexcept { return path_; }

 private:
  std::uint64_t level_ = 0;
  std::string name_;
  std::string path_;
};

// Trims white space, makes the path absolute, drops one trailing "/" and
// upper-cases it; a text of only white space and "/" becomes empty.
void normalisePathUpper(std::string& path);
std::string normalisedPathUpper(std::string path);

// True when, white space at both ends aside, every character is "/", an
// ASCII letter or digit, "_" or "*" (true for the empty text).
bool isValidPathPattern(std::string_view text);
bool containsComma(std::string_view text) noexcept;
bool containsWildcard(std::string_view text) noexcept;
// "*", "/*", or an absolute path whose first "*" is followed by a "/" before
// any other "*" ("/dev1/*/rate" is one, "/dev1/demods/*" is not).
bool isWildcardPath(const std::string& path);
// True when the whole text is "dev" followed by digits, in any case.
bool containsDeviceId(const std::string& text);
// Every element, trimmed, passes containsDeviceId (true for an empty list).
bool allPathsContainDeviceId(const std::vector<std::string>& texts);
// The text split at "," (adjacent commas count as one) passes
// allPathsContainDeviceId.
bool pathListContainsDeviceIds(const std::string& text);
bool isRootWildcard(std::string_view text) noexcept;
// Case-insensitive expression of a path pattern: each "*" stands for one path
// level; with subPaths everything below the pattern matches too.
boost::regex wildcardToRegex(const std::string& path, bool subPaths);
// True when the whole text matches the expression.
bool regexSearch(const std::string& text, const boost::regex& expression);
// The path without a leading "/devN/" or "/vq/" (any case).
std::string stripDevicePrefix(const std::string& path);
bool hasDevicePrefix(const std::string& path);
// "/" + base, then "/" unless the sub-path starts with one, then the sub-path.
std::string joinPath(const std::string& base, const std::string& subPath);
// The trimmed, non-empty tokens between "," and newline separators, in order.
std::vector<std::string> splitNodeList(const std::string& text);
// The elements of a node path between "/" separators, adjacent separators
// merged; a leading "/" gives an empty first element ("/dev1//demods/0"
// gives "", "dev1", "demods", "0").
std::vector<std::string> splitNodePath(const std::string& path);
// The characters from the second one up to the next "/" ("dev123" of
// "/dev123/demods/0"); empty for a text shorter than two characters.
std::string firstPathSegment(const std::string& path);
// True when the path contains "/demods/" in any case.
bool containsDemodsBranch(std::string_view path) noexcept;

}  // namespace vantrel
