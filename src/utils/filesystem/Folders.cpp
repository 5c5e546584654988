#include "utils/filesystem/Folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/FileWritability.hpp"

namespace vantrel {

namespace fs = boost::filesystem;

namespace {

constexpr std::int32_t kFileError = 0x8011;

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME")) return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(1024);
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // A larger entry than the work buffer is no reason to give up.
  while (rc == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
    rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  }
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) {
    VQ_THROW(VQException("Could not identify the user directory. Explicit definition of the paths is needed."));
  }
  return entry.pw_dir;
}

// The directory above the one that holds the running program; empty when the
// program's path cannot be read or has no two directory levels above it.
std::string installationDirectory() {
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

std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out.push_back('&');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string vqFolder(std::uint32_t type, const std::string& /*applicationName*/) {
  if (type == static_cast<std::uint32_t>(FolderType::installation)) {
    std::string dir = installationDirectory();
    if (!dir.empty()) return dir;
  } else if (type > static_cast<std::uint32_t>(FolderType::installation)) {
    VQ_THROW(VQException("Unknown directory type."));
  }
  return homeDirectory();
}

std::string composeFolderPath(const std::string& base, const std::string& part, const std::string& extra) {
  fs::path path(base);
  if (base != "/data" && base != "/settings") path /= "Vantrel Vozarovidiv";
  path /= "Talvex";
  path /= part;
  if (!extra.empty()) path /= extra;
  return path.string();
}

bool isPackagedInstallation() {
  static const bool packaged = false;  // this build always uses the home-based layout
  return packaged;
}

void makeDirectories(const std::string& path) {
  boost::system::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    VQ_THROW(VQException("Could not create directory '" + quoted(path) + "'. " + ec.message(), kFileError));
  }
  if (!isDirectoryWritable(path)) {
    VQ_THROW(VQException("Could not access directory '" + quoted(path) + "'.", kFileError));
  }
}

bool isDirectoryWritable(const std::string& path) {
  return canWriteFile(std::filesystem::path(path) / "Info.txt");
}

boost::property_tree::ptree readXml(const std::string& path, int flags) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) VQ_THROW(VQException("Failed to open file '" + path + "' for reading."));
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(in, tree, flags);
  return tree;
}

void sleepMs(std::int64_t milliseconds) {
  if (milliseconds <= 0) return;
  timespec request{};
  request.tv_sec = static_cast<time_t>(milliseconds / 1000);
  request.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  ::nanosleep(&request, nullptr);  // an interrupted sleep returns early
}

}  // namespace vantrel
