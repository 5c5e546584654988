#include "modules/save/SaveEngine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/mat/MATInterface.hpp"
#include "vqInterface/vqCore/zview/ZViewInterface.hpp"

namespace vantrel {

namespace {

constexpr auto kEngineIdleSleep = std::chrono::milliseconds(10);
constexpr auto kEngineStepSleep = std::chrono::milliseconds(1);

ModuleParamLimits<std::int64_t> fullRange() { return {}; }

}  // namespace

SaveEngine::SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& subFolder)
    : BasicCoreModule("saveEngine", carrier, session, directory, subFolder) {
  saveDirectory_ = joinSubFolder(this->directory());
  csvContext_ = std::make_unique<CSVInterface>(saveDirectory_, kStreamName, 0, 0, std::string(), 0);
  matContext_ = std::make_unique<MATInterface>(saveDirectory_, kStreamName, 0, 0);
  hdf5Context_ =
      std::make_unique<HDF5Interface>(saveDirectory_, kStreamName, 0, std::string(), std::string(), 0, false, 0);
  zviewContext_ = std::make_unique<ZViewInterface>(saveDirectory_, kStreamName, 0, false);
  currentFolder_ = saveDirectory_;
  ModuleParamFactory factory = paramFactory();
  const auto readOnly = module_param_flags::kReadOnly;
  savedBytesParam_ =
      factory.makeParam<ModuleParamInt>("savedbytes", 0, nullptr, ModuleParam::Callback{}, fullRange(), readOnly);
  queuedChunksParam_ =
      factory.makeParam<ModuleParamInt>("queuedchunks", 0, nullptr, ModuleParam::Callback{}, fullRange(), readOnly);
  fileFormatParam_ = factory.makeParam<ModuleParamInt>("fileformat", static_cast<std::int64_t>(fileFormat_), nullptr,
                                                       ModuleParam::Callback{}, fullRange(), readOnly);
  directoryParam_ =
      factory.makeParam<ModuleParamString>("directory", currentFolder_, nullptr, ModuleParam::Callback{}, readOnly);
}

SaveEngine::~SaveEngine() = default;

std::string SaveEngine::joinSubFolder(const std::string& directory) const {
  if (extraText().empty()) return directory;
  return (std::filesystem::path(directory) / extraText()).string();
}

void SaveEngine::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(1);
}

void SaveEngine::finishCsv() { csvContext_->finish(); }

void SaveEngine::run() {
  processCommands();
  TakenStep step = takeStep();
  if (step.commands.empty()) {
    matContext_->idle();
    matWorkingBytes_.store(matContext_->workingBytes(), std::memory_order_relaxed);
    std::this_thread::sleep_for(kEngineIdleSleep);
    if (idleSteps_ <= kIdleStepsBeforeClear) ++idleSteps_;
    return;
  }
  const std::uint64_t bytes = writeStep(step.commands, step.pathsChanged);
  matWorkingBytes_.store(matContext_->workingBytes(), std::memory_order_relaxed);
  idleSteps_ = 0;
  publishStepResult(step.commands.back(), bytes, step.countChanged);
  std::this_thread::sleep_for(kEngineStepSleep);
}

SaveEngine::TakenStep SaveEngine::takeStep() {
  TakenStep step;
  std::lock_guard<std::mutex> guard(lock_);
  if (!pendingPaths_.empty()) {
    step.pathsChanged = !paths_.empty() && paths_ != pendingPaths_;
    paths_ = std::move(pendingPaths_);
    pendingPaths_.clear();
  }
  if (queue_.firstNodeChunkCount() != 0 && !commands_.empty()) {
    if (dataTree_.firstNodeChunkCount() != 0 && recycler_.firstNodeChunkCount() < 2) {
      recycle();
    } else {
      dataTree_.clear();
    }
    queue_.transferAllTo(dataTree_, 1);
    step.commands = std::move(commands_.front());
    commands_.pop_front();
  }
  if (idleSteps_ == kIdleStepsBeforeClear) {
    LogRecord(logging::debug) << "SaveEngine: Long idle time -> recycler clear.";
    recycler_.clear();
    dataTree_.clear();
  }
  const std::uint64_t total = queue_.firstNodeChunkCount() + dataTree_.firstNodeChunkCount();
  if (total != queuedChunks_) {
    queuedChunks_ = total;
    queuedChunksParam_->assign(static_cast<std::int64_t>(total));
    step.countChanged = true;
    if (total == 0) {
      LogRecord(logging::debug) << "Syncing all recorded data to disk";
      ::sync();
      LogRecord(logging::debug) << "Syncing done";
    }
  }
  return step;
}

std::uint64_t SaveEngine::writeStep(const std::vector<StreamCommand>& step, bool pathsChanged) {
  std::vector<const SaveSettings*> segments{&step.front().settings};
  for (std::size_t i = 1; i < step.size(); ++i) {
    if (step[i].point.opensSegment) segments.push_back(&step[i].settings);
  }
  const StreamCommand& last = step.back();
  std::uint64_t bytes = 0;
  try {
    if (last.point.skipUntimed && last.point.opensSegment) {
      bytes = writeWholeChunk(*segments.back(), pathsChanged);
    } else {
      writeSplitChunk(step, segments, pathsChanged, bytes);
    }
  } catch (const VQException& e) {
    // Each kind of writer failure is logged once in the engine's life.
    if (loggedErrors_.insert(e.getCode()).second) LogRecord(logging::error) << formatExceptionMessage(e);
  }
  return bytes;
}

