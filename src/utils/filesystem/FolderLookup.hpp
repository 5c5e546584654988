// The platform-neutral part of the per-user folder lookup: the home directory
// and the macOS answer for every folder type, computed from small providers
// so that the logic runs (and is tested) on any platform. The providers of
// the running system are in systemFolderProviders(); the macOS build adds the
// executable-path provider of its dynamic loader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantrel {

struct FolderProviders {
  // The value of an environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(const char* name)> environment;
  // The current user's home directory from the password database; nullopt
  // when the lookup fails or finds no entry.
  std::function<std::optional<std::string>()> passwordHome;
  // The running program's path as the loader reports it; nullopt when it
  // cannot be had. Only the macOS lookup (type 2) reads it.
  std::function<std::optional<std::string>()> executablePath;
};

// getenv and getpwuid_r of this process; executablePath is left empty.
// The password lookup grows its buffer when an entry does not fit.
FolderProviders systemFolderProviders();

// HOME unchanged when set (also when empty), else the password entry's home
// directory. Throws VQException "Could not identify the user directory.
// Explicit definition of the paths is needed." when neither is available.
std::string homeDirectoryFrom(const FolderProviders& providers);

// The macOS folder lookup: types 0 and 1 give the home directory, type 2 the
// directory two levels above the canonical executable path (the home
// directory when the path is unknown or has fewer levels), any other type
// throws VQException "Unknown directory type.". Canonicalisation failures
// propagate as boost::filesystem::filesystem_error. Thread-safe as getenv is.
std::string darwinFolder(std::uint32_t type, const FolderProviders& providers);

}  // namespace vantrel
