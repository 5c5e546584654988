/*
 * Names the folder and file of a save, holds at most one open HDF5 file, and stores columns,
 * header records and attributes in it. The writers go through the file held in file_, so openFile
 * must come first; without it they throw. Typed column maps are turned into views and passed to
 * one writer that picks the layout of each dataset. The two header records are packed by hand into
 * byte buffers whose offsets must agree with the compound types below. madeThisSave_ lists files
 * created since beginSave, so a failure can remove those and leave older files alone.
 */
#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "event/ContinuousTime.hpp"
#include "utils/VersionRecord.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {

namespace {

// Both parts are taken modulo 100, which keeps the text at two digits each: version 124.7 gives
// "24.07".
std::string releaseText() {
  const VersionRecord& v = clientVersion();
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%02u.%02u", static_cast<unsigned>(v.major() % 100),
                static_cast<unsigned>(v.minor() % 100));
  return text.data();
}

std::string creationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // asctime_r needs at least 26 bytes and ends its text with a newline, which is stripped below so
  // that the attribute stays on one line.
  std::array<char, 64> text{};
  ::asctime_r(&local, text.data());
  std::string s = text.data();
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

// The chunk header as stored: members at fixed offsets, gaps left zero.
struct ChunkHeaderRecord {
  // Zeroed at the start, so bytes that belong to no member reach the file as zeros and not as
  // leftover memory.
  std::array<std::uint8_t, 200> bytes{};
  // The number of bytes copied follows from T, so the argument's type must have the width of the
  // member declared at that offset. Nothing checks the range: offset plus size must stay within
  // 200.
  template <class T>
  void put(std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
};

// These offsets and kinds describe the buffer that writeChunkHeader fills, so a change here needs
// the same change there. Gaps are part of the layout: bandwidth ends at 16 and center starts at
// 24. The object is allocated once and never destroyed, so it stays usable during static
// destruction at exit.
const Hdf5Compound& chunkHeaderType() {
  static const auto& type = *new const Hdf5Compound{200,
                                                    {{"activerow", 0, Hdf5Member::UInt32},
                                                     {"bandwidth", 8, Hdf5Member::Double},
                                                     {"center", 24, Hdf5Member::Double},
                                                     {"changedtimestamp", 32, Hdf5Member::UInt64},
                                                     {"chunksizebytes", 40, Hdf5Member::UInt64},
                                                     {"color", 48, Hdf5Member::UInt32},
                                                     {"createdtimestamp", 56, Hdf5Member::UInt64},
                                                     {"dataloss", 64, Hdf5Member::UInt8},
                                                     {"flags", 68, Hdf5Member::UInt32},
                                                     {"gridcoldelta", 72, Hdf5Member::Double},
                                                     {"gridcoloffset", 80, Hdf5Member::Double},
                                                     {"gridcols", 88, Hdf5Member::UInt32},
                                                     {"griddirection", 92, Hdf5Member::UInt32},
                                                     {"gridmode", 96, Hdf5Member::UInt32},
                                                     {"gridoperation", 100, Hdf5Member::UInt32},
                                                     {"gridrepetitions", 104, Hdf5Member::UInt32},
                                                     {"gridrowdelta", 112, Hdf5Member::Double},
                                                     {"gridrowoffset", 120, Hdf5Member::Double},
                                                     {"gridrows", 128, Hdf5Member::UInt32},
                                                     {"groupindex", 132, Hdf5Member::UInt32},
                                                     {"mindelta", 136, Hdf5Member::UInt64},
                                                     {"moduleflags", 144, Hdf5Member::UInt32},
                                                     {"name", 152, Hdf5Member::AsciiString},
                                                     {"nenbw", 160, Hdf5Member::Double},
                                                     {"ratechange", 168, Hdf5Member::UInt8},
                                                     {"status", 172, Hdf5Member::UInt32},
                                                     {"systemtime", 176, Hdf5Member::UInt64},
                                                     {"trigger", 184, Hdf5Member::UInt64},
                                                     {"triggernumber", 192, Hdf5Member::UInt64}}};
  return type;
}

// Must match the bytes set in writeSweeperHeader. The members end at byte 12; the record is 16
// bytes long, so the last four stay zero.
const Hdf5Compound& sweeperHeaderType() {
  static const auto& type = *new const Hdf5Compound{16,
                                                    {{"samplecount", 0, Hdf5Member::UInt64},
                                                     {"flags", 8, Hdf5Member::UInt8},
                                                     {"sampleformat", 9, Hdf5Member::UInt8},
                                                     {"sweepmode", 10, Hdf5Member::UInt8},
                                                     {"bandwidthmode", 11, Hdf5Member::UInt8}}};
  return type;
}

}  // namespace

// The lower bound also covers an empty first column, since HDF5 refuses a chunk length of zero.
// For example 0 gives 100, 5000 stays 5000 and 1000000 gives 100000.
std::uint64_t extendibleChunkLength(std::uint64_t n) noexcept { return std::clamp<std::uint64_t>(n, 100, 100000); }

