// The prefetch planner of one compilation: takes the prefetch tree the
// evaluator built, gives it a root load, makes a load for every play, counts
// the branch paths that share the cache, splits plays too large for their
// share into streamed parts, marks waveforms that must stay resident, records
// the waveforms of each AWG core, places the loads (all up front when they
// fit, else as early as the cache allows), carries the play configurations
// along the program and gives every load its cache region. Used by the
// compiling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/CompileCancelCallback.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Cache.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchTree.hpp"

namespace vantrel {

class Prefetch {
 public:
  using NodePtr = std::shared_ptr<Node>;
  using WarningCallback = std::function<void(const std::string&)>;
  using WaveformList = std::vector<std::shared_ptr<Waveform>>;

  // `constants` must outlive the planner. `direct`: loads and plays use the
  // node's first register and the cache tracks no regions.
  Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants, bool direct, WarningCallback warning);

  // A load without waveform at the entry's id becomes the root, with `head`
  // as its successor and the cache size as its free bytes; parents are linked.
  NodePtr createRoot(const NodePtr& head, std::int32_t entryId);
  const NodePtr& root() const { return root_; }
  const AWGCompilerConfig& config() const { return config_; }
  const DeviceConstants& constants() const { return constants_; }
  bool direct() const { return direct_; }
  // The compilation's cancel query, consulted by the code emission.
  void setCallback(std::weak_ptr<CompileCancelCallback> callback) { callback_ = std::move(callback); }
  const std::weak_ptr<CompileCancelCallback>& callback() const { return callback_; }

  // Passes 1 to 3: loads for plays, branch path counts, split large plays.
  // VQAWGCompilerException on failure.
  void run();
  void createLoads();
  void countPaths();
  void splitLargePlays();
  // Marks the waveforms whose memory must stay resident (fixed allocation).
  void markFixedAllocations();

  // The final planning step, after the wavetable allocation: loads every
  // waveform up front when all fit (else warns and hoists loads), adds the
  // cores' synchronisation node, moves loads in front of syncs, propagates
  // the play configurations and assigns the cache regions.
  // VQAWGCompilerException on failure; without a root it does nothing.
  void placeLoads();
  // One load per waveform the compiled core needs, inserted behind `start`
  // in list order; every other load of those waveforms hands its plays over
  // and leaves the tree. Returns the last load inserted, or `start`.
  // std::out_of_range when the compiled core has no waveform list.
  NodePtr loadAllUpfront(const NodePtr& start);
  // Merges repeated loads of a waveform and moves loads towards the program
  // start where the free-byte rule lets them.
  void hoistLoads();
  // Loads directly behind a Velmar sync move in front of it, in their order.
  void moveLoadsBeforeSync();
  // Gives every node of the chain from `start` the play configuration, global
  // rate and precompensation state in effect there (recursing into loop
  // bodies and branch arms). VQAWGCompilerException 191/192 when the
  // precompensation state after a branch or loop is indeterminate.
  void propagatePlayConfig(const NodePtr& start);
  // Walks the chain from `start` with `cache`, giving loads their regions and
  // recording plays; arms and loop bodies get copies of the cache.
  // VQAWGCompilerException "prefetch Error: ..." for a play without load or
  // a cache failure.
  void assignCachePositions(const NodePtr& start, Cache& cache);
  bool allFit() const { return allFit_; }

  // --- play-configuration bookkeeping ---
  // Notes a play's configuration: the first one becomes the current one;
  // any other clears the single-configuration flag. Silent zero plays are
  // ignored on devices that allow them.
  void trackPlayConfiguration(const NodePtr& play);
  // Whether a no-waveform or hold play of rate 0 (or no rate without a
  // positive global rate) plays nothing on this device.
  bool isSilentZeroPlay(const Node& play) const;
  void recordConfiguration(const PlayConfig& config) { recordedConfigs_.push_back(config); }
  const std::vector<PlayConfig>& recordedConfigurations() const { return recordedConfigs_; }
  PlayConfig& currentConfiguration() { return currentConfig_; }
  const NodePtr& firstPlay() const { return firstPlay_; }
  bool singleConfiguration() const { return singleConfig_; }
  // OR of the complemented channel-select masks of the recorded
  // configurations; 0 when none was recorded.
  std::uint32_t combinedMask() const;
  // Whether a recorded configuration drives the aux outputs.
  bool hasFlaggedEntry() const;

