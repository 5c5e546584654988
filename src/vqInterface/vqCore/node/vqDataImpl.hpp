// Member definitions of the node history template. Include only from the
// translation unit that explicitly instantiates a payload's node
// (`template class vqData<Payload>;`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "api/common/VQException.hpp"
#include "event/Timestamps.hpp"
#include "event/VQEvent.hpp"
#include "logging/Logging.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

namespace detail {

// Makes room for `more` samples at the end of a history. The reserve grows by
// half of what is held, or to exactly what the event needs when that is more:
// a long history then keeps at most half again its records in reserve, and
// the peak while it moves is two and a half times the records instead of the
// three times of doubling; appends of single events never copy the history
// each time (an exact reserve per event would).
// Storage that grows in place (RecordArray) says its own steps: an eighth
// once it is a mapping (no copy and no second buffer), half on the heap.
template <class Vector>
void reserveForAppend(Vector& samples, std::size_t more) {
  const std::size_t need = samples.size() + more;
  if (need <= samples.capacity()) return;
  if constexpr (requires { requires Vector::kGrowsInPlace; }) {
    samples.reserve(samples.grownCapacity(need));
  } else {
    samples.reserve(std::max(need, samples.size() + samples.size() / 2));
  }
}

// Reads fixed-size records of T out of raw event bytes (no alignment needed),
// so that vector::insert sizes the target once and copies in one pass.
template <class T>
class RawRecordIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  RawRecordIterator() = default;
  explicit RawRecordIterator(const std::uint8_t* p) : p_(p) {}
  T operator*() const {
    T record;
    std::memcpy(static_cast<void*>(&record), p_, sizeof(T));
    return record;
  }
  T operator[](difference_type i) const { return *(*this + i); }
  RawRecordIterator& operator++() {
    p_ += sizeof(T);
    return *this;
  }
  RawRecordIterator operator++(int) {
    auto c = *this;
    ++*this;
    return c;
  }
  RawRecordIterator& operator--() {
    p_ -= sizeof(T);
    return *this;
  }
  RawRecordIterator operator--(int) {
    auto c = *this;
    --*this;
    return c;
  }
  RawRecordIterator& operator+=(difference_type n) {
    p_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  RawRecordIterator& operator-=(difference_type n) {
    p_ -= n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  friend RawRecordIterator operator+(RawRecordIterator i, difference_type n) { return i += n; }
  friend RawRecordIterator operator+(difference_type n, RawRecordIterator i) { return i += n; }
  friend RawRecordIterator operator-(RawRecordIterator i, difference_type n) { return i -= n; }
  friend difference_type operator-(RawRecordIterator a, RawRecordIterator b) {
    return (a.p_ - b.p_) / static_cast<difference_type>(sizeof(T));
  }
  friend bool operator==(RawRecordIterator a, RawRecordIterator b) { return a.p_ == b.p_; }
  friend auto operator<=>(RawRecordIterator a, RawRecordIterator b) { return a.p_ <=> b.p_; }

 private:
  const std::uint8_t* p_ = nullptr;
};

template <class T>
T readRecord(const std::uint8_t* p) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    T record;
    std::memcpy(static_cast<void*>(&record), p, sizeof(T));
    return record;
  } else {
    // Payloads with owned storage decode their events themselves
    // (PayloadTraits::appendEvent); their records are never raw bytes.
    VQ_THROW(VQException("This payload has no fixed-size event records."));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction, cloning, chunk list

template <class T>
vqData<T>::vqData(bool timestamped) : vqDataBase(timestamped), lastValue_(Traits::makeDefault()) {}

template <class T>
vqData<T>::vqData(bool timestamped, const Chunk& chunk) : vqData(timestamped) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <class T>
void vqData<T>::accept(CoreNodeVisitor& visitor) {
  Traits::accept(visitor, *this);
}

template <class T>
std::shared_ptr<vqData<T>> vqData<T>::emptySibling() const {
  auto node = std::make_shared<vqData>(isTimestamped());
  copyFlagsTo(*node);
  return node;
}

template <class T>
VqNode::Ptr vqData<T>::cloneEmpty() const {
  return emptySibling();
}

template <class T>
VqNode::Ptr vqData<T>::cloneLastChunk() const {
  auto node = emptySibling();
  if (!chunks_.empty()) node->chunks_.push_back(std::make_shared<Chunk>(*chunks_.back()));
  return node;
}

template <class T>
VqNode::Ptr vqData<T>::cloneChunksNewerThan(std::uint64_t t) const {
  std::size_t first = chunks_.size();
  while (first > 0 && chunks_[first - 1]->header->createdtimestamp > t) --first;
  if (first == chunks_.size()) return std::make_shared<VqNodeNone>();
  auto node = emptySibling();
  for (std::size_t i = first; i < chunks_.size(); ++i) node->chunks_.push_back(std::make_shared<Chunk>(*chunks_[i]));
  return node;
}

template <class T>
bool vqData<T>::allChunksEmpty() const {
  return std::all_of(chunks_.begin(), chunks_.end(), [](const ChunkPtr& c) { return c->samples.empty(); });
}

template <class T>
double vqData<T>::lastValueAsDouble() const {
  if (!chunks_.empty() && !chunks_.back()->samples.empty()) return Traits::asDouble(chunks_.back()->samples.back());
  return Traits::asDouble(lastValue_);
}

template <class T>
typename vqData<T>::Chunk& vqData<T>::lastChunk() {
  if (chunks_.empty()) throwLastDataChunkNotFound();
  return *chunks_.back();
}

template <class T>
const typename vqData<T>::Chunk& vqData<T>::lastChunk() const {
  if (chunks_.empty()) throwLastDataChunkNotFound();
  return *chunks_.back();
}

template <class T>
typename vqData<T>::ChunkPtr vqData<T>::freshChunk(const ContinuousTime* modeFrom) const {
  auto chunk = std::make_shared<Chunk>();
  if (modeFrom != nullptr) ContinuousTime::copyModeFrom(*modeFrom, chunk->time);
  return chunk;
}

template <class T>
void vqData<T>::resize(std::size_t n) {
  ContinuousTime mode{};
  if (!chunks_.empty()) ContinuousTime::copyModeFrom(chunks_.back()->time, mode);
  while (chunks_.size() < n) chunks_.push_back(freshChunk(&mode));
  while (chunks_.size() > n) chunks_.pop_front();
}

template <class T>
void vqData<T>::growBy(std::size_t n) {
  ContinuousTime mode{};
  if (!chunks_.empty()) ContinuousTime::copyModeFrom(chunks_.back()->time, mode);
  for (std::size_t i = 0; i < n; ++i) chunks_.push_back(freshChunk(&mode));
}

template <class T>
void vqData<T>::shrinkBuffer(Chunk& chunk, std::size_t n) {
  const std::size_t capacity = chunk.samples.capacity();
  if (n <= 20 || 2 * n >= capacity) return;
  LogRecord(logging::debug) << "Buffer shrinking from " << capacity << " to " << n;
  const auto& held = chunk.samples.view();
  chunk.samples = HistoryBuffer<T>(held.begin(), held.end());
  if (chunk.samples.capacity() < n) chunk.samples.reserve(n);
}

template <class T>
void vqData<T>::shiftBuffer() {
  // Rotating needs a newest chunk that is not the one being recycled; the
  // node is left untouched otherwise rather than losing its only chunk.
  if (chunks_.empty()) throwLastDataChunkNotFound();
  if (chunks_.size() < 2) {
    VQ_THROW(VQAPIException("Cannot rotate the chunk buffer of a node with fewer than two chunks."));
  }
  ChunkPtr oldest = chunks_.front();
  chunks_.pop_front();
  oldest->recycle();
  const Chunk& newest = *chunks_.back();
  shrinkBuffer(*oldest, newest.samples.size());
  oldest->copyHeaderFrom(newest);
  chunks_.push_back(std::move(oldest));
}

template <class T>
void vqData<T>::clearLastBuffer() {
  Chunk& chunk = lastChunk();
  ContinuousTime mode{};
  ContinuousTime::copyModeFrom(chunk.time, mode);
  const std::size_t held = chunk.samples.size();
  if (held > 0) lastValue_ = chunk.samples.back();
  chunk.recycle();
  shrinkBuffer(chunk, 2 * held);
  ContinuousTime::copyModeFrom(mode, chunk.time);
}

template <class T>
void vqData<T>::copyTo(const Ptr& target, std::size_t n) const {
  if (n != chunks_.size()) VQ_THROW(VQAPIException("Not enough or too many chunks available to copy."));
  auto* other = sameMember(target.get());
  if (other == nullptr) VQ_THROW(VQAPIException("Nodes of different types cannot be transferred."));
  other->setMarked(isMarked());
  other->setEquisampled(isEquisampled());
  for (std::size_t i = 0; i < n; ++i) other->chunks_.push_back(std::make_shared<Chunk>(*chunks_[i]));
}

template <class T>
void vqData<T>::copySelectedTo(const Ptr& target, std::size_t n) const {
  if (n != chunks_.size()) VQ_THROW(VQAPIException("Not enough or too many chunks available to copy."));
  auto* other = sameMember(target.get());
  if (other == nullptr) VQ_THROW(VQAPIException("Nodes of different types cannot be transferred."));
  other->setMarked(isMarked());
  other->setEquisampled(isEquisampled());
  for (std::size_t i = 0; i < n; ++i) {
    if ((chunks_[i]->header->status & 1u) != 0) other->chunks_.push_back(std::make_shared<Chunk>(*chunks_[i]));
  }
}

template <class T>
void vqData<T>::transfer(const Ptr& target, std::size_t count) {
  auto* other = sameMember(target.get());
  if (other == nullptr) VQ_THROW(VQAPIException("Nodes of different types cannot be transferred."));
  std::size_t moved = 0;
  for (; moved < count && !chunks_.empty(); ++moved) {
    ChunkPtr chunk = chunks_.front();
    chunks_.pop_front();
    other->chunks_.push_back(std::move(chunk));
  }
  other->lastValue_ = lastValue_;
  if (moved < count) VQ_THROW(VQAPIException("Not enough chunks available to transfer."));
}

template <class T>
std::size_t vqData<T>::moveRecycledChunksTo(VqNode* target, std::size_t count) {
  auto* other = sameMember(target);
  if (other == nullptr) VQ_THROW(VQAPIException("Nodes of different types cannot be transferred."));
  std::size_t moved = 0;
  for (; moved < count && !chunks_.empty(); ++moved) {
    ChunkPtr chunk = chunks_.front();
    chunks_.pop_front();
    chunk->recycle();
    if (!other->chunks_.empty()) chunk->copyHeaderFrom(*other->chunks_.back());
    other->chunks_.push_back(std::move(chunk));
  }
  return moved;
}

template <class T>
void vqData<T>::transferRecycle(const Ptr& target, std::size_t count) {
  const std::size_t moved = moveRecycledChunksTo(target.get(), count);
  // Whatever this node could not hand over, the target makes fresh.
  static_cast<vqData*>(target.get())->growBy(count - moved);
}

template <class T>
void vqData<T>::transferAndClear(const Ptr& target, std::size_t count) {
  const std::size_t moved = moveRecycledChunksTo(target.get(), count);
  if (moved < count) VQ_THROW(VQAPIException("Not enough chunks available to transfer."));
}

template <class T>
void vqData<T>::moveFirstChunkData(const Ptr& target) {
  auto* other = sameMember(target.get());
  if (other == nullptr || chunks_.empty() || other->chunks_.empty()) return;
  Chunk& from = *chunks_.front();
  Chunk& to = *other->chunks_.back();
  if (&from == &to) return;  // moving a chunk onto itself changes nothing
  to.samples.swap(from.samples);
  to.time = from.time;
  to.adoptHeaderOf(from);
  chunks_.pop_front();
}

template <class T>
void vqData<T>::removeEmptyChunks() {
  std::erase_if(chunks_, [](const ChunkPtr& c) { return c->samples.empty(); });
}

template <class T>
bool vqData<T>::trimLastChunkBefore(std::uint64_t& t) {
  // Only payloads that align several streams to one start time act here.
  if constexpr (requires { Traits::trimLastChunkBefore(*this, t); }) {
    return Traits::trimLastChunkBefore(*this, t);
  } else {
    return true;
  }
}

template <class T>
void vqData<T>::setLastTimestamp(std::uint64_t t) {
  Chunk& chunk = lastChunk();
  if (!chunk.samples.empty()) Traits::setTimestamp(chunk.samples.back(), t);
  chunk.header->changedtimestamp = t;
  chunk.time.lastTimestamp = t;
}

// ---------------------------------------------------------------------------
// Appending event data

template <class T>
void vqData<T>::appendData(const VQEvent& event) {
  const std::string_view eventPath = eventPathView(event);
  checkAppendOrigin(eventPath);
  setPath(eventPath);
  if constexpr (requires { Traits::appendEvent(*this, event); }) {
    Traits::appendEvent(*this, event);
  } else {
    if constexpr (Traits::kBareCode != 0) {
      if (event.valueType == Traits::kBareCode) {
        appendBare(event);
        return;
      }
    }
    if (isEquisampled()) {
      appendDataEquisampled(event);
    } else {
      appendPlain(event);
    }
  }
}

template <class T>
void vqData<T>::appendBare(const VQEvent& event) {
  if constexpr (Traits::kBareCode != 0) {
    using Bare = typename Traits::Bare;
    if (event.count == 0) return;
    Chunk& chunk = lastChunk();
    const std::uint8_t* values = checkedEventValues(event, sizeof(Bare));
    // The buffer is made this chunk's own once, not at every sample.
    auto& samples = chunk.samples.mutate();
    detail::reserveForAppend(samples, event.count);
    for (std::uint32_t i = 0; i < event.count; ++i) {
      samples.push_back(Traits::fromBare(detail::readRecord<Bare>(values + i * sizeof(Bare))));
    }
    lastValue_ = samples.back();
  }
}

template <class T>
void vqData<T>::appendRecords(const std::uint8_t* records, std::size_t n, Chunk& chunk) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    auto& samples = chunk.samples.mutate();
    detail::reserveForAppend(samples, n);
    if (reinterpret_cast<std::uintptr_t>(records) % alignof(T) == 0) {
      // Aligned records (the usual case): the bytes are records of T, and
      // inserting from a pointer range is one block copy.
      const T* first = std::launder(reinterpret_cast<const T*>(records));
      samples.insert(samples.end(), first, first + n);
    } else {
      detail::RawRecordIterator<T> first(records);
      samples.insert(samples.end(), first, first + static_cast<std::ptrdiff_t>(n));
    }
  } else {
    // See readRecord: such payloads never take the raw record path.
    VQ_THROW(VQException("This payload has no fixed-size event records."));
  }
}