HDF5FileCreator::HDF5FileCreator(std::string dir, std::string base, std::uint64_t folder, std::string fileBase,
                                 std::uint64_t firstFileIndex, std::string moduleName, std::string deviceTypeName)
    : directory(std::move(dir)),
      baseName(std::move(base)),
      folderIndex(folder),
      fileBaseName(std::move(fileBase)),
      fileIndex(firstFileIndex) {
  const std::string release = releaseText();
  // The values are fixed when the object is built, the date included; writeFileAttributes later
  // copies them into files that lack them. With release "24.07" and build 123 the full version
  // reads "24.07.123".
  attributes = {{"Talvex HDF5 Version", kHDF5LayoutVersion},
                {"Talvex Release", release},
                {"Talvex Version", release + "." + std::to_string(clientVersion().build())},
                {"author", kHDF5Author},
                {"devicetype", std::move(deviceTypeName)},
                {"file creation date", creationDate()},
                {"module", std::move(moduleName)}};
}

// A file still held here was never closed with a check, so it counts as unfinished and is removed
// if this save made it.
HDF5FileCreator::~HDF5FileCreator() { abandonFile(); }

std::string HDF5FileCreator::folderPath() const {
  // The helper gets a local copy, so baseName keeps its value. The path is built anew on each call
  // and therefore follows later changes of folderIndex.
  std::string name = baseName;
  return directory + "/" + appendIndexSuffix(name, folderIndex);
}

std::string HDF5FileCreator::filePath() const {
  std::string name = fileBaseName;
  return folderPath() + "/" + makeIndexedFileName(name, fileIndex, "h5");
}

void HDF5FileCreator::openFile() {
  // The old file is closed before the new path is opened. If that close throws, nothing new is
  // opened and file_ is already empty.
  closeFile();
  const std::string path = filePath();
  try {
    file_ = Hdf5File::openOrCreate(path);
  } catch (...) {
    // A file this save made in an earlier pass is not finished either.
    forgetIfMadeThisSave(path);
    throw;
  }
  // A file that was already there is not recorded, which is what protects earlier saves from
  // removal after a failure.
  if (file_->created()) madeThisSave_.insert(file_->path());
}

void HDF5FileCreator::closeFile() {
  if (!file_) return;
  // Ownership leaves file_ before the close, so hasFile is false even when the close throws and
  // nobody tries to close the same file twice. After a successful close the path stays in
  // madeThisSave_: if a later pass of the save reopens the file and fails, it is still removed.
  std::unique_ptr<Hdf5File> file = std::move(file_);
  try {
    file->close();
  } catch (...) {
    forgetIfMadeThisSave(file->path());
    throw;
  }
}

void HDF5FileCreator::abandonFile() noexcept {
  if (!file_) return;
  // The path is copied first because reset destroys the object that owns it. The file is released
  // before it is unlinked.
  const std::string path = file_->path();
  file_.reset();
  forgetIfMadeThisSave(path);
}

// A file this save made and could not finish is removed; one that held
// earlier saves stays (it cannot be taken back to what it was) and the
// failure names it.
void HDF5FileCreator::forgetIfMadeThisSave(const std::string& path) noexcept {
  if (madeThisSave_.count(path) == 0) return;
  ::unlink(path.c_str());
  // Dropped from the set so that a file made later under the same name is judged by its own
  // creation.
  madeThisSave_.erase(path);
}

Hdf5File& HDF5FileCreator::file() {
  if (!file_) throw Hdf5Exception("No HDF5 file is open.");
  return *file_;
}

bool HDF5FileCreator::exists(const std::string& path) const {
  // Repeats the check of file(), which is not const and cannot be called from here.
  if (!file_) throw Hdf5Exception("No HDF5 file is open.");
  return file_->exists(path);
}

void HDF5FileCreator::writeFileAttributes() {
  auto& f = file();
  for (const auto& [name, value] : attributes) {
    // Creating an attribute whose name is taken fails in HDF5, so present ones are skipped. A
    // reopened file thus keeps its first creation date and version.
    if (!f.hasAttribute("/", name)) f.writeStringAttribute("/", name, value);
  }
}

// Wraps the vectors in views without changing the layout rules, which live in the overload below.
// The views refer to the caller's columns, which outlive this call.
template <class T>
void HDF5FileCreator::writeDatasets(const std::string& group, const ColumnMap<T>& columns, std::uint64_t rows) {
  ColumnViews views;
  for (const auto& [name, values] : columns) views.emplace(name, hdf5Values(std::span<const T>(values)));
  writeDatasets(group, views, rows);
}

