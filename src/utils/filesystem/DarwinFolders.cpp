// The folder lookup of the macOS build: the executable's path comes from the
// dynamic loader; everything else is the platform-neutral darwinFolder.
#include <mach-o/dyld.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utils/filesystem/FolderLookup.hpp"
#include "utils/filesystem/Folders.hpp"

namespace vantrel {

namespace {

std::optional<std::string> loaderExecutablePath() {
  char buffer[1024] = {};
  std::uint32_t size = sizeof buffer;
  // A path that does not fit makes the lookup fall back to the home directory.
  if (_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

std::string vqFolder(std::uint32_t type, const std::string& /*applicationName*/) {
  FolderProviders providers = systemFolderProviders();
  providers.executablePath = loaderExecutablePath;
  return darwinFolder(type, providers);
}

}  // namespace vantrel
