// Where the file log goes. Apart from Logging.hpp so that the header almost
// every file includes does not carry <filesystem>.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::logging {

// The directory a start with these arguments logs into, created when missing:
// directory itself, or the library's private default for prefix when it is
// empty; a local "<prefix>Log" directory when that fails; empty (with a warning
// on stderr) when none can be made.
std::filesystem::path logDirectory(const std::string& prefix, const std::string& directory);

// The log file the file sink currently writes (empty when there is no file
// sink or no file has been opened yet).
std::filesystem::path currentLogFile();

// The path between double quotes, '&' escaping '"' and '&': how messages about
// the log and data folders show a path.
std::string quotedPath(const std::string& path);

}  // namespace vantrel::logging
