// The folder lookup of the Linux build.
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "api/common/VQException.hpp"
#include "utils/filesystem/FolderLookup.hpp"
#include "utils/filesystem/Folders.hpp"

namespace vantrel {

namespace {

// The directory above the one that holds the running program; empty when the
// program's path cannot be read or has no two directory levels above it.
std::string installationDirectory() {
  namespace fs = boost::filesystem;
  std::vector<char> buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      const fs::path exe(std::string(buffer.data(), static_cast<std::size_t>(n)));
      const fs::path p1 = exe.parent_path();
      if (!p1.empty() && !p1.parent_path().empty()) return p1.parent_path().string();
      return {};
    }
    // The link filled the buffer and may be cut: read it again with more room.
    if (buffer.size() >= (1u << 16)) return {};
    buffer.assign(buffer.size() * 2, '\0');
  }
}

}  // namespace

std::string vqFolder(std::uint32_t type, const std::string& /*applicationName*/) {
  if (type == static_cast<std::uint32_t>(FolderType::installation)) {
    std::string dir = installationDirectory();
    if (!dir.empty()) return dir;
  } else if (type > static_cast<std::uint32_t>(FolderType::installation)) {
    VQ_THROW(VQException("Unknown directory type."));
  }
  return homeDirectoryFrom(systemFolderProviders());
}

}  // namespace vantrel
