// A file path of an exact length in bytes: nested folders below a base
// folder (made on the way, none longer than any file system takes) and the
// file's name last. For paths near the system's limit of PATH_MAX bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vantrel::testing {

// The path (`length` bytes) of `name` in folders made below `base`.
inline std::filesystem::path pathOfLength(const std::filesystem::path& base, std::size_t length,
                                          const std::string& name) {
  const std::size_t fixed = base.string().size() + 1 + name.size();
  if (length < fixed || length == fixed + 1) throw std::invalid_argument("no path of that length");
  std::size_t rest = length - fixed;
  std::filesystem::path folder = base;
  while (rest > 0) {
    std::size_t take = std::min<std::size_t>(200, rest - 1);
    if (rest - 1 - take == 1) --take;  // a single byte left no folder could take
    folder /= std::string(take, 'd');
    rest -= take + 1;
  }
  std::filesystem::create_directories(folder);
  return folder / name;
}

}  // namespace vantrel::testing
