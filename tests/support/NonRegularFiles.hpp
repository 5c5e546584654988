// What a user may leave where a file is read: a FIFO (whose opening waits
// for a writer, whose reading waits for data), a character device that
// never ends (/dev/zero), a folder, a socket, and a symbolic link to each.
// Each kind is put at a path of its choice, for the readers' tables.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::testing {

struct NonRegularKind {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;  // puts the kind at the path
};

namespace detail {
inline void makeFifo(const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0644); }
inline void makeFolder(const std::filesystem::path& p) { std::filesystem::create_directory(p); }
inline void makeSocket(const std::filesystem::path& p) {
  // The socket file stays after its descriptor is closed.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
  (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}
// A device node of its own that reads as /dev/zero does, made where the
// process may (as root); elsewhere a link to /dev/zero itself, which such a
// process cannot replace. A test that writes where a file is read never
// reaches the system's own node as root.
inline void makeDevice(const std::filesystem::path& p) {
  if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) std::filesystem::create_symlink("/dev/zero", p);
}
// A link beside the path to a thing of the kind made under another name.
inline std::function<void(const std::filesystem::path&)> linkTo(void (*make)(const std::filesystem::path&)) {
  return [make](const std::filesystem::path& p) {
    const std::filesystem::path target = p.parent_path() / (p.filename().string() + ".target");
    make(target);
    std::filesystem::create_symlink(target, p);
  };
}
}  // namespace detail

// Every kind; the character device reads as /dev/zero (see makeDevice), and
// once more through a link to it.
inline std::vector<NonRegularKind> nonRegularKinds() {
  return {
      {"a FIFO", detail::makeFifo},
      {"a character device", detail::makeDevice},
      {"a folder", detail::makeFolder},
      {"a socket", detail::makeSocket},
      {"a link to a FIFO", detail::linkTo(detail::makeFifo)},
      {"a link to a character device", detail::linkTo(detail::makeDevice)},
      {"a link to a folder", detail::linkTo(detail::makeFolder)},
      {"a link to a socket", detail::linkTo(detail::makeSocket)},
  };
}

}  // namespace vantrel::testing
