#include "modules/common/params/ModuleParamBounds.hpp"

#include <sys/mman.h>

#include <cstddef>

#include "modules/common/params/ModuleParamTexts.hpp"

namespace vantrel::module_bounds {

bool GridMemoryCheck::fits(std::uint64_t rows, std::uint64_t cols) const noexcept {
  std::uint64_t cells = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, cols, &cells) || __builtin_mul_overflow(cells, cellBytes_, &bytes)) return false;
  if (bytes > limit_.load() || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return false;
  }
  if (bytes == 0) return true;
  // A private writable mapping is charged against the system's commit limit
  // as the grid's vectors will be; without MAP_NORESERVE the kernel refuses
  // what it could never grant. Nothing is touched, so this costs no memory.
  void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

std::string gridNotAllocated(std::uint64_t rows, std::uint64_t cols) {
  return module_param_texts::kGridMemoryPrefix + std::to_string(rows) + module_param_texts::kGridMemoryBy +
         std::to_string(cols) + module_param_texts::kGridMemoryTail;
}

}  // namespace vantrel::module_bounds
