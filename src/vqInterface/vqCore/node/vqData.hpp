// The node history template: one implementation of VqNode for every payload
// type T. What differs between payloads is gathered in PayloadTraits<T>, a
// small policy that each payload header specialises (CoreScalars.hpp shows the
// pattern); the template itself is written once.
//
// The member definitions live in vqDataImpl.hpp, which only the translation
// unit that instantiates a payload includes (explicit instantiation), so the
// template is compiled once per payload, not once per user.
//
// PayloadTraits<T> provides (TimestampedPayloadTraits<T> gives the defaults):
//   static T makeDefault();                         default record
//   static std::uint64_t timestamp(const T&);       device timestamp
//   static void setTimestamp(T&, std::uint64_t);
//   static double asDouble(const T&);               lastValueAsDouble
//   static T placeholder(std::uint64_t t);          sample filling a gap at t
//   static constexpr std::uint32_t kBareCode;       code of timestamp-less
//     elements (0: none), read through `Bare fromBare(...)`
//   static constexpr bool kFormsMeans;              grid cells form means
//   static void meanAdd(T& mean, const T& s, std::uint64_t m);  (kFormsMeans)
//   static void averageInto(T& cell, const T& v, std::uint32_t n); (kFormsMeans)
//   static T between(const T& p, const T& n, std::uint64_t g, int mode);
//                                                   grid value at g without a mean
//   static void accept(CoreNodeVisitor&, vqData<T>&);
// Payloads whose event elements are not fixed-size copies of T provide
//   static void appendEvent(vqData<T>&, const VQEvent&);
// and are then appended by it instead of the generic record path.
// Streamed records whose histories grow long set
//   static constexpr bool kGrowsInPlace = true;
// and keep their samples in a RecordArray<T> (no copy, no second buffer
// while a chunk grows) instead of a std::vector<T>.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "event/SampleLossDetector.hpp"
#include "vqInterface/vqCore/node/CopyOnWriteVector.hpp"
#include "vqInterface/vqCore/node/RecordArray.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"
#include "vqInterface/vqCore/node/vqDataBase.hpp"

namespace vantrel {

template <class T>
struct PayloadTraits;

// The defaults of every payload policy: no bare elements, no means, the hold
// rule on grids. The timestamp is the record's u64 `timestamp` field, or its
// timestamp()/setTimestamp() accessors where the record has them.
template <class T>
struct TimestampedPayloadTraits {
  static constexpr std::uint32_t kBareCode = 0;
  static constexpr bool kFormsMeans = false;
  static T makeDefault() { return T{}; }
  static std::uint64_t timestamp(const T& s) noexcept {
    if constexpr (requires { s.timestamp(); }) {
      return s.timestamp();
    } else {
      return s.timestamp;
    }
  }
  static void setTimestamp(T& s, std::uint64_t t) noexcept {
    if constexpr (requires { s.setTimestamp(t); }) {
      s.setTimestamp(t);
    } else {
      s.timestamp = t;
    }
  }
  static double asDouble(const T&) noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  // A default record stamped with the grid time.
  static T placeholder(std::uint64_t t) {
    T s = makeDefault();
    setTimestamp(s, t);
    return s;
  }
  // Hold rule: a copy of the latest sample at or before the grid time.
  static T between(const T& p, const T&, std::uint64_t, int) { return p; }
  static void meanAdd(T&, const T&, std::uint64_t) {}
  static void averageInto(T&, const T&, std::uint32_t) {}
  template <class Node>
  static void accept(CoreNodeVisitor& visitor, Node& node) {
    visitor.visit(node);
  }
};

// The buffer type of a payload's samples (see kGrowsInPlace above).
template <class T>
using HistoryBuffer = std::conditional_t < requires {
  requires PayloadTraits<T>::kGrowsInPlace;
}
, RecordArray<T>, std::vector < T >> ;

// One chunk of node history: timing and loss record and shared header (the
// base), and the samples. A copy of a chunk has a header of its own and
// shares the samples until either side changes them (CopyOnWriteVector), so
// copying even a chunk of millions of samples is cheap.
template <class T>
struct vqDataChunk : vqDataChunkBase {
  // Empties the chunk for reuse: samples cleared (capacity kept unless still
  // shared with a copy), zero time, fresh header.
  void recycle() {
    samples.clear();
    resetBookkeeping();
  }

  CopyOnWriteVector<T, HistoryBuffer<T>> samples;
};

template <class T>
class vqData : public vqDataBase {
 public:
  using Traits = PayloadTraits<T>;
  using Chunk = vqDataChunk<T>;
  using ChunkPtr = std::shared_ptr<Chunk>;

