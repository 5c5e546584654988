#include "io/protocol/session/binmsg/client/BinmsgLazyNodeEvent.hpp"

#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/NodeValueDecoder.hpp"

namespace vantrel {

void BinmsgLazyNodeEvent::fill(VQEvent& event) {
  const SessionRawSequence* message = message_.get();
  if (message == nullptr) {
    VQ_THROW(VQException("The node value is no longer available: its connection was closed or reconnected."));
  }
  fillEvent(*message, event);
}

}  // namespace vantrel
