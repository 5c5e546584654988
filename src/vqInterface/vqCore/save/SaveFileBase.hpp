// The common state of the per-node file writers: where the numbered series
// of files of one node path goes, which file is current, its stream, and the
// byte and line counts by which the writers decide when a file is full.
// Every write, flush and close is checked (FileOutput): a failure throws
// FileWriteError naming the file and the system's reason, and the file cut
// short is undone (abandonFile) rather than left behind as if it were whole.
// One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "utils/filesystem/FileOutput.hpp"

namespace vantrel {

class SaveFileBase {
 public:
  // nameSource: usually the node path; extension without the dot.
  SaveFileBase(std::string nameSource, std::string directory, std::string baseName, std::string extension);
  // Not virtual: each writer destroys its base from its own destructor. A
  // file still open here was cut short by a failure and is abandoned.
  ~SaveFileBase();
  SaveFileBase(const SaveFileBase&) = delete;
  SaveFileBase& operator=(const SaveFileBase&) = delete;

  // Hook of the writers that keep per-cycle counts; nothing here.
  virtual void startSaveCycle() {}
  // Closes every file this object has open, checked (here: flush).
  virtual void closeAll() { flush(); }
  // Closes them without throwing and undoes what their openings wrote
  // (here: abandonFile).
  virtual void abandonAll() noexcept { abandonFile(); }
  // Runs `write` (what one node puts into this object's files), then
  // closeAll; when either fails, abandonAll, and the failure goes on: a
  // failure leaves no file cut short.
  void writeAndClose(const std::function<void()>& write);

  // Creates directory/folderName with missing parents, once per folder index;
  // a file-system failure throws and is tried again on the next call.
  void createDirectory();
  // Opens the current file unless one is open (after createDirectory),
  // truncated when overwrite is set, else to append to. A file that cannot
  // be opened throws FileWriteError "Failed to open file '<path>': <reason>.".
  void openStream(bool binary);
  std::string filePath(const std::string& suffix) const;
  std::string fileName(const std::string& suffix) const;
  // Records the write position as currentSize.
  void updateSize();
  // Records the size and closes the current file; a failed close throws
  // FileWriteError after the file was abandoned.
  void flush();
  // Closes the current file without throwing and undoes what this opening
  // wrote (a new file is removed, an appended one cut back); for the
  // failure paths of the writers. currentSize becomes the length left.
  void abandonFile() noexcept;
  // Ends the current file (throws as flush); the next file of the series
  // becomes current.
  void closeFile();
  // Moves the series to another folder (file 0, counts zero); same index:
  // nothing. Closes an open file as flush does.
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
  FileOutput stream;
  std::uint64_t lineCount = 0;
};

}  // namespace vantrel
