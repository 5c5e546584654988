// Holds the AWG module's current device object, made from the device's type
// and the sequencer selection, and explains why there is none when asked for
// it while empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "modules/awg/device/AwgDevice.hpp"

namespace vantrel {

class AwgDeviceAccessor {
 public:
  AwgDeviceAccessor() = default;

  // The held device; raises handleNoValue's errors when there is none.
  AwgDevice& get();
  bool hasValue() const noexcept { return device_ != nullptr; }
  // Returns when a device is held. Otherwise VQAPIException "The device node
  // must be set." (no device text), "The sequencertype node must be set."
  // (an XLSRP without sequencer), else VQException "Bad access in
  // AwgDeviceAccessor.".
  void handleNoValue() const;

  const std::string& deviceText() const noexcept { return deviceText_; }
  SequencerType sequencer() const noexcept { return sequencer_; }
  // (type code, kind) of the last classification.
  const std::optional<std::pair<std::uint32_t, AwgDeviceKind>>& classification() const noexcept {
    return classification_;
  }

 private:
  friend void makeAwgDevice(AwgDeviceAccessor& accessor, ClientSession& session, const std::string& device,
                            SequencerType sequencer);

  ClientSession* session_ = nullptr;
  std::string deviceText_;
  SequencerType sequencer_ = SequencerType::automatic;
  std::optional<std::pair<std::uint32_t, AwgDeviceKind>> classification_;
  std::unique_ptr<AwgDevice> device_;
};

// Drops the held device and, for a device with AWG cores, makes the object
// of its generation. Empty device text or no AWG kind leave the accessor
// empty. Server errors raise (the accessor is then empty).
void makeAwgDevice(AwgDeviceAccessor& accessor, ClientSession& session, const std::string& device,
                   SequencerType sequencer);

}  // namespace vantrel
