// The bytes of CSV lines not yet handed to their file: a growable buffer that
// number formatting writes into in place (room, then commit) instead of
// through a temporary. Its bytes are never initialised before they are
// written. Not thread-safe; growth failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vantrel {

class CSVBuffer {
 public:
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }

  // Where the next n bytes go; commit says where the written bytes end.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(const char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }

  void append(const char* bytes, std::size_t n) {
    std::memcpy(room(n), bytes, n);
    size_ += n;
  }
  CSVBuffer& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  CSVBuffer& operator+=(char c) {
    *room(1) = c;
    ++size_;
    return *this;
  }

 private:
  void grow(std::size_t n) {
    std::size_t capacity = capacity_ < kFirstCapacity ? kFirstCapacity : capacity_ * 2;
    if (capacity - size_ < n) capacity = size_ + n;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  static constexpr std::size_t kFirstCapacity = 256;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vantrel