template <class T>
void vqData<T>::appendPlain(const VQEvent& event) {
  if (event.count == 0) return;
  Chunk& chunk = lastChunk();
  appendRecords(checkedEventValues(event, sizeof(T)), event.count, chunk);
  chunk.time.lastTimestamp = Traits::timestamp(chunk.samples.back());
  lastValue_ = chunk.samples.back();
}

template <class T>
void vqData<T>::appendDataEquisampled(const VQEvent& event) {
  if (event.count == 0) return;
  Chunk& chunk = lastChunk();
  if (chunk.samples.empty() && chunks_.size() > 1) {
    const ContinuousTime& before = chunks_[chunks_.size() - 2]->time;
    chunk.time.lastTimestamp = before.lastTimestamp;
    chunk.time.mindelta = before.mindelta;
    chunk.time.pending = before.pending;
  }
  if (!chunk.time.detect && !chunk.time.fill) {
    appendPlain(event);
    return;
  }
  const std::uint8_t* records = checkedEventValues(event, sizeof(T));
  const std::size_t n = event.count;
  timestampScratch_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    timestampScratch_[i] = Traits::timestamp(detail::readRecord<T>(records + i * sizeof(T)));
  }
  bool lossMarked = false;
  try {
    const std::vector<std::uint64_t> missing = detectSampleLoss(detector_, timestampScratch_, chunk.time, &lossMarked);
    fillSamples(event, timestampScratch_, missing, n, chunk);
  } catch (const detail::InvalidTimeDeltaException& invalid) {
    // The samples from the failing gap on cannot be placed on the grid.
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(invalid.index, n));
    fillSamples(event, timestampScratch_, invalid.timestamps, kept, chunk);
  }
  if (!chunk.samples.empty()) lastValue_ = chunk.samples.back();
  // Each loss is reported once, by the append that found it; the flags stay
  // set for the chunk without failing every later append.
  if (chunk.time.throwOnLoss && lossMarked) {
    VQ_THROW(ApiSampleLossException("Sample loss in '" + stringFromEventPath(event) + "' detected."));
  }
}

