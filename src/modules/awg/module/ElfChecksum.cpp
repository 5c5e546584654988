#include "modules/awg/module/ElfChecksum.hpp"

#include <boost/crc.hpp>

namespace vantrel {

std::uint16_t elfChecksum(const std::uint8_t* bytes, std::size_t size) noexcept {
  // boost::crc_optimal keeps its 256-entry table in a function-local static.
  boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
  crc.process_bytes(bytes, size);
  return crc.checksum();
}

}  // namespace vantrel
