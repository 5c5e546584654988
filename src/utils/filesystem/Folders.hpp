// Where per-user data and settings live, creating and probing directories,
// reading XML files into property trees, and a millisecond sleep.
#pragma once

#include <cstdint>
#include <string>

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

boost::property_tree::ptree readXml(const std::string& path, int flags = 0);

void sleepMs(std::int64_t milliseconds);

}  // namespace vantrel
