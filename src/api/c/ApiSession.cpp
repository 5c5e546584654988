#include "api/c/ApiSession.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "threading/Runnable.hpp"
#include "utils/VersionRecord.hpp"

namespace vantrel {

namespace {

struct DefaultFactory {
  std::mutex lock;
  ApiServerLinkFactory factory;
};

DefaultFactory& defaultFactory() {
  static auto& instance = *new DefaultFactory();
  return instance;
}

// Oldest data-server revision this library works with.
const VersionRecord& minimumServerVersion() {
  static const VersionRecord version(0, 0, 15729);
  return version;
}

// The packed revision number a server reports, split like a packed version.
// Negative numbers are no revision at all and compare below every minimum.
VersionRecord versionFromRevision(std::int64_t revision) {
  if (revision < 0) return VersionRecord();
  const auto n = static_cast<std::uint64_t>(revision);
  return VersionRecord((n / 10000000u) % 100u, (n / 100000u) % 100u, n % 100000u);
}

}  // namespace

ApiServerLinkFactory defaultServerLinkFactory() {
  auto& instance = defaultFactory();
  std::lock_guard guard(instance.lock);
  return instance.factory;
}

void setDefaultServerLinkFactory(ApiServerLinkFactory factory) {
  auto& instance = defaultFactory();
  std::lock_guard guard(instance.lock);
  instance.factory = std::move(factory);
}

ApiSessionConnection::ApiSessionConnection(std::unique_ptr<ApiServerLink> link, const ApiLinkParameters& parameters,
                                           const std::string& connectText,
                                           std::shared_ptr<threading::ExceptionCarrier> carrier,
                                           ApiServerLinkFactory factory)
    : session(std::move(link)),
      modules(parameters.host, parameters.port, parameters.apiLevel, connectText, std::move(carrier),
              std::move(factory)) {}

ApiSession::ApiSession() : ApiSession(defaultServerLinkFactory()) {}

ApiSession::ApiSession(ApiServerLinkFactory linkFactory) : linkFactory_(std::move(linkFactory)) {}

ApiSession::~ApiSession() {
  carrier_->close();
  if (connection_) {
    const auto logFailure = [](const char* what) noexcept {
      try {
        LogRecord(logging::debug) << "Exception caught during ApiSession's destruction: " << what;
      } catch (...) {}
    };
    try {
      const threading::StopDeadlineScope scope(connection_->modules.stopDeadline());
      connection_->modules.requestStopAll();
      carrier_->close();
      logChildThreadException();
    } catch (const std::exception& e) {
      logFailure(e.what());
    } catch (...) {
      logFailure("unknown failure");
    }
    // A module that did not stop does not keep the link from its orderly
    // disconnect.
    try {
      connection_->session->disconnect();
    } catch (const std::exception& e) {
      logFailure(e.what());
    } catch (...) {
      logFailure("unknown failure");
    }
  }
  // The bundle goes while the carrier still exists: a module that is still
  // being stopped may report into it until its thread has ended.
  closeConnection();
}

void ApiSession::connectWithLevel(const char* host, std::uint16_t port, std::int32_t apiLevel) {
  const std::string hostText = host != nullptr ? std::string(host) : std::string();
  connect(hostText, port, apiLevel, std::string());
  afterConnect();
}

void ApiSession::connect(const std::string& host, std::uint16_t port, std::int32_t apiLevel, const std::string& extra) {
  if (!linkFactory_) {
    VQ_THROW(VQAPIException("Cannot connect to the data server on host '" + host + "' and port " +
                            std::to_string(port) + ": this build has no data-server connection."));
  }
  const ApiLinkParameters parameters{host, port, apiLevel};
  // Built completely before anything of the current bundle changes: a failure
  // here leaves the session as it was.
  std::unique_ptr<ApiServerLink> link = linkFactory_(parameters);
  if (!link) {
    VQ_THROW(VQAPIException("Cannot create a connection to the data server on host '" + host + "' and port " +
                            std::to_string(port) + "."));
  }
  auto fresh = std::make_unique<ApiSessionConnection>(std::move(link), parameters, extra, carrier_, linkFactory_);

  std::unique_ptr<ApiSessionConnection> previous = std::exchange(connection_, std::move(fresh));
  connected_ = false;
  previous.reset();

  connection_->session->connect();
  if (connection_->session->isServerRevisionAvailable()) checkServerRevision();
}

void ApiSession::afterConnect() {
  carrier_->clear();
  requireConnection().session->connect();
  connected_ = true;
}

void ApiSession::checkServerRevision() {
  const std::int64_t revision = requireConnection().session->getInt(NodePath("/vq/about/revision"));
  if (versionFromRevision(revision) < minimumServerVersion()) {
    VQ_THROW(VQException("The Data Server version is below " + minimumServerVersion().toString() +
                         ". Please update the Vantrel Vozarovidiv Data Server."));
  }
}

void ApiSession::disconnect() {
  ApiSessionConnection& connection = requireConnection();
  connected_ = false;
  // A module given up because its thread did not end is reported to the
  // caller, once the session is disconnected all the same.
  std::exception_ptr stopFailure;
  try {
    // One bound for stopping every module, however many do not stop.
    const threading::StopDeadlineScope scope(connection.modules.stopDeadline());
    connection.modules.requestStopAll();
    carrier_->close();
    logChildThreadException();
  } catch (...) {
    stopFailure = std::current_exception();
  }
  connection.session->disconnect();
  if (stopFailure) std::rethrow_exception(stopFailure);
}

void ApiSession::closeConnection() noexcept {
  connected_ = false;
  connection_.reset();
}

void ApiSession::logChildThreadException() {
  if (std::exception_ptr pending = carrier_->pop()) {
    try {
      std::rethrow_exception(pending);
    } catch (const VQException& e) {
      LogRecord(logging::error) << "Child Thread " << formatExceptionMessage(e);
    } catch (...) {
      LogRecord record(logging::error);
      if (record.isOpen()) {
        record << "Non-VQ exception in child thread:\n" << boost::current_exception_diagnostic_information(true);
      }
    }
  }
  if (connection_) connection_->modules.clear();
}

std::int32_t ApiSession::connectionApiLevel() { return requireConnection().session->connectionApiLevel(); }

ApiServerLink& ApiSession::clientSession() { return *requireConnection().session; }

ModuleManager& ApiSession::modules() { return requireConnection().modules; }

ApiSessionConnection& ApiSession::requireConnection() {
  if (!connection_) VQ_THROW(ApiConnectionException());
  return *connection_;
}

}  // namespace vantrel
