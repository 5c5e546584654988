// A write of the library in another process, stopped inside it, as a
// writer that is killed in the middle of its file would be: the child
// process (fork) runs the write with the calls through which the library
// writes its files (fileWriteCalls) replaced, and the first write into a
// file whose path holds a given text takes half of its bytes; then the
// child tells the parent the file's path and waits, alive, until the parent
// lets it go on (resume) or kills it (or ends). The child reports how its
// write ended: "saved", or "failed " and the exception's text. The parent
// waits for each report at most 30 seconds.
//
// The child may run as a plain process, as a process of a pid namespace of
// its own (with a chosen pid there, as a container's process would have),
// or as a thread of a process whose main thread has ended (pthread_exit).
//
// Fork only from a test that runs no other thread at that point.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "utils/filesystem/FileOutput.hpp"

namespace vantrel::testing {

class StoppedWriter {
 public:
  enum class Host {
    process,            // a child process
    ownPidNamespace,    // a process of a pid namespace of its own, with the pid given
    threadOfEndedMain,  // a thread of a child process whose main thread has ended
  };

  // Starts the child, which runs `write` and stops in the first write of a
  // file whose path holds `namePart`.
  StoppedWriter(std::string namePart, const std::function<void()>& write, Host host = Host::process,
                long pidInNamespace = 0) {
    int report[2];
    int resume[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(resume, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(resume[1]);
      // Ends with the test, whatever happens to it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(3);
      child().namePart = std::move(namePart);
      child().report = report[1];
      child().resume = resume[0];
      if (host == Host::ownPidNamespace) enterPidNamespace(pidInNamespace);
      installFileWriteCalls(&calls());
      if (host == Host::threadOfEndedMain) {
        std::thread([writing = write] { runAndReport(writing); }).detach();
        // The main thread ends as pthread_exit ends it, but without unwinding
        // through the test's frames (whose catch-all would stop the unwind):
        // the thread's own exit, the process going on with its other thread.
        ::syscall(SYS_exit, 0);
      }
      runAndReport(write);
    }
    ::close(report[1]);
    ::close(resume[0]);
    if (pid_ < 0) {
      ::close(report[0]);
      ::close(resume[1]);
      return;
    }
    report_ = report[0];
    resume_ = resume[1];
    const std::string first = readLine();
    if (first.rfind("stopped ", 0) == 0) {
      stoppedIn_ = first.substr(8);
    } else if (first.rfind("cannot ", 0) == 0) {
      cannot_ = first;
    } else {
      outcome_ = first;
    }
  }
  ~StoppedWriter() {
    kill();
    if (report_ >= 0) ::close(report_);
    if (resume_ >= 0) ::close(resume_);
  }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;

  // The path of the file the child stopped in; empty when it did not stop.
  const std::string& stoppedIn() const { return stoppedIn_; }
  // Why the child could not be started as asked ("cannot ..."), or empty.
  const std::string& cannot() const { return cannot_; }
  long pid() const { return static_cast<long>(pid_); }
  // Lets the stopped write go on and returns how the write ended: "saved"
  // or "failed <text>" (empty when the child did not report within 30 s).
  std::string resume() {
    if (outcome_.empty() && resume_ >= 0 && ::write(resume_, "go\n", 3) == 3) outcome_ = readLine();
    return outcome_;
  }
  // How the write ended when it never stopped ("saved" or "failed <text>").
  const std::string& outcome() const { return outcome_; }
  // A pid that no process of this pid namespace has, below the system's
  // bound (0 when there is none): one for a writer of another namespace.
  static long freePid() {
    long limit = 32768;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
      if (std::fscanf(f, "%ld", &limit) != 1) limit = 32768;
      std::fclose(f);
    }
    for (long pid = limit - 1; pid > 1000; --pid) {
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return pid;
    }
    return 0;
  }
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
    int resume = -1;
    int stopAt = -1;  // the descriptor of the file to stop in
    std::string path;
    bool stopped = false;
  };
  static Child& child() {
    static Child& c = *new Child();
    return c;
  }

