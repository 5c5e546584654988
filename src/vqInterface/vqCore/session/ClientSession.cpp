#include "vqInterface/vqCore/session/ClientSession.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <new>

#include "api/common/VQException.hpp"
#include "device/common/DeviceInterface.hpp"
#include "device/common/DeviceSerial.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"
#include "vqInterface/vqCore/session/VectorDeserializers.hpp"

namespace vantrel {
namespace {

std::string bytesAsString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::mutex& postProcessorMutex() {
  static std::mutex mutex;
  return mutex;
}

NodePostProcessor& postProcessorSlot() {
  static auto& processor = *new NodePostProcessor();
  return processor;
}

}  // namespace

ClientSession::ClientSession(std::string host, std::uint16_t port, std::unique_ptr<ClientConnection> connection,
                             std::int32_t apiLevel, ClientSessionOptions options)
    : connection_(std::move(connection)),
      host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      lastPollTime_(0),
      timeTracker_(TimeTracker::create(options.clock)),
      deviceTimestamps_(std::make_unique<DeviceTimestamps>()),
      nodeProperties_(options.nodeProperties != nullptr ? options.nodeProperties : &sharedDeviceNodeProperties()),
      options_(std::move(options)) {
  if (!connection_) VQ_THROW(ApiInternalException("A client session needs a connection."));
  lastPollTime_ = nanosecondsOf(clockNow());
  processor_ = std::make_unique<ClientCommandProcessor>(*this);
}

ClientSession::~ClientSession() { releaseConnection(); }

VQEvent& ClientSession::eventBuffer() {
  if (!eventBuffer_) {
    // Default-initialised: the 4 MiB value area is left untouched (no page is
    // faulted in before a poll writes it); the fields readers look at first
    // start empty.
    eventBuffer_.reset(new VQEvent);
    eventBuffer_->valueType = 0;
    eventBuffer_->count = 0;
    eventBuffer_->path[0] = '\0';
    eventBuffer_->value = nullptr;
  }
  return *eventBuffer_;
}

void ClientSession::releaseConnection() noexcept {
  if (!connectRequested_) return;
  connectRequested_ = false;
  try {
    connection_->disconnect();
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "Disconnect failed while closing the session: " << e.what();
  } catch (...) {}
  try {
    if (processor_) processor_->reset();
  } catch (...) {}
}

std::unique_ptr<ClientSession> ClientSession::clone() const {
  ClientSessionOptions options;
  options.nodeProperties = nodeProperties_;
  options.clock = options_.clock;
  return std::make_unique<ClientSession>(host_, port_, connection_->clone(), apiLevel_, std::move(options));
}

TimeTracker::TimePoint ClientSession::clockNow() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::uint32_t ClientSession::connectionApiLevel() const { return connection_->connectionApiLevel(); }
bool ClientSession::isServerRevisionAvailable() const { return connection_->isServerRevisionAvailable(); }
bool ClientSession::listsSeveralPathsAtOnce() const { return connection_->listsSeveralPathsAtOnce(); }
bool ClientSession::isConnected() const { return connection_->isConnected(); }

bool ClientSession::closedByLocalFailure() const { return connection_->closedByLocalFailure(); }

std::exception_ptr ClientSession::connectionLoss() const { return connection_->lostConnection(); }

void ClientSession::setCommandLog(ApiCommandInfoSink* sink) {
  commandLog_ = sink;
  if (processor_) processor_->setCommandLog(sink);
}

void ClientSession::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  connection_->setCancelCallback(std::move(callback));
}

void ClientSession::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  connection_->setProgressCallback(std::move(callback));
}

void ClientSession::setCommandProcessor(std::unique_ptr<SessionCommandProcessor> processor) {
  processor_ = std::move(processor);
  if (processor_) processor_->setCommandLog(commandLog_);
}

void ClientSession::setNodePostProcessor(NodePostProcessor processor) {
  std::lock_guard lock(postProcessorMutex());
  postProcessorSlot() = std::move(processor);
}

