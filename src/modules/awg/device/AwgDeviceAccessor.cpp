/*
 * Classifies a device text and builds the matching generation object, replacing whatever the
 * accessor held. makeAwgDevice stores its inputs and the classification even when no object
 * results, and handleNoValue later works from these to choose its error. get relies on
 * handleNoValue having raised before it dereferences the pointer.
 */
#include "modules/awg/device/AwgDeviceAccessor.hpp"

#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"

namespace vantrel {

AwgDevice& AwgDeviceAccessor::get() {
  handleNoValue();
  return *device_;
}

void AwgDeviceAccessor::handleNoValue() const {
  if (device_) return;
  if (deviceText_.empty()) VQ_THROW(VQAPIException("The device node must be set."));
  // An XLSRP has AWG cores only once a sequencer is chosen, so its classification exists with kind
  // none.
  if (classification_ && deviceTypeName(classification_->first) == "XLSRP") {
    VQ_THROW(VQAPIException("The sequencertype node must be set."));
  }
  VQ_THROW(VQException("Bad access in AwgDeviceAccessor."));
}

void makeAwgDevice(AwgDeviceAccessor& accessor, ClientSession& session, const std::string& device,
                   SequencerType sequencer) {
  accessor.session_ = &session;
  accessor.deviceText_ = device;
  accessor.sequencer_ = sequencer;
  // Dropped before the type is read, so that an error from deviceTypeAndAwgKind leaves no object
  // of the previous device.
  accessor.device_.reset();
  accessor.classification_.reset();
  if (device.empty()) return;
  const std::uint64_t classification = deviceTypeAndAwgKind(device, session, sequencer);
  const auto code = static_cast<std::uint32_t>(classification);
  // For pantorQcSg the high half is 32; the cast above kept only the type code.
  const auto kind = static_cast<AwgDeviceKind>(classification >> 32);
  accessor.classification_.emplace(code, kind);
  switch (kind) {
    case awgkind::none: return;
    case awgkind::velmar: accessor.device_ = std::make_unique<VelmarAwg>(device, session); return;
    case awgkind::morzan: accessor.device_ = std::make_unique<MorzanAwg>(code, device, session); return;
    case awgkind::drosik: accessor.device_ = std::make_unique<DrosikAwg>(device, session); return;
    case awgkind::pantorQa: accessor.device_ = std::make_unique<PantorQaAwg>(device, session); return;
    case awgkind::pantorSg: accessor.device_ = std::make_unique<PantorSgAwg>(device, session); return;
    case awgkind::pantorQcSg: accessor.device_ = std::make_unique<PantorQcSgAwg>(device, session); return;
    default: VQ_THROW(VQException(unsupportedDeviceText(code, sequencer)));
  }
}

}  // namespace vantrel
