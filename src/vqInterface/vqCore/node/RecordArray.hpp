// A contiguous array of fixed-size records that grows without copying: small
// arrays live on the heap, large ones in an anonymous mapping of their own
// that grows with mremap, which hands the same pages to the larger mapping
// instead of copying them. A long history therefore never holds its records
// twice while it grows (std::vector keeps old and new buffer alive together
// and copies every record at each growth), and the memory of a large array
// goes back to the system when the array is dropped (see takeRecordMapping).
//
// It offers the members of std::vector that the node history and its readers
// use, with pointers as iterators. Only for trivially copyable records: they
// are moved with memcpy and mremap, never constructed or destroyed one by one.
// Not thread-safe, like std::vector; allocation failure throws std::bad_alloc.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel {

namespace detail {

// Arrays from this size on get a mapping of their own. Large blocks freed to
// the heap stay with the allocator (a thread's arena gives back only the end
// of its heap): histories of megabytes made on a module thread and dropped
// on the reading thread left the resident memory rising in steps that never
// came back.
inline constexpr std::size_t kRecordArrayMapBytes = std::size_t{1} << 20;

inline std::size_t recordArrayPageBytes() noexcept { return 4096; }

// Mappings of record arrays. The mapping of a dropped array of at most
// kRecordArraySpareMaxBytes stays as the process's one spare until another
// such array is dropped (which replaces it, unmapping the older) or the next
// large array takes it: arrays made and dropped again and again (a chunk per
// event, a history handed from a module thread to the reading thread) then
// reuse pages that are already faulted in, while the memory of arrays dropped
// for good goes back to the system, all but the one spare. Larger mappings
// are unmapped when dropped. Any thread; no lock.
inline constexpr std::size_t kRecordArraySpareMaxBytes = std::size_t{32} << 20;
// A mapping of `bytes` (a multiple of the page size): the spare resized, or
// a new one. Throws std::bad_alloc.
void* takeRecordMapping(std::size_t bytes);
// Keeps the mapping as the spare, unmapping the one kept before.
void giveRecordMapping(void* at, std::size_t bytes) noexcept;
// Unmaps the spare (when no record arrays are expected for a while).
void releaseRecordMappingSpare() noexcept;
// Bytes of the spare (0 when there is none); for tests that drop and take no
// arrays on other threads meanwhile.
std::size_t recordMappingSpareBytes() noexcept;

}  // namespace detail

template <class T>
class RecordArray {
  static_assert(std::is_trivially_copyable_v<T>, "RecordArray moves records with memcpy and mremap");
  static_assert(alignof(T) <= alignof(std::max_align_t), "RecordArray storage is malloc-aligned");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // Growth that this storage makes cheap: appends may reserve in small steps.
  static constexpr bool kGrowsInPlace = true;

