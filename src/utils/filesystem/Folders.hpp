// Where per-user data and settings live, creating, listing and probing
// directories, reading XML files into property trees, and a millisecond
// sleep.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace vantrel {

enum class FolderType : std::uint32_t {
  data = 0,
  settings = 1,
  installation = 2,  // the directory that holds the running program's directory
};

// The base directory for a folder type: the user's home for data and
// settings, the program's installation directory for installation. The
// application name is not used in this build. Creates nothing.
// Any type above 2 throws VQException "Unknown directory type.".
std::string vqFolder(std::uint32_t type, const std::string& applicationName = std::string());
inline std::string vqFolder(FolderType type, const std::string& applicationName = std::string()) {
  return vqFolder(static_cast<std::uint32_t>(type), applicationName);
}

// base / "Vantrel Vozarovidiv" / "Talvex" / part [/ extra]; a base of exactly
// "/data" or "/settings" is a packaged installation without the maker folder.
std::string composeFolderPath(const std::string& base, const std::string& part, const std::string& extra);

bool isPackagedInstallation();

// Creates the directory with its parents and proves it can be written;
// throws VQException (kFileError) otherwise.
void makeDirectories(const std::string& path);

bool isDirectoryWritable(const std::string& path);

// One entry directly inside a folder.
struct FolderEntry {
  std::string name;
  bool isDirectory = false;  // a directory, or a symbolic link to one
  bool isLink = false;       // a symbolic link (to anything)
  std::uint64_t size = 0;    // bytes of a regular file (also through a link); 0 for anything else
};

// The entries directly inside `folder`, "." and ".." left out, in no
// particular order; an entry that vanishes while it is looked at counts as
// neither directory nor file. A folder that cannot be read sets `error` and
// gives no entries. Read with the system's own directory calls: the standard
// library's and Boost's directory iteration allocate inside functions that
// are noexcept, so that memory running out there ends the process. Here it
// throws std::bad_alloc, as any allocation does.
std::vector<FolderEntry> folderEntries(const std::string& folder, std::error_code& error);

boost::property_tree::ptree readXml(const std::string& path, int flags = 0);

void sleepMs(std::int64_t milliseconds);

}  // namespace vantrel
