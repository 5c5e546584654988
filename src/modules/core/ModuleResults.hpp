// Services every result-producing module uses: the value-type code of a
// result node, as the C API reports it while walking a read result, and the
// generator of result chunk names.
#pragma once

#include <cstdint>
#include <string>

#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"

namespace vantrel {

class VqNode;

// The value-type code of a node's payload (timestamped kinds have their own
// codes); 0 for the null node and for the XLS vector records.
std::uint32_t resultNodeTypeCode(VqNode& node);

// Names result chunks "NNN HH:MM:SS.ffff": a three-digit counter (wrapping
// after 999) and the local time of the first request with a new timestamp.
// Not locked: used from the module thread.
class ChunkNameGenerator {
 public:
  // A new name when the timestamp differs from the previous one, else the
  // previous name again (the empty text before the first new timestamp).
  std::string name(std::uint64_t timestamp);

 private:
  std::int32_t counter_ = 0;
  std::uint64_t lastTimestamp_ = 0;
  std::string cached_;
};

}  // namespace vantrel
