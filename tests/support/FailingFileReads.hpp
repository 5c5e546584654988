// Makes chosen file reads of the library fail or come back short, without a
// broken disk: while a FailingFileReads lives, the system calls through
// which the library reads its files (fileReadCalls) answer as a failing disk
// would for the files whose path contains a given text. The reads of those
// files are counted from 1; from the read numbered `fromRead` on, every one
// fails with the error (a disk that has gone bad), or every one hands over
// at most half of what it is asked for (short reads, which a reader must go
// on after).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "utils/filesystem/FileInput.hpp"

namespace vantrel::testing {

struct ReadFault {
  enum Kind { failing, shortReads };
  Kind kind = failing;
  std::string pathPart;        // only files whose path holds this text; empty: every file
  std::uint64_t fromRead = 1;  // the first read (of the matched files) that the fault meets
  int error = EIO;
};

class FailingFileReads {
 public:
  explicit FailingFileReads(ReadFault fault) {
    std::lock_guard lock(state().mutex);
    state().fault = std::move(fault);
    state().reads = 0;
    state().failures = 0;
    previous_ = installFileReadCalls(&calls());
  }
  ~FailingFileReads() { installFileReadCalls(previous_); }
  FailingFileReads(const FailingFileReads&) = delete;
  FailingFileReads& operator=(const FailingFileReads&) = delete;

  // Reads of the matched files, also those the fault met.
  std::uint64_t reads() const {
    std::lock_guard lock(state().mutex);
    return state().reads;
  }
  // Reads the fault met (failed or cut short).
  std::uint64_t failures() const {
    std::lock_guard lock(state().mutex);
    return state().failures;
  }

 private:
  struct State {
    std::mutex mutex;
    ReadFault fault;
    std::uint64_t reads = 0;
    std::uint64_t failures = 0;
  };
  static State& state() {
    static State& s = *new State();
    return s;
  }
  // The descriptor's path, as the system names it.
  static bool matches(int fd) {
    if (state().fault.pathPart.empty()) return true;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)).find(state().fault.pathPart) != std::string::npos;
  }
  // The count the read may hand over, or -1 when it fails (errno set).
  static ssize_t admit(int fd, std::size_t& n) {
    std::lock_guard lock(state().mutex);
    if (!matches(fd)) return 0;
    if (++state().reads < state().fault.fromRead) return 0;
    ++state().failures;
    if (state().fault.kind == ReadFault::failing) {
      errno = state().fault.error;
      return -1;
    }
    if (n > 1) n /= 2;
    return 0;
  }
  static ssize_t read(int fd, void* data, std::size_t n) {
    if (admit(fd, n) < 0) return -1;
    return ::read(fd, data, n);
  }
  static ssize_t pread(int fd, void* data, std::size_t n, off_t offset) {
    if (admit(fd, n) < 0) return -1;
    return ::pread(fd, data, n, offset);
  }
  static const FileReadCalls& calls() {
    static const FileReadCalls c{&FailingFileReads::read, &FailingFileReads::pread};
    return c;
  }

  const FileReadCalls* previous_ = nullptr;
};

}  // namespace vantrel::testing