template <class T>
void vqData<T>::fillSamples(const VQEvent& event, std::span<const std::uint64_t> timestamps,
                            std::span<const std::uint64_t> missing, std::size_t n, Chunk& chunk) {
  n = std::min(n, timestamps.size());
  if (n > 0) {
    const std::uint8_t* records = checkedEventValues(event, sizeof(T));
    if (missing.empty()) {
      appendRecords(records, n, chunk);
    } else {
      auto& samples = chunk.samples.mutate();
      detail::reserveForAppend(samples, n + missing.size());
      std::size_t next = 0;
      for (std::size_t i = 0; i < n; ++i) {
        while (next < missing.size() && missing[next] < timestamps[i]) {
          samples.push_back(Traits::placeholder(missing[next++]));
        }
        samples.push_back(detail::readRecord<T>(records + i * sizeof(T)));
      }
    }
  }
  if (!chunk.samples.empty()) chunk.time.lastTimestamp = Traits::timestamp(chunk.samples.back());
}

// ---------------------------------------------------------------------------
// Extraction, splitting, grid resampling

namespace detail {

// Order of device timestamps by their signed difference (wrap-safe).
template <class Traits, class It>
It firstNotBefore(It first, It last, std::uint64_t t) {
  return std::partition_point(first, last, [t](const auto& s) { return timestampDelta(Traits::timestamp(s), t) > 0; });
}
template <class Traits, class It>
It firstAfter(It first, It last, std::uint64_t t) {
  return std::partition_point(first, last, [t](const auto& s) { return timestampDelta(t, Traits::timestamp(s)) <= 0; });
}

}  // namespace detail

