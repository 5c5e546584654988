// The node interface: the recorded history of one node path as a list of
// data chunks, handled without knowing the payload type. Every concrete node
// is a member of the vqData<T> template (vqData.hpp); VqNodeNone is the null
// node. Nodes take no locks: one owner thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/ContinuousTime.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"

namespace vantrel {

struct VQEvent;

inline constexpr double kDefaultTimeBase = 1.0 / 210e6;  // seconds per device tick

// One named split timestamp of a split point.
struct SplitTime {
  std::string name;
  std::uint64_t timestamp = 0;
};

// One element of the list given to VqNode::split.
struct SplitPoint {
  std::vector<SplitTime> times;
  bool opensSegment = false;  // opens a segment; when clear, closes one
  bool skipUntimed = false;   // read on the last point only
};

// Timestamp of the first entry named key; the first entry's when none matches; 0 when empty.
std::uint64_t lookupValueByName(const std::vector<SplitTime>& times, const std::string& key);

// Bookkeeping of one grid kept by the caller between resampling calls.
struct GridBuffers {
  std::vector<std::uint32_t> counts;     // values written per cell (columns x rows)
  std::vector<std::uint64_t> rowValues;  // one per row, for the caller
  std::uint32_t maxCount = 0;
};

class VqNode {
 public:
  using Ptr = std::shared_ptr<VqNode>;

  explicit VqNode(bool timestamped) : timestamped_(timestamped) {}
  virtual ~VqNode() = default;
  VqNode(const VqNode&) = delete;
  VqNode& operator=(const VqNode&) = delete;

  virtual void accept(CoreNodeVisitor& visitor) = 0;
  virtual Ptr cloneEmpty() const = 0;
  virtual Ptr cloneLastChunk() const = 0;
  virtual Ptr cloneChunksNewerThan(std::uint64_t t) const = 0;
  virtual bool empty() const { return true; }
  virtual bool allChunksEmpty() const { return true; }
  // Never valid on a node: values enter through appendData.
  virtual void push_back(double value);
  virtual void push_back(std::int64_t value);
  virtual void push_back(const std::string& value);
  virtual void push_back(const std::vector<double>& value);
  virtual void appendData(const VQEvent& event);
  virtual double lastValueAsDouble() const;
  virtual std::size_t chunkCount() const = 0;
  virtual void resize(std::size_t n) {}
  virtual void growBy(std::size_t n) = 0;
  virtual bool trimLastChunkBefore(std::uint64_t& t) { return true; }
  virtual void setThrowOnSampleLoss(bool on) {}
  virtual void setDetectSampleLoss(bool on) {}
  virtual void setFillSampleLoss(bool on) {}
  virtual std::uint64_t lastChunkMinDelta() const = 0;
  virtual std::shared_ptr<ChunkHeader> getChunkHeader(std::size_t index) const = 0;
  virtual std::shared_ptr<ChunkHeader> lastChunkHeader() const = 0;
  virtual void setLastChunkHeader(std::shared_ptr<ChunkHeader> header) = 0;
  virtual void setLastContinuousTime(const ContinuousTime& time) = 0;
  virtual void shiftBuffer() = 0;
  virtual void clearLastBuffer() = 0;
  virtual void split(std::vector<Ptr>& out, const std::vector<SplitPoint>& points, const std::string& key) const = 0;
  virtual void copyTo(const Ptr& target, std::size_t n) const = 0;
  virtual void copySelectedTo(const Ptr& target, std::size_t n) const = 0;
  virtual void transfer(const Ptr& target, std::size_t count) = 0;
  virtual void transferRecycle(const Ptr& target, std::size_t count) = 0;
  virtual void transferAndClear(const Ptr& target, std::size_t count) = 0;
  virtual void moveFirstChunkData(const Ptr& target) = 0;
  virtual void removeEmptyChunks() = 0;
  virtual void removeUnfinishedChunks() = 0;
  virtual bool removeChunk(std::uint64_t createdTimestamp) = 0;
  virtual bool makeDataChunk(const VqNode* source, std::uint64_t t0, std::uint64_t t1, std::uint64_t trigger,
                             bool widen) = 0;
  virtual bool makeDataChunkResampled(const VqNode* source, GridBuffers& grid, std::uint64_t t0, std::uint64_t dt,
                                      std::uint64_t trigger, std::size_t columns, int mode, bool average, bool newChunk,
                                      std::size_t row, std::size_t rows, int direction) = 0;
  virtual bool appendToDataChunk(const VqNode* source, std::uint64_t t0, std::uint64_t t1, std::uint64_t trigger,
                                 bool widen) = 0;
  virtual void setLastTimestamp(std::uint64_t t) = 0;
  virtual void setLastChunkTimestamp(std::uint64_t t) = 0;
  virtual std::uint64_t lastChunkTimestamp() const = 0;

