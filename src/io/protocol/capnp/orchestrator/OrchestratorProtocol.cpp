#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"

#include <array>
#include <cstring>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

std::size_t KernelUidHash::operator()(const KernelUid& uid) const noexcept {
  return boost::hash_range(uid->begin(), uid->end());
}

std::string toString(const KernelUid& uid) { return boost::uuids::to_string(*uid); }

namespace capnp_orchestrator {

const std::string& orchestratorGreeting() {
  static const auto& greeting = *new const std::string([] {
    std::string text = "{\"kind\": \"orchestrator\", \"protocol\": \"capnp\"}\n";
    text.resize(kGreetingSize, ' ');
    return text;
  }());
  return greeting;
}

vantrel_capnp::DeviceInterface toCapnp(std::uint32_t deviceInterface) {
  using W = vantrel_capnp::DeviceInterface;
  // By library value 0..8: none, USB, 1GbE, then combinations, then PCIe.
  static constexpr std::array<W, 9> kByValue = {W::NONE,    W::USB,     W::GBE,     W::UNKNOWN, W::UNKNOWN,
                                                W::UNKNOWN, W::UNKNOWN, W::UNKNOWN, W::PCIE};
  return deviceInterface < kByValue.size() ? kByValue[deviceInterface] : W::UNKNOWN;
}

WireProtocol fromCapnp(vantrel_capnp::WireProtocol protocol) {
  switch (protocol) {
    case vantrel_capnp::WireProtocol::BINMSG: return WireProtocol::Binmsg;
    case vantrel_capnp::WireProtocol::CAPNP: return WireProtocol::Capnp;
  }
  VQ_THROW(VQException("Unknown client wire protocol"));
}

KernelDescriptor fromCapnp(vantrel_capnp::KernelInfo::Reader info) {
  KernelDescriptor descriptor;
  if (info.hasHost()) {
    auto host = info.getHost();
    descriptor.host.assign(host.cStr(), strnlen(host.cStr(), host.size()));
  }
  descriptor.port = info.getPort();
  descriptor.uid = KernelUid(capnp_session::fromCapnp(info.getUid()));
  descriptor.protocol = fromCapnp(info.getWireProtocol());
  descriptor.auxValue = info.getAuxValue();
  return descriptor;
}

KernelDescriptor kernelFromResult(bool hasResult, vantrel_capnp::KernelInfoResult::Reader result) {
  if (!hasResult) {
    LogRecord(logging::debug) << "Orchestrator returned an empty response, which is not allowed";
    VQ_THROW(ApiInternalException("Received non-conformant response from orchestrator."));
  }
  // Read through the raw layout: a tag this library does not know is an
  // error as well, and its message sits where the error's would.
  auto raw = capnp::toAny(result);
  auto data = raw.getDataSection();
  const std::uint16_t tag = data.size() >= 2 ? static_cast<std::uint16_t>(data[0] | (data[1] << 8)) : 0;
  auto pointers = raw.getPointerSection();
  const bool hasPointer = pointers.size() > 0 && !pointers[0].isNull();
  if (tag == 0) {
    return fromCapnp(hasPointer ? pointers[0].getAs<vantrel_capnp::KernelInfo>() : vantrel_capnp::KernelInfo::Reader());
  }
  std::string message;
  if (hasPointer) {
    auto error = pointers[0].getAs<vantrel_capnp::OrchestratorError>();
    if (error.hasMessage()) message = error.getMessage().cStr();
  }
  VQ_THROW(ApiServerException(result_code::kCommandFailed, message));
}

}  // namespace capnp_orchestrator
}  // namespace vantrel
