// The queue of the values that every kernel of a broker session streams:
// one queue per node path, bounded in bytes per path and over all paths,
// served to the poll path by path in rotation. Lives on the broker's loop
// thread; nothing is locked and nothing blocks (waiting is a promise).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kj/async.h>
#include <kj/timer.h>

#include "io/protocol/session/broker/pathindex/PathIndex.hpp"
#include "io/protocol/session/capnp/client/SessionEvents.hpp"
#include "io/protocol/session/capnp/client/StreamValue.hpp"
#include "utils/kj/Hopefully.hpp"

namespace vantrel {

namespace detail {
// A queued value: its copy lives in the storage of its path queue (which
// frees it when the value and the ones before it have left), with the
// queue's byte total just before it was appended.
class OwnedStreamValueWithCumulativeSize final : public StreamValue {
 public:
  OwnedStreamValueWithCumulativeSize(const capnp::word* copy, const void* block, std::uint64_t cumulative,
                                     std::uint64_t bytes) noexcept
      : cumulativeSize(cumulative), size(bytes), copy_(copy), block_(block) {}
  const void* block() const noexcept { return block_; }

  std::uint64_t cumulativeSize;
  std::uint64_t size;  // bytes this value holds: its copy and this record

 protected:
  vantrel_capnp::AnnotatedValue::Reader getReader() const override;

 private:
  const capnp::word* copy_;  // a message of one segment, root pointer first
  const void* block_;        // the storage block that holds the copy
};
}  // namespace detail

class FairQueue final : public ValueSink {
 public:
  static constexpr std::uint64_t kPerPathByteLimit = 320000000;
  // Over all paths: a session with many fast paths that are not polled must
  // not hold their per-path limit each.
  static constexpr std::uint64_t kGlobalByteLimit = 1280000000;

  class PathQueue final : public ValueSink {
   public:
    PathQueue(std::string path, std::uint64_t byteLimit, std::uint64_t minTimestamp, FairQueue& owner,
              std::uint64_t serial = 0);
    // Queues a copy of the value unless it is older than minTimestamp; trims
    // the oldest values beyond the byte limit.
    void put(vantrel_capnp::AnnotatedValue::Reader value) override;
    // The values of a batch that are known to carry this queue's path.
    void putRange(capnp::List<vantrel_capnp::AnnotatedValue>::Reader values, std::uint32_t begin, std::uint32_t end,
                  std::uint32_t& next) override;
    // Drops the values older than t and discards later arrivals older than t.
    void dropBefore(std::uint64_t t);

    const std::string& path() const noexcept { return path_; }
    bool empty() const noexcept { return values_.empty(); }
    std::size_t size() const noexcept { return values_.size(); }
    std::uint64_t heldBytes() const noexcept { return heldBytes_; }
    std::uint64_t minTimestamp() const noexcept { return minTimestamp_; }
    // Tells this queue apart from an earlier or later one of the same path.
    std::uint64_t serial() const noexcept { return serial_; }

   private:
    friend class FairQueue;
    // Copies are packed into blocks that grow from the first size to the
    // full one (a larger value gets a block of its own size); a block is
    // freed when its last value leaves.
    static constexpr std::size_t kBlockWords = 8192;
    static constexpr std::size_t kFirstBlockWords = 64;
    struct Block {
      kj::Array<capnp::word> words;  // not zeroed: each copy writes all its words
      std::size_t used = 0;
    };
    void put(const ValueCopy& plan);
    capnp::word* reserve(std::size_t words);
    void dropFront();
    void releaseBlocks();

    std::string path_;
    std::uint64_t byteLimit_;
    std::uint64_t minTimestamp_;
    std::uint64_t totalBytes_ = 0;  // of every value ever appended; only grows
    std::uint64_t heldBytes_ = 0;   // of the values queued now
    std::deque<detail::OwnedStreamValueWithCumulativeSize> values_;
    std::deque<Block> blocks_;  // oldest first; the front one holds the front value
    FairQueue& owner_;
    std::uint64_t serial_;
    // Values dropped since the last report, by reason.
    std::uint64_t droppedOverLimit_ = 0;
    std::uint64_t droppedTooOld_ = 0;
  };

  FairQueue(kj::Timer& timer, std::uint64_t perPathByteLimit, std::uint64_t globalByteLimit = kGlobalByteLimit);
  // Frees every queued value.
  ~FairQueue() override;

