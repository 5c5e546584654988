// A version number in its three forms: text ("23.2.41338"), decimal-packed
// (230241338, the library revision the C API reports) and bit-packed
// (major << 24 | minor << 16 | build, as data servers announce it).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace vantrel {

class VersionRecord {
 public:
  VersionRecord() = default;
  VersionRecord(std::uint64_t major, std::uint64_t minor, std::uint64_t build)
      : major_(major), minor_(minor), build_(build) {}

  static VersionRecord fromPacked(std::uint32_t packed);
  static VersionRecord fromPackedBits(std::uint32_t packedBits);

  std::uint64_t major() const noexcept { return major_; }
  std::uint64_t minor() const noexcept { return minor_; }
  std::uint64_t build() const noexcept { return build_; }

  std::uint32_t packed() const noexcept;
  std::uint32_t packedBits() const noexcept;
  std::string toString() const;

  friend bool operator<(const VersionRecord& a, const VersionRecord& b) noexcept;
  friend bool operator==(const VersionRecord& a, const VersionRecord& b) noexcept = default;

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t build_ = 0;
};

std::ostream& operator<<(std::ostream& os, const VersionRecord& version);

// The library's own version.
const VersionRecord& clientVersion();

}  // namespace vantrel
