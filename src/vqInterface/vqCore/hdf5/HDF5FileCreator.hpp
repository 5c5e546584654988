// The HDF5 file of a save: folder and file names, the file attributes, the
// open file of the current pass, and the dataset writers that store columns
// (whole, two-dimensional, or appended to extendible datasets) plus the
// group-level records (chunk header, sweeper header, node attributes).
// Used by one thread at a time; HDF5 calls are serialised by hdf5Lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vantrel {

class Hdf5File;
struct Hdf5Values;
struct ChunkHeader;
struct ContinuousTime;
struct SweeperWaveHeader;

// Column name -> the values of one dataset.
template <class T>
using ColumnMap = std::map<std::string, std::vector<T>>;
// Column name -> values read in place (see Hdf5Values); they must stay valid
// until the write returns.
using ColumnViews = std::map<std::string, Hdf5Values>;

// File attribute values that depend on the build.
inline constexpr const char* kHDF5LayoutVersion = "1.0";
inline constexpr const char* kHDF5Author = "file created by Talvex, Vantrel Vozarovidiv";

// Chunk length of a new extendible dataset of n values: n clamped to 100..100000.
std::uint64_t extendibleChunkLength(std::uint64_t n) noexcept;

class HDF5FileCreator {
 public:
  HDF5FileCreator(std::string directory, std::string baseName, std::uint64_t folderIndex, std::string fileBaseName,
                  std::uint64_t firstFileIndex, std::string moduleName, std::string deviceTypeName);
  ~HDF5FileCreator();
  HDF5FileCreator(const HDF5FileCreator&) = delete;
  HDF5FileCreator& operator=(const HDF5FileCreator&) = delete;

  // directory/<base>_<folder>/<fileBase>_<file>.h5
  std::string folderPath() const;
  std::string filePath() const;
  // Opens (or creates) the current file; a file held before is closed.
  void openFile();
  // Closes the file held, checked (Hdf5File::close); a file this save made
  // is removed when its close fails.
  void closeFile();
  // After a failure: releases the file held without a report; a file this
  // save made is removed, as it is cut short.
  void abandonFile() noexcept;
  // A save starts: the files made so far belong to earlier saves.
  void beginSave() noexcept { madeThisSave_.clear(); }
  bool hasFile() const noexcept { return file_ != nullptr; }
  Hdf5File& file();

  // Writes the attributes the open file does not have yet (root group).
  void writeFileAttributes();
  // Whether the open file has a group or dataset at the absolute path.
  bool exists(const std::string& path) const;

  // Creates the group (with parents) and stores every column as the dataset
  // group/name: whole (two-dimensional for rows > 1 when the values fill the
  // rows; otherwise one-dimensional so no value is dropped), or appended in
  // append mode. One member per element type (float, double, uint8, uint16,
  // uint32, uint64, int32, int64, std::string).
  template <class T>
  void writeDatasets(const std::string& group, const ColumnMap<T>& columns, std::uint64_t rows);
  // The same for columns read in place (any element types, in name order).
  void writeDatasets(const std::string& group, const ColumnViews& columns, std::uint64_t rows);

  // "chunkheader" of the group (200-byte record), unless present.
  void writeChunkHeader(const ChunkHeader& header, const ContinuousTime& time, const std::string& group);
  // "sweeperheader" of the group (16-byte record), unless present.
  void writeSweeperHeader(const SweeperWaveHeader& header, const std::string& group);
  // "nodetype" and "timebase" of the group, unless "nodetype" is present;
  // an empty label writes nothing (the group must exist either way).
  void writeNodeAttributes(const std::string& group, const std::string& label, double timebase);

  std::string directory;
  std::string baseName;
  std::uint64_t folderIndex;
  std::string fileBaseName;
  std::uint64_t fileIndex;
  bool appendMode = false;
  bool numberedGroups = false;
  std::map<std::string, std::string> attributes;

 private:
  void forgetIfMadeThisSave(const std::string& path) noexcept;

  std::unique_ptr<Hdf5File> file_;
  std::set<std::string> madeThisSave_;
};

}  // namespace vantrel