void HDF5FileCreator::writeDatasets(const std::string& group, const ColumnViews& columns, std::uint64_t rows) {
  auto& f = file();
  // createGroup fails on a name that is taken, hence the test. checkGroup then rejects a path that
  // exists but is not a group, before any column is touched.
  if (!f.exists(group)) f.createGroup(group);
  f.checkGroup(group);
  // One-dimensional columns are handed over together, so that columns read
  // from the same samples are gathered in one pass over them.
  std::vector<Hdf5ColumnWrite> batch;
  for (const auto& [name, v] : columns) {
    const std::string path = group + "/" + name;
    // Without append mode, 12 values with rows 4 become a 4 by 3 dataset, while 10 values with
    // rows 4 stay one-dimensional with length 10. An empty column is kept out of the
    // two-dimensional case, because 0 % rows is 0 as well. In append mode rows has no effect.
    if (!appendMode) {
      // Rows only shape a column they fill exactly; any other column is
      // stored whole in one dimension, so no value is dropped.
      if (rows > 1 && v.count != 0 && v.count % rows == 0) {
        // Datasets are created in name order: the columns before go first.
        f.writeColumns(batch);
        // Emptied so that the columns just written are not sent again with the next batch.
        batch.clear();
        f.write2D(path, v, rows, v.count / rows);
      } else {
        // Dump creates a missing dataset or overwrites one of the same length; a different length
        // throws.
        batch.push_back({path, v, Hdf5ColumnWrite::Dump, 0});
      }
    } else if (f.exists(path)) {
      // The dataset grows by the number of new values, which land after the old ones.
      batch.push_back({path, v, Hdf5ColumnWrite::Append, 0});
    } else {
      // The chunk length is fixed at creation by the size of this first column; later appends of
      // other sizes keep it.
      batch.push_back({path, v, Hdf5ColumnWrite::CreateExtendible, extendibleChunkLength(v.count)});
    }
  }
  if (!batch.empty()) f.writeColumns(batch);
}

// The template body is visible in this source only, so an element type used elsewhere needs its
// own line here or the program does not link.
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<float>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<double>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::uint8_t>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::uint16_t>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::uint32_t>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::uint64_t>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::int32_t>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::int64_t>&, std::uint64_t);
template void HDF5FileCreator::writeDatasets(const std::string&, const ColumnMap<std::string>&, std::uint64_t);

void HDF5FileCreator::writeChunkHeader(const ChunkHeader& h, const ContinuousTime& t, const std::string& group) {
  auto& f = file();
  const std::string path = group + "/chunkheader";
  // The first header stored in a group stays; later calls for that group change nothing.
  if (f.exists(path)) return;
  ChunkHeaderRecord r;
  r.put(0, h.activerow);
  r.put(8, h.bandwidth);
  r.put(24, h.center);
  r.put(32, h.changedtimestamp);
  r.put(40, h.chunksizebytes);
  r.put(48, h.color);
  r.put(56, h.createdtimestamp);
  // The explicit type matters: the conditional yields an int, which put would store as four bytes
  // instead of the declared one. Data loss, rate change, mindelta and trigger come from t, the
  // other members from h.
  r.put<std::uint8_t>(64, t.dataloss ? 1 : 0);
  r.put(68, h.flags);
  r.put(72, h.gridcoldelta);
  r.put(80, h.gridcoloffset);
  r.put(88, h.gridcols);
  r.put(92, h.griddirection);
  r.put(96, h.gridmode);
  r.put(100, h.gridoperation);
  r.put(104, h.gridrepetitions);
  r.put(112, h.gridrowdelta);
  r.put(120, h.gridrowoffset);
  r.put(128, h.gridrows);
  r.put(132, h.groupindex);
  r.put(136, t.mindelta);
  r.put(144, h.moduleFlags);
  // Stores the pointer, not the characters, as HDF5 expects for a variable-length string. h.name
  // must stay unchanged until writeCompound returns.
  r.put(152, h.name.c_str());
  r.put(160, h.nenbw);
  r.put<std::uint8_t>(168, t.ratechange ? 1 : 0);
  r.put(172, h.status);
  r.put(176, h.systemtime);
  r.put(184, t.trigger);
  // Fills bytes 192 to 199, the end of the record; a further member would need a larger buffer and
  // a larger compound size.
  r.put(192, h.triggernumber);
  f.writeCompound(path, chunkHeaderType(), r.bytes.data());
}

void HDF5FileCreator::writeSweeperHeader(const SweeperWaveHeader& h, const std::string& group) {
  auto& f = file();
  const std::string path = group + "/sweeperheader";
  if (f.exists(path)) return;
  std::array<std::uint8_t, 16> r{};
  // Copies exactly the eight bytes declared for samplecount; the single-byte members follow
  // directly from offset 8.
  std::memcpy(r.data(), &h.samplecount, 8);
  r[8] = h.flags;
  r[9] = h.sampleformat;
  r[10] = h.sweepmode;
  r[11] = h.bandwidthmode;
  f.writeCompound(path, sweeperHeaderType(), r.data());
}

void HDF5FileCreator::writeNodeAttributes(const std::string& group, const std::string& label, double timebase) {
  auto& f = file();
  f.checkGroup(group);
  if (label.empty()) return;
  // nodetype stands for the pair: when it is present, timebase is not written either, as creating
  // an attribute twice would fail.
  if (f.hasAttribute(group, "nodetype")) return;
  f.writeStringAttribute(group, "nodetype", label);
  f.writeDoubleAttribute(group, "timebase", timebase);
}

}  // namespace vantrel
