#include "api/common/NodePath.hpp"

#include <locale>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/common/AsciiCase.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {
namespace {

constexpr bool isLegal(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '*' || c == '_';
}

// The first match of the expression "[^a-z0-9\/\.\*_]|//" in the text, as a
// hand-written scan (same leftmost match, without a regex engine on every
// path): at each position an illegal character is tried first, then "//".
std::string_view findIllegal(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isLegal(text[i])) return text.substr(i, 1);
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') return text.substr(i, 2);
  }
  return {};
}

}  // namespace

NodePath::NodePath(std::string path) : path_(std::move(path)) {
  for (char& c : path_) c = asciiLower(c);

  if (const std::string_view bad = findIllegal(path_); !bad.empty()) {
    VQ_THROW(
        VQIllegalPathException(fmt::format("Path: '{}' is an illegal node path. '{}' is disallowed.", path_, bad)));
  }

  if (path_.empty() || (path_.front() != '/' && path_ != "*")) {
    LogRecord(logging::debug) << "Paths should start with leading '/': " << path_;
    path_.insert(path_.begin(), '/');
  }
  if (path_.size() >= 2 && path_.back() == '/') {
    LogRecord(logging::debug) << "Paths should not end with a trailing '/': " << path_;
    path_.pop_back();
  }

  const std::size_t dot = path_.find('.');
  if (dot != std::string::npos && path_.find('/', dot) != std::string::npos) {
    VQ_THROW(VQIllegalPathException(
        fmt::format("Path: '{}' is an illegal node path: Dots are only allowed in leaf nodes", path_)));
  }
}

NodePath::NodePath(const char* path) : NodePath(std::string(path != nullptr ? path : "")) {}

std::ostream& operator<<(std::ostream& os, const NodePath& path) { return os << path.str(); }

NodePaths::NodePaths(const std::string& paths) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = paths.find(',', start);
    if (comma == std::string::npos) {
      paths_.emplace_back(paths.substr(start));
      break;
    }
    paths_.emplace_back(paths.substr(start, comma - start));
    start = comma + 1;
  }
}

NodePaths::NodePaths(const char* paths) : NodePaths(std::string(paths != nullptr ? paths : "")) {}

NodePaths::NodePaths(const NodePath& path) : paths_{path} {}

const std::string& NodePaths::joined() const {
  if (!joined_) {
    std::string text;
    if (paths_.empty()) {
      text = "/";
    } else {
      text = paths_.front().str();
      for (std::size_t i = 1; i < paths_.size(); ++i) {
        text += ',';
        text += paths_[i].str();
      }
    }
    joined_ = std::move(text);
  }
  return *joined_;
}

}  // namespace vantrel
