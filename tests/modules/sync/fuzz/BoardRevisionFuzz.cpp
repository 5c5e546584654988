// libFuzzer entry point for the board revision texts that NK devices report
// (bytes from the data server): any text gives an answer without crashes or
// undefined behaviour, and a text made of "1.4" followed by anything that
// starts a new part is never called old.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/sync/BoardRevision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)vantrel::isOldBoardRevision(text);
  if (vantrel::isOldBoardRevision("1.4." + text)) std::abort();
  return 0;
}
