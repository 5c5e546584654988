// Validated node paths: lower-case, absolute (or the single wildcard "*"),
// without illegal characters, empty elements or a trailing "/", and with
// dots only in the leaf element.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel {

class NodePath {
 public:
  // Normalises and validates; throws VQIllegalPathException.
  NodePath(std::string path);  // NOLINT(google-explicit-constructor)
  NodePath(const char* path);  // NOLINT(google-explicit-constructor)

  const std::string& str() const noexcept { return path_; }
  const std::string& asString() const noexcept { return path_; }

  friend bool operator==(const NodePath&, const NodePath&) = default;
  friend std::strong_ordering operator<=>(const NodePath&, const NodePath&) = default;

 private:
  std::string path_;
};

std::ostream& operator<<(std::ostream& os, const NodePath& path);

// A list of node paths given as one comma-separated text.
class NodePaths {
 public:
  using const_iterator = std::vector<NodePath>::const_iterator;

  // Splits at every "," (empty pieces kept) and validates each piece; the
  // first illegal piece throws and no list is made.
  // A list without paths (it joins to "/").
  NodePaths() = default;
  explicit NodePaths(const std::string& paths);
  explicit NodePaths(const char* paths);
  explicit NodePaths(const NodePath& path);

  const_iterator begin() const noexcept { return paths_.begin(); }
  const_iterator end() const noexcept { return paths_.end(); }
  std::size_t size() const noexcept { return paths_.size(); }
  bool empty() const noexcept { return paths_.empty(); }
  const NodePath& operator[](std::size_t index) const { return paths_[index]; }

  // The paths joined with ","; "/" for an empty list. Cached on first call,
  // which is not synchronised: do not join one object from two threads for
  // the first time at once.
  const std::string& joined() const;
  const std::string& toString() const { return joined(); }

 private:
  std::vector<NodePath> paths_;
  mutable std::optional<std::string> joined_;
};

}  // namespace vantrel

template <>
struct std::hash<vantrel::NodePath> {
  std::size_t operator()(const vantrel::NodePath& path) const noexcept { return std::hash<std::string>{}(path.str()); }
};