  // Whether every waveform fits the cache; on device types 16 and 32 a
  // program larger than the cache raises VQAWGCompilerException 49.
  bool waveformsFit() const;
  // The largest byte sum over the waveform lists that share the cache.
  std::uint32_t largestCoreFootprint() const;
  // Load sizes minus released play sizes below and behind `node` (32-bit wrap).
  std::uint32_t subtreeBalance(const NodePtr& node) const;

  // The waveform list of one core; std::out_of_range beyond the core count.
  const WaveformList& at(std::size_t core) const { return coreWaveforms_.at(core); }
  std::int32_t maxPathCount() const { return maxPathCount_; }
  const Cache& cache() const { return cache_; }

  // The tree dump: one line per node, numbers in hexadecimal.
  void printTree(std::ostream& out, const NodePtr& node = {}, int indent = 0) const;

  // --- tree operations of the passes ---
  void registerWaveforms(const Node& node, std::uint8_t flags);
  NodePtr createLoadForPlay(const NodePtr& play);
  void ensureLoad(const NodePtr& play);
  void mergeLoads(const NodePtr& from, const NodePtr& into);
  std::int32_t setLoad(Node& play, const NodePtr& load) const;

 private:
  std::int32_t& registerOf(Node& node) const { return direct_ ? node.firstRegister : node.secondRegister; }
  std::int32_t registerOf(const Node& node) const { return direct_ ? node.firstRegister : node.secondRegister; }
  void gatherLockedPlays(const NodePtr& lock);
  // The loads of the tree from `first` by waveform, in the order the
  // hand-over walks them; false (and `loads` incomplete) when a load leads
  // a subtree of its own, where only the walk per load (takeOverLoadsOf)
  // keeps that order.
  using LoadsByWaveform = std::unordered_map<const Waveform*, std::vector<NodePtr>>;
  static bool loadsByWaveform(const NodePtr& first, LoadsByWaveform& loads);
  void takeOverLoads(const NodePtr& load, const std::vector<NodePtr>& loads) const;
  void takeOverLoadsOf(const NodePtr& load);
  bool hoistLoad(const NodePtr& x, const NodePtr& p, std::vector<NodePtr>& queue);
  void prepareFirstNode(Node& first, const PlayConfig& current, std::int32_t rate, std::int32_t precomp) const;
  void assignChain(const NodePtr& start, Cache& cache);

  const AWGCompilerConfig& config_;
  const DeviceConstants& constants_;
  bool direct_;
  NodePtr root_;
  Cache cache_;
  std::vector<WaveformList> coreWaveforms_;
  std::int32_t maxPathCount_ = 1;
  bool allFit_ = false;
  PlayConfig currentConfig_;  // channel mask -1 until the first play
  std::vector<PlayConfig> recordedConfigs_;
  NodePtr firstPlay_;
  bool singleConfig_ = false;
  WarningCallback warning_;
  std::weak_ptr<CompileCancelCallback> callback_;
};

// Removes the empty arms of a branch (setting its pruned flag when any was
// removed) and queues what is to be visited; a branch without arms is
// replaced by its successor.
void pruneBranch(const std::shared_ptr<Node>& branch, std::vector<std::shared_ptr<Node>>& queue);
// Puts a setvar copying the node's index register at the start of every loop
// body the node lies in.
void insertLoopEntrySetVars(const std::shared_ptr<Node>& node);
// The loops around a node, innermost first.
struct EnclosingLoop {
  std::shared_ptr<Node> loop;
  std::shared_ptr<const EnclosingLoop> outer;
};
// The same for a node whose enclosing loops are known.
void insertLoopEntrySetVars(const std::shared_ptr<Node>& node, const EnclosingLoop* loops);
// The first play of the waveform from `start`, searching successors before
// loop bodies before arms, and not past an unlock of the waveform.
std::shared_ptr<Node> findPlayOfWaveform(const std::shared_ptr<Node>& start, const std::shared_ptr<Waveform>& waveform);

}  // namespace vantrel
