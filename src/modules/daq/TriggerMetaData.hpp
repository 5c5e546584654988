// One trigger frame of the data acquisition module on its way from the grid
// step (module thread) through the spectrum worker (its own thread) to frame
// assembly (module thread again), and the two queues that carry the frames
// between the threads. A frame is written by one thread at a time; the
// queue locks order the hand-overs, and only shared pointers travel.
#pragma once

#include <complex>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {

// One spectrum request of a frequency-domain signal (the first nine fields,
// written by the grid step) and its result (written by the spectrum worker).
struct FftMetaData {
  double timebase = 0.0;  // seconds per tick of the recorded node
  std::uint64_t gridStep = 0;
  std::uint64_t realRow = 0;
  std::uint64_t imagRow = 0;
  std::uint32_t valueKind = 0;
  std::int32_t window = 0;
  double timeConstant = 0.0;  // NaN for nodes without demodulator filter
  std::uint64_t order = 0;
  double centerFrequency = 0.0;
  std::uint64_t fftLength = 0;
  std::int64_t binCount = 0;
  std::uint64_t binStride = 1;
  double scale = 1.0;
  double enbw = 1.0;
  std::vector<std::complex<double>> spectrum;
};

namespace detail {

// The resampled columns of one recorded node in one frame.
struct NodeTrigMetaData {
  // cols grid timestamps of 0 and rows rows of cols NaN.
  NodeTrigMetaData(std::uint64_t rows, std::uint64_t cols);
  // The state of a new record of (rows, cols), in the storage of this one;
  // storage larger than the new shape (the grid shrank) is given back.
  void reset(std::uint64_t rows, std::uint64_t cols);

  // A request under a name already present is ignored (the first one wins).
  void addSpectrum(const std::string& name, const FftMetaData& request);

  std::vector<std::uint64_t> timestamps;
  std::vector<std::vector<double>> values;
  std::map<std::string, FftMetaData> spectra;
  bool onGrid = true;
  bool preview = false;
  std::uint64_t sampleCount = 0;
};

struct TriggerMetaData {
  TriggerMetaData(const TriggerRecord& record, std::uint64_t step, double delay)
      : trigger(record), gridStep(step), delayColumns(delay) {}

  // The path's record, made with (rows, cols) when the path has none (from
  // a spare record of the path when there is one); an existing record is
  // returned as it is.
  NodeTrigMetaData& nodeData(const std::string& path, std::uint64_t rows, std::uint64_t cols);

  TriggerRecord trigger;
  std::uint64_t gridStep = 0;
  double delayColumns = 0.0;
  std::map<std::string, std::shared_ptr<NodeTrigMetaData>> nodes;
  // Records of an earlier frame, kept for their storage; never part of this
  // frame's data.
  std::map<std::string, std::shared_ptr<NodeTrigMetaData>> spareNodes;
};

using TriggerMetaDataPtr = std::shared_ptr<TriggerMetaData>;

// Frames of one module thread, reused: a frame whose assembly is done comes
// back, and a later frame takes it with its node records, so that a frame
// costs no allocation of its rows. Module thread only.
class TriggerFramePool {
 public:
  static constexpr std::size_t kCapacity = 2;

  // A frame for the trigger with no node records: a returned one (the records
  // of its last use kept as spares) or a new one.
  TriggerMetaDataPtr take(const TriggerRecord& record, std::uint64_t step, double delay);
  // Keeps the frame for reuse when nothing else holds it and fewer than
  // kCapacity frames wait; otherwise it is let go.
  void give(TriggerMetaDataPtr frame);
  std::size_t size() const noexcept { return frames_.size(); }

 private:
  std::vector<TriggerMetaDataPtr> frames_;
};

// Module thread to spectrum worker: bounded by the pusher's limit, blocking
// pop, stopped by stop() until reopen().
class MetaDataProcessingQueue {
 public:
  // Drops the oldest frames until fewer than limit remain (with a warning
  // throttled to one per 5 s), then appends the frame and wakes the worker.
  // Never waits for the worker.
  void push(TriggerMetaDataPtr frame, std::uint64_t limit);
  // Waits for a frame; true when the queue is stopped (nothing taken).
  bool pop(TriggerMetaDataPtr& out);
  // Empties the queue, stops it and wakes every waiter.
  void stop();
  // Takes frames again after a stop (the worker is started anew).
  void reopen();
  void clear();
  std::size_t size() const;
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<TriggerMetaDataPtr> frames_;
  bool stopped_ = false;
};

// Spectrum worker to module thread: unbounded, never waits.
class MetaDataReadyQueue {
 public:
  void push(TriggerMetaDataPtr frame);
  // The oldest frame, or an empty pointer.
  TriggerMetaDataPtr tryPop();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<TriggerMetaDataPtr> frames_;
};

struct MetaDataQueues {
  std::shared_ptr<MetaDataProcessingQueue> processing;
  std::shared_ptr<MetaDataReadyQueue> ready;
};

MetaDataQueues makeMetaDataQueues();
// Empties both queues (one lock at a time); the stop state stays.
void clearMetaDataQueues(const MetaDataQueues& queues);

}  // namespace detail
}  // namespace vantrel
