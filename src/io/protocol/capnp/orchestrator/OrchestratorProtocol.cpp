#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"

#include <array>
#include <cstring>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"

namespace vantrel {

std::size_t KernelUidHash::operator()(const KernelUid& uid) const noexcept {
  return boost::hash_range(uid->begin(), uid->end());
}

std::string toString(const KernelUid& uid) { return boost::uuids::to_string(*uid); }

namespace capnp_orchestrator {

const std::string& orchestratorGreeting() {
  static const std::string greeting = [] {
    std::string text = "{\"kind\": \"orchestrator\", \"protocol\": \"capnp\"}\n";
    text.resize(kGreetingSize, ' ');
    return text;
  }();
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
    case vantrel_capnp::WireProtocol::BINMSG:
      return WireProtocol::Binmsg;
    case vantrel_capnp::WireProtocol::CAPNP:
      return WireProtocol::Capnp;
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

}  // namespace capnp_orchestrator
}  // namespace vantrel
