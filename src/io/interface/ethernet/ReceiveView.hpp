// The reader's view of one received buffer. It belongs to the transport so
// that the socket layer can hand buffers upwards without knowing the framing.
#pragma once

#include <cstdint>

namespace vantrel {

// Start, received size and the read position, which the frame reader moves.
// Borrows the buffer's bytes; owned by the buffer it describes.
struct ReceiveView {
  const char* start = nullptr;
  std::uint64_t size = 0;
  const char* position = nullptr;
};

}  // namespace vantrel
