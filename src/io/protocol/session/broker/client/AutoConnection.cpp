/*
 * Wraps one held connection and settles its protocol inside connect(), by swapping the held object
 * for another from the same factory. Calls made before connect() therefore reach the binmsg
 * object, later ones whichever object is held then.
 */
#include "io/protocol/session/broker/client/AutoConnection.hpp"

#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

// The factory is read through the member: the parameter is already null after the move, and
// factory_ is declared, so initialised, first.
AutoConnection::AutoConnection(std::unique_ptr<ClientConnectionFactory> factory)
    : factory_(std::move(factory)), connection_(factory_->makeClientConnection(ServerKind::Binmsg)) {}

AutoConnection::AutoConnection(std::unique_ptr<ClientConnectionFactory> factory,
                               std::unique_ptr<ClientConnection> connection)
    : factory_(std::move(factory)), connection_(std::move(connection)) {}

AutoConnection::~AutoConnection() { connection_.reset(); }

std::unique_ptr<ClientConnection> AutoConnection::clone() const {
  auto factory = factory_->clone();
  auto connection = connection_->clone();
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<ClientConnection>(new AutoConnection(std::move(factory), std::move(connection)));
}

void AutoConnection::connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) {
  std::exception_ptr binmsgFailure;
  try {
    connection_->connect(host, port, level);
    return;
  } catch (const ClientException&) {
    // Kept as a pointer so the failure outlives this handler with its type intact; other exception
    // types skip the second attempt.
    binmsgFailure = std::current_exception();
  }
  LogRecord(logging::debug) << "Attempt to connect to " << host << ":" << port
                            << " using the binmsg protocol failed. Attempting with the capnp protocol";
  try {
    // Assigned only once the factory has returned, so if it throws, the binmsg connection stays
    // held.
    connection_ = factory_->makeClientConnection(ServerKind::Broker);
    connection_->connect(host, port, level);
    return;
  } catch (const VQException& second) {
    // Memory of this process ran out while the orchestrator was tried: that
    // local failure, in its own words, not the binmsg attempt's "is the
    // server running".
    if (second.getCode() == result_code::kAllocationFailed) throw;
    LogRecord(logging::debug) << "Connection to " << host << ":" << port
                              << " failed with both the capnp and binmsg protocol. Reason: "
                              << formatExceptionMessage(second);
  }
  // Never null here: success returned earlier.
  std::rethrow_exception(binmsgFailure);
}

}  // namespace vantrel
