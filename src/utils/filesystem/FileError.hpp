// A failed file operation whose text names the file and the reason; the
// readers' and the writers' failures are kinds of it (FileInput.hpp,
// FileOutput.hpp), caught apart where a read and a write fail differently.
#pragma once

#include <string>
#include <utility>

#include "api/common/VQException.hpp"

namespace vantrel {

class FileError : public VQAPIException {
 public:
  FileError(std::string message, std::string path, int error)
      : VQAPIException(std::move(message)), path_(std::move(path)), error_(error) {}
  const std::string& path() const noexcept { return path_; }
  int error() const noexcept { return error_; }  // errno, kNotARegularFile or kTemporaryReplaced

 private:
  std::string path_;
  int error_;
};

}  // namespace vantrel