void ClientSession::report(logging::Severity severity, const std::string& text) const {
  LogRecord(severity) << text;
  if (observer_) observer_(severity, text);
}

std::uint32_t ClientSession::nextAsyncTag() noexcept {
  ++lastAsyncTag_;
  if (lastAsyncTag_ == 0) lastAsyncTag_ = 1;
  return lastAsyncTag_;
}

template <class Info, class... Args>
void ClientSession::record(Args&&... args) {
  if (commandLog_ == nullptr) return;
  const Info info(std::forward<Args>(args)...);
  commandLog_->write(info);
}

// ---- connection and devices ----------------------------------------------

void ClientSession::connect() {
  connectRequested_ = true;
  if (connection_->isConnected()) return;
  deviceTimestamps_->clear();
  const std::string where = "on host '" + host_ + "' and port " + std::to_string(port_) + ".";
  const std::string connectText = "Could not connect to a Vantrel Vozarovidiv data server " + where +
                                  " Make sure that the server is running, host / port names are correct" +
                                  ", API / DataServer versions match.";
  try {
    connection_->connect(host_, port_, static_cast<VQAPIVersion_enum>(apiLevel_));
    record<ConnectServerInfo>(host_, port_, static_cast<std::uint32_t>(apiLevel_));
  } catch (const ApiLevelException&) {
    VQ_THROW(VQAPIException("Unsupported API level for specified server " + where +
                            " Make sure that the selected API level " + std::to_string(apiLevel_) + " is supported."));
  } catch (const ApiConnectionException&) {
    VQ_THROW(VQAPIException(connectText));
  } catch (const std::bad_alloc&) {
    // Memory of this process ran out: a local failure in its own words,
    // never a server that is not running.
    throw;
  } catch (const VQException& e) {
    if (e.getCode() == result_code::kAllocationFailed) throw;
    VQ_THROW(VQAPIException(connectText + " " + e.what()));
  } catch (const std::exception& e) {
    VQ_THROW(VQAPIException(connectText + " " + e.what()));
  }
}

bool ClientSession::reopenIfDropped() {
  if (!connectRequested_ || !connection_->closedByLocalFailure()) return false;
  connect();
  return true;
}

void ClientSession::disconnect() {
  if (!connectRequested_) return;
  connection_->disconnect();
  if (processor_) processor_->reset();
  connectRequested_ = false;
}

void ClientSession::updateDevices() {
  if (!connection_->isConnected()) return;
  record<BasicApiCommandInfo>(command_id::kUpdateDevices);
  connection_->updateDevices();
}

void ClientSession::connectDevice(const std::string& serial, const std::string& interface,
                                  const std::string& parameters) {
  if (!connection_->isConnected()) return;
  record<GenericApiCommandInfo<std::string>>(command_id::kConnectDevice, serial, interface);
  connection_->connectDevice(DeviceSerial(serial), DeviceInterface(toDeviceInterface(interface)), parameters);
}

void ClientSession::disconnectDevice(const std::string& serial) {
  if (!connection_->isConnected()) return;
  record<BasicApiCommandInfo>(command_id::kDisconnectDevice, serial);
  connection_->disconnectDevice(DeviceSerial(serial));
}

void ClientSession::sync() {
  record<BasicApiCommandInfo>(command_id::kSync);
  connection_->sync();
}

void ClientSession::echoDevice(const std::string& serial) {
  record<BasicApiCommandInfo>(command_id::kEchoDevice);
  connection_->echoDevice(DeviceSerial(serial));
}

// ---- reads ------------------------------------------------------------------

double ClientSession::getDouble(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetDouble, path.str());
  return connection_->getDoubleData(path);
}

std::int64_t ClientSession::getInt(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetInt, path.str());
  return connection_->getIntegerData(path);
}

std::vector<std::uint8_t> ClientSession::getByte(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetByte, path.str());
  return connection_->getBinaryData(path);
}

std::string ClientSession::getString(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetString, path.str());
  return bytesAsString(connection_->getBinaryData(path));
}

