// Signal references ("/dev1/demods/0/sample.x.avg": a node path, an optional
// signal name and operations), path-level numbers, device ids in paths, and
// phase unwrapping.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace vantrel {

class PathSignalPair {
 public:
  // The whole reference: path, then "." signal, then "." operations.
  explicit PathSignalPair(const std::string& reference);
  // A path taken unchanged and the text after it (signal and operations).
  PathSignalPair(const std::string& path, const std::string& signalText);

  const std::string& path() const noexcept { return path_; }
  const std::string& signal() const noexcept { return signal_; }
  const std::string& signalText() const noexcept { return signalText_; }
  const std::deque<std::string>& operations() const noexcept { return operations_; }

  // Fields that belong to the modules holding the pairs; only initialised here.
  std::string firstExtra;
  std::string secondExtra;
  bool enabled = true;
  std::uint64_t value = 0;
  bool flag = false;

 private:
  void parse(const std::string& text, bool includesPath);

  std::string path_;
  std::string signal_;
  std::string signalText_;
  std::deque<std::string> operations_;
};

// The number at a level of a path (0 is the first element). Throws
// VQAPIException when the level is missing or not all digits.
std::int64_t extractIndexFromPathLevel(const std::string& path, std::uint64_t level);

// The first element that looks like a device id ("dev" in any case followed by
// a digit), lower-cased; empty when there is none.
std::string extractDeviceId(const std::string& path);

// A function that removes 2 pi jumps from successive phase values when unwrap
// is true, and the identity otherwise. A copy continues independently.
std::function<double(double)> makePhaseUnwrapper(bool unwrap);

}  // namespace vantrel