template <class T>
const vqData<T>& vqData<T>::sourceOf(const VqNode* source) const {
  const vqData* node = sameMember(source);
  if (node == nullptr) VQ_THROW(VQAPIException("Source node is missing or of a different type."));
  return *node;
}

template <class T>
bool vqData<T>::makeDataChunk(const VqNode* source, std::uint64_t t0, std::uint64_t t1, std::uint64_t trigger,
                              bool widen) {
  const vqData& src = sourceOf(source);
  // Snapshot first: the source may be this node, which gains a chunk below.
  const std::vector<ChunkPtr> sourceChunks(src.chunks_.begin(), src.chunks_.end());
  ChunkPtr target = freshChunk(nullptr);
  target->time.trigger = trigger;
  chunks_.push_back(target);
  for (const ChunkPtr& chunk : sourceChunks) {
    const auto& s = chunk->samples.view();
    auto lo = detail::firstNotBefore<Traits>(s.begin(), s.end(), t0);
    auto hi = detail::firstNotBefore<Traits>(lo, s.end(), t1);
    if (widen) {
      if (lo != s.begin() && lo != s.end()) --lo;
      if (hi != s.begin() && hi != s.end()) ++hi;
    }
    target->samples.insert(target->samples.end(), lo, hi);
  }
  return true;
}

