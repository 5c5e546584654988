// libFuzzer entry point for the MAT reader: any bytes, read as a whole file
// and as bare data elements, must end in elements or in a VQException,
// within the read limits, without crashes, leaks or undefined behaviour.
// Every element read is sized and written again, as a caller might.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/mat/MATReader.hpp"

namespace {

void rewrite(vantrel::MATBase& element) {
  element.updateSize();
  if (element.contentBytes() > (1u << 24)) return;
  vantrel::MATMemoryOutput out;
  try {
    element.serialize(out);
  } catch (const vantrel::VQException&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  MATReadLimits limits;
  limits.maxInflatedBytes = 1u << 22;
  try {
    const auto contents = readMatBytes(std::span<const std::uint8_t>(data, size), limits);
    for (const auto& e : contents.elements) rewrite(*e);
  } catch (const VQException&) {}
  try {
    MATInput in(data, size, limits);
    while (!in.atEnd()) {
      const auto e = readElement(in);
      if (e) rewrite(*e);
    }
  } catch (const VQException&) {}
  return 0;
}