std::complex<double> ClientSession::getComplex(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetComplex, path.str());
  return connection_->getComplexData(path);
}

CoreDemodSample ClientSession::getSample(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetDemodSample, path.str());
  if (!containsDemodsBranch(path.str())) VQ_THROW(VQAPIException("getSample is only supported for demod samples."));
  CoreDemodSample sample;
  std::memset(static_cast<void*>(&sample), 0, sizeof sample);
  connection_->getSample(path, &sample, sizeof sample, valueTypeCode(VqValueType::DemodSample));
  return sample;
}

CoreDioSample ClientSession::getDioSample(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetDioSample, path.str());
  CoreDioSample sample;
  std::memset(static_cast<void*>(&sample), 0, sizeof sample);
  connection_->getSample(path, &sample, sizeof sample, valueTypeCode(VqValueType::DioSample));
  return sample;
}

CoreAuxInSample ClientSession::getAuxInSample(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetAuxInSample, path.str());
  CoreAuxInSample sample;
  std::memset(static_cast<void*>(&sample), 0, sizeof sample);
  connection_->getSample(path, &sample, sizeof sample, valueTypeCode(VqValueType::AuxInSample));
  return sample;
}

void ClientSession::getAsEvent(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kGetAsEvent, path.str());
  connection_->getValueAsPollData(path);
}

void ClientSession::asyncGetAsEvent(const NodePath& path, std::uint32_t tag) {
  record<BasicApiCommandInfo>(command_id::kGetAsEvent, path.str());
  connection_->asyncGetValueAsPollData(path, tag);
}

// ---- sets -------------------------------------------------------------------

void ClientSession::setDouble(const NodePath& path, double value) {
  record<GenericApiCommandInfo<double>>(command_id::kSetDouble, path.str(), value);
  connection_->setDoubleData(path, value, SetValueMode::Wait);
}

void ClientSession::setInt(const NodePath& path, std::int64_t value) {
  record<GenericApiCommandInfo<long>>(command_id::kSetInt, path.str(), value);
  connection_->setIntegerData(path, value, SetValueMode::Wait);
}

void ClientSession::setComplex(const NodePath& path, const std::complex<double>& value) {
  record<GenericApiCommandInfo<std::complex<double>>>(command_id::kSetComplex, path.str(), value);
  connection_->setComplexData(path, value, SetValueMode::Wait);
}

void ClientSession::setString(const NodePath& path, const std::string& value) {
  record<GenericApiCommandInfo<std::string>>(command_id::kSetString, path.str(), value);
  connection_->setStringData(path, value, SetValueMode::Wait);
}

void ClientSession::setByteImpl(const NodePath& path, const std::vector<std::uint8_t>& value, std::uint32_t id,
                                SetValueMode mode) {
  record<GenericApiCommandInfo<std::string>>(id, path.str(), bytesAsString(value));
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) VQ_THROW(ApiLengthException());
  connection_->setBinaryData(path, value, mode);
}

void ClientSession::setByte(const NodePath& path, const std::vector<std::uint8_t>& value) {
  setByteImpl(path, value, command_id::kSetByte, SetValueMode::Wait);
}

void ClientSession::asyncSetDouble(const NodePath& path, double value) {
  record<GenericApiCommandInfo<double>>(command_id::kSetDouble, path.str(), value);
  connection_->setDoubleData(path, value, SetValueMode::NoWait);
}

void ClientSession::asyncSetInt(const NodePath& path, std::int64_t value) {
  record<GenericApiCommandInfo<long>>(command_id::kSetInt, path.str(), value);
  connection_->setIntegerData(path, value, SetValueMode::NoWait);
}

void ClientSession::asyncSetString(const NodePath& path, const std::string& value) {
  record<GenericApiCommandInfo<std::string>>(command_id::kSetString, path.str(), value);
  connection_->setStringData(path, value, SetValueMode::NoWait);
}

