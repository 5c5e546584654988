#include "utils/filesystem/TemporaryFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace vantrel {

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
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

// A decimal number of at most 18 digits without sign or leading zero; -1
// when the text is none.
long long decimal(std::string_view text) {
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text.front() == '0')) return -1;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Whether the process no longer runs: gone (ESRCH) or a zombie, which
// writes nothing more. Anything unsure counts as running.
bool processEnded(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
#ifdef __linux__
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return false;
    // "<pid> (<command>) <state> ...": the command may hold ") ".
    const std::string_view stat(text, static_cast<std::size_t>(n));
    const std::size_t close = stat.rfind(") ");
    return close != std::string_view::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
#else
    return false;
#endif
  }
  return errno == ESRCH;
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

// Removes the temporary `name` of the folder when it is a regular file.
// Whether it is gone.
bool removeTemporary(int folder, const char* name) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode)) return false;
  return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
}

// What a process remembers of a folder it replaced a file in.
struct FolderMemo {
  dev_t device = 0;
  ino_t inode = 0;
  bool settled = false;  // `modified` is the folder after this process's last replacement, all changes accounted for
  struct timespec modified {};
  std::vector<FolderSweep::Kept> kept;  // live writers' temporaries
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
  temporary.append(kTemporaryMark);
  temporary.append(suffix + 1);
  return temporary;
}

long temporaryFileWriter(std::string_view name) noexcept {
  if (name.size() < 2 || name.front() != '.') return 0;
  const std::size_t mark = name.rfind(kTemporaryMark);
  // "." and 1 to kTemporaryNamePrefix bytes of the target's name before it.
  if (mark == std::string_view::npos || mark < 2 || mark > kTemporaryNamePrefix + 1) return 0;
  const std::string_view numbers = name.substr(mark + kTemporaryMark.size());
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return 0;
  const long long pid = decimal(numbers.substr(0, dash));
  if (pid <= 0 || decimal(numbers.substr(dash + 1)) < 0 || pid > static_cast<long long>(0x7FFFFFFF)) return 0;
  return static_cast<long>(pid);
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
  struct stat before {};
  if (::fstat(folder_, &before) != 0 || onNetworkFileSystem(folder_)) return;
  known_ = true;
  device_ = before.st_dev;
  inode_ = before.st_ino;
  const long self = static_cast<long>(::getpid());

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
    // The folder is as this process left it: only its live writers may
    // have ended since.
    std::vector<Kept> still;
    for (Kept& k : kept_) {
      if (processEnded(k.pid) && removeTemporary(folder_, k.name.c_str())) {
        removed = true;
      } else {
        still.push_back(std::move(k));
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
    while (const dirent* entry = ::readdir(listing)) {
      ++files_;
      const long pid = temporaryFileWriter(entry->d_name);
      if (pid == 0 || pid == self) continue;
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      if (processEnded(pid) && removeTemporary(folder_, entry->d_name)) {
        removed = true;
      } else {
        kept_.push_back(Kept{entry->d_name, pid});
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