bool SaveEngine::savesPath(const std::string& path) const {
  return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

std::uint64_t SaveEngine::writeWholeChunk(const SaveSettings& settings, bool pathsChanged) {
  CoreNodeTree piece;
  for (const auto& [path, node] : dataTree_) {
    if (savesPath(path)) piece[path] = node;
  }
  const std::uint64_t bytes = saveChunk(piece, settings, pathsChanged);
  bumpNext_ = false;
  started_ = true;
  return bytes;
}

void SaveEngine::writeSplitChunk(const std::vector<StreamCommand>& step,
                                 const std::vector<const SaveSettings*>& segments, bool pathsChanged,
                                 std::uint64_t& bytes) {
  const std::vector<CoreNodeTree> maps = splitDataTree(step);
  const StreamCommand& last = step.back();
  const bool single = segments.size() == 1;
  const bool ended = !last.point.skipUntimed && !last.point.opensSegment;
  for (std::size_t k = 0; k < maps.size(); ++k) {
    const SaveSettings& settings = *segments[std::min(k, segments.size() - 1)];
    bytes = saveChunk(maps[k], settings, k == 0 && pathsChanged);
    started_ = true;
    if (fileFormat_ == save_format::kCsv && (!single || ended)) finishCsv();
    bumpNext_ = !single || ended;
  }
}

std::vector<CoreNodeTree> SaveEngine::splitDataTree(const std::vector<StreamCommand>& step) {
  std::vector<SplitPoint> points;
  for (const auto& command : step) points.push_back(command.point);
  std::vector<CoreNodeTree> maps;
  for (const auto& [path, node] : dataTree_) {
    if (!savesPath(path) || !node) continue;
    std::vector<VqNode::Ptr> pieces;
    node->split(pieces, points, extractDeviceId(path));
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (maps.size() <= k) maps.emplace_back();
      maps[k][path] = pieces[k];
    }
  }
  return maps;
}

void SaveEngine::publishStepResult(const StreamCommand& last, std::uint64_t bytes, bool changed) {
  char index[32];
  std::snprintf(index, sizeof index, "_%03" PRIu64, folderIndex_);
  const std::string folder = (std::filesystem::path(saveDirectory_) / (std::string(kStreamName) + index)).string();
  if (folder != currentFolder_ && last.point.opensSegment) {
    currentFolder_ = folder;
    directoryParam_->setValue(folder, true);
    directoryParam_->markChanged();
    changed = true;
  }
  if (bytes != savedBytes_) {
    savedBytes_ = bytes;
    savedBytesParam_->assign(static_cast<std::int64_t>(
        std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    ++updateCount_;
  } else if (changed) {
    ++updateCount_;
  }
}

std::uint64_t SaveEngine::saveChunk(const CoreNodeTree& pieceNodes, const SaveSettings& settings, bool pathsChanged) {
  if (fileFormat_ == save_format::kCsv && pathsChanged) finishCsv();
  applySettings(pathsChanged, settings);
  switch (fileFormat_) {
    case save_format::kMat: matContext_->save(pieceNodes); return matContext_->byteCount();
    case save_format::kCsv: csvContext_->save(pieceNodes, settings.csvLocale); return csvContext_->totalBytes();
    case save_format::kHdf5: hdf5Context_->save(pieceNodes); return hdf5Context_->streamingFolderSize();
    case save_format::kZView: zviewContext_->save(pieceNodes); return zviewContext_->totalBytes();
    default:
      // SXM and unknown formats write nothing.
      return 0;
  }
}

void SaveEngine::applySettings(bool pathsChanged, const SaveSettings& settings) {
  const bool formatChanged = settings.fileFormat != fileFormat_;
  fileFormat_ = settings.fileFormat;
  const bool separatorChanged = !csvContext_->separator().empty() && csvContext_->separator() != settings.csvSeparator;
  csvContext_->setSeparator(settings.csvSeparator);
  const bool directoryChanged = setDirectory(settings.directory);
  if (started_ && (pathsChanged || formatChanged || separatorChanged || directoryChanged || bumpNext_)) {
    ++folderIndex_;
  }
  csvContext_->setFileIndex(folderIndex_);
  matContext_->setFileIndex(folderIndex_);
  hdf5Context_->folderIndex = folderIndex_;
}

bool SaveEngine::setDirectory(const std::string& directory) {
  bool changed = false;
  if (directory != this->directory()) {
    *directoryMember() = directory;
    saveDirectory_ = joinSubFolder(directory);
    csvContext_->setDirectory(saveDirectory_);
    auto mat = std::make_unique<MATInterface>(saveDirectory_, kStreamName, matContext_->fileIndex(), 0);
    matContext_ = std::move(mat);
    hdf5Context_->directory = saveDirectory_;
    changed = true;
  }
  std::error_code error;
  if (!std::filesystem::exists(saveDirectory_, error)) {
    saveDirectory_ = joinSubFolder(this->directory());
    makeDirectories(saveDirectory_);
  }
  return changed;
}

void SaveEngine::recycle() {
  auto bin = recycler_.begin();
  for (auto& [path, node] : dataTree_) {
    while (bin != recycler_.end() && bin->first < path) {
      if (!bin->second || bin->second->empty()) {
        bin = recycler_.erase(bin);
      } else {
        bin->second->growBy(1);
        ++bin;
      }
    }
    if (!node) continue;
    if (bin == recycler_.end() || bin->first != path) {
      bin = recycler_.emplace(path, node->cloneEmpty()).first;
    }
    node->transferAndClear(bin->second, 1);
    ++bin;
  }
}

}  // namespace vantrel