void ClientSession::asyncSetByte(const NodePath& path, const std::vector<std::uint8_t>& value) {
  setByteImpl(path, value, command_id::kSetByte, SetValueMode::NoWait);
}

double ClientSession::syncSetDouble(const NodePath& path, double value) {
  record<GenericApiCommandInfo<double>>(command_id::kSyncSetDouble, path.str(), value);
  return connection_->setDoubleData(path, value, SetValueMode::Sync).value_or(value);
}

std::int64_t ClientSession::syncSetInt(const NodePath& path, std::int64_t value) {
  record<GenericApiCommandInfo<long>>(command_id::kSyncSetInt, path.str(), value);
  return connection_->setIntegerData(path, value, SetValueMode::Sync).value_or(value);
}

void ClientSession::syncSetString(const NodePath& path, const std::string& value) {
  record<GenericApiCommandInfo<std::string>>(command_id::kSyncSetString, path.str(), value);
  connection_->setStringData(path, value, SetValueMode::Sync);
}

void ClientSession::syncSetByte(const NodePath& path, const std::vector<std::uint8_t>& value) {
  record<GenericApiCommandInfo<std::string>>(command_id::kSyncSetByte, path.str(), bytesAsString(value));
  connection_->setBinaryData(path, value, SetValueMode::Sync);
}

void ClientSession::setVectorImpl(const NodePath& path, const void* data, std::uint32_t elementType,
                                  std::uint64_t count, SetValueMode mode) {
  if (!nodeProperties_->hasPropertyPrefix(path.str(), "preprocessor")) {
    connection_->setVector(path, data, static_cast<VQVectorElementType_enum>(elementType), count, mode);
    return;
  }
  const std::string family = getDeviceFamilyFromPath(path.str());
  auto processed = nodeProperties_->preprocess(path.str(), family, data, elementType, count);
  if (!processed) {
    connection_->setVector(path, data, static_cast<VQVectorElementType_enum>(elementType), count, mode);
    return;
  }
  connection_->setVector(path, processed->data(), static_cast<VQVectorElementType_enum>(processed->elementType()),
                         processed->count(), mode);
}

void ClientSession::setVector(const NodePath& path, const void* data, std::uint32_t elementType, std::uint64_t count) {
  record<GenericApiCommandInfo<VectorParams>>(command_id::kSetVector, path.str(), VectorParams{elementType, count});
  setVectorImpl(path, data, elementType, count, SetValueMode::Wait);
}

// ---- transactions -------------------------------------------------------------

void ClientSession::beginTransaction() {
  if (!connection_->hasTransactionSupport()) return;
  record<BeginTransactionInfo>(command_id::kBeginTransaction);
  connection_->beginTransaction();
}

void ClientSession::endTransaction() {
  if (!connection_->hasTransactionSupport()) return;
  record<BasicApiCommandInfo>(command_id::kEndTransaction);
  connection_->endTransaction();
}

void ClientSession::transactionalSetDouble(const NodePath& path, double value) {
  if (!connection_->hasTransactionSupport()) return setDouble(path, value);
  record<NodeValListItem<double>>(command_id::kTransactionalSet, path.str(), value);
  connection_->setDoubleData(path, value, SetValueMode::Queued);
}

void ClientSession::transactionalSetComplex(const NodePath& path, const std::complex<double>& value) {
  if (!connection_->hasTransactionSupport()) return setComplex(path, value);
  record<NodeValListItem<std::complex<double>>>(command_id::kTransactionalSet, path.str(), value);
  connection_->setComplexData(path, value, SetValueMode::Queued);
}

void ClientSession::transactionalSetInt(const NodePath& path, std::int64_t value) {
  if (!connection_->hasTransactionSupport()) return setInt(path, value);
  record<NodeValListItem<long>>(command_id::kTransactionalSet, path.str(), value);
  connection_->setIntegerData(path, value, SetValueMode::Queued);
}

void ClientSession::transactionalSetByte(const NodePath& path, const std::vector<std::uint8_t>& value) {
  if (!connection_->hasTransactionSupport()) return setByte(path, value);
  setByteImpl(path, value, command_id::kTransactionalSet, SetValueMode::Queued);
}