  // Files a copy of the value under its path. A value without a path is
  // dropped (logged).
  void put(vantrel_capnp::AnnotatedValue::Reader value) override;
  // The same for values [begin, end) of a batch; a run of values of one
  // path finds its queue once. When a value cannot be filed, the values
  // filed before it are ready for the poll before the failure is raised.
  void putRange(capnp::List<vantrel_capnp::AnnotatedValue>::Reader values, std::uint32_t begin, std::uint32_t end,
                std::uint32_t& next) override;
  // The bytes a queued value holds in memory: its copy (with the root
  // pointer) and its queue record. The byte limits count these.
  static std::uint64_t queuedBytes(vantrel_capnp::AnnotatedValue::Reader value);
  // Fills the event with values of the next path in rotation, waiting up to
  // the time-out; a time-out is success with an empty event. The values the
  // event holds stay queued, handed out, until settleHandOut: the poll's
  // outcome, once nothing of the poll can fail any more. A hand-out still
  // open when the next populate starts is taken back (the poll that was to
  // deliver it failed or was dropped), so its values come again. One poll
  // at a time: the polls of a session follow each other.
  kj_asio::Hopefully<void> populate(VQEvent& event, std::chrono::milliseconds timeout);
  // The poll that the last populate filled ended: delivered, its values
  // leave their queue; not delivered, they are served again, as they were.
  // Without an open hand-out nothing happens. Allocates nothing that a
  // failure could leave half done.
  void settleHandOut(bool delivered) noexcept;
  // The queues at or below the device's path drop values older than t; the
  // bound also holds for queues of that device made later.
  void dropPollDataBefore(const std::string& deviceElement, std::uint64_t t);

  // Where the values queued now under a first path element (a device, "vq")
  // end: values that arrive later lie beyond the mark.
  struct DeliveryMark {
    std::string path;
    std::uint64_t queueSerial;
    std::uint64_t appended;  // the queue's byte total when marked
  };
  std::vector<DeliveryMark> markQueued(const std::string& element);
  // Every value queued when the marks were taken has left the queue:
  // delivered, or dropped (and reported) over a limit or a synchronisation.
  bool delivered(const std::vector<DeliveryMark>& marks);
  // Holds back what is queued under the first path elements (the routes of
  // a kernel that went; another kernel may serve them next) beyond the
  // marks, markQueued's of the same elements taken at the same time: the
  // poll hands out the values queued before the marks, never in one event
  // with a later value, and nothing queued later until the fence is
  // released. Returns the fence's id.
  std::uint64_t fence(const std::vector<std::string>& elements, std::vector<DeliveryMark> marks);
  // What the fence held back is served again (no fence of the id: nothing).
  void releaseFence(std::uint64_t id);
  // Ends every poll that waits for data now, as its time-out would: with
  // success and an empty event, so that its caller looks again at what
  // changed (a kernel that went away).
  void interruptWaits();
  // Whether any value is left to deliver, in any queue.
  bool holdsValues() const noexcept { return heldBytes_ > 0; }

  // A subscription whose stream a failure on this side ended (the kernel
  // no longer sends it): noted with the values it lost, and waiting polls
  // are ended so that one reports it.
  void streamStopped(const std::string& path, std::uint64_t undelivered) noexcept override;
  struct StoppedStream {
    std::string path;                  // empty: the stops whose notes ran out of memory
    std::uint64_t undelivered = 0;     // values lost with it (0: not known)
    std::vector<DeliveryMark> queued;  // its values queued before the stop
    std::uint64_t serial = 0;          // tells the noted ones apart; 0: the unnoted ones
    std::uint64_t stops = 1;           // the stops it stands for
  };
  // The first stopped stream whose values queued before the stop have all
  // left the queue, as a copy: it stays noted until takeStoppedStream, once
  // its report has been handed over.
  std::optional<StoppedStream> dueStoppedStream();
  // The stopped stream that dueStoppedStream gave goes (nothing when it went
  // already). Allocates nothing.
  void takeStoppedStream(const StoppedStream& reported) noexcept;

  kj::Timer& timer() noexcept { return timer_; }

  // For tests and diagnostics.
  PathQueue* queue(const std::string& path);
  std::size_t queueCount() const noexcept { return queueCount_; }
  std::uint64_t heldBytes() const noexcept { return heldBytes_; }

