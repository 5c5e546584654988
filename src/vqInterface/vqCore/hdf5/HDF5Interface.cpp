/*
 * Saves a node map as a series of numbered passes, with one file opened and closed per pass. A
 * first walk over the nodes collects chunk creation times, hdf5PassLists turns them into pass
 * numbers, and writePasses walks the nodes again for each pass with a writing visitor. The file
 * creator is shared with those visitors and carries the file number from pass to pass and from
 * save to save. The public settings, such as folderIndex and writeMode, are read while saving, so
 * a change takes effect in a later save.
 */
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "logging/Logging.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqInterface/vqCore/hdf5/HDF5CoreNodeVisitor.hpp"
#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

namespace fs = std::filesystem;

// For example a = {10, 20, 20}, b = {20, 30} and c = {0} give the ordered keys (10,0), (20,0),
// (20,1), (30,0). So a gets passes 0, 1, 2, b gets 1, 3 and c gets 4, the number after the last
// key.
std::map<std::string, std::vector<std::uint64_t>> hdf5PassLists(
    const std::map<std::string, std::vector<std::uint64_t>>& chunkTimes) {
  // (time, repetition of that time within its node) identifies a pass.
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  auto keysOf = [](const std::vector<std::uint64_t>& times) {
    std::map<std::uint64_t, std::uint64_t> seen;
    std::vector<Key> keys;
    keys.reserve(times.size());
    // The counter is local to one node, so equal times in different nodes share a pass while
    // repeats inside a node do not.
    for (const auto t : times) keys.emplace_back(t, t == 0 ? 0 : seen[t]++);
    return keys;
  };
  std::set<Key> distinct;
  for (const auto& [path, times] : chunkTimes) {
    for (const Key& k : keysOf(times)) {
      if (k.first != 0) distinct.insert(k);
    }
  }
  const std::vector<Key> order(distinct.begin(), distinct.end());
  std::map<std::string, std::vector<std::uint64_t>> passes;
  for (const auto& [path, times] : chunkTimes) {
    // Creates the entry even for a node without times, which leaves an empty list that save skips.
    auto& list = passes[path];
    for (const Key& k : keysOf(times)) {
      const auto it = std::lower_bound(order.begin(), order.end(), k);
      // The position in the sorted keys is the pass number. Time 0 is never among them and takes
      // order.size().
      list.push_back(k.first != 0 && it != order.end() && *it == k ? static_cast<std::uint64_t>(it - order.begin())
                                                                   : order.size());
    }
  }
  return passes;
}

// The creator is built from the members, since the parameters have been moved from by then; it
// must stay declared after them. Files are numbered from offset when mode is not 0, otherwise from
// 0.
HDF5Interface::HDF5Interface(std::string dir, std::string base, std::uint64_t folder, std::string moduleName,
                             std::string deviceTypeName, std::uint64_t offset, bool autosaveSeries, std::int32_t mode)
    : directory(std::move(dir)),
      baseName(std::move(base)),
      folderIndex(folder),
      autosave(autosaveSeries),
      writeMode(mode),
      sequenceOffset(offset),
      fileCreator_(std::make_shared<HDF5FileCreator>(directory, baseName, folderIndex, baseName, mode != 0 ? offset : 0,
                                                     std::move(moduleName), std::move(deviceTypeName))) {}

HDF5Interface::~HDF5Interface() = default;

std::uint64_t HDF5Interface::save(const CoreNodeTree& nodes) {
  // Held for the whole save. The lock is recursive, so the file operations inside can take it
  // again.
  std::lock_guard guard(hdf5Lock());
  HDF5FileCreator& fc = *fileCreator_;
  fc.folderIndex = folderIndex;
  const std::string folder = fc.folderPath();
  if (!fs::exists(folder)) fs::create_directories(folder);

  std::map<std::string, std::vector<std::uint64_t>> times;
  for (const auto& [path, node] : nodes) {
    if (!node) continue;
    HDF5CoreNodeVisitor collector(path);
    node->accept(collector);
    for (const auto& entry : collector.chunkTimes()) times[entry.first] = entry.second;
  }
  const auto passes = hdf5PassLists(times);
  // A node without chunks takes part in no pass; it does not stop the others.
  bool any = false;
  std::uint64_t lastPass = 0;
  for (const auto& [path, list] : passes) {
    if (list.empty()) continue;
    any = true;
    lastPass = std::max(lastPass, list.back());
    // Chunks need not be in time order, so the highest pass can stand anywhere in the list.
    lastPass = std::max(lastPass, *std::max_element(list.begin(), list.end()));
  }
  // Returns before any file is opened, though the folder exists by now.
  if (!any) return 0;

  fc.beginSave();
  try {
    writePasses(nodes, passes, lastPass);
  } catch (...) {
    // No file of this save is left open, nor one it cut short.
    fc.abandonFile();
    throw;
  }
  // Passes count from 0, so the last number plus one is how many were written.
  return lastPass + 1;
}

void HDF5Interface::writePasses(const CoreNodeTree& nodes,
                                const std::map<std::string, std::vector<std::uint64_t>>& passes,
                                std::uint64_t lastPass) {
  HDF5FileCreator& fc = *fileCreator_;
  for (std::uint64_t p = 0; p <= lastPass; ++p) {
    fc.folderIndex = folderIndex;
    const std::string path = fc.filePath();
    std::error_code ec;
    const bool present = fs::exists(path);
    if (present && writeMode == 1) ++fc.fileIndex;
    fc.numberedGroups = writeMode == 0;
    // The size is looked at between passes only, so a file may grow past the limit by what one
    // pass adds. A file of exactly the limit still takes another pass.
    if (present && fs::file_size(path) > fileSizeLimit) ++fc.fileIndex;
    if (!fs::exists(fc.filePath()) || !fc.hasFile()) fc.openFile();
    for (const auto& [nodePath, node] : nodes) {
      if (!node) continue;
      // The visitor gets the pass number and the same number shifted by the offset: pass 2 with
      // offset 5 gives 7.
      HDF5CoreNodeVisitor writer(nodePath, fileCreator_, passes, p, p + sequenceOffset);
      node->accept(writer);
    }
    // Closing after each pass reports write failures here and puts the data on disk, so that the
    // size test of the next pass sees it.
    fc.closeFile();
    // Moves on from the file just written, so the next pass or save starts at a new number.
    if (autosave && writeMode == 1) ++fc.fileIndex;
  }
}

namespace {

// Bytes of the files below `folder`, without following links to folders;
// false when a folder cannot be read. Not through std::filesystem's
// directory iterators: memory running out inside them ends the process.
bool addFolderBytes(const std::string& folder, std::uint64_t& total) {
  std::error_code error;
  for (const FolderEntry& entry : folderEntries(folder, error)) {
    if (!entry.isDirectory) {
      total += entry.size;
    } else if (!entry.isLink && !addFolderBytes((fs::path(folder) / entry.name).string(), total)) {
      return false;
    }
  }
  // On failure total may already hold part of the sum, so the caller must not use it.
  return !error;
}

}  // namespace

std::uint64_t HDF5Interface::streamingFolderSize() const {
  try {
    std::uint64_t total = 0;
    if (addFolderBytes(fileCreator_->folderPath(), total)) return total;
  } catch (const std::exception&) {}
  // Reached both after an exception and after an unreadable folder; the partial sum is dropped.
  LogRecord(logging::warning) << "Getting streaming folder size failed.";
  return 0;
}

}  // namespace vantrel
