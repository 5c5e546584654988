// The exception of the ELF reader and writer: "ELF Exception" followed by
// ": " and the message (the prefix alone for an empty message).
#pragma once

#include <exception>
#include <string>

namespace vantrel {

class ElfException : public std::exception {
 public:
  explicit ElfException(const std::string& message);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace vantrel