void ClientSession::transactionalSetVector(const NodePath& path, const void* data, std::uint32_t elementType,
                                           std::uint64_t count) {
  if (!connection_->hasTransactionSupport()) {
    record<GenericApiCommandInfo<VectorParams>>(command_id::kSetVector, path.str(), VectorParams{elementType, count});
    setVectorImpl(path, data, elementType, count, SetValueMode::Wait);
    return;
  }
  record<NodeValListItem<VectorParams>>(command_id::kTransactionalSet, path.str(), VectorParams{elementType, count});
  setVectorImpl(path, data, elementType, count, SetValueMode::Queued);
}

// ---- subscriptions and listing ------------------------------------------------

void ClientSession::subscribe(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kSubscribe, path.str());
  connection_->subscribe(path);
}

void ClientSession::unsubscribe(const NodePath& path) {
  record<BasicApiCommandInfo>(command_id::kUnsubscribe, path.str());
  std::vector<std::string> gone = connection_->unsubscribe(path);
  for (auto& p : gone) p = toAsciiLower(std::move(p));
  if (processor_) processor_->forgetPaths(gone);
}

void ClientSession::asyncSubscribe(const NodePath& path, std::uint32_t tag) {
  record<BasicApiCommandInfo>(command_id::kSubscribe, path.str());
  connection_->asyncSubscribe(path, true, tag);
}

void ClientSession::asyncUnsubscribe(const NodePath& path, std::uint32_t tag) {
  record<BasicApiCommandInfo>(command_id::kUnsubscribe, path.str());
  connection_->asyncSubscribe(path, false, tag);
}

std::vector<std::string> ClientSession::listNodes(const NodePaths& paths, std::uint32_t flags) {
  record<GenericApiCommandInfo<unsigned int>>(command_id::kListNodes, paths.toString(), flags);
  return connection_->listNodes(paths, flags);
}

std::string ClientSession::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  record<GenericApiCommandInfo<unsigned int>>(command_id::kListNodes, paths.toString(), flags);
  return connection_->listNodesJson(paths, flags);
}

void ClientSession::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  try {
    connection_->poll(event, timeout);
  } catch (const VQException& e) {
    // A failure of this process on a session that stays open: the poll, or
    // the stream it was to deliver, ended on it (the broker's report of a
    // stream or a kernel link that such a failure ended is one of these).
    if (e.getCode() != result_code::kAllocationFailed || !tellStreamEndWatchers(event)) throw;
  } catch (const std::bad_alloc&) {
    if (!tellStreamEndWatchers(event)) throw;
  }
}

bool ClientSession::tellStreamEndWatchers(VQEvent& event) noexcept {
  if (connection_->closedByLocalFailure()) return false;
  std::lock_guard lock(watchersMutex_);
  bool told = false;
  for (const auto& watcher : streamEndWatchers_) {
    if (const std::shared_ptr<StreamEndNote> note = watcher.lock()) {
      note->note(std::current_exception());
      told = true;
    }
  }
  if (told) clearEvent(event);
  return told;
}

void ClientSession::watchStreamEnds(const std::shared_ptr<StreamEndNote>& note) {
  std::lock_guard lock(watchersMutex_);
  std::erase_if(streamEndWatchers_, [](const auto& held) { return held.expired(); });
  streamEndWatchers_.push_back(note);
}

void StreamEndNote::note(std::exception_ptr report) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!report_) report_ = std::move(report);
  }
  noted_.store(true);
}

std::exception_ptr StreamEndNote::take() noexcept {
  if (!noted_.exchange(false)) return nullptr;
  std::lock_guard lock(mutex_);
  std::exception_ptr report;
  report.swap(report_);
  return report;
}

void ClientSession::pollTarget(ClientCommand& command) {
  ClientCommandVisitor* visitor = processor_ ? processor_->commandVisitor() : nullptr;
  if (visitor == nullptr) VQ_THROW(ApiInternalException("The session's command processor runs no poll targets."));
  command.accept(*visitor);
}