 private:
  // Blocks of drained values are kept for the next copies, up to
  // kSpareBlockBytes over all paths (not counted as queued bytes): a stream
  // that a poll keeps up with reuses the same few blocks.
  static constexpr std::size_t kSpareBlockBytes = 1u << 20;
  kj::Array<capnp::word> takeBlock(std::size_t words);
  // Keeps the block for reuse, or leaves it to be freed by its holder (the
  // spares are full, or memory for the note ran out).
  void returnBlock(kj::Array<capnp::word>&& block) noexcept;

  // The path that became ready, handed to a waiting poll. It is a type of its
  // own so that one place of ours lies in the inlining chain where KJ destroys
  // the kj::Maybe holding it: g++ 12 falsely reports -Wmaybe-uninitialized
  // there (GCC bug 80635 kind), and only this head (the implicit destructor's
  // location) is exempted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  struct ReadyPath {
#pragma GCC diagnostic pop
    std::string path;
    bool interrupted = false;  // no path: the poll ends empty (interruptWaits)
  };

  kj::Promise<PathQueue*> waitData();
  // The queue of a ready path when the poll may serve it now; a queue that
  // a fence holds back whole waits among the held-back paths.
  PathQueue* servable(const std::string& path);
  // How many of the queue's front values the poll may hand out now.
  std::size_t deliverable(const PathQueue& queue) const;
  PathQueue* queueFor(kj::ArrayPtr<const char> path);
  void settle(PathQueue& queue);
  // The path is handed to a waiting poll, or marked ready. Memory that runs
  // out here loses no mark (marksLost).
  void markReady(const std::string& path) noexcept;
  // A ready mark may be lost (a failure between taking a mark and serving
  // it): the next popReady marks every queue that holds values again, and
  // waiting polls end empty. Allocates nothing.
  void marksLost() noexcept;
  std::optional<std::string> popReady();
  void removeIfDrained(PathQueue& queue);
  // The values of the open hand-out are queued as before it, and its path is
  // marked again.
  void takeBackHandOut() noexcept;
  void trimGlobal();
  void reportDrops(PathQueue& queue);
  // The queues at or below a first path element (every queue for an empty
  // one).
  std::vector<PathQueue*> queuesOf(const std::string& element);

  std::uint64_t perPathByteLimit_;
  std::uint64_t globalByteLimit_;
  kj::Timer& timer_;
  PathIndex<std::optional<PathQueue>> index_;
  // Paths with data waiting to be served, in key order, each once.
  std::set<std::string> ready_;
  bool marksLost_ = false;  // see marksLost
  std::string lastServed_;
  // Polls waiting for data, first come first served.
  std::deque<kj::Own<kj::PromiseFulfiller<ReadyPath>>> waiters_;
  // Time bounds of devices set by synchronisations, by first path element.
  std::map<std::string, std::uint64_t> deviceFloors_;
  std::uint64_t heldBytes_ = 0;
  std::size_t queueCount_ = 0;
  std::uint64_t lastQueueSerial_ = 0;
  std::vector<kj::Array<capnp::word>> spareBlocks_;
  std::size_t spareBytes_ = 0;
  std::deque<StoppedStream> stoppedStreams_;  // in the order of the stops
  std::uint64_t lastStopSerial_ = 0;
  struct Fence {
    std::uint64_t id;
    std::vector<std::string> elements;  // first path elements, as routed
    std::vector<DeliveryMark> marks;
  };
  std::vector<Fence> fences_;
  std::uint64_t lastFence_ = 0;
  // Ready paths whose values a fence holds back: ready again when it goes.
  std::set<std::string> heldBack_;
  // Stops that could not be noted (memory), and the values they lost: still
  // reported, without their paths.
  std::uint64_t unnotedStops_ = 0;
  std::uint64_t unnotedUndelivered_ = 0;
  // The values the last populate put into an event, until the poll settles
  // it; queue null: none. Values are told apart by their cumulative sizes,
  // which trimming meanwhile does not change.
  struct HandOut {
    PathQueue* queue = nullptr;
    std::uint64_t first = 0;          // cumulative size of the first value handed out
    std::uint64_t firstConsumed = 0;  // its payload bytes handed out by earlier polls
    std::uint64_t completedEnd = 0;   // the values below are whole in the event
    std::uint64_t touchedEnd = 0;     // the values below were written into it
  };
  HandOut handOut_;
};

}  // namespace vantrel
