// A write of the library in another process, stopped inside it, as a
// writer that is killed in the middle of its file would be: the child
// process (fork) runs the write with the calls through which the library
// writes its files (fileWriteCalls) replaced, and the first write into a
// file whose name holds a given text takes half of its bytes; then the
// child tells the parent the file's path and waits, alive, until the parent
// kills it (or ends). The parent waits for that at most 30 seconds.
//
// Fork only from a test that runs no other thread at that point.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <string>

#include "utils/filesystem/FileOutput.hpp"

namespace vantrel::testing {

class StoppedWriter {
 public:
  // Starts the child, which runs `write` and stops in the first write of a
  // file whose name holds `namePart`.
  StoppedWriter(std::string namePart, const std::function<void()>& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Ends with the test, whatever happens to it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(3);
      child().namePart = std::move(namePart);
      child().report = fds[1];
      installFileWriteCalls(&calls());
      try {
        write();
      } catch (...) {}
      ::_exit(2);  // never met the file: the parent reads the end of the pipe
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    readReport(fds[0]);
    ::close(fds[0]);
  }
  ~StoppedWriter() { kill(); }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;

  // The path of the file the child stopped in; empty when it did not stop.
  const std::string& stoppedIn() const { return stoppedIn_; }
  long pid() const { return static_cast<long>(pid_); }
  // Kills the child and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }

 private:
  struct Child {
    std::string namePart;
    int report = -1;
    int stopAt = -1;  // the descriptor of the file to stop in
    std::string path;
  };
  static Child& child() {
    static Child& c = *new Child();
    return c;
  }

  void readReport(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
      if (const std::size_t end = text.find('\n'); end != std::string::npos) {
        stoppedIn_ = text.substr(0, end);
        return;
      }
    }
  }

  static int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
  static int openat(int folder, const char* name, int flags, mode_t mode) {
    const int fd = ::openat(folder, name, flags, mode);
    if (fd >= 0 && child().stopAt < 0 && std::string(name).find(child().namePart) != std::string::npos) {
      char folderPath[PATH_MAX];
      const ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), folderPath, sizeof folderPath - 1);
      child().path = (n > 0 ? std::string(folderPath, static_cast<std::size_t>(n)) : std::string()) + "/" + name;
      child().stopAt = fd;
    }
    return fd;
  }
  static ssize_t pwrite(int fd, const void* data, std::size_t n, off_t offset) {
    if (fd != child().stopAt || n < 2) return ::pwrite(fd, data, n, offset);
    if (::pwrite(fd, data, n / 2, offset) < 0) ::_exit(4);
    const std::string line = child().path + "\n";
    if (::write(child().report, line.data(), line.size()) < 0) ::_exit(5);
    for (;;) ::pause();
  }
  static int fsync(int fd) { return ::fsync(fd); }
  static int close(int fd) { return ::close(fd); }
  static const FileWriteCalls& calls() {
    static const FileWriteCalls c{&StoppedWriter::open, &StoppedWriter::pwrite, &StoppedWriter::fsync,
                                  &StoppedWriter::close, &StoppedWriter::openat};
    return c;
  }

  pid_t pid_ = -1;
  std::string stoppedIn_;
};

}  // namespace vantrel::testing