  explicit vqData(bool timestamped);
  vqData(bool timestamped, const Chunk& chunk);

  // VqNode
  void accept(CoreNodeVisitor& visitor) override;
  Ptr cloneEmpty() const override;
  Ptr cloneLastChunk() const override;
  Ptr cloneChunksNewerThan(std::uint64_t t) const override;
  bool empty() const override { return chunks_.empty(); }
  bool allChunksEmpty() const override;
  void appendData(const VQEvent& event) override;
  double lastValueAsDouble() const override;
  std::size_t chunkCount() const override { return chunks_.size(); }
  void resize(std::size_t n) override;
  void growBy(std::size_t n) override;
  // Dispatches to PayloadTraits<T>::trimLastChunkBefore where a payload has
  // one; every other payload keeps the interface's default (true, no change).
  bool trimLastChunkBefore(std::uint64_t& t) override;
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void split(std::vector<Ptr>& out, const std::vector<SplitPoint>& points, const std::string& key) const override;
  void copyTo(const Ptr& target, std::size_t n) const override;
  void copySelectedTo(const Ptr& target, std::size_t n) const override;
  void transfer(const Ptr& target, std::size_t count) override;
  void transferRecycle(const Ptr& target, std::size_t count) override;
  void transferAndClear(const Ptr& target, std::size_t count) override;
  void moveFirstChunkData(const Ptr& target) override;
  void removeEmptyChunks() override;
  bool makeDataChunk(const VqNode* source, std::uint64_t t0, std::uint64_t t1, std::uint64_t trigger,
                     bool widen) override;
  bool makeDataChunkResampled(const VqNode* source, GridBuffers& grid, std::uint64_t t0, std::uint64_t dt,
                              std::uint64_t trigger, std::size_t columns, int mode, bool average, bool newChunk,
                              std::size_t row, std::size_t rows, int direction) override;
  bool appendToDataChunk(const VqNode* source, std::uint64_t t0, std::uint64_t t1, std::uint64_t trigger,
                         bool widen) override;
  void setLastTimestamp(std::uint64_t t) override;

  // Template operations shared by the members.
  const T& lastValue() const noexcept { return lastValue_; }
  void setLastValue(const T& value) { lastValue_ = value; }
  const std::deque<ChunkPtr>& chunks() const noexcept { return chunks_; }
  std::deque<ChunkPtr>& chunks() noexcept { return chunks_; }
  Chunk& lastChunk();
  const Chunk& lastChunk() const;
  const SampleLossDetectorState& lossDetector() const noexcept { return detector_; }

  // Appends count records of sizeof(T) bytes without gap handling.
  void appendPlain(const VQEvent& event);
  // The equisampled path: loss detection, gap filling, loss reporting.
  void appendDataEquisampled(const VQEvent& event);
  // Merges the first n event records with the sorted missing timestamps.
  void fillSamples(const VQEvent& event, std::span<const std::uint64_t> timestamps,
                   std::span<const std::uint64_t> missing, std::size_t n, Chunk& chunk);
  // Gives capacity back when it exceeds twice the need (and the need exceeds 20).
  static void shrinkBuffer(Chunk& chunk, std::size_t n);

 protected:
  vqDataChunkBase& chunkBookkeeping(std::size_t i) override { return *chunks_[i]; }
  const vqDataChunkBase& chunkBookkeeping(std::size_t i) const override { return *chunks_[i]; }
  void eraseChunk(std::size_t i) override { chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i)); }

 private:
  // Moves up to count chunks, emptied, from the front of this node to the
  // back of target (which must be of the same member); returns how many.
  std::size_t moveRecycledChunksTo(VqNode* target, std::size_t count);
  static const vqData* sameMember(const VqNode* node) noexcept { return dynamic_cast<const vqData*>(node); }
  static vqData* sameMember(VqNode* node) noexcept { return dynamic_cast<vqData*>(node); }
  const vqData& sourceOf(const VqNode* source) const;
  ChunkPtr freshChunk(const ContinuousTime* modeFrom) const;
  void appendBare(const VQEvent& event);
  void appendRecords(const std::uint8_t* records, std::size_t n, Chunk& chunk);
  std::shared_ptr<vqData> emptySibling() const;

  T lastValue_;
  std::deque<ChunkPtr> chunks_;
  SampleLossDetectorState detector_;
  std::vector<std::uint64_t> timestampScratch_;  // reused by the equisampled path
};

}  // namespace vantrel