void ClientSession::pollAndAppend(std::uint64_t timeoutMs, CoreNodeTree& target, std::int32_t flags,
                                  double durationSeconds) {
  PollAndAppend command(durationSeconds, timeoutMs, target, static_cast<std::uint32_t>(flags));
  pollTarget(command);
}

// ---- time base, rates, family -------------------------------------------------

double ClientSession::getTimeBase(const std::string& path) {
  // Base path: "/vq/", "/session/" or "/dev<digits>/" in any letter case,
  // kept with the letters of the given path.
  std::string base;
  if (!path.empty() && path[0] == '/') {
    const auto slash = path.find('/', 1);
    if (slash != std::string::npos) {
      const std::string level = toAsciiLower(path.substr(1, slash - 1));
      const bool device =
          level.size() > 3 && level.compare(0, 3, "dev") == 0 &&
          std::all_of(level.begin() + 3, level.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
      if (device || level == "vq" || level == "session") base = path.substr(0, slash + 1);
    }
  }
  if (base.empty()) VQ_THROW(VQAPIException("Could not extract base path from '" + path + "'."));
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = timeBaseCache_.find(base); it != timeBaseCache_.end()) return it->second;
  }
  double timeBase;
  if (base == "/session/" || base == "/vq/") {
    timeBase = 1.0 / getDouble(NodePath("/vq/clockbase"));
  } else {
    timeBase = getDouble(NodePath(base + "system/properties/timebase"));
  }
  std::lock_guard lock(cacheMutex_);
  return timeBaseCache_.emplace(base, timeBase).first->second;
}

double ClientSession::getMaxDemodRate(const std::string& path) {
  const std::string key = extractDeviceId(path);
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = maxDemodRateCache_.find(key); it != maxDemodRateCache_.end()) return it->second;
  }
  const double rate = getDouble(NodePath("/" + key + "/" + "system/properties/maxdemodrate"));
  std::lock_guard lock(cacheMutex_);
  return maxDemodRateCache_.emplace(key, rate).first->second;
}

std::string ClientSession::getDeviceFamilyFromPath(const std::string& path) {
  const std::string upper = toAsciiUpper(path);
  if (isWildcardPath(upper)) VQ_THROW(VQException("Device ID must not contain wildcards."));
  const std::string segment = firstPathSegment(upper);
  if (segment.size() < 3 || segment.compare(0, 3, "DEV") != 0) return {};
  return deviceFamilyName(queryDeviceType(*this, segment).family());
}

bool allNodesAligned(CoreNodeTree& nodes) {
  std::uint64_t t = 0;
  for (auto& [path, node] : nodes)
    if (node) (void)node->trimLastChunkBefore(t);
  bool aligned = true;
  for (auto& [path, node] : nodes)
    if (node) aligned = node->trimLastChunkBefore(t) && aligned;
  return aligned;
}

// ---- get ------------------------------------------------------------------------

std::vector<std::unique_ptr<VqNode>> ClientSession::get(const NodePaths& paths, std::uint32_t flags) {
  record<GenericApiCommandInfo<unsigned int>>(command_id::kGetTree, paths.toString(), flags);
  std::vector<std::unique_ptr<VqNode>> nodes;
  if (connection_->hasNewGetSupport()) {
    nodes = bulkGet(paths, flags);
  } else {
    if (connection_->isTq2Server()) flags &= 8u;
    nodes = emulatedGet(paths, flags);
  }
  // XLS scope and demodulator vectors get the decoding that polled ones get.
  for (auto& node : nodes)
    if (node) decodeXlsVectorNode(*node, *this);
  NodePostProcessor postProcessor;
  {
    std::lock_guard lock(postProcessorMutex());
    postProcessor = postProcessorSlot();
  }
  if (postProcessor)
    for (auto& node : nodes) postProcessor(*node, *this);
  return nodes;
}

}  // namespace vantrel
