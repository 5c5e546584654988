// The samples of a chunk: a std::vector whose copies share one buffer until
// one of them is changed. Copying a chunk (a save's snapshot of a module's
// results, a read handing chunks out) therefore costs a reference instead of
// a copy of every sample, however large the chunk.
//
// Reading (const access) never copies. Every non-const access (operator[],
// begin/end, front/back, data, mutating members, the conversion to
// std::vector&) first makes the buffer this object's own: a buffer still
// shared with another copy is copied then, so the other copy keeps what it
// saw. A reference, pointer or iterator obtained from a non-const access is
// therefore only valid until this object is copied; take it again after a
// copy instead of keeping it.
//
// Threads: copies may live on different threads (each object itself is
// used by one thread at a time, like the node that holds it). A buffer is
// written in place only when no other copy refers to it; one seen shared is
// copied, never written, so a reader on another thread never sees it change.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/NeverDestroyed.hpp"
#include "utils/SharedOwnership.hpp"

namespace vantrel {

// Vector is the buffer type: std::vector<T>, or a RecordArray<T> for records
// whose histories grow long (it offers the same members).
template <class T, class Vector_ = std::vector<T>>
class CopyOnWriteVector {
 public:
  using Vector = Vector_;
  using value_type = T;
  using size_type = typename Vector::size_type;
  using difference_type = typename Vector::difference_type;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = typename Vector::iterator;
  using const_iterator = typename Vector::const_iterator;
  using reverse_iterator = typename Vector::reverse_iterator;
  using const_reverse_iterator = typename Vector::const_reverse_iterator;

  CopyOnWriteVector() = default;
  // Shares other's buffer.
  CopyOnWriteVector(const CopyOnWriteVector&) = default;
  CopyOnWriteVector(CopyOnWriteVector&&) noexcept = default;
  CopyOnWriteVector& operator=(const CopyOnWriteVector&) = default;
  CopyOnWriteVector& operator=(CopyOnWriteVector&&) noexcept = default;
  CopyOnWriteVector(const Vector& v) : buffer_(std::make_shared<Vector>(v)) {}
  CopyOnWriteVector(Vector&& v) : buffer_(std::make_shared<Vector>(std::move(v))) {}
  // Buffers of another type take a copy of a std::vector's records.
  CopyOnWriteVector(const std::vector<T>& v) requires(!std::is_same_v<Vector, std::vector<T>>)
      : buffer_(std::make_shared<Vector>(v)) {}
  CopyOnWriteVector(std::initializer_list<T> values) : buffer_(std::make_shared<Vector>(values)) {}
  CopyOnWriteVector(size_type n, const T& value) : buffer_(std::make_shared<Vector>(n, value)) {}
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  CopyOnWriteVector(It first, It last) : buffer_(std::make_shared<Vector>(first, last)) {}
  CopyOnWriteVector& operator=(const Vector& v) {
    buffer_ = std::make_shared<Vector>(v);
    return *this;
  }
  CopyOnWriteVector& operator=(Vector&& v) {
    buffer_ = std::make_shared<Vector>(std::move(v));
    return *this;
  }
  CopyOnWriteVector& operator=(const std::vector<T>& v) requires(!std::is_same_v<Vector, std::vector<T>>) {
    buffer_ = std::make_shared<Vector>(v);
    return *this;
  }
  CopyOnWriteVector& operator=(std::initializer_list<T> values) {
    buffer_ = std::make_shared<Vector>(values);
    return *this;
  }

  // --- reading: never copies ---
  const Vector& view() const noexcept { return buffer_ ? *buffer_ : emptyVector(); }
  operator const Vector&() const noexcept { return view(); }
  size_type size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  size_type capacity() const noexcept { return view().capacity(); }
  size_type max_size() const noexcept { return view().max_size(); }
  const_iterator begin() const noexcept { return view().begin(); }
  const_iterator end() const noexcept { return view().end(); }
  const_iterator cbegin() const noexcept { return view().begin(); }
  const_iterator cend() const noexcept { return view().end(); }
  const_reverse_iterator rbegin() const noexcept { return view().rbegin(); }
  const_reverse_iterator rend() const noexcept { return view().rend(); }
  const_reverse_iterator crbegin() const noexcept { return view().rbegin(); }
  const_reverse_iterator crend() const noexcept { return view().rend(); }
  const T& front() const { return view().front(); }
  const T& back() const { return view().back(); }
  const T& operator[](size_type i) const { return view()[i]; }
  const T& at(size_type i) const { return view().at(i); }
  const T* data() const noexcept { return view().data(); }
  // Whether another copy shares the buffer (for tests and diagnostics).
  bool shared() const noexcept { return buffer_ && buffer_.use_count() > 1; }

