// The temporary files that replacements (replaceFile) write beside the file
// they replace: their names, which tell the process that writes each, and
// the removal of those that a process left behind when it was killed inside
// its write. Several processes may write into one folder at a time: a
// temporary is removed only once the process named in it no longer runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Bytes of the target's name in the name of its temporary file.
inline constexpr std::size_t kTemporaryNamePrefix = 32;

// "." + the first kTemporaryNamePrefix bytes of `name` at most (cut at a
// character boundary) + ".tmp-<pid>-<n>": short whatever the name's length,
// so it fits wherever the name fits.
std::string temporaryFileName(std::string_view name, long pid, unsigned n);
// The process that made the temporary file called `name` (a name that
// temporaryFileName gives), or 0 when the name is no such name.
long temporaryFileWriter(std::string_view name) noexcept;

// The sweep of the folder of one replacement, made by replaceFile before it
// makes its temporary file and told of each of its later steps; used by
// one thread. It never fails: what it cannot read or remove stays for a
// later replacement into the folder.
//
// The sweep removes the regular files of the folder whose names are
// temporaries of processes that no longer run (kill(pid, 0) answers ESRCH,
// or the process is a zombie), and keeps every other: this process's own
// (some thread may be writing it), those of live processes (EPERM: another
// user's) and any it is unsure of. A process whose pid was taken again
// leaves its temporary for good, which does no harm. Nothing is removed on a
// network file system, where the pid may be another machine's.
//
// Reading a folder of thousands of files at every replacement into it would
// make a run that writes thousands of them quadratic. So each process
// remembers, per folder, the folder's modification time after its own last
// replacement there, when every change since its last reading was its own
// (the time did not move while it read the folder, nor between making its
// temporary and renaming it), and the live writers' temporaries it met. A
// replacement that finds the folder at that time only asks again whether
// those writers still run; any other change to the folder (another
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

  struct Kept {
    std::string name;
    long pid;
  };

 private:
  void sweep();
  void remember() noexcept;

  int folder_;
  bool known_ = false;      // the folder's identity was read
  bool accounted_ = false;  // every change since the reading was this process's own
  bool read_ = false;       // the folder was read (not only its kept temporaries asked after)
  dev_t device_ = 0;
  ino_t inode_ = 0;
  struct timespec made_ {};
  std::vector<Kept> kept_;  // live writers' temporaries
  std::size_t files_ = 0;   // names the reading met
};

}  // namespace vantrel
