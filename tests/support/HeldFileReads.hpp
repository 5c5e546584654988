// Holds the library's reads of chosen files, as a disk that stopped
// answering would: while a HeldFileReads lives and is not released, every
// read through fileReadCalls() of a file whose path contains the given text
// waits; release() lets them (and all later ones) go on as the system's
// reads. A test sees a thread held in such a read through entered().
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "utils/filesystem/FileInput.hpp"

namespace vantrel::testing {

class HeldFileReads {
 public:
  explicit HeldFileReads(std::string pathPart) {
    {
      std::lock_guard lock(state().mutex);
      state().pathPart = std::move(pathPart);
      state().held = true;
      state().entered = 0;
    }
    previous_ = installFileReadCalls(&calls());
  }
  // Releases the reads still held; they finish before the calls go back.
  ~HeldFileReads() {
    release();
    installFileReadCalls(previous_);
  }
  HeldFileReads(const HeldFileReads&) = delete;
  HeldFileReads& operator=(const HeldFileReads&) = delete;

  // Reads of the matched files that have begun (held or not).
  std::uint64_t entered() const {
    std::lock_guard lock(state().mutex);
    return state().entered;
  }
  // Lets every held and later read go on.
  void release() {
    std::lock_guard lock(state().mutex);
    state().held = false;
    state().changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string pathPart;
    bool held = false;
    std::uint64_t entered = 0;
  };
  static State& state() {
    static State& s = *new State();
    return s;
  }
  static bool matches(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)).find(state().pathPart) != std::string::npos;
  }
  // Waits while the reads of the file are held (a test that never releases
  // them still ends: its destructor releases).
  static void admit(int fd) {
    std::unique_lock lock(state().mutex);
    if (!matches(fd)) return;
    ++state().entered;
    state().changed.notify_all();
    state().changed.wait(lock, [] { return !state().held; });
  }
  static ssize_t read(int fd, void* data, std::size_t n) {
    admit(fd);
    return ::read(fd, data, n);
  }
  static ssize_t pread(int fd, void* data, std::size_t n, off_t offset) {
    admit(fd);
    return ::pread(fd, data, n, offset);
  }
  static const FileReadCalls& calls() {
    static const FileReadCalls c{&HeldFileReads::read, &HeldFileReads::pread};
    return c;
  }

  const FileReadCalls* previous_ = nullptr;
};

}  // namespace vantrel::testing
