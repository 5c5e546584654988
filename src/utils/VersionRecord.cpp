#include "utils/VersionRecord.hpp"

#include <tuple>

namespace vantrel {

VersionRecord VersionRecord::fromPacked(std::uint32_t n) {
  return VersionRecord((n / 10000000u) % 100u, (n / 100000u) % 100u, n % 100000u);
}

VersionRecord VersionRecord::fromPackedBits(std::uint32_t n) {
  return VersionRecord(n >> 24, (n >> 16) & 0xFFu, n & 0xFFFFu);
}

std::uint32_t VersionRecord::packed() const noexcept {
  return static_cast<std::uint32_t>((major_ % 100) * 10000000u + (minor_ % 100) * 100000u + build_ % 100000u);
}

std::uint32_t VersionRecord::packedBits() const noexcept {
  return (static_cast<std::uint32_t>(major_) << 24) | ((static_cast<std::uint32_t>(minor_) & 0xFFu) << 16) |
         (static_cast<std::uint32_t>(build_) & 0xFFFFu);
}

std::string VersionRecord::toString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(build_);
}

bool operator<(const VersionRecord& a, const VersionRecord& b) noexcept {
  return std::tie(a.major_, a.minor_, a.build_) < std::tie(b.major_, b.minor_, b.build_);
}

std::ostream& operator<<(std::ostream& os, const VersionRecord& version) { return os << version.toString(); }

const VersionRecord& clientVersion() {
  static const VersionRecord version(23, 2, 41338);
  return version;
}

}  // namespace vantrel
