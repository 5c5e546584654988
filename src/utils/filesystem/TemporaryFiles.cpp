#include "utils/filesystem/TemporaryFiles.hpp"

#include "utils/filesystem/FileInput.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace vantrel {

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
// Folders whose state a process remembers; beyond it the oldest is dropped.
constexpr std::size_t kRememberedFolders = 64;
// A reading of the folder comes at the latest after 1 + files / this many
// replacements that skipped it.
constexpr std::size_t kFilesPerSkippedReading = 16;

#ifdef __APPLE__
const struct timespec& modifiedAt(const struct stat& s) { return s.st_mtimespec; }
#else
const struct timespec& modifiedAt(const struct stat& s) { return s.st_mtim; }
#endif

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A decimal number without sign or leading zero of at most `largest`; -1
// when the text is none.
long long decimal(std::string_view text, long long largest) {
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text.front() == '0')) return -1;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= largest ? value : -1;
}

// The number a kernel setting file holds (one decimal line) of at most
// `largest`; -1 when it cannot be read or holds none.
long long kernelSetting(const char* path, long long largest) noexcept {
#ifdef __linux__
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[24];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string_view value(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  return decimal(value, largest);
#else
  (void)path;
  (void)largest;
  return -1;
#endif
}

// The kernel's hard limit on pid_max.
constexpr long kPidHardLimit = 4 * 1024 * 1024;

// Whether the file's last change is so recent that its writer may not have
// locked it yet (a time ahead of the clock counts as recent).
bool young(const struct stat& s) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return now.tv_sec - modifiedAt(s).tv_sec < kYoungTemporarySeconds;
}

// Whether the folder is on a file system that other machines may share.
bool onNetworkFileSystem(int folder) {
#ifdef __linux__
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return true;  // unsure
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x73757245:  // Coda
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default: return false;
  }
#else
  (void)folder;
  return false;
#endif
}

enum class Outcome { removed, locked, other };

// Removes the temporary `name` of the folder when nobody writes it any more
// (the conditions of FolderSweep). `locked` when it may be a live writer's,
// which a later sweep tries again.
Outcome removeTemporary(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Outcome::other;
  const struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_uid != ::geteuid() ||
      (opened.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) || (opened.st_mode & kTemporaryMark) == 0) {
    return Outcome::other;
  }
#ifdef F_OFD_SETLK
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0)
    return errno == EAGAIN || errno == EACCES ? Outcome::locked : Outcome::other;
#else
  return Outcome::other;  // no way to tell
#endif
  // Unlocked, but perhaps only just made by a writer that locks it next.
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Outcome::other;
  if (now.st_size == 0 && young(now)) return Outcome::locked;
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != now.st_dev ||
      named.st_ino != now.st_ino) {
    return Outcome::other;
  }
  return ::unlinkat(folder, name, 0) == 0 ? Outcome::removed : Outcome::other;
}

// What a process remembers of a folder it replaced a file in.
struct FolderMemo {
  dev_t device = 0;
  ino_t inode = 0;
  bool settled = false;  // `modified` is the folder after this process's last replacement, all changes accounted for
  struct timespec modified {};
  std::vector<std::string> kept;  // temporaries that were locked or too young
  std::size_t filesAtReading = 0;
  std::size_t skippedReadings = 0;
};

struct FolderMemos {
  std::mutex mutex;
  std::vector<FolderMemo> folders;  // the most recently added last

  FolderMemo* find(dev_t device, ino_t inode) {
    for (FolderMemo& memo : folders) {
      if (memo.device == device && memo.inode == inode) return &memo;
    }
    return nullptr;
  }
};

FolderMemos& folderMemos() {
  static auto& memos = *new FolderMemos();
  return memos;
}

}  // namespace

std::string temporaryFileName(std::string_view name, long pid, unsigned n) {
  std::size_t length = std::min(name.size(), kTemporaryNamePrefix);
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "-%ld-%u", pid, n);
  std::string temporary = ".";
  temporary.append(name.substr(0, length));
  temporary.append(kTemporaryInfix);
  temporary.append(suffix + 1);
  return temporary;
}

bool isTemporaryFileName(std::string_view name, long pidLimit) noexcept {
  if (name.size() < 2 || name.front() != '.') return false;
  const std::size_t mark = name.rfind(kTemporaryInfix);
  // "." and 1 to kTemporaryNamePrefix bytes of the target's name before it.
  if (mark == std::string_view::npos || mark < 2 || mark > kTemporaryNamePrefix + 1) return false;
  const std::string_view numbers = name.substr(mark + kTemporaryInfix.size());
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return false;
  const long long pid = decimal(numbers.substr(0, dash), static_cast<long long>(pidLimit) - 1);
  return pid > 0 && decimal(numbers.substr(dash + 1), static_cast<long long>(UINT_MAX)) >= 0;
}

