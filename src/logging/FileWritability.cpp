#include "logging/FileWritability.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vantrel {

bool canWriteFile(const std::filesystem::path& path) {
  // An existing entry is inspected but never opened: opening for writing
  // would truncate a user's file, and removing it would lose it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    if (::access(path.c_str(), W_OK) != 0) return false;
  }
  // mkostemp creates the file exclusively (O_EXCL) under a name nobody else
  // holds, so the later removal can only delete our own probe.
  std::string probe = path.string() + ".probe-XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  std::filesystem::remove(probe);  // throws filesystem_error on failure
  return true;
}

}  // namespace vantrel