  RecordArray() noexcept = default;
  RecordArray(size_type n, const T& value) { assign(n, value); }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  RecordArray(It first, It last) {
    insert(end(), first, last);
  }
  RecordArray(std::initializer_list<T> values) { insert(end(), values.begin(), values.end()); }
  // A copy of a std::vector of the same records (so that histories can still
  // be assigned from one).
  RecordArray(const std::vector<T>& v) { insert(end(), v.begin(), v.end()); }
  RecordArray(const RecordArray& other) {
    reserve(other.size_);
    copyRecords(data_, other.data_, other.size_);
    size_ = other.size_;
  }
  RecordArray(RecordArray&& other) noexcept { swap(other); }
  RecordArray& operator=(const RecordArray& other) {
    if (this != &other) {
      RecordArray copy(other);
      swap(copy);
    }
    return *this;
  }
  RecordArray& operator=(RecordArray&& other) noexcept {
    RecordArray moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~RecordArray() { release(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  // The capacity an append that needs `need` records grows to: by half on the
  // heap (as a vector, since growing there may copy), by an eighth in a
  // mapping (mremap moves no bytes, so the reserve can stay small), and
  // exactly onto the mapping threshold when a heap array crosses it.
  size_type grownCapacity(size_type need) const noexcept {
    constexpr size_type kMapRecords = detail::kRecordArrayMapBytes / sizeof(T);
    size_type next = size_ + std::max<size_type>(size_ >= kMapRecords ? size_ / 8 : size_ / 2, 16);
    if (size_ < kMapRecords && next > kMapRecords) next = kMapRecords;
    return std::max(need, next);
  }
  size_type max_size() const noexcept { return std::size_t(-1) / 2 / sizeof(T); }
  // Bytes this array holds from the system (heap or mapping), for accounting.
  size_type storageBytes() const noexcept { return storageBytes_; }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  const_reverse_iterator crend() const noexcept { return rend(); }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  T& operator[](size_type i) { return data_[i]; }
  const T& operator[](size_type i) const { return data_[i]; }
  T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("RecordArray::at");
    return data_[i];
  }
  const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("RecordArray::at");
    return data_[i];
  }

  void reserve(size_type n) {
    if (n > capacity_) regrow(n);
  }
  void shrink_to_fit() {
    if (size_ == capacity_) return;
    RecordArray exact(*this);
    swap(exact);
  }
  void clear() noexcept { size_ = 0; }

  void push_back(const T& value) {
    const T copy = value;  // value may lie in this array
    growFor(1);
    data_[size_++] = copy;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    T made(std::forward<Args>(args)...);
    growFor(1);
    data_[size_] = made;
    return data_[size_++];
  }
  void pop_back() noexcept { --size_; }

  iterator insert(const_iterator pos, const T& value) { return insert(pos, size_type{1}, value); }
  iterator insert(const_iterator pos, size_type n, const T& value) {
    const T copy = value;
    T* at = openGap(pos, n);
    std::fill_n(at, n, copy);
    return at;
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  iterator insert(const_iterator pos, It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      const auto n = static_cast<size_type>(std::distance(first, last));
      if (n == 0) return const_cast<T*>(pos);
      if (pointsInto(first, last)) {
        // A range out of this very array: copied aside before the gap moves it.
        RecordArray aside(first, last);
        return insert(pos, aside.begin(), aside.end());
      }
      T* at = openGap(pos, n);
      if constexpr (std::is_pointer_v<It>) {
        copyRecords(at, first, n);
      } else {
        std::copy(first, last, at);
      }
      return at;
    } else {
      const auto offset = pos - data_;
      RecordArray read;
      for (; first != last; ++first) read.push_back(*first);
      return insert(data_ + offset, read.begin(), read.end());
    }
  }
  iterator insert(const_iterator pos, std::initializer_list<T> values) {
    return insert(pos, values.begin(), values.end());
  }
  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    return insert(pos, T(std::forward<Args>(args)...));
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* from = const_cast<T*>(first);
    const auto n = static_cast<size_type>(last - first);
    if (n > 0) {
      std::memmove(static_cast<void*>(from), static_cast<const void*>(last),
                   static_cast<size_type>(end() - last) * sizeof(T));
      size_ -= n;
    }
    return from;
  }
  void assign(size_type n, const T& value) {
    const T copy = value;
    clear();
    insert(end(), n, copy);
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  void assign(It first, It last) {
    RecordArray made(first, last);
    swap(made);
  }
  void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  void resize(size_type n) {
    if (n <= size_) {
      size_ = n;
      return;
    }
    reserve(n);
    for (size_type i = size_; i < n; ++i) ::new (static_cast<void*>(data_ + i)) T();
    size_ = n;
  }
  void resize(size_type n, const T& value) {
    if (n <= size_) {
      size_ = n;
      return;
    }
    insert(end(), n - size_, value);
  }
  void swap(RecordArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(storageBytes_, other.storageBytes_);
    std::swap(mapped_, other.mapped_);
  }
  friend void swap(RecordArray& a, RecordArray& b) noexcept { a.swap(b); }

  friend bool operator==(const RecordArray& a, const RecordArray& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static void copyRecords(T* to, const T* from, size_type n) noexcept {
    if (n > 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
  }
  template <class It>
  bool pointsInto(It first, It last) const noexcept {
    if constexpr (std::is_pointer_v<It>) {
      const auto* lo = static_cast<const void*>(data_);
      const auto* hi = static_cast<const void*>(data_ + capacity_);
      return first != last && std::less_equal<>{}(lo, static_cast<const void*>(first)) &&
             std::less<>{}(static_cast<const void*>(first), hi);
    } else {
      return false;
    }
  }
  // Room for `more` records, grown as grownCapacity says.
  void growFor(size_type more) {
    const size_type need = size_ + more;
    if (need <= capacity_) return;
    regrow(grownCapacity(need));
  }
  // Makes a gap of n records at pos; returns where it starts.
  T* openGap(const_iterator pos, size_type n) {
    const auto offset = static_cast<size_type>(pos - data_);
    growFor(n);
    T* at = data_ + offset;
    if (offset < size_) {
      std::memmove(static_cast<void*>(at + n), static_cast<const void*>(at), (size_ - offset) * sizeof(T));
    }
    size_ += n;
    return at;
  }
  // Capacity := at least n records (n > capacity_ or a shrink), keeping the
  // records held.
  void regrow(size_type n) {
    if (n > max_size()) throw std::bad_alloc();
    const size_type wanted = n * sizeof(T);
    if (wanted < detail::kRecordArrayMapBytes) {
      if (mapped_) {
        // Only a shrink leads here: the records move back to the heap.
        void* heap = std::malloc(wanted);
        if (heap == nullptr) throw std::bad_alloc();
        copyRecords(static_cast<T*>(heap), data_, std::min(size_, n));
        release();
        data_ = static_cast<T*>(heap);
        mapped_ = false;
      } else {
        void* heap = std::realloc(static_cast<void*>(data_), wanted);
        if (heap == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(heap);
      }
      storageBytes_ = wanted;
      capacity_ = n;
      return;
    }
    const size_type page = detail::recordArrayPageBytes();
    const size_type bytes = (wanted + page - 1) / page * page;
    void* mapping = MAP_FAILED;
    if (mapped_) {
      mapping = ::mremap(static_cast<void*>(data_), storageBytes_, bytes, MREMAP_MAYMOVE);
      if (mapping == MAP_FAILED) throw std::bad_alloc();
    } else {
      mapping = detail::takeRecordMapping(bytes);
      copyRecords(static_cast<T*>(mapping), data_, size_);
      std::free(static_cast<void*>(data_));
      mapped_ = true;
    }
    data_ = static_cast<T*>(mapping);
    storageBytes_ = bytes;
    capacity_ = bytes / sizeof(T);
  }
  void release() noexcept {
    if (mapped_) {
      detail::giveRecordMapping(static_cast<void*>(data_), storageBytes_);
    } else {
      std::free(static_cast<void*>(data_));
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    storageBytes_ = 0;
    mapped_ = false;
  }

  T* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
  size_type storageBytes_ = 0;
  bool mapped_ = false;
};

// std::erase_if for a RecordArray.
template <class T, class Pred>
typename RecordArray<T>::size_type erase_if(RecordArray<T>& c, Pred pred) {
  T* kept = std::remove_if(c.begin(), c.end(), pred);
  const auto removed = static_cast<typename RecordArray<T>::size_type>(c.end() - kept);
  c.erase(kept, c.end());
  return removed;
}

}  // namespace vantrel
