// The operations a binmsg connection needs of its raw session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"

namespace vantrel {

class ClientSocket {
 public:
  virtual ~ClientSocket() = default;

  // Server end of the hello; true when the client asked for the v4 extensions.
  virtual bool sendHelloMsg() = 0;
  // Hands back buffers of consumed messages, keeps reads outstanding and
  // appends what has arrived; never waits for data.
  virtual void receiveMessages(std::deque<SessionRawSequence>& queue) = 0;
  virtual std::string readLine() = 0;
  // Frames `messageBody()` as one message into the send batch and empties it.
  virtual void transferMessage(std::uint16_t type, std::uint16_t reference) = 0;
  virtual void transferRaw(const char* bytes, std::size_t length) = 0;
  virtual void flush() = 0;
  virtual bool helloAccepted() const = 0;
  virtual std::uint64_t reservedValue() const = 0;
  virtual std::vector<char>& messageBody() = 0;
};

}  // namespace vantrel
