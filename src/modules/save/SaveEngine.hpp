// The streaming save module ("saveEngine"): chunks queued with per-chunk
// commands are cut and written continuously into long-lived save contexts,
// one per file format, under numbered folders "stream_NNN" that advance when
// the settings or the set of saved paths change. It reports savedbytes,
// queuedchunks and the folder it writes into.
//
// The producer side appends under lock(): one chunk per node to queue (all
// nodes with the same count), one command list per chunk to commands, and
// may hand a new path list through pendingPaths.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/SaveSettings.hpp"
#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

class CSVInterface;
class HDF5Interface;
class MATInterface;
class ZViewInterface;

// One element of a chunk's command list: where to cut (point.opensSegment:
// a segment with these settings starts here; point.skipUntimed: the chunk is
// saved whole) and how to save the segment.
struct StreamCommand {
  SplitPoint point;
  SaveSettings settings;
};

class SaveEngine : public BasicCoreModule, public SharedMaker<SaveEngine> {
 public:
  static constexpr const char* kStreamName = "stream";
  static constexpr std::uint64_t kIdleStepsBeforeClear = 200;

  SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& subFolder);
  ~SaveEngine() override;

  // --- producer side (under lock()) ---
  std::mutex& lock() noexcept { return lock_; }
  CoreNodeTree& queue() noexcept { return queue_; }
  std::deque<std::vector<StreamCommand>>& commands() noexcept { return commands_; }
  CoreNodeTree& recycler() noexcept { return recycler_; }
  std::vector<std::string>& pendingPaths() noexcept { return pendingPaths_; }

  // Writes one piece; returns the byte count of the format in use.
  std::uint64_t saveChunk(const CoreNodeTree& pieceNodes, const SaveSettings& settings, bool pathsChanged);
  std::uint64_t folderIndex() const noexcept { return folderIndex_; }
  // Working memory that the MAT writer keeps for its next save, as of the
  // engine's last step (any thread; for diagnostics).
  std::uint64_t matWorkingBytes() const noexcept { return matWorkingBytes_.load(std::memory_order_relaxed); }
  const std::string& saveDirectory() const noexcept { return saveDirectory_; }

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return 0.0; }
  bool doHasUpdates(std::uint64_t& lastSeen) override { return checkUpdates(lastSeen, updateCount_); }

 private:
  // What one step of run takes from the producer side under the lock: the
  // next chunk's commands (empty when none is queued), whether the path list
  // changed, and whether the queued-chunk count moved.
  struct TakenStep {
    std::vector<StreamCommand> commands;
    bool pathsChanged = false;
    bool countChanged = false;
  };
  // The steps of run. writeStep logs a writer failure (once per kind) and
  // returns the byte count after the last piece written.
  TakenStep takeStep();
  std::uint64_t writeStep(const std::vector<StreamCommand>& step, bool pathsChanged);
  std::uint64_t writeWholeChunk(const SaveSettings& settings, bool pathsChanged);
  void writeSplitChunk(const std::vector<StreamCommand>& step, const std::vector<const SaveSettings*>& segments,
                       bool pathsChanged, std::uint64_t& bytes);
  std::vector<CoreNodeTree> splitDataTree(const std::vector<StreamCommand>& step);
  bool savesPath(const std::string& path) const;
  void publishStepResult(const StreamCommand& last, std::uint64_t bytes, bool changed);
  void applySettings(bool pathsChanged, const SaveSettings& settings);
  bool setDirectory(const std::string& directory);
  void recycle();
  void finishCsv();
  std::string joinSubFolder(const std::string& directory) const;

  CoreNodeTree dataTree_;
  CoreNodeTree queue_;
  std::deque<std::vector<StreamCommand>> commands_;
  CoreNodeTree recycler_;
  std::string saveDirectory_;
  std::uint64_t savedBytes_ = 0;
  std::uint64_t queuedChunks_ = 0;
  std::vector<std::string> pendingPaths_;
  std::vector<std::string> paths_;
  std::mutex lock_;
  std::uint32_t fileFormat_ = 0;
  std::unique_ptr<CSVInterface> csvContext_;
  std::unique_ptr<MATInterface> matContext_;
  std::unique_ptr<HDF5Interface> hdf5Context_;
  // Keeps folder 0 and its first directory for the engine's whole life.
  std::unique_ptr<ZViewInterface> zviewContext_;
  bool bumpNext_ = false;
  bool started_ = false;
  std::string currentFolder_;
  std::uint64_t idleSteps_ = 0;
  std::atomic<std::uint64_t> matWorkingBytes_{0};
  std::set<std::int32_t> loggedErrors_;
  std::uint64_t updateCount_ = 0;
  std::uint64_t folderIndex_ = 0;
  std::shared_ptr<ModuleParamInt> savedBytesParam_;
  std::shared_ptr<ModuleParamInt> queuedChunksParam_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
};

}  // namespace vantrel
