// The orchestrator protocol's greeting block and wire conversions.
#include <gtest/gtest.h>

#include <capnp/message.h>

#include "api/common/VQException.hpp"
#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"

namespace vantrel {
namespace {

using namespace capnp_orchestrator;

// The JSON text takes 45 bytes, the newline sits at index 45 and spaces fill indexes 46 to 255,
// which makes the block exactly 256 bytes long.
TEST(OrchestratorProtocolTest, GreetingBlock) {
  const std::string& greeting = orchestratorGreeting();
  ASSERT_EQ(greeting.size(), 256u);
  EXPECT_EQ(greeting.substr(0, 45), "{\"kind\": \"orchestrator\", \"protocol\": \"capnp\"}");
  EXPECT_EQ(greeting[45], '\n');
  EXPECT_EQ(greeting.find_first_not_of(' ', 46), std::string::npos);
}

// Codes are compared as whole values, not as bit sets: 3 combines the codes of USB and GBE and
// still becomes UNKNOWN.
TEST(OrchestratorProtocolTest, DeviceInterfaceOnTheWire) {
  using W = vantrel_capnp::DeviceInterface;
  const std::pair<std::uint32_t, W> cases[] = {
      {0, W::NONE},    {1, W::USB},  {2, W::GBE},      {3, W::UNKNOWN},
      {7, W::UNKNOWN}, {8, W::PCIE}, {16, W::UNKNOWN}, {0xFFFFFFFFu, W::UNKNOWN}};
  for (const auto& [library, wire] : cases) EXPECT_EQ(toCapnp(library), wire) << library;
}

TEST(OrchestratorProtocolTest, KernelInfoConversion) {
  capnp::MallocMessageBuilder message;
  auto info = message.initRoot<vantrel_capnp::KernelInfo>();
  info.setHost("kernel.local");
  info.setPort(8004);
  auto uid = info.initUid(16);
  // Each byte holds its own index, so a swapped byte order in any group of the printed uid would
  // show.
  for (unsigned i = 0; i < 16; ++i) uid[i] = static_cast<std::uint8_t>(i);
  info.setWireProtocol(vantrel_capnp::WireProtocol::CAPNP);
  info.setAuxValue(9);
  KernelDescriptor descriptor = fromCapnp(info.asReader());
  EXPECT_EQ(descriptor.host, "kernel.local");
  EXPECT_EQ(descriptor.port, 8004);
  EXPECT_EQ(toString(descriptor.uid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(descriptor.protocol, WireProtocol::Capnp);
  EXPECT_EQ(descriptor.auxValue, 9);

  // Only the protocol changes in the otherwise valid message, so the exception must come from that
  // field.
  info.setWireProtocol(static_cast<vantrel_capnp::WireProtocol>(2));
  try {
    fromCapnp(info.asReader());
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Unknown client wire protocol");
  }

  // A fresh message, because the uid must never be set here: an unset list reads as empty, hence
  // the 0 bytes in the text.
  capnp::MallocMessageBuilder bare;
  auto noUid = bare.initRoot<vantrel_capnp::KernelInfo>();
  noUid.setHost("h");
  try {
    fromCapnp(noUid.asReader());
    FAIL();
  } catch (const VQException& e) {
    EXPECT_EQ(e.getCode(), 0x801F);
    EXPECT_STREQ(e.what(), "Cannot deserialize UUID from capnp. The capnp data is 0 bytes instead of 16");
  }
}

}  // namespace
}  // namespace vantrel