uid_t systemOverflowUid() noexcept {
  const long long uid = kernelSetting("/proc/sys/kernel/overflowuid", static_cast<long long>(UINT_MAX) - 1);
  return uid >= 0 ? static_cast<uid_t>(uid) : kDefaultOverflowUid;
}

long systemPidLimit() noexcept {
  const long long limit = kernelSetting("/proc/sys/kernel/pid_max", kPidHardLimit);
  return limit > 0 ? static_cast<long>(limit) : kPidHardLimit;
}

int lockTemporary(int fd) noexcept {
#ifdef F_OFD_SETLK
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
#else
  (void)fd;
  return EINVAL;
#endif
}

int namesOpenFile(int folder, const char* name, int fd) noexcept {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0) return errno;
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kTemporaryReplaced : errno;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino ? 0 : kTemporaryReplaced;
}

FolderSweep::FolderSweep(int folder) noexcept : folder_(folder) {
  try {
    sweep();
  } catch (...) {
    // Out of memory while reading the folder: it is read again next time.
    accounted_ = false;
  }
}

void FolderSweep::sweep() {
  // A process whose user the user namespace does not map reads as the
  // overflow uid, and so does every file of an owner it does not map: no
  // file of the folder can be told to be its own.
  if (::geteuid() == systemOverflowUid()) return;
  struct stat before {};
  if (::fstat(folder_, &before) != 0 || onNetworkFileSystem(folder_)) return;
  known_ = true;
  device_ = before.st_dev;
  inode_ = before.st_ino;

  bool skip = false;
  {
    FolderMemos& memos = folderMemos();
    std::lock_guard lock(memos.mutex);
    FolderMemo* memo = memos.find(device_, inode_);
    if (memo != nullptr && memo->settled && sameTime(memo->modified, modifiedAt(before)) &&
        memo->skippedReadings < 1 + memo->filesAtReading / kFilesPerSkippedReading) {
      skip = true;
      ++memo->skippedReadings;
      kept_ = memo->kept;
    }
  }
  bool removed = false;
  if (skip) {
    // The folder is as this process left it: only the writers of the
    // temporaries it kept may have ended since.
    std::vector<std::string> still;
    for (std::string& name : kept_) {
      const Outcome outcome = removeTemporary(folder_, name.c_str());
      if (outcome == Outcome::removed) {
        removed = true;
      } else if (outcome == Outcome::locked) {
        still.push_back(std::move(name));
      }
    }
    kept_ = std::move(still);
  } else {
    read_ = true;
    const int readable = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return;
    DIR* const listing = ::fdopendir(readable);
    if (listing == nullptr) {
      ::close(readable);
      return;
    }
    // Closed also when the list of kept temporaries cannot grow.
    const struct Closing {
      DIR* listing;
      ~Closing() { ::closedir(listing); }
    } closing{listing};
    const long pidLimit = systemPidLimit();
    while (const dirent* entry = ::readdir(listing)) {
      ++files_;
      if (!isTemporaryFileName(entry->d_name, pidLimit)) continue;
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      const Outcome outcome = removeTemporary(folder_, entry->d_name);
      if (outcome == Outcome::removed) {
        removed = true;
      } else if (outcome == Outcome::locked) {
        kept_.emplace_back(entry->d_name);
      }
    }
  }
  // Nothing changed the folder while it was read (this reading's own
  // removals are changes too: the next replacement reads it again).
  struct stat after {};
  accounted_ = !removed && ::fstat(folder_, &after) == 0 && sameTime(modifiedAt(after), modifiedAt(before));
}

void FolderSweep::temporaryMade() noexcept {
  struct stat now {};
  if (::fstat(folder_, &now) != 0) {
    accounted_ = false;
    return;
  }
  made_ = modifiedAt(now);
}

void FolderSweep::renaming() noexcept {
  // Another change while the temporary was written: another writer's.
  struct stat now {};
  if (::fstat(folder_, &now) != 0 || !sameTime(modifiedAt(now), made_)) accounted_ = false;
}

void FolderSweep::renamed() noexcept {
  if (known_) remember();
}

void FolderSweep::remember() noexcept {
  struct stat now {};
  const bool settled = accounted_ && ::fstat(folder_, &now) == 0;
  try {
    FolderMemos& memos = folderMemos();
    std::lock_guard lock(memos.mutex);
    FolderMemo* memo = memos.find(device_, inode_);
    if (memo == nullptr) {
      if (memos.folders.size() >= kRememberedFolders) memos.folders.erase(memos.folders.begin());
      memo = &memos.folders.emplace_back();
      memo->device = device_;
      memo->inode = inode_;
    }
    memo->settled = settled;
    memo->modified = modifiedAt(now);
    memo->kept = std::move(kept_);
    if (read_) {
      memo->filesAtReading = files_;
      memo->skippedReadings = 0;
    }
  } catch (...) {
    // Out of memory: the folder is read again next time, as it would be
    // by a process that never wrote there.
    kept_.clear();
  }
}

}  // namespace vantrel