template <class T>
bool vqData<T>::appendToDataChunk(const VqNode* source, std::uint64_t t0, std::uint64_t t1, std::uint64_t trigger,
                                  bool widen) {
  const vqData& src = sourceOf(source);
  if (chunks_.empty() || chunks_.back()->samples.empty() || Traits::timestamp(chunks_.back()->samples.back()) < t0) {
    return makeDataChunk(source, t0, t1, trigger, widen);
  }
  Chunk& target = *chunks_.back();
  const std::uint64_t e = Traits::timestamp(target.samples.back());
  for (const ChunkPtr& chunk : src.chunks_) {
    if (chunk.get() == &target) continue;  // nothing of it lies after its own end
    const auto& s = chunk->samples.view();
    auto lo = detail::firstAfter<Traits>(s.begin(), s.end(), e);
    auto hi = detail::firstNotBefore<Traits>(lo, s.end(), t1);
    if (widen && hi != s.begin() && hi != s.end()) ++hi;
    target.samples.insert(target.samples.end(), lo, hi);
  }
  return false;
}

template <class T>
void vqData<T>::split(std::vector<Ptr>& out, const std::vector<SplitPoint>& points, const std::string& key) const {
  if (chunks_.empty() || points.empty()) VQ_THROW(VQAPIException("No chunk available to split."));
  const Chunk& chunk = *chunks_.front();
  const auto& s = chunk.samples.view();
  auto emit = [&](auto a, auto b) {
    auto node = std::make_shared<vqData>(isTimestamped());
    node->setTimeBase(timeBase());
    node->lastValue_ = lastValue_;
    auto segment = std::make_shared<Chunk>();
    segment->time = chunk.time;
    segment->samples.assign(a, b);
    node->chunks_.push_back(std::move(segment));
    out.push_back(std::move(node));
  };
  if (!isTimestamped()) {
    if (!points.back().skipUntimed) emit(s.begin(), s.end());
    return;
  }
  auto cursor = s.begin();
  auto pos = s.begin();
  for (const SplitPoint& point : points) {
    const std::uint64_t t = lookupValueByName(point.times, key);
    pos = detail::firstNotBefore<Traits>(pos, s.end(), t);
    if (point.opensSegment) {
      cursor = pos;
    } else {
      emit(cursor, pos);
    }
  }
  if (points.back().opensSegment) emit(cursor, s.end());
}

