#include "utils/filesystem/FileInput.hpp"

#include <cerrno>
#include <new>

namespace vantrel {

std::ifstream openFileForReading(const std::string& path, std::ios::openmode mode) {
  errno = 0;
  std::ifstream in(path, mode | std::ios::in);
  if (!in.is_open() && errno == ENOMEM) throw std::bad_alloc();
  return in;
}

}  // namespace vantrel
