/*
 * Builds the application's folder paths, creates and probes directories, lists their entries,
 * loads XML and sleeps. Creating a directory ends with the same write probe that callers can run
 * alone. Failures are thrown as exceptions, except that a listing reports an unreadable folder
 * through its error argument.
 */
#include "utils/filesystem/Folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/FileWritability.hpp"
#include "logging/LogFiles.hpp"
#include "utils/filesystem/FileInput.hpp"

namespace vantrel {

namespace fs = boost::filesystem;

namespace {

using result_code::kFileError;

// Closes the directory stream however the listing ends.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::string composeFolderPath(const std::string& base, const std::string& part, const std::string& extra) {
  fs::path path(base);
  // The comparison is exact: "/data" with part "logs" gives "/data/Talvex/logs", but "/data/" gets
  // the maker folder too.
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
  // The throwing form: the error-code form is noexcept and allocates, so
  // memory running out inside it would end the process.
  boost::system::error_code ec;
  try {
    fs::create_directories(path);
  } catch (const fs::filesystem_error& e) {
    // Only filesystem errors are turned into a code; std::bad_alloc passes through to the caller.
    ec = e.code();
  }
  if (ec) {
    VQ_THROW(
        VQException("Could not create directory '" + logging::quotedPath(path) + "'. " + ec.message(), kFileError));
  }
  // create_directories also succeeds on a directory that already exists, which may be read-only,
  // so writing is probed separately.
  if (!isDirectoryWritable(path)) {
    VQ_THROW(VQException("Could not access directory '" + logging::quotedPath(path) + "'.", kFileError));
  }
}

bool isDirectoryWritable(const std::string& path) { return canWriteFile(std::filesystem::path(path) / "Info.txt"); }

std::vector<FolderEntry> folderEntries(const std::string& folder, std::error_code& error) {
  error.clear();
  std::vector<FolderEntry> entries;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    error.assign(errno, std::generic_category());
    return entries;
  }
  // The descriptor belongs to the stream and is closed with it, so it must not be closed here.
  const int fd = ::dirfd(dir.get());
  // Not a wait: one pass over the folder's entries, which ends when readdir
  // reports the last one (or an error).
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset on every pass because an fstatat below may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        error.assign(errno, std::generic_category());
        // A listing that breaks off midway is dropped, so callers never take a partial one for the
        // whole.
        entries.clear();
      }
      return entries;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry item;
    item.name = name;
    struct stat st {};
    // The first look does not follow links, so that a link is seen as one; the second describes
    // its target. For a dangling link st is zeroed, leaving isLink true, isDirectory false and
    // size 0.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.isLink = S_ISLNK(st.st_mode);
      if (item.isLink && ::fstatat(fd, entry->d_name, &st, 0) != 0) st = {};
      item.isDirectory = S_ISDIR(st.st_mode);
      if (S_ISREG(st.st_mode)) item.size = static_cast<std::uint64_t>(st.st_size);
    }
    entries.push_back(std::move(item));
  }
}

boost::property_tree::ptree readXml(const std::string& path, int flags) {
  InputFile in = openFileForReading(path);
  if (!in) VQ_THROW(VQException("Failed to open file '" + path + "' for reading."));
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(in, tree, flags);
  return tree;
}

void sleepMs(std::int64_t milliseconds) {
  if (milliseconds <= 0) return;
  timespec request{};
  request.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // The remainder keeps tv_nsec below one second, as nanosleep requires: 1500 ms becomes 1 s and
  // 500000000 ns.
  request.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  ::nanosleep(&request, nullptr);  // an interrupted sleep returns early
}

}  // namespace vantrel
