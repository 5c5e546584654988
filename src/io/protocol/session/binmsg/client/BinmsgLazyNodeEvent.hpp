// One node value of a multi-node get, kept undecoded in the received-message
// queue until the caller fills an event from it.
#pragma once

#include "io/protocol/session/binmsg/client/MessageHandle.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"

namespace vantrel {

class BinmsgLazyNodeEvent final : public LazyNodeEvent {
 public:
  explicit BinmsgLazyNodeEvent(MessageHandle message) : message_(std::move(message)) {}
  // Raises VQException when the connection was closed since the get.
  void fill(VQEvent& event) override;
  bool hasMoreValues() const override { return false; }

 private:
  MessageHandle message_;
};

}  // namespace vantrel
