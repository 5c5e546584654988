// Makes chosen file writes of the library fail, without root or a small file
// system: while a FailingFileWrites lives, the system calls through which
// the library writes its files (fileWriteCalls) answer as a full or broken
// disk would for the files whose path contains a given text. The points: the
// open itself ("before the first byte"), a budget of bytes that the matched
// files may take in all (a disk with that much room left: the write that
// crosses it is cut short, the next one fails), and the close. One at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/filesystem/FileOutput.hpp"

namespace vantrel::testing {

struct FileFault {
  enum Point { atOpen, afterBytes, atClose };
  Point point = afterBytes;
  std::string pathPart;     // only files whose path holds this text; empty: every file
  std::uint64_t bytes = 0;  // afterBytes: what the matched files may take in all
  int error = ENOSPC;
};

class FailingFileWrites {
 public:
  explicit FailingFileWrites(FileFault fault) {
    std::lock_guard lock(state().mutex);
    state().fault = std::move(fault);
    state().used = 0;
    state().failures = 0;
    state().matched.clear();
    state().opened.clear();
    previous_ = installFileWriteCalls(&calls());
  }
  ~FailingFileWrites() { installFileWriteCalls(previous_); }
  FailingFileWrites(const FailingFileWrites&) = delete;
  FailingFileWrites& operator=(const FailingFileWrites&) = delete;

  // Bytes the matched files took (with a budget of afterBytes: at most it).
  std::uint64_t bytesWritten() const {
    std::lock_guard lock(state().mutex);
    return state().used;
  }
  // The paths of every open, in order (also of those made to fail).
  std::vector<std::string> opened() const {
    std::lock_guard lock(state().mutex);
    return state().opened;
  }
  // Calls that were made to fail (a short write counts once it fails).
  std::uint64_t failures() const {
    std::lock_guard lock(state().mutex);
    return state().failures;
  }

 private:
  struct State {
    std::mutex mutex;
    FileFault fault;
    std::uint64_t used = 0;
    std::uint64_t failures = 0;
    std::map<int, bool> matched;  // descriptor -> whether its path matched
    std::vector<std::string> opened;
  };
  static State& state() {
    static State& s = *new State();
    return s;
  }
  static bool matches(const char* path) {
    return state().fault.pathPart.empty() || std::string(path).find(state().fault.pathPart) != std::string::npos;
  }
  // An open of the file at path (as the system's open or openat would do
  // it, in `opening`), or its failure when the fault is the open.
  template <class Opening>
  static int openPath(const std::string& path, const Opening& opening) {
    std::lock_guard lock(state().mutex);
    state().opened.push_back(path);
    const bool hit = matches(path.c_str());
    if (hit && state().fault.point == FileFault::atOpen) {
      ++state().failures;
      errno = state().fault.error;
      return -1;
    }
    const int fd = opening();
    if (fd >= 0) state().matched[fd] = hit;
    return fd;
  }
  static int open(const char* path, int flags, mode_t mode) {
    return openPath(path, [&] { return ::open(path, flags, mode); });
  }
  // The file's path is its folder's, as the system names the descriptor,
  // and the name.
  static int openat(int folder, const char* name, int flags, mode_t mode) {
    std::string path = name;
    if (path.empty() || path.front() != '/') {
      char folderPath[PATH_MAX];
      const ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), folderPath, sizeof folderPath - 1);
      path = (n > 0 ? std::string(folderPath, static_cast<std::size_t>(n)) : std::string()) + "/" + name;
    }
    return openPath(path, [&] { return ::openat(folder, name, flags, mode); });
  }
  // An unnamed file in the folder that will be linked as `name`: its path
  // is the one it will have.
  static int openUnnamed(int folder, const char* name, int flags, mode_t mode) {
    char folderPath[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), folderPath, sizeof folderPath - 1);
    const std::string path =
        (n > 0 ? std::string(folderPath, static_cast<std::size_t>(n)) : std::string()) + "/" + name;
    return openPath(path, [&] { return ::openat(folder, ".", flags | O_TMPFILE, mode); });
  }
  static ssize_t pwrite(int fd, const void* data, std::size_t n, off_t offset) {
    std::lock_guard lock(state().mutex);
    const auto it = state().matched.find(fd);
    if (it == state().matched.end() || !it->second) return ::pwrite(fd, data, n, offset);
    if (state().fault.point != FileFault::afterBytes) {
      const ssize_t k = ::pwrite(fd, data, n, offset);
      if (k > 0) state().used += static_cast<std::uint64_t>(k);
      return k;
    }
    const std::uint64_t room = state().fault.bytes - std::min(state().used, state().fault.bytes);
    if (room == 0) {
      ++state().failures;
      errno = state().fault.error;
      return -1;
    }
    const ssize_t k = ::pwrite(fd, data, static_cast<std::size_t>(std::min<std::uint64_t>(n, room)), offset);
    if (k > 0) state().used += static_cast<std::uint64_t>(k);
    return k;
  }
  static int fsync(int fd) { return ::fsync(fd); }
  static int close(int fd) {
    std::lock_guard lock(state().mutex);
    const auto it = state().matched.find(fd);
    const bool hit = it != state().matched.end() && it->second;
    if (it != state().matched.end()) state().matched.erase(it);
    const int result = ::close(fd);
    if (hit && state().fault.point == FileFault::atClose) {
      ++state().failures;
      errno = state().fault.error;
      return -1;
    }
    return result;
  }
  static const FileWriteCalls& calls() {
    static const FileWriteCalls c{&FailingFileWrites::open,   &FailingFileWrites::pwrite,
                                  &FailingFileWrites::fsync,  &FailingFileWrites::close,
                                  &FailingFileWrites::openat, &FailingFileWrites::openUnnamed};
    return c;
  }

  const FileWriteCalls* previous_ = nullptr;
};

}  // namespace vantrel::testing
