// The MAT save target: writes one node map per save as a MAT-file level 5
// file "<directory>/<name>_<index>/<name>_<count>.mat" (header, then one
// top-level variable per first path element) and keeps byte counters for its
// owner. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <string>

#include "utils/QuietSpell.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"

namespace vantrel {

class CoreNodeTree;
class MATBase;

// The 128-byte file header: descriptive text, spaces, version 0x0100, "IM".
inline constexpr const char* kMATHeaderText = "MATLAB 5.0 MAT-file, Created by vqHTTP";
inline constexpr std::size_t kMATHeaderSize = 128;

class MATInterface {
 public:
  // How long an owner that keeps this writer between saves may go without a
  // save before the working memory is given back (see idle).
  static constexpr std::chrono::milliseconds kQuietBeforeRelease{2000};

  // `clock` times the quiet spells of idle (the steady clock unless a test
  // injects its own).
  MATInterface(std::string directory, std::string fileName, std::uint64_t fileIndex, std::uint64_t fileCount,
               QuietSpell::Clock clock = {});

  // Writes the node map as one file and returns 1 (files written). The
  // element tree is built first, so a conversion error leaves no file; the
  // folder is created with missing parents; open and write errors (disk
  // full) throw VQAPIException and remove the partial file. Counters change
  // only after the file is complete. Elements beyond the format's 4 GiB per
  // element are refused before the file is opened.
  std::uint64_t save(const CoreNodeTree& nodes);
  // A new index starts a new folder: file count and byte count restart at 0.
  void setFileIndex(std::uint64_t index);
  // For an owner that keeps this writer between saves (a streaming save):
  // called on each of its steps that saved nothing. The working memory that
  // saves keep for the next one (several MiB, mapped, so a heap trim would
  // not return it) is given back once no save has come for
  // kQuietBeforeRelease; the next save takes it anew.
  void idle();
  // Bytes of working memory held for the next save.
  std::size_t workingBytes() const noexcept { return memory_.heldBytes(); }

  // Path of the file the next save writes.
  std::string nextFilePath() const;

  const std::string& directory() const noexcept { return directory_; }
  const std::string& fileName() const noexcept { return fileName_; }
  std::uint64_t fileIndex() const noexcept { return fileIndex_; }
  std::uint64_t fileCount() const noexcept { return fileCount_; }
  std::uint64_t byteCount() const noexcept { return byteCount_; }
  std::uint64_t savedBytes() const noexcept { return savedBytes_; }

 private:
  std::string folderPath() const;

  std::string directory_;
  std::string fileName_;
  std::uint64_t fileIndex_;
  std::uint64_t fileCount_;
  std::uint64_t byteCount_ = 0;
  std::uint64_t savedBytes_ = 0;
  // Kept from save to save (a streaming save writes through one instance)
  // until a quiet spell of idle calls.
  MATWriteMemory memory_;
  QuietSpell quiet_;
};

// The 128 header bytes.
std::string makeMATFileHeader();
// Throws VQAPIException when an element that save would write as a
// top-level variable (after updateSize) is too large for its tag.
void checkMATElementSizes(const MATBase& root);

}  // namespace vantrel
