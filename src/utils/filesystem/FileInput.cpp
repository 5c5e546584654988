#include "utils/filesystem/FileInput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "utils/RetryInterrupted.hpp"

namespace vantrel {

namespace {

// Large enough that the per-call cost vanishes for the documents read here.
constexpr std::size_t kFileInputBuffer = 16 * 1024;

ssize_t systemRead(int fd, void* data, std::size_t n) { return ::read(fd, data, n); }
ssize_t systemPread(int fd, void* data, std::size_t n, off_t offset) { return ::pread(fd, data, n, offset); }

constexpr FileReadCalls kSystemReadCalls{systemRead, systemPread};

std::atomic<const FileReadCalls*>& installedReadCalls() noexcept {
  static std::atomic<const FileReadCalls*> calls{&kSystemReadCalls};
  return calls;
}

}  // namespace

const FileReadCalls& fileReadCalls() noexcept { return *installedReadCalls().load(std::memory_order_acquire); }

const FileReadCalls* installFileReadCalls(const FileReadCalls* calls) noexcept {
  const FileReadCalls* previous =
      installedReadCalls().exchange(calls != nullptr ? calls : &kSystemReadCalls, std::memory_order_acq_rel);
  return previous == &kSystemReadCalls ? nullptr : previous;
}

namespace file_texts {
std::string failureReason(int error) {
  if (error == kNotARegularFile) return "Not a regular file";
  if (error == kTemporaryReplaced) return "Its temporary file was removed or replaced by another process";
  return std::strerror(error);
}
std::string failedToRead(const std::string& path, int error) {
  return "Failed to read file '" + path + "': " + failureReason(error) + ".";
}
}  // namespace file_texts

int openRegularFile(const std::string& path, int& error) noexcept {
  error = 0;
  // Not blocking: opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A socket in the file's place cannot be opened at all.
    error = errno == ENXIO || errno == EOPNOTSUPP ? kNotARegularFile : errno;
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    error = kNotARegularFile;
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

FileReadBuffer::~FileReadBuffer() { close(); }

FileReadBuffer::FileReadBuffer(FileReadBuffer&& o) noexcept : std::streambuf(o) {
  fd_ = std::exchange(o.fd_, -1);
  error_ = std::exchange(o.error_, 0);
  path_ = std::move(o.path_);
  data_ = std::move(o.data_);
  o.setg(nullptr, nullptr, nullptr);
}

FileReadBuffer& FileReadBuffer::operator=(FileReadBuffer&& o) noexcept {
  FileReadBuffer moved(std::move(o));
  swapWith(moved);
  return *this;
}

void FileReadBuffer::swapWith(FileReadBuffer& o) noexcept {
  std::streambuf::swap(o);
  std::swap(fd_, o.fd_);
  std::swap(error_, o.error_);
  path_.swap(o.path_);
  data_.swap(o.data_);
}

void FileReadBuffer::adopt(int fd, std::string path) {
  close();
  try {
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(kFileInputBuffer);
    path_ = std::move(path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  fd_ = fd;
  error_ = 0;
  setg(data_.get(), data_.get(), data_.get());
}

void FileReadBuffer::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  setg(nullptr, nullptr, nullptr);
}

FileReadBuffer::int_type FileReadBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (fd_ < 0) return traits_type::eof();
  // The descriptor is a regular file's (openRegularFile), whose reads do not
  // wait for a writer; only a read that a signal interrupted is made again.
  const ssize_t n = utils::retryInterrupted([&] { return fileReadCalls().read(fd_, data_.get(), kFileInputBuffer); });
  if (n < 0) {
    error_ = errno;
    throw FileReadError(file_texts::failedToRead(path_, error_), path_, error_);
  }
  if (n == 0) return traits_type::eof();
  setg(data_.get(), data_.get(), data_.get() + n);
  return traits_type::to_int_type(*gptr());
}

FileReadBuffer::pos_type FileReadBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                 std::ios_base::openmode which) {
  if (fd_ < 0 || (which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  int whence = SEEK_SET;
  if (dir == std::ios_base::cur) {
    // The descriptor stands past what the buffer still holds.
    off -= static_cast<off_type>(egptr() - gptr());
    whence = SEEK_CUR;
  } else if (dir == std::ios_base::end) {
    whence = SEEK_END;
  }
  const off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
  if (at < 0) return pos_type(off_type(-1));
  setg(data_.get(), data_.get(), data_.get());
  return pos_type(static_cast<off_type>(at));
}

FileReadBuffer::pos_type FileReadBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

InputFile::InputFile() : std::istream(nullptr) { rdbuf(&buffer_); }

InputFile::InputFile(InputFile&& o) noexcept
    : std::istream(std::move(o)), buffer_(std::move(o.buffer_)), openError_(o.openError_) {
  set_rdbuf(&buffer_);
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  std::istream::operator=(std::move(o));
  buffer_ = std::move(o.buffer_);
  openError_ = o.openError_;
  return *this;
}

std::optional<std::uint64_t> InputFile::length() const noexcept {
  if (!buffer_.isOpen()) return std::nullopt;
  struct stat status {};
  if (::fstat(buffer_.descriptor(), &status) != 0 || status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

InputFile openFileForReading(const std::string& path, std::ios::openmode) {
  InputFile in;
  int error = 0;
  const int fd = openRegularFile(path, error);
  if (fd < 0) {
    if (error == ENOMEM) throw std::bad_alloc();
    in.openError_ = error;
    in.setstate(std::ios::failbit);
    return in;
  }
  in.buffer_.adopt(fd, path);
  return in;
}

}  // namespace vantrel