  void setTimeBase(double timebase) noexcept { timebase_ = timebase; }
  void setMarked(bool marked) noexcept { marked_ = marked; }
  void setEquisampled(bool equisampled) noexcept { equisampled_ = equisampled; }
  // Stored lower-cased.
  void setPath(std::string_view path);
  // Rejects data that claims to come from another path (case-insensitive);
  // a node without a path accepts anything.
  void checkAppendOrigin(std::string_view eventPath) const;

  double timeBase() const noexcept { return timebase_; }
  const std::string& path() const noexcept { return path_; }
  bool isMarked() const noexcept { return marked_; }
  bool isEquisampled() const noexcept { return equisampled_; }
  bool isTimestamped() const noexcept { return timestamped_; }

 protected:
  // Copies timebase and the flags (not the path) into a fresh node.
  void copyFlagsTo(VqNode& target) const noexcept {
    target.timebase_ = timebase_;
    target.marked_ = marked_;
    target.equisampled_ = equisampled_;
  }

 private:
  double timebase_ = kDefaultTimeBase;
  std::string path_;
  bool marked_ = false;
  bool equisampled_ = false;
  bool timestamped_ = false;
};

// The null node: stands where an operation has no node to return.
class VqNodeNone final : public VqNode {
 public:
  VqNodeNone() : VqNode(false) {}
  void accept(CoreNodeVisitor& visitor) override { visitor.visit(*this); }
  Ptr cloneEmpty() const override;
  Ptr cloneLastChunk() const override { return cloneEmpty(); }
  Ptr cloneChunksNewerThan(std::uint64_t) const override { return nullptr; }
  std::size_t chunkCount() const override { return 0; }
  void growBy(std::size_t n) override;
  std::uint64_t lastChunkMinDelta() const override { return 0; }
  std::shared_ptr<ChunkHeader> getChunkHeader(std::size_t) const override { return std::make_shared<ChunkHeader>(); }
  std::shared_ptr<ChunkHeader> lastChunkHeader() const override { return std::make_shared<ChunkHeader>(); }
  void setLastChunkHeader(std::shared_ptr<ChunkHeader>) override;
  void setLastContinuousTime(const ContinuousTime&) override;
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void split(std::vector<Ptr>&, const std::vector<SplitPoint>&, const std::string&) const override;
  void copyTo(const Ptr&, std::size_t) const override;
  void copySelectedTo(const Ptr&, std::size_t) const override;
  void transfer(const Ptr&, std::size_t) override;
  void transferRecycle(const Ptr&, std::size_t) override;
  void transferAndClear(const Ptr&, std::size_t) override;
  void moveFirstChunkData(const Ptr&) override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(std::uint64_t) override;
  bool makeDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) override;
  bool makeDataChunkResampled(const VqNode*, GridBuffers&, std::uint64_t, std::uint64_t, std::uint64_t, std::size_t,
                              int, bool, bool, std::size_t, std::size_t, int) override;
  bool appendToDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) override;
  void setLastTimestamp(std::uint64_t) override {}
  void setLastChunkTimestamp(std::uint64_t) override {}
  std::uint64_t lastChunkTimestamp() const override { return 0; }
};

// Raises VQAPIException "Accessing last data chunk on empty data.".
[[noreturn]] void throwLastDataChunkNotFound();
// Raises VQAPIException "Illegal signal index <index>.".
[[noreturn]] void throwExceptionIllegalIndex(std::uint64_t index);

}  // namespace vantrel
