// The temporary files that replacements (replaceFile) write beside the file
// they replace: their names, the lock by which their writer shows that it
// still writes one, and the removal of those that writers killed inside
// their write left behind.
//
// A writer holds an open-file-description lock (a write lock on the whole
// file, F_OFD_SETLK) on its temporary from before the temporary has a name
// in the folder until it is renamed over its target or removed. The kernel
// drops that lock when the last descriptor of the file's opening closes,
// also when the writer is killed, whatever its pid namespace, container or
// thread layout: a temporary whose lock another process can take has no
// writer any more. A pid in a name tells nothing about its writer: pids of
// other namespaces, reused pids and processes whose main thread ended look
// alike from outside.
//
// Where the file system can make an unnamed file (O_TMPFILE), the writer
// makes it, locks it and only then links it under its name, so nobody sees
// the name unlocked. Where it cannot, the writer makes the named file
// (O_CREAT | O_EXCL) and locks it at once: a sweep in between would find it
// unlocked, and so keeps any temporary that is empty and was modified less
// than kYoungTemporarySeconds ago. Should a sweep still take such a file
// (a writer stopped that long between its create and its lock), the writer
// finds before its rename that its name no longer names its file, and its
// save fails: a save never renames a file it did not write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Bytes of the target's name in the name of its temporary file.
inline constexpr std::size_t kTemporaryNamePrefix = 32;
// An empty temporary without lock younger than this may be one whose writer
// has made it but not yet locked it, and stays.
inline constexpr long kYoungTemporarySeconds = 60;
// The mode bit that a temporary carries while it is written (the sticky bit:
// it means nothing for a regular file, and no program sets it on one), so
// that a file some other program named alike is never taken for one. The
// final mode replaces it before the rename.
inline constexpr mode_t kTemporaryMark = S_ISVTX;

// "." + the first kTemporaryNamePrefix bytes of `name` at most (cut at a
// character boundary) + ".tmp-<pid>-<n>": short whatever the name's length,
// so it fits wherever the name fits.
std::string temporaryFileName(std::string_view name, long pid, unsigned n);
// Whether `name` is exactly a name that temporaryFileName gives: "." and 1
// to kTemporaryNamePrefix bytes, ".tmp-", a pid of 1 to below `pidLimit`
// and a count that fits an unsigned, both decimal without sign or leading
// zero.
bool isTemporaryFileName(std::string_view name, long pidLimit) noexcept;
// The uid that a user namespace shows for every user it does not map
// (/proc/sys/kernel/overflowuid), or kDefaultOverflowUid where it cannot be
// read. It is nobody's: a process that runs as it cannot tell its own files
// from those of the users its namespace does not map.
inline constexpr uid_t kDefaultOverflowUid = 65534;
uid_t systemOverflowUid() noexcept;
// The system's bound on pids (/proc/sys/kernel/pid_max: every pid is below
// it), or the kernel's hard limit where it cannot be read.
long systemPidLimit() noexcept;

// Takes the writer's lock on the temporary open at fd (for writing): 0, or
// the errno of the failure (EAGAIN: another holds a lock on it; EINVAL,
// ENOLCK or EOPNOTSUPP: no such locks here, where the temporary goes
// without one, and no sweep here can take one either).
int lockTemporary(int fd) noexcept;
// Whether the name `name` in the folder still names the file open at fd
// (same device and inode): 0, or the errno that tells why not (also
// kTemporaryReplaced for another file under the name).
int namesOpenFile(int folder, const char* name, int fd) noexcept;

// The sweep of the folder of one replacement, made by replaceFile before it
// makes its temporary file and told of each of its later steps; used by
// one thread. It never fails: what it cannot read or remove stays for a
// later replacement into the folder.
//
// The sweep removes an entry of the folder only when all of these hold: its
// name is exactly a temporary's (isTemporaryFileName); it is a regular file
// (opened without following a link, without blocking) with one link, owned
// by the process's effective user, with its owner's read and write bits and
// kTemporaryMark, not empty or older than kYoungTemporarySeconds; the sweep
// takes a lock on it itself (a read lock, which a writer's lock refuses);
// and, with that lock held, the name still names the file it opened. Any
// error, a file system without these locks, and a network file system
// (where the lock may be another machine's and not seen here) keep the
// file. This process's own temporaries are locked like every other.
//
// Reading a folder of thousands of files at every replacement into it would
// make a run that writes thousands of them quadratic. So each process
// remembers, per folder, the folder's modification time after its own last
// replacement there, when every change since its last reading was its own
// (the time did not move while it read the folder, nor between making its
// temporary and renaming it), and the locked temporaries it met. A
// replacement that finds the folder at that time only tries again to take
// the locks of those temporaries; any other change to the folder (another
// process's temporary, its replacement, a removal) moves the time, and the
// folder is read again. Where the file system stamps changes with the clock
// tick, a change in the same tick as one of this process's own may hide
// behind it (where a change after a query of the time gets a finer stamp,
// as on Linux 6.13 and later, none does): so the folder is read again at
// the latest after 1 + (files at the last reading) / 16 replacements, which
// keeps the cost of the readings at a few names per replacement.
class FolderSweep {
 public:
  // Sweeps the folder open at `folder` (any descriptor of it, also O_PATH;
  // the caller keeps it open while the sweep lives).
  explicit FolderSweep(int folder) noexcept;
  FolderSweep(const FolderSweep&) = delete;
  FolderSweep& operator=(const FolderSweep&) = delete;

  // The replacement made its temporary file in the folder.
  void temporaryMade() noexcept;
  // It renames it over the target next.
  void renaming() noexcept;
  // It renamed it: the folder as it is now is what the next replacement of
  // this process in the folder compares with.
  void renamed() noexcept;

 private:
  void sweep();
  void remember() noexcept;

  int folder_;
  bool known_ = false;      // the folder's identity was read
  bool accounted_ = false;  // every change since the reading was this process's own
  bool read_ = false;       // the folder was read (not only its kept temporaries tried)
  dev_t device_ = 0;
  ino_t inode_ = 0;
  struct timespec made_ {};
  std::vector<std::string> kept_;  // temporaries that were locked or too young
  std::size_t files_ = 0;          // names the reading met
};

}  // namespace vantrel