template <class T>
bool vqData<T>::makeDataChunkResampled(const VqNode* source, GridBuffers& grid, std::uint64_t t0, std::uint64_t dt,
                                       std::uint64_t trigger, std::size_t columns, int mode, bool average,
                                       bool newChunk, std::size_t row, std::size_t rows, int direction) {
  const vqData& src = sourceOf(source);
  if (&src == this) VQ_THROW(VQAPIException("A node cannot be resampled onto itself."));
  if (dt == 0) VQ_THROW(VQAPIException("The grid time step must not be zero."));
  if (row >= rows) {
    VQ_THROW(VQAPIException("Grid row " + std::to_string(row) + " is out of range for a grid of " +
                            std::to_string(rows) + " rows."));
  }
  std::size_t cells = 0;
  if (__builtin_mul_overflow(columns, rows, &cells) || cells > std::vector<T>().max_size()) {
    VQ_THROW(VQAPIException("The grid of " + std::to_string(columns) + " x " + std::to_string(rows) +
                            " cells is too large."));
  }

  // 1. and 2.: the grid chunk and the bookkeeping sizes.
  const bool started = chunks_.empty() || newChunk || grid.counts.size() != cells;
  if (started) {
    chunks_.push_back(freshChunk(nullptr));
    grid.counts.clear();
    grid.rowValues.clear();
    grid.maxCount = 0;
  }
  Chunk& gridChunk = *chunks_.back();
  grid.counts.resize(cells, 0);
  grid.rowValues.resize(rows, 0);
  gridChunk.samples.resize(cells, Traits::makeDefault());
  gridChunk.time.trigger = trigger;

  const bool exactGrid =
      src.lastChunkMinDelta() == dt && (src.lastChunkTimestamp() - t0) % dt == 0;  // throws without source chunk

  const bool reversedRow = direction == 1 || (direction == 2 && (row & 1u) != 0);
  auto cellIndex = [&](std::size_t w) { return row * columns + (reversedRow ? columns - 1 - w : w); };
  // Rule 3: a plain write, or with averaging a running mean over the writes.
  // Payloads that form no means keep the first value written into a cell.
  auto writeCell = [&](std::size_t w, const T& value) {
    const std::size_t k = cellIndex(w);
    std::uint32_t& n = grid.counts[k];
    // Payloads under the hold rule are never written while averaging, not
    // even at count 0: only the counts advance.
    constexpr bool holdWhileAveraging = requires { requires Traits::kHoldWhileAveraging; };
    if (average && (n > 0 || holdWhileAveraging)) {
      if constexpr (Traits::kFormsMeans) Traits::averageInto(gridChunk.samples[k], value, n);
    } else {
      gridChunk.samples[k] = value;
    }
    ++n;
    grid.maxCount = std::max(grid.maxCount, n);
  };

  if (exactGrid) {
    LogRecord(logging::status) << "Ultra fast grid assignment possible";
    std::size_t w = 0;
    std::uint64_t u = t0;
    const std::uint64_t rowEnd = t0 + columns * dt;
    for (const ChunkPtr& chunk : src.chunks_) {
      const auto& s = chunk->samples.view();
      auto lo = detail::firstNotBefore<Traits>(s.begin(), s.end(), u);
      auto hi = detail::firstNotBefore<Traits>(lo, s.end(), rowEnd);
      for (auto it = lo; it != hi; ++it) {
        while (w < columns && u < Traits::timestamp(*it)) {
          ++w;
          u = t0 + w * dt;
        }
        if (w >= columns) return started;  // the row is full
        writeCell(w, *it);
        ++w;
        u = t0 + w * dt;
      }
    }
    return started;
  }

  // 5. Window path.
  const std::uint64_t half = dt / 2;
  const std::uint64_t rowStart = half > t0 ? t0 : t0 - half;
  const std::uint64_t rowEnd = rowStart + columns * dt;
  std::size_t w = 0;
  const T* previous = nullptr;  // P: last sample at or before the cell time
  bool haveGap = false;
  std::uint64_t smallestGap = 0;
  bool cutMean = false;  // a mean that a chunk end cut off for cell cutCell
  std::size_t cutCell = 0;
  T cutValue = Traits::makeDefault();

  for (const ChunkPtr& chunk : src.chunks_) {
    if (w >= columns) break;
    const auto& s = chunk->samples.view();
    if (s.empty()) continue;
    const auto begin = s.begin();
    const auto end = s.end();
    auto q = detail::firstNotBefore<Traits>(begin, end, rowStart);
    if (q != begin && q != end) --q;
    auto e = detail::firstNotBefore<Traits>(begin, end, rowEnd);
    if (e != begin && e != end) ++e;
    if (q > e) q = e;

    while (w < columns) {
      const std::uint64_t g = t0 + w * dt;
      std::size_t taken = 0;
      std::uint64_t meanCount = 0;
      T mean = Traits::makeDefault();
      // Payloads whose mean covers the whole window of the cell (not only
      // the samples from the fourth on) accumulate it alongside; the
      // fourth-sample rule still decides whether a mean is formed at all.
      constexpr bool wholeWindowMean = requires { requires Traits::kWholeWindowMean; };
      std::uint64_t windowCount = 0;
      T windowMean = Traits::makeDefault();
      while (q != e && Traits::timestamp(*q) <= g) {
        previous = &*q;
        ++taken;
        const bool inWindow = Traits::timestamp(*q) + half >= g;
        if constexpr (wholeWindowMean) {
          if (inWindow) {
            if (windowCount == 0) {
              windowMean = *q;
            } else {
              Traits::meanAdd(windowMean, *q, windowCount);
            }
            ++windowCount;
          }
        }
        if (taken >= 4 && inWindow) {
          if (meanCount == 0) {
            mean = *q;
          } else {
            Traits::meanAdd(mean, *q, meanCount);
          }
          ++meanCount;
        }
        ++q;
      }
      if constexpr (wholeWindowMean) {
        if (meanCount > 0) {
          mean = windowMean;
          meanCount = windowCount;
        }
      }
      const T* next = nullptr;
      if (q == e) {
        if (e == begin && previous != nullptr) {
          next = &*begin;
          meanCount = 0;  // no mean across a chunk boundary
        } else {
          if (previous == nullptr && e == end) previous = &*(end - 1);
          if (meanCount > 0) {
            cutMean = true;
            cutCell = w;
            cutValue = mean;
          }
          break;  // same cell, next source chunk
        }
      } else {
        next = &*q;
      }
      if (previous == nullptr || Traits::timestamp(*previous) > g) {
        // No sample at or before the first cells: a sample within half a
        // step after the cell time still belongs to the cell.
        if (previous == nullptr && Traits::timestamp(*next) - g <= half) {
          writeCell(w, Traits::between(*next, *next, g, mode));
        }
        ++w;
        continue;
      }
      const std::uint64_t gap = Traits::timestamp(*next) - Traits::timestamp(*previous);
      if (haveGap && gap >= 2 * smallestGap) {
        smallestGap = std::min(smallestGap, gap);  // a hole in the data: keep the cell
        ++w;
        continue;
      }
      T value;
      if (meanCount > 0) {
        if constexpr (Traits::kFormsMeans) {
          for (auto it = q; it != e && Traits::timestamp(*it) < g + half; ++it) {
            Traits::meanAdd(mean, *it, meanCount);
            ++meanCount;
          }
          value = mean;
          Traits::setTimestamp(value, g);
        } else {
          value = Traits::placeholder(g);
        }
      } else {
        value = Traits::between(*previous, *next, g, mode);
      }
      writeCell(w, value);
      smallestGap = haveGap ? std::min(smallestGap, gap) : gap;
      haveGap = true;
      ++w;
    }
  }

  // The data ended inside the row: the cell it ended in still gets what fell
  // into it (the mean the chunk end cut off, or the nearest sample).
  if (w < columns) {
    const std::uint64_t g = t0 + w * dt;
    bool written = false;
    if (Traits::kFormsMeans && cutMean && cutCell == w) {
      Traits::setTimestamp(cutValue, g);
      writeCell(w, cutValue);
      written = true;
    }
    if (!written && previous != nullptr && Traits::timestamp(*previous) <= g &&
        g - Traits::timestamp(*previous) <= half) {
      writeCell(w, Traits::between(*previous, *previous, g, mode));
    }
  }
  return started;
}

}  // namespace vantrel
