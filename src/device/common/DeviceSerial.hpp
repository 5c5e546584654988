// The serial of a device: "dev" followed by digits (any letter case) or the
// digits alone. The serial is the first element of the device's node paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

class DeviceSerial {
 public:
  // Throws VQException "Invalid device serial supplied ('<text>')." or
  // "Empty device serial supplied."; a number beyond 32 bits raises the
  // number converter's own error.
  explicit DeviceSerial(std::string_view text);

  // The serial of the device a node path names (its first element).
  static DeviceSerial fromPath(std::string_view path);

  std::uint32_t number() const noexcept { return number_; }
  const std::string& toString() const noexcept { return text_; }  // "DEV1234"
  std::string toLowerString() const;                              // "dev1234"

  friend bool operator==(const DeviceSerial& a, const DeviceSerial& b) noexcept { return a.number_ == b.number_; }
  friend bool operator<(const DeviceSerial& a, const DeviceSerial& b) noexcept { return a.number_ < b.number_; }

 private:
  std::uint32_t number_ = 0;
  // The text form; filled at construction so that one serial can be read from
  // several threads.
  std::string text_;
};

}  // namespace vantrel
