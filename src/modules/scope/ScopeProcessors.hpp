// The scope processors: what the shot assembler hands every complete shot
// (and in pass-through mode every block) to, writing records into the scope
// module's result node. One record is the last wave of one chunk of the
// node's history.
//   - PassThroughScopeProcessor (mode 0): each shot is a record of its own,
//     assembled straight into the history.
//   - InPlaceScopeProcessor: one float record from all segments of a
//     segmented recording, with segment-order tracking; its subclasses
//     MovingAverageScopeProcessor (mode 1: scaled, trigger-aligned, averaged
//     samples) and RealFftScopeProcessor (mode 3: windowed one-sided spectra).
// Everything runs on the scope module's thread; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/scope/Averager.hpp"
#include "modules/scope/ScopeWindowTable.hpp"
#include "threading/TimeTracker.hpp"
#include "vqInterface/vqCore/fft/FftWindow.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"

namespace vantrel {

struct ScopeModuleParams;
class ChunkNameGenerator;

using ScopeNode = vqData<CoreScopeWave>;
using ScopeChunk = vqDataChunk<CoreScopeWave>;

// The header of a module result chunk: system time now, created and changed
// timestamps at `timestamp`, flags 0x38, the name.
std::shared_ptr<ChunkHeader> makeChunkHeader(std::uint64_t timestamp, std::string name);

namespace detail {

class ScopeProcessor {
 public:
  // params: the module's block (not owned, outlives the processor); clock:
  // created as a shared object (std::bad_weak_ptr otherwise).
  ScopeProcessor(ScopeModuleParams* params, std::shared_ptr<ScopeNode> node, std::shared_ptr<ChunkNameGenerator> names,
                 std::shared_ptr<TimeTracker> clock);
  virtual ~ScopeProcessor() = default;
  ScopeProcessor(const ScopeProcessor&) = delete;
  ScopeProcessor& operator=(const ScopeProcessor&) = delete;

  // The recording settings changed (the arguments are informational;
  // reference is null before the first shot).
  virtual void reset(const CoreScopeWave& block, const CoreScopeWave* reference) = 0;
  // A chunk whose last wave carries the first block's header (no samples),
  // for the assembler to fill.
  virtual std::shared_ptr<ScopeChunk> beginShot(const CoreScopeWave& first) = 0;
  // A complete shot: its samples per channel equal its total.
  virtual void shotComplete(ScopeChunk& shot) = 0;
  // After every block that did not end the shot.
  virtual void blockAdded(ScopeChunk& shot) {}

  double progress() const noexcept { return progress_; }
  std::uint64_t records() const noexcept { return records_; }

 protected:
  // A new history entry with this header, after cutting the history to
  // "historylength" - 1 entries (no limit for 0 and 1). With oldest given,
  // the entry cut first (if any) is handed over there.
  ScopeChunk& appendChunk(std::shared_ptr<ChunkHeader> header, std::shared_ptr<ScopeChunk>* oldest = nullptr);
  // Marks the newest entry complete and counts it.
  void markRecordDone();
  // Stores t as the newest entry's last timestamp; unless forced, at most
  // once per publish period.
  void publishTimestamp(std::uint64_t t, bool forced);
  // Channels without scaling get "externalscaling" / the full scale of the
  // sample type.
  void fillMissingScaling(CoreScopeWave& shot) const;

  ScopeModuleParams* params_;
  std::shared_ptr<ScopeNode> node_;
  std::shared_ptr<ChunkNameGenerator> names_;
  double progress_ = 0.0;
  std::shared_ptr<TimeTracker> clock_;
  TimeoutTracker publishTimer_;
  std::uint64_t records_ = 0;
};

class PassThroughScopeProcessor final : public ScopeProcessor {
 public:
  using ScopeProcessor::ScopeProcessor;
  void reset(const CoreScopeWave&, const CoreScopeWave*) override {}
  std::shared_ptr<ScopeChunk> beginShot(const CoreScopeWave& first) override;
  void shotComplete(ScopeChunk& shot) override;
  void blockAdded(ScopeChunk& shot) override;
};

class InPlaceScopeProcessor : public ScopeProcessor {
 public:
  InPlaceScopeProcessor(ScopeModuleParams* params, std::shared_ptr<ScopeNode> node,
                        std::shared_ptr<ChunkNameGenerator> names, std::shared_ptr<TimeTracker> clock);
  void reset(const CoreScopeWave& block, const CoreScopeWave* reference) override;
  std::shared_ptr<ScopeChunk> beginShot(const CoreScopeWave& first) override;

 protected:
  struct SegmentDecision {
    bool process = false;
    double progress = 0.0;
  };
  // Prepares the output record for the shot in the staging chunk with
  // samplesPerSegment values per segment and channel.
  SegmentDecision beginSegment(ScopeChunk& staging, std::uint64_t samplesPerSegment);
  // Publishes; after the last segment of a record marks it done.
  void endSegment(ScopeChunk& staging);
  // The record being written: the last wave of the newest history entry.
  CoreScopeWave& record();

  std::shared_ptr<ScopeChunk> staging_;
  bool newRecord_ = true;
  std::uint32_t expectedSegment_ = 0;
  bool skipUntilNextRecord_ = false;
};

class MovingAverageScopeProcessor final : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;
  void reset(const CoreScopeWave& block, const CoreScopeWave* reference) override;
  void shotComplete(ScopeChunk& shot) override;

 private:
  Averager averagers_[4];
  bool averagerReset_ = true;
};

class RealFftScopeProcessor final : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;
  void reset(const CoreScopeWave& block, const CoreScopeWave* reference) override;
  void shotComplete(ScopeChunk& shot) override;

 private:
  bool averagerReset_ = true;
  RealToComplexFloatFft fft_;
  FftWindowCache windows_;
  ScopeWindowTable table_;
  Averager averagers_[4];
  std::vector<float> spectrum_;  // the bins of a segment that overruns the record
};

// The processor of the module's "mode": 0 pass-through, 1 moving average,
// 3 FFT; any other mode throws VQException "Unsupported scope module mode.".
std::shared_ptr<ScopeProcessor> makeScopeProcessor(ScopeModuleParams* params, std::shared_ptr<ScopeNode> node,
                                                   std::shared_ptr<ChunkNameGenerator> names,
                                                   std::shared_ptr<TimeTracker> clock);

}  // namespace detail
}  // namespace vantrel
