/*
 * Joins a caller's file name to a base directory after dropping leading slashes and refusing
 * parent steps.
 */
#include "modules/awg/module/AwgDataPaths.hpp"

#include "api/common/VQException.hpp"

namespace vantrel {

boost::filesystem::path pathBelow(const boost::filesystem::path& base, const std::string& name) {
  const std::size_t start = name.find_first_not_of('/');
  const boost::filesystem::path relative(start == std::string::npos ? std::string() : name.substr(start));
  // Compares whole elements, so "a..b" passes while "a/../b" raises. An empty name yields base
  // itself.
  for (const auto& element : relative) {
    if (element == "..") {
      VQ_THROW(VQAPIException("File name '" + name + "' must not leave the directory " + base.string() + "."));
    }
  }
  return relative.empty() ? base : base / relative;
}

}  // namespace vantrel
