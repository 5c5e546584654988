#include "vqAWG/vqAWGCompilerLib/elf/ElfException.hpp"

namespace vantrel {

namespace {
const std::string& elfExceptionPrefix() {
  static const auto& prefix = *new const std::string("ELF Exception");
  return prefix;
}
}  // namespace

ElfException::ElfException(const std::string& message)
    : text_(message.empty() ? elfExceptionPrefix() : elfExceptionPrefix() + ": " + message) {}

}  // namespace vantrel
