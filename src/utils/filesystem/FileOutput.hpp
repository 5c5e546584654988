// The one way the library writes its files (save files, settings files,
// program images): every open, write, flush and close is checked, and a
// failure throws FileWriteError, whose text names the file and the system's
// reason ("Failed to write file '<path>': No space left on device.").
// A file cut short by a failure is not left behind as if it were whole: the
// sequential writer undoes what its opening wrote, and a file that replaces
// another is written beside it and renamed over it only once it is complete.
//
// Every system call that writes goes through fileWriteCalls(), so that tests
// can make chosen writes fail without root or a small file system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/common/VQException.hpp"
#include "utils/filesystem/FileError.hpp"

namespace vantrel {

// The system calls through which files are written. A replacement must
// behave as the system's call does, errno included.
struct FileWriteCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pwrite)(int fd, const void* data, std::size_t n, off_t offset);
  int (*fsync)(int fd);
  int (*close)(int fd);
  // A file in the folder open at `folder` (openat).
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  // An unnamed file in the folder open at `folder` that the caller then
  // links as `name` there: openat of the folder with O_TMPFILE | flags.
  // (nullptr: the system's.)
  int (*openUnnamed)(int folder, const char* name, int flags, mode_t mode);
};

// The calls in use: the system's unless a test installed its own.
const FileWriteCalls& fileWriteCalls() noexcept;
// Installs calls for every thread (nullptr: the system's again) and returns
// the ones in use before. The calls must stay valid while any write may run.
const FileWriteCalls* installFileWriteCalls(const FileWriteCalls* calls) noexcept;

namespace file_texts {
// "Failed to open file '<path>': <reason>."
std::string failedToOpen(const std::string& path, int error);
// "Failed to write file '<path>': <reason>." (also for a failed flush or close)
std::string failedToWrite(const std::string& path, int error);
// "Failed to replace file '<path>': <reason>."
std::string failedToReplace(const std::string& path, int error);
}  // namespace file_texts

// A failed open, write or close of a file; the text names both.
class FileWriteError : public FileError {
 public:
  using FileError::FileError;
};

// Opens the file for writing (created 0644 when missing); `truncate` false
// keeps its content. `created` tells whether this call made the file.
// Throws FileWriteError (failedToOpen).
int openFileForWriting(const std::string& path, bool truncate, bool& created);
// Writes all n bytes at the offset, going on after short writes and EINTR.
// Throws FileWriteError (failedToWrite).
void writeFileAt(int fd, const std::string& path, const void* data, std::size_t n, std::uint64_t offset);
// Closes the descriptor (also when it fails). Throws FileWriteError.
void closeWrittenFile(int fd, const std::string& path);

// A buffered sequential writer of one file at a time. Not thread-safe.
class FileOutput {
 public:
  FileOutput() = default;
  // A file still open is abandoned: only close() keeps what was written.
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Opens the file, truncated or to append to. Throws FileWriteError.
  void open(const std::string& path, bool truncate);
  bool is_open() const noexcept { return fd_ >= 0; }
  // Throws FileWriteError; the file stays open for abandon or close.
  void write(const void* data, std::size_t n);
  // The file's length with everything written so far (buffered bytes too).
  std::uint64_t position() const noexcept { return offset_ + used_; }
  // Writes out the buffer and closes the file. On failure the file is
  // abandoned first, then FileWriteError is thrown.
  void close();
  // Closes without throwing and undoes this opening: a file that it created
  // or truncated is removed, a file it appended to is cut back to its length
  // at the open. Nothing when no file is open.
  void abandon() noexcept;
  // The length the file has after abandon (0 when it is removed).
  std::uint64_t lengthAtOpen() const noexcept { return removeOnAbandon_ ? 0 : startLength_; }
  const std::string& path() const noexcept { return path_; }

 private:
  void flushBuffer();

  int fd_ = -1;
  std::string path_;
  bool removeOnAbandon_ = false;
  std::uint64_t startLength_ = 0;
  std::uint64_t offset_ = 0;  // where the buffer's bytes go
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Makes `bytes` the whole content of the file at path: written into a new
// file beside it (in the same folder, named "." + at most the first 32 bytes
// of the file's name + ".tmp-<pid>-<n>", so it fits wherever the name fits),
// flushed to disk, closed and renamed over the old one, so a failure leaves
// the old file (or its absence) as it was and no temporary file behind. The
// temporary is locked from before its name appears until the rename
// (TemporaryFiles.hpp); right before the rename the name must still name
// it, or the save fails (failedToReplace, kTemporaryReplaced) and the old
// file stays. The temporaries that killed writers left in the folder are
// removed first (FolderSweep), never one whose writer still holds its lock.
// A symbolic link is followed to the file it finally names, which is the one
// replaced (the link stays); the new file takes the old one's mode, and its
// owner and group where the process may give them. An old file that the
// process may not write is not replaced (failedToOpen). Everything is done
// relative to the folder's descriptor, so only the folder's path and the
// file's name must each fit the system's limits. A hard link to the old
// file keeps the old content: the name gets a file of its own.
// Throws FileWriteError naming path.
void replaceFile(const std::string& path, std::string_view bytes);

}  // namespace vantrel
