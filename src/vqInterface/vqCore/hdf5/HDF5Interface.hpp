// The HDF5 save context: writes a node map into the numbered folder of a save
// in passes. A collecting walk learns when every chunk of every marked node
// was created; each distinct creation time becomes one pass (chunk group),
// and unmarked nodes are written by position, appended to extendible
// datasets. Files grow up to a size limit before the next file number is
// used. One thread at a time; HDF5 calls are serialised by hdf5Lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

class CoreNodeTree;
class HDF5FileCreator;

inline constexpr std::uint64_t kHDF5FileSizeLimit = 1000000000;

// Pass lists of a save from the collected creation times: node path -> the
// pass of each chunk. Marked nodes' chunks are ordered by creation time; a
// time repeated inside one node gets a pass of its own for each repetition,
// so no chunk is lost. Unmarked nodes (a single 0) get the pass after the
// marked ones' last, which stands for "by position".
std::map<std::string, std::vector<std::uint64_t>> hdf5PassLists(
    const std::map<std::string, std::vector<std::uint64_t>>& chunkTimes);

class HDF5Interface {
 public:
  HDF5Interface(std::string directory, std::string baseName, std::uint64_t folderIndex, std::string moduleName,
                std::string deviceTypeName, std::uint64_t sequenceOffset, bool autosave, std::int32_t writeMode);
  ~HDF5Interface();

  // Writes the map; returns the number of passes written (0 when nothing
  // was written). HDF5 and file-system errors propagate; a failed write,
  // flush or close throws FileWriteError naming the file and the reason.
  // After a failure no file is left open, and a file that this save made
  // and could not finish is removed (files of earlier passes or saves that
  // were closed stay whole).
  std::uint64_t save(const CoreNodeTree& nodes);
  // Total size of the files in the save's folder; 0 (with a warning) on failure.
  std::uint64_t streamingFolderSize() const;

  HDF5FileCreator& fileCreator() noexcept { return *fileCreator_; }

  std::string directory;
  std::string baseName;
  std::uint64_t folderIndex;
  bool autosave;
  std::int32_t writeMode;
  std::uint64_t sequenceOffset;
  std::uint64_t fileSizeLimit = kHDF5FileSizeLimit;

 private:
  void writePasses(const CoreNodeTree& nodes, const std::map<std::string, std::vector<std::uint64_t>>& passes,
                   std::uint64_t lastPass);

  std::shared_ptr<HDF5FileCreator> fileCreator_;
};

}  // namespace vantrel
