// Splitting of a node path into its elements. The elements are views into
// the caller's text (valid while it lives) and are produced one by one while
// the sequence is walked.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "utils/TypedValue.hpp"

namespace vantrel {

struct PathTokenViewTag {};
using PathTokenView = utils::TypedValue<std::string_view, PathTokenViewTag>;

// The elements of a path: maximal runs of characters other than "/". Empty
// elements (leading, doubled or trailing "/") give no token; a backslash is
// an ordinary character; letter case is kept.
class PathTokens {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PathTokenView;
    using difference_type = std::ptrdiff_t;
    using pointer = const PathTokenView*;
    using reference = const PathTokenView&;

    iterator() = default;
    iterator(std::string_view text, std::size_t pos) : text_(text) { seek(pos); }

    reference operator*() const noexcept { return current_; }
    pointer operator->() const noexcept { return &current_; }
    iterator& operator++() {
      seek(end_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.begin_ == b.begin_; }

   private:
    void seek(std::size_t pos) {
      begin_ = text_.find_first_not_of('/', pos);
      if (begin_ == std::string_view::npos) {
        begin_ = end_ = text_.size();
        current_ = PathTokenView();
        return;
      }
      end_ = text_.find('/', begin_);
      if (end_ == std::string_view::npos) end_ = text_.size();
      current_ = PathTokenView(text_.substr(begin_, end_ - begin_));
    }

    std::string_view text_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    PathTokenView current_;
  };

  explicit PathTokens(std::string_view text) : text_(text) {}

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }
  bool empty() const { return begin() == end(); }

 private:
  std::string_view text_;
};

// The token sequence of a path.
PathTokens tokenizePath(std::string_view path);

// Whether `name` matches `pattern` as a whole; only "*" is special (any run
// of characters, the empty one included); case-sensitive; allocates nothing.
bool matchesPathPattern(std::string_view pattern, std::string_view name) noexcept;

}  // namespace vantrel
