#include "utils/filesystem/FileOutput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "utils/RetryInterrupted.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/TemporaryFiles.hpp"

namespace vantrel {

namespace {

// Large enough that the per-call cost vanishes; larger blocks bypass it.
constexpr std::size_t kFileOutputBuffer = 64 * 1024;
// Names tried for the temporary file of a replacement before giving up.
constexpr int kTemporaryNameAttempts = 100;
// Symbolic links followed from a name, as the system's own path lookup does.
constexpr int kLinksFollowed = 40;
// A folder is opened only to work in it by its descriptor.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t systemPwrite(int fd, const void* data, std::size_t n, off_t offset) { return ::pwrite(fd, data, n, offset); }
int systemFsync(int fd) { return ::fsync(fd); }
int systemClose(int fd) { return ::close(fd); }
int systemOpenAt(int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); }
int systemOpenUnnamed(int folder, const char*, int flags, mode_t mode) {
#ifdef O_TMPFILE
  return ::openat(folder, ".", flags | O_TMPFILE, mode);
#else
  (void)folder, (void)flags, (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

constexpr FileWriteCalls kSystemCalls{systemOpen,  systemPwrite, systemFsync,
                                      systemClose, systemOpenAt, systemOpenUnnamed};

std::atomic<const FileWriteCalls*>& installedCalls() noexcept {
  static std::atomic<const FileWriteCalls*> calls{&kSystemCalls};
  return calls;
}

std::string fileText(const char* verb, const std::string& path, int error) {
  return std::string("Failed to ") + verb + " file '" + path + "': " + file_texts::failureReason(error) + ".";
}

[[noreturn]] void failWrite(const std::string& path, int error) {
  VQ_THROW(FileWriteError(file_texts::failedToWrite(path, error), path, error));
}

[[noreturn]] void failOpen(const std::string& path, int error) {
  VQ_THROW(FileWriteError(file_texts::failedToOpen(path, error), path, error));
}

// An open folder, closed with the object.
struct FolderHandle {
  explicit FolderHandle(int descriptor) noexcept : fd(descriptor) {}
  ~FolderHandle() {
    if (fd >= 0) ::close(fd);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd;  // followLinks moves it on to the folder of a link's target
};

// Opens the folder of the path (the working folder when it names none) and
// sets `name` to the path's last element. -1 with errno when the folder
// cannot be opened or the path ends in no name.
int openFolderOf(std::string_view path, std::string& name) {
  const std::size_t slash = path.rfind('/');
  name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return -1;
  }
  if (slash == std::string_view::npos) return ::open(".", kFolderFlags);
  const std::string folder(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  return ::open(folder.c_str(), kFolderFlags);
}

// Follows symbolic links from `name` in the folder open at `folder` until a
// name that is no link (or names nothing yet), moving `folder` to the folder
// of each link's target. Returns 0, or the reason it cannot.
int followLinks(int& folder, std::string& name) {
  for (int links = 0;; ++links) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
    if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : errno;
    if (links == kLinksFollowed) return ELOOP;
    if (static_cast<std::size_t>(n) == sizeof target) return ENAMETOOLONG;
    const std::string_view link(target, static_cast<std::size_t>(n));
    const std::size_t slash = link.rfind('/');
    name = std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return EISDIR;
    if (slash == std::string_view::npos) continue;
    // An absolute folder is opened as it is; a relative one from the link's.
    const std::string linkFolder(slash == 0 ? std::string_view("/") : link.substr(0, slash));
    const int next = ::openat(folder, linkFolder.c_str(), kFolderFlags);
    if (next < 0) return errno;
    ::close(folder);
    folder = next;
  }
}

// Gives the temporary open at fd the name `temporary` in the folder: an
// unnamed file (O_TMPFILE) is linked there, locked before; a named one is
// made there (O_CREAT | O_EXCL) and locked at once, where the file system
// can make no unnamed one (`unnamed` becomes false for the next names). The
// descriptor (open for reading and writing), or -1 with errno (EEXIST: the
// name is taken, try another).
int makeLockedTemporary(const FileWriteCalls& calls, int folder, const std::string& temporary, mode_t mode,
                        bool& unnamed) {
  const int flags = O_RDWR | O_CLOEXEC;
  if (unnamed) {
    const int fd =
        (calls.openUnnamed != nullptr ? calls.openUnnamed : systemOpenUnnamed)(folder, temporary.c_str(), flags, mode);
    if (fd >= 0) {
      // Locked before anybody can see it (without lock support it goes
      // unlocked: no sweep there can take a lock either).
      if (const int error = lockTemporary(fd);
          error != 0 && error != EINVAL && error != ENOLCK && error != EOPNOTSUPP) {
        calls.close(fd);
        errno = error;
        return -1;
      }
      // By the calling thread's view of its descriptors (a process whose
      // main thread ended has no /proc/self/fd), else the process's.
      char self[48];
      std::snprintf(self, sizeof self, "/proc/thread-self/fd/%d", fd);
      if (::linkat(AT_FDCWD, self, folder, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
      int error = errno;
      if (error == ENOENT) {
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, self, folder, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
        error = errno;
      }
#ifdef AT_EMPTY_PATH
      // Without /proc: by the descriptor itself, where the process may.
      if (error == ENOENT && ::linkat(fd, "", folder, temporary.c_str(), AT_EMPTY_PATH) == 0) return fd;
      if (error == ENOENT) error = errno;
#endif
      calls.close(fd);
      if (error != ENOENT && error != EPERM && error != EACCES && error != EOPNOTSUPP) {
        errno = error;
        return -1;
      }
      // The unnamed file cannot get its name here: the named way then.
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return -1;
    }
    unnamed = false;
  }
  const int fd = calls.openat(folder, temporary.c_str(), flags | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -1;
  if (lockTemporary(fd) == EAGAIN) {
    // A sweep looks at it this moment, and keeps it (empty and young); a
    // later one removes it. Another name then.
    calls.close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

// Removes this writer's temporary, when its name still names it (held
// open at fd, which keeps its lock until then).
void dropTemporary(int folder, const std::string& temporary, int fd) noexcept {
  if (namesOpenFile(folder, temporary.c_str(), fd) == 0) ::unlinkat(folder, temporary.c_str(), 0);
}

// Gives the new file the old one's owner and group where the process may
// (a refused change is no failure) and then its mode (a change of owner
// clears the set-id bits), without a set-user-id (set-group-id) bit whose
// owner (group) it could not give.
// Throws FileWriteError (failedToOpen) naming path.
void takeOwnerAndMode(int fd, const struct stat& old, const std::string& path) {
  mode_t mode = old.st_mode & 07777;
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) failOpen(path, errno);
    mode &= ~static_cast<mode_t>(S_ISUID);
    // Another user's file: its group at least, where the process is in it.
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      if (errno != EPERM && errno != EINVAL) failOpen(path, errno);
      mode &= ~static_cast<mode_t>(S_ISGID);
    }
  }
  if (::fchmod(fd, mode) != 0) failOpen(path, errno);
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
    const ssize_t k = utils::retryInterrupted([&] { return calls.pwrite(fd, p, n, static_cast<off_t>(offset)); });
    if (k < 0) failWrite(path, errno);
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
  // The file the name finally gives, as its folder's descriptor and its
  // name in there: the temporary is made and renamed beside it.
  std::string name;
  FolderHandle folder(openFolderOf(path, name));
  if (folder.fd < 0) failOpen(path, errno);
  if (const int error = followLinks(folder.fd, name); error != 0) failOpen(path, error);
  struct stat old {};
  const bool replacing = ::fstatat(folder.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing && errno != ENOENT) failOpen(path, errno);
  // Only a regular file is replaced: a device, FIFO, socket or folder that a
  // name (or a link) gives stays as it is, and the save fails.
  if (replacing && !S_ISREG(old.st_mode)) failOpen(path, S_ISDIR(old.st_mode) ? EISDIR : kNotARegularFile);
  // What open would refuse (a file the user made read-only) is not replaced.
  if (replacing && ::faccessat(folder.fd, name.c_str(), W_OK, AT_EACCESS) != 0) failOpen(path, errno);

  // What killed writers left in the folder goes first.
  FolderSweep sweep(folder.fd);
  // The temporary's name is short whatever the target's length (a name that
  // fits the folder must not fail for its temporary's).
  std::string temporary;
  int fd = -1;
  // A new file is made as before; one that replaces another starts private
  // and then takes the old one's owner and mode. Either carries the mark of
  // a temporary until then.
  const mode_t createMode = (replacing ? 0600 : 0644) | kTemporaryMark;
  bool unnamed = true;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temporary = temporaryFileName(name, static_cast<long>(::getpid()), counter.fetch_add(1));
    fd = makeLockedTemporary(calls, folder.fd, temporary, createMode, unnamed);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) failOpen(path, errno);
  sweep.temporaryMade();
  // The lock lives with the file's opening, so a second descriptor of it
  // holds the lock while the first is closed (and its close checked) until
  // the rename.
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    const int error = errno;
    dropTemporary(folder.fd, temporary, fd);
    calls.close(fd);
    failOpen(path, error);
  }
  try {
    writeFileAt(fd, path, bytes.data(), bytes.size(), 0);
    if (replacing) {
      takeOwnerAndMode(fd, old, path);
    } else {
      // The mode a new file gets, without the mark (where the file system
      // kept it at all).
      struct stat made {};
      if (::fstat(fd, &made) != 0) failOpen(path, errno);
      if ((made.st_mode & kTemporaryMark) != 0 && ::fchmod(fd, made.st_mode & 07777 & ~kTemporaryMark) != 0) {
        failOpen(path, errno);
      }
    }
    if (calls.fsync(fd) != 0) failWrite(path, errno);
  } catch (...) {
    calls.close(fd);
    dropTemporary(folder.fd, temporary, held);
    ::close(held);
    throw;
  }
  try {
    closeWrittenFile(fd, path);
  } catch (...) {
    dropTemporary(folder.fd, temporary, held);
    ::close(held);
    throw;
  }
  sweep.renaming();
  // Only what this writer wrote is renamed: should another process have
  // removed its temporary or put a file of its own under the name, the save
  // fails and the old file stays.
  if (const int error = namesOpenFile(folder.fd, temporary.c_str(), held); error != 0) {
    ::close(held);
    VQ_THROW(FileWriteError(file_texts::failedToReplace(path, error), path, error));
  }
  if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) {
    const int error = errno;
    dropTemporary(folder.fd, temporary, held);
    ::close(held);
    VQ_THROW(FileWriteError(file_texts::failedToReplace(path, error), path, error));
  }
  ::close(held);
  sweep.renamed();
}

}  // namespace vantrel