  static void tell(const std::string& line) {
    if (::write(child().report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  }

  static void runAndReport(const std::function<void()>& write) {
    std::string outcome = "saved\n";
    try {
      write();
    } catch (const std::exception& e) {
      outcome = std::string("failed ") + e.what() + "\n";
    } catch (...) {
      outcome = "failed\n";
    }
    tell(outcome);
    ::_exit(0);
  }

  // Ends this process once the child `pid` has ended.
  [[noreturn]] static void waitThenExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ::_exit(0);
  }

  // Moves the rest of the child into a pid namespace of its own: this
  // process waits there as the namespace's first process (pid 1), and the
  // writer it starts gets `pid` (when above 1) through the namespace's
  // last-pid setting. Reports "cannot ..." and ends where that fails.
  static void enterPidNamespace(long pid) {
    if (::unshare(CLONE_NEWPID) != 0) {
      tell(std::string("cannot make a pid namespace: ") + std::strerror(errno) + "\n");
      ::_exit(0);
    }
    const pid_t first = ::fork();
    if (first < 0) ::_exit(6);
    if (first > 0) {
      // Outside: waits for the namespace's first process, and takes it along
      // when killed (its death signal).
      waitThenExit(first);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (pid > 1) {
      const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      const std::string last = std::to_string(pid - 1);
      if (fd < 0 || ::write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size())) {
        tell(std::string("cannot choose a pid in the namespace: ") + std::strerror(errno) + "\n");
        ::_exit(0);
      }
      ::close(fd);
      const pid_t writer = ::fork();
      if (writer < 0) ::_exit(7);
      if (writer > 0) waitThenExit(writer);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getpid() != pid) {
        tell("cannot choose a pid in the namespace: another process took it\n");
        ::_exit(0);
      }
    }
  }

  std::string readLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{report_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      char buffer[256];
      const ssize_t n = ::read(report_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  static std::string pathOf(int fd) {
    char path[PATH_MAX];
    // The calling thread's view: /proc/self is gone once the main thread ended.
    const ssize_t n = ::readlink(("/proc/thread-self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
  }

  // The file opened as `name` in the folder is the one to stop in when the
  // name holds the text.
  static int opened(int fd, int folder, const char* name) {
    if (fd >= 0 && child().stopAt < 0 && std::string(name).find(child().namePart) != std::string::npos) {
      child().path = pathOf(folder) + "/" + name;
      child().stopAt = fd;
    }
    return fd;
  }
  static int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
  static int openat(int folder, const char* name, int flags, mode_t mode) {
    return opened(::openat(folder, name, flags, mode), folder, name);
  }
  static int openUnnamed(int folder, const char* name, int flags, mode_t mode) {
    return opened(::openat(folder, ".", flags | O_TMPFILE, mode), folder, name);
  }
  static ssize_t pwrite(int fd, const void* data, std::size_t n, off_t offset) {
    if (fd != child().stopAt || child().stopped || n < 2) return ::pwrite(fd, data, n, offset);
    child().stopped = true;
    const ssize_t half = ::pwrite(fd, data, n / 2, offset);
    if (half < 0) ::_exit(4);
    tell("stopped " + child().path + "\n");
    // Waits to be let go on (or killed).
    char go[3];
    for (;;) {
      const ssize_t r = ::read(child().resume, go, sizeof go);
      if (r > 0) break;
      if (r < 0 && errno == EINTR) continue;
      for (;;) ::pause();  // the parent is gone: the death signal ends this
    }
    return half;  // a short write: the library writes the rest
  }
  static int fsync(int fd) { return ::fsync(fd); }
  static int close(int fd) {
    if (fd == child().stopAt && !child().stopped) child().stopAt = -1;  // that name was not taken
    return ::close(fd);
  }
  static const FileWriteCalls& calls() {
    static const FileWriteCalls c{&StoppedWriter::open,  &StoppedWriter::pwrite, &StoppedWriter::fsync,
                                  &StoppedWriter::close, &StoppedWriter::openat, &StoppedWriter::openUnnamed};
    return c;
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int resume_ = -1;
  std::string pending_;
  std::string stoppedIn_;
  std::string cannot_;
  std::string outcome_;
};

}  // namespace vantrel::testing
