// The one way the library opens a file it reads (program images, waveforms,
// settings, templates, calibration documents): only a regular file is read,
// as the descriptor that is read tells (a FIFO, a device, a folder or a
// socket in a file's place, or a link to one, is refused without waiting for
// a writer and without reading for ever); memory that runs out while the
// file is opened is this process's own failure, never a missing file; a
// read that fails is told as such, never as the file's end.
//
// Every read goes through fileReadCalls(), so that tests can make chosen
// reads fail or come back short without a broken disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "api/common/VQException.hpp"
#include "utils/filesystem/FileError.hpp"

namespace vantrel {

// The system calls through which files are read. A replacement must behave
// as the system's call does, errno included (a short count is allowed).
struct FileReadCalls {
  ssize_t (*read)(int fd, void* data, std::size_t n);
  ssize_t (*pread)(int fd, void* data, std::size_t n, off_t offset);
};

// The calls in use: the system's unless a test installed its own.
const FileReadCalls& fileReadCalls() noexcept;
// Installs calls for every thread (nullptr: the system's again) and returns
// the ones in use before. The calls must stay valid while any read may run.
const FileReadCalls* installFileReadCalls(const FileReadCalls* calls) noexcept;

// The reason of a failed opening for reading or replacing: an errno value,
// or this one for something that is not a regular file.
inline constexpr int kNotARegularFile = -1;
// The reason of a replacement whose temporary file another process removed
// or put another file in the place of before the rename.
inline constexpr int kTemporaryReplaced = -2;

namespace file_texts {
// The system's text of the error, or "Not a regular file" (the reason of
// both the readers' and the replacing writer's failures), or "Its temporary
// file was removed or replaced by another process".
std::string failureReason(int error);
// "Failed to read file '<path>': <reason>."
std::string failedToRead(const std::string& path, int error);
}  // namespace file_texts

// A failed read of a file; the text names the file and the reason.
class FileReadError : public FileError {
 public:
  using FileError::FileError;
};

// Opens a regular file for reading, without blocking on a FIFO: the
// descriptor (close-on-exec, blocking again), or -1 with `error` set to the
// system's errno or kNotARegularFile. Takes no memory.
int openRegularFile(const std::string& path, int& error) noexcept;

// The stream buffer of an InputFile: reads the descriptor through
// fileReadCalls(); seeks with the system's lseek. A failed read throws
// FileReadError out of the buffer (the stream's functions turn it into
// badbit; a streambuf iterator hands it on).
class FileReadBuffer : public std::streambuf {
 public:
  FileReadBuffer() = default;
  ~FileReadBuffer() override;
  FileReadBuffer(FileReadBuffer&& o) noexcept;
  FileReadBuffer& operator=(FileReadBuffer&& o) noexcept;
  FileReadBuffer(const FileReadBuffer&) = delete;
  FileReadBuffer& operator=(const FileReadBuffer&) = delete;

  // Takes over the descriptor of the path; allocates the buffer (may throw
  // std::bad_alloc, then the descriptor is closed).
  void adopt(int fd, std::string path);
  bool isOpen() const noexcept { return fd_ >= 0; }
  // Closes the descriptor; a buffer without one reads as empty.
  void close() noexcept;
  // The errno of the last failed read (0: none).
  int error() const noexcept { return error_; }
  // The open descriptor, or -1; stays owned by the buffer.
  int descriptor() const noexcept { return fd_; }
  void swapWith(FileReadBuffer& o) noexcept;

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
  std::unique_ptr<char[]> data_;
};

// A regular file opened for reading, as openFileForReading makes it.
// Movable, not thread-safe.
class InputFile : public std::istream {
 public:
  InputFile();
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&& o) noexcept;
  ~InputFile() override = default;

  bool is_open() const noexcept { return buffer_.isOpen(); }
  void close() noexcept { buffer_.close(); }
  // Why the opening failed (an errno value or kNotARegularFile; 0 when it
  // did not), or the errno of the read that failed afterwards.
  int error() const noexcept { return openError_ != 0 ? openError_ : buffer_.error(); }
  // The file's length as the system tells it now (fstat of the open
  // descriptor), without reading anything; nothing when the file is not
  // open or cannot be measured. Takes no memory.
  std::optional<std::uint64_t> length() const noexcept;

 private:
  friend InputFile openFileForReading(const std::string& path, std::ios::openmode mode);
  FileReadBuffer buffer_;
  int openError_ = 0;
};

// Opens `path` for reading (text and binary mode read the same bytes here).
// A file the system could not open for lack of memory (errno ENOMEM) throws
// std::bad_alloc, as does a buffer that cannot be allocated; any other
// failure, and anything that is not a regular file, returns a stream that is
// not open (error() tells why), and the caller decides what a missing or
// unreadable file means.
InputFile openFileForReading(const std::string& path, std::ios::openmode mode = std::ios::binary);

}  // namespace vantrel
