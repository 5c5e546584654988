// Exceptions of failed transfers on the binmsg transport. Free of Boost.Asio
// so that the connection layer can catch them without the socket headers.
#pragma once

#include <string>
#include <utility>

#include "api/common/VQException.hpp"

namespace vantrel {

// The opening of every report that the connection to a data server is gone,
// whichever transport noticed it.
inline constexpr const char* kConnectionLostText = "Connection lost.";

// The peer reset or closed the connection.
class VQIOConnectionResetException : public VQIOException {
 public:
  explicit VQIOConnectionResetException(std::string message) : VQIOException(std::move(message)) {}
};

// Any other failed transfer, and internal errors of the transport.
class VQIOInternalException : public VQIOException {
 public:
  explicit VQIOInternalException(std::string message) : VQIOException(std::move(message)) {}
};

// A transfer the socket itself failed (broken pipe, aborted, timed out ...),
// other than a reset or close by the peer: the connection is gone just the
// same. Caught as VQIOInternalException where the difference does not matter.
class VQIOConnectionLostException : public VQIOInternalException {
 public:
  explicit VQIOConnectionLostException(std::string message) : VQIOInternalException(std::move(message)) {}
};

// A call to a data server whose link ended while the call waited on it: the
// call's own failure, unchanged (ApiConnectionException, 0x800C, with the
// link's description), which also carries the session's words for the
// loss ("Connection lost. ..."), as a module that stops on it reports them.
class LinkEndedConnectionException : public ApiConnectionException {
 public:
  LinkEndedConnectionException(const ApiConnectionException& failure, std::string lossReport)
      : ApiConnectionException(failure), lossReport_(std::move(lossReport)) {}
  const std::string& lossReport() const noexcept { return lossReport_; }

 private:
  std::string lossReport_;
};

}  // namespace vantrel
