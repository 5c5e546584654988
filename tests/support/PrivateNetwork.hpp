// Test code in a network namespace of its own: a thread leaves the
// process's network namespace for a new one (which takes root, or the right
// to administer namespaces), brings its loopback interface up and gives it
// the further IPv4 addresses asked for, then runs the code. Sockets made by
// that thread, and by the threads it starts, live in the new namespace
// alone: no other process sends to them or takes their ports, and the
// process's other threads stay where they were. The namespace ends with
// the thread.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

// Runs `body` on such a thread and waits until it ends; an exception of
// `body` is thrown again here. Returns why no namespace could be made (and
// `body` did not run), or the empty text; a test skips with that reason:
//   const std::string none = runInPrivateNetwork([&] { ... });
//   if (!none.empty()) GTEST_SKIP() << none;
// Objects with sockets (responders, front ends) are made inside `body`.
inline std::string runInPrivateNetwork(const std::function<void()>& body,
                                       const std::vector<std::string>& moreAddresses = {}) {
  std::string failure;
  std::exception_ptr thrown;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("no network namespace of its own can be made here (") + std::strerror(errno) +
                "; it takes root or CAP_SYS_ADMIN)";
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::string("no socket in the new network namespace: ") + std::strerror(errno);
      return;
    }
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &loopback) != 0 ||
        (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback)) != 0) {
      failure = std::string("the loopback interface of the new namespace stays down: ") + std::strerror(errno);
    }
    // Each further address on a label of its own ("lo:1", ...).
    for (std::size_t n = 0; failure.empty() && n < moreAddresses.size(); ++n) {
      ifreq alias{};
      std::strncpy(alias.ifr_name, ("lo:" + std::to_string(n + 1)).c_str(), IFNAMSIZ - 1);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      if (::inet_pton(AF_INET, moreAddresses[n].c_str(), &address.sin_addr) != 1) {
        failure = "no IPv4 address: " + moreAddresses[n];
        break;
      }
      std::memcpy(&alias.ifr_addr, &address, sizeof address);
      if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) {
        failure = "cannot add the address " + moreAddresses[n] + ": " + std::strerror(errno);
      }
    }
    ::close(fd);
    if (!failure.empty()) return;
    try {
      body();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  thread.join();
  if (thrown) std::rethrow_exception(thrown);
  return failure;
}

}  // namespace vantrel::testing