  // --- changing: makes the buffer this object's own first ---
  Vector& mutate() {
    // When the last other owner let go on another thread, what it did with
    // the buffer happens before what this thread does now (soleOwner).
    if (!buffer_) {
      buffer_ = std::make_shared<Vector>();
    } else if (!soleOwner(buffer_)) {
      buffer_ = std::make_shared<Vector>(*buffer_);
    }
    return *buffer_;
  }
  operator Vector&() { return mutate(); }
  iterator begin() { return mutate().begin(); }
  iterator end() { return mutate().end(); }
  reverse_iterator rbegin() { return mutate().rbegin(); }
  reverse_iterator rend() { return mutate().rend(); }
  T& front() { return mutate().front(); }
  T& back() { return mutate().back(); }
  T& operator[](size_type i) { return mutate()[i]; }
  T& at(size_type i) { return mutate().at(i); }
  T* data() { return mutate().data(); }

  void push_back(const T& value) { mutate().push_back(value); }
  void push_back(T&& value) { mutate().push_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return mutate().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { mutate().pop_back(); }
  // Positions may come from either kind of access: they are taken as
  // offsets before the buffer becomes this object's own.
  iterator insert(const_iterator pos, const T& value) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.insert(v.begin() + at, value);
  }
  iterator insert(const_iterator pos, T&& value) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.insert(v.begin() + at, std::move(value));
  }
  iterator insert(const_iterator pos, size_type n, const T& value) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.insert(v.begin() + at, n, value);
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  iterator insert(const_iterator pos, It first, It last) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.insert(v.begin() + at, first, last);
  }
  iterator insert(const_iterator pos, std::initializer_list<T> values) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.insert(v.begin() + at, values);
  }
  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.emplace(v.begin() + at, std::forward<Args>(args)...);
  }
  iterator erase(const_iterator pos) {
    const auto at = offsetOf(pos);
    Vector& v = mutate();
    return v.erase(v.begin() + at);
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = offsetOf(first);
    const auto to = offsetOf(last);
    Vector& v = mutate();
    return v.erase(v.begin() + from, v.begin() + to);
  }
  void assign(size_type n, const T& value) { mutate().assign(n, value); }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  void assign(It first, It last) {
    // The source may lie in this very buffer: assigned into a new buffer.
    buffer_ = std::make_shared<Vector>(first, last);
  }
  void assign(std::initializer_list<T> values) { buffer_ = std::make_shared<Vector>(values); }
  void resize(size_type n) { mutate().resize(n); }
  void resize(size_type n, const T& value) { mutate().resize(n, value); }
  void reserve(size_type n) { mutate().reserve(n); }
  void shrink_to_fit() { mutate().shrink_to_fit(); }
  // A buffer still shared is let go of instead of copied and emptied; an
  // own buffer keeps its capacity.
  void clear() {
    if (!buffer_) return;
    if (soleOwner(buffer_)) {
      buffer_->clear();
    } else {
      buffer_.reset();
    }
  }
  void swap(CopyOnWriteVector& other) noexcept { buffer_.swap(other.buffer_); }
  void swap(Vector& other) { mutate().swap(other); }

  friend bool operator==(const CopyOnWriteVector& a, const CopyOnWriteVector& b) { return a.view() == b.view(); }
  friend bool operator==(const CopyOnWriteVector& a, const Vector& b) { return a.view() == b; }
  friend void swap(CopyOnWriteVector& a, CopyOnWriteVector& b) noexcept { a.swap(b); }

 private:
  static const Vector& emptyVector() noexcept {
    // Without the heap: a noexcept read may be the first to get here.
    static NeverDestroyed<const Vector> empty;
    return empty.get();
  }
  difference_type offsetOf(const_iterator pos) const noexcept { return pos - view().begin(); }

  std::shared_ptr<Vector> buffer_;  // null: empty, nothing allocated
};

// std::erase_if for the samples of a chunk.
template <class T, class V, class Pred>
typename CopyOnWriteVector<T, V>::size_type erase_if(CopyOnWriteVector<T, V>& c, Pred pred) {
  using std::erase_if;
  return erase_if(c.mutate(), pred);
}

}  // namespace vantrel
