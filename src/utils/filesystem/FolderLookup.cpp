/*
 * Resolves a numeric folder type to a base path by asking the lookups held in a FolderProviders.
 * The home directory is the common fallback: darwinFolder turns to it for the lower types and
 * whenever the executable's path gives no answer. Each lookup is tested before it is called, so a
 * provider left unset counts as one that found nothing.
 */
#include "utils/filesystem/FolderLookup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/filesystem.hpp>

#include "api/common/VQException.hpp"
#include "utils/filesystem/Folders.hpp"

namespace vantrel {

namespace {

std::optional<std::string> environmentValue(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::optional<std::string> passwordDatabaseHome() {
  passwd entry{};
  passwd* found = nullptr;
  // Grows fourfold from 1024 bytes while the answer is ERANGE, so the fifth and last retry uses
  // 1048576 bytes.
  std::vector<char> buffer(1024);
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // A larger entry than the work buffer is no reason to give up.
  while (rc == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
    rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  }
  // A user without an entry gives rc 0 with found null, so both are tested.
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
  // pw_dir points into buffer, so the text is copied before buffer goes away.
  return std::string(entry.pw_dir);
}

}  // namespace

FolderProviders systemFolderProviders() {
  FolderProviders providers;
  providers.environment = environmentValue;
  providers.passwordHome = passwordDatabaseHome;
  return providers;
}

std::string homeDirectoryFrom(const FolderProviders& providers) {
  if (providers.environment) {
    if (auto home = providers.environment("HOME")) return *home;
  }
  if (providers.passwordHome) {
    if (auto home = providers.passwordHome()) return *home;
  }
  VQ_THROW(VQException("Could not identify the user directory. Explicit definition of the paths is needed."));
}

std::string darwinFolder(std::uint32_t type, const FolderProviders& providers) {
  constexpr auto kInstallation = static_cast<std::uint32_t>(FolderType::installation);
  if (type > kInstallation) VQ_THROW(VQException("Unknown directory type."));
  if (type < kInstallation) return homeDirectoryFrom(providers);

  const std::optional<std::string> exe = providers.executablePath ? providers.executablePath() : std::nullopt;
  if (!exe) return homeDirectoryFrom(providers);
  namespace fs = boost::filesystem;
  // Links and "." / ".." are resolved first, so a program started through a
  // link reports the folder it is installed in.
  const fs::path canonical = fs::canonical(fs::path(*exe), fs::current_path());
  const fs::path p = canonical.parent_path();
  const fs::path q = p.parent_path();
  // "/opt/app/bin/tool" gives "/opt/app", while "/tool" leaves q empty and falls back to home.
  if (p.empty() || q.empty()) return homeDirectoryFrom(providers);
  return q.string();
}

}  // namespace vantrel
