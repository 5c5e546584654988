#include "utils/filesystem/FileOutput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel {

namespace {

// Large enough that the per-call cost vanishes; larger blocks bypass it.
constexpr std::size_t kFileOutputBuffer = 64 * 1024;
// Names tried for the temporary file of a replacement before giving up.
constexpr int kTemporaryNameAttempts = 100;
// Bytes of the target's name in the name of its temporary file.
constexpr std::size_t kTemporaryNamePrefix = 32;

int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t systemPwrite(int fd, const void* data, std::size_t n, off_t offset) { return ::pwrite(fd, data, n, offset); }
int systemFsync(int fd) { return ::fsync(fd); }
int systemClose(int fd) { return ::close(fd); }

constexpr FileWriteCalls kSystemCalls{systemOpen, systemPwrite, systemFsync, systemClose};

std::atomic<const FileWriteCalls*>& installedCalls() noexcept {
  static std::atomic<const FileWriteCalls*> calls{&kSystemCalls};
  return calls;
}

std::string fileText(const char* verb, const std::string& path, int error) {
  return std::string("Failed to ") + verb + " file '" + path + "': " + std::strerror(error) + ".";
}

[[noreturn]] void failWrite(const std::string& path, int error) {
  VQ_THROW(FileWriteError(file_texts::failedToWrite(path, error), path, error));
}

}  // namespace

const FileWriteCalls& fileWriteCalls() noexcept { return *installedCalls().load(std::memory_order_acquire); }

const FileWriteCalls* installFileWriteCalls(const FileWriteCalls* calls) noexcept {
  const FileWriteCalls* previous =
      installedCalls().exchange(calls != nullptr ? calls : &kSystemCalls, std::memory_order_acq_rel);
  return previous == &kSystemCalls ? nullptr : previous;
}

namespace file_texts {
std::string failedToOpen(const std::string& path, int error) { return fileText("open", path, error); }
std::string failedToWrite(const std::string& path, int error) { return fileText("write", path, error); }
std::string failedToReplace(const std::string& path, int error) { return fileText("replace", path, error); }
}  // namespace file_texts

int openFileForWriting(const std::string& path, bool truncate, bool& created) {
  const FileWriteCalls& calls = fileWriteCalls();
  int fd = calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = calls.open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) {
    const int error = errno;
    VQ_THROW(FileWriteError(file_texts::failedToOpen(path, error), path, error));
  }
  return fd;
}

void writeFileAt(int fd, const std::string& path, const void* data, std::size_t n, std::uint64_t offset) {
  const FileWriteCalls& calls = fileWriteCalls();
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = calls.pwrite(fd, p, n, static_cast<off_t>(offset));
    if (k < 0) {
      if (errno == EINTR) continue;
      failWrite(path, errno);
    }
    // A write that takes nothing and names no reason would loop for ever.
    if (k == 0) failWrite(path, EIO);
    p += k;
    n -= static_cast<std::size_t>(k);
    offset += static_cast<std::uint64_t>(k);
  }
}

void closeWrittenFile(int fd, const std::string& path) {
  // The descriptor is gone after close whatever it answers; EINTR is no
  // failure of the data on Linux.
  if (fileWriteCalls().close(fd) != 0 && errno != EINTR) failWrite(path, errno);
}

FileOutput::~FileOutput() { abandon(); }

void FileOutput::open(const std::string& path, bool truncate) {
  abandon();
  bool created = false;
  const int fd = openFileForWriting(path, truncate, created);
  struct stat status {};
  const std::uint64_t length = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  fd_ = fd;
  path_ = path;
  removeOnAbandon_ = created || truncate;
  startLength_ = length;
  offset_ = length;
  used_ = 0;
}

void FileOutput::flushBuffer() {
  if (used_ == 0) return;
  writeFileAt(fd_, path_, buffer_.get(), used_, offset_);
  offset_ += used_;
  used_ = 0;
}

void FileOutput::write(const void* data, std::size_t n) {
  if (n == 0) return;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kFileOutputBuffer);
  if (used_ + n <= kFileOutputBuffer) {
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    return;
  }
  flushBuffer();
  if (n >= kFileOutputBuffer) {
    writeFileAt(fd_, path_, data, n, offset_);
    offset_ += n;
  } else {
    std::memcpy(buffer_.get(), data, n);
    used_ = n;
  }
}

void FileOutput::close() {
  if (fd_ < 0) return;
  try {
    flushBuffer();
  } catch (...) {
    abandon();
    throw;
  }
  const int fd = fd_;
  fd_ = -1;
  try {
    closeWrittenFile(fd, path_);
  } catch (...) {
    // The data may not have reached the file: it is not kept as whole.
    if (removeOnAbandon_) {
      ::unlink(path_.c_str());
    } else if (::truncate(path_.c_str(), static_cast<off_t>(startLength_)) != 0) {
      // Nothing more can be done; the failure itself is reported.
    }
    throw;
  }
}

void FileOutput::abandon() noexcept {
  if (fd_ < 0) return;
  if (!removeOnAbandon_ && ::ftruncate(fd_, static_cast<off_t>(startLength_)) != 0) {
    // Nothing more can be done; the failure that led here is reported.
  }
  fileWriteCalls().close(fd_);
  if (removeOnAbandon_) ::unlink(path_.c_str());
  fd_ = -1;
  used_ = 0;
}

void replaceFile(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const FileWriteCalls& calls = fileWriteCalls();
  // The temporary's name is short whatever the target's length (a name that
  // fits the folder must not fail for its temporary's): "." and the first
  // bytes of the target's name, cut at a character boundary, then the
  // process and a count.
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t nameLength = std::min(path.size() - nameStart, kTemporaryNamePrefix);
  if (nameStart + nameLength < path.size()) {
    while (nameLength > 0 && (static_cast<unsigned char>(path[nameStart + nameLength]) & 0xC0) == 0x80) --nameLength;
  }
  const std::string stem = path.substr(0, nameStart) + "." + path.substr(nameStart, nameLength);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u", static_cast<long>(::getpid()), counter.fetch_add(1));
    temporary = stem + suffix;
    fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = errno;
    VQ_THROW(FileWriteError(file_texts::failedToOpen(path, error), path, error));
  }
  try {
    writeFileAt(fd, path, bytes.data(), bytes.size(), 0);
    if (calls.fsync(fd) != 0) failWrite(path, errno);
  } catch (...) {
    calls.close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  try {
    closeWrittenFile(fd, path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    VQ_THROW(FileWriteError(file_texts::failedToReplace(path, error), path, error));
  }
}

}  // namespace vantrel
