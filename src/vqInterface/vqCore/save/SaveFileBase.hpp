// The common state of the per-node file writers: where the numbered series
// of files of one node path goes, which file is current, its stream, and the
// byte and line counts by which the writers decide when a file is full.
// One thread at a time.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vantrel {

class SaveFileBase {
 public:
  // nameSource: usually the node path; extension without the dot.
  SaveFileBase(std::string nameSource, std::string directory, std::string baseName, std::string extension);
  // Not virtual: each writer destroys its base from its own destructor.
  ~SaveFileBase();
  SaveFileBase(const SaveFileBase&) = delete;
  SaveFileBase& operator=(const SaveFileBase&) = delete;

  // Hook of the writers that keep per-cycle counts; nothing here.
  virtual void startSaveCycle() {}

  // Creates directory/folderName with missing parents, once per folder index;
  // a file-system failure throws and is tried again on the next call.
  void createDirectory();
  // Opens the current file unless one is open (after createDirectory). A file
  // that cannot be opened throws VQAPIException "Failed to open file '...'".
  void openStream(bool binary);
  std::string filePath(const std::string& suffix) const;
  std::string fileName(const std::string& suffix) const;
  // Records the write position as currentSize (-1 for a failed stream).
  void updateSize();
  // Records the size and closes the current file.
  void flush();
  // Ends the current file; the next file of the series becomes current.
  void closeFile();
  // Moves the series to another folder (file 0, counts zero); same index: nothing.
  void setIndex(std::uint64_t folderIndex);
  void setFileIndex(std::uint64_t fileIndex) noexcept { this->fileIndex = fileIndex; }
  std::uint64_t size() const noexcept { return closedBytes + static_cast<std::uint64_t>(currentSize); }
  void resetSizes() noexcept {
    closedBytes = 0;
    currentSize = 0;
  }

  std::uint64_t folderIndex = 0;
  std::uint64_t fileIndex = 0;
  std::string directory;
  std::string baseName;
  std::string folderName;
  std::uint64_t closedBytes = 0;
  std::int64_t currentSize = 0;
  bool directoryCreated = false;
  bool lastValueWritten = false;
  std::string extension;
  bool overwrite = true;
  std::string nameSource;
  std::ofstream stream;
  std::uint64_t lineCount = 0;
};

}  // namespace vantrel
