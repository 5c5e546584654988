#include "utils/filesystem/Folders.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/FileWritability.hpp"
#include "logging/LogFiles.hpp"

namespace vantrel {

namespace fs = boost::filesystem;

namespace {

using result_code::kFileError;

}  // namespace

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
    VQ_THROW(
        VQException("Could not create directory '" + logging::quotedPath(path) + "'. " + ec.message(), kFileError));
  }
  if (!isDirectoryWritable(path)) {
    VQ_THROW(VQException("Could not access directory '" + logging::quotedPath(path) + "'.", kFileError));
  }
}

bool isDirectoryWritable(const std::string& path) { return canWriteFile(std::filesystem::path(path) / "Info.txt"); }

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
