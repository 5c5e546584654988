/*
 * Opens a TCP session to a data server, agrees on the protocol through a text hello, and then
 * exchanges numbered binary messages over it. A request is built in the session's message body by
 * the append helpers, framed by transfer under a number from nextReference and written by flush.
 * pollAndWaitForMsgRef then collects arrivals into queue_ and scans them for that number, while
 * raisePendingErrors picks up error replies to other requests on the way. The queue, its cursors,
 * the scope assemblers and the handle token belong to one session, and tearDown drops them
 * together with it. The body must be complete before sendRequest, and a connect must have
 * succeeded before any request is made.
 */
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/exception/exception.hpp>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/binmsg/client/BinmsgMessageType.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"
#include "io/protocol/session/binmsg/scope/ScopeFrameAssembler.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

constexpr auto kNoPollTimeout = std::chrono::seconds(10);
constexpr auto kTrafficCheckPeriod = std::chrono::milliseconds(500);
constexpr std::uint64_t kTrafficCheckCalls = 50;

// These thresholds are in the form decodeDecimalRevision produces: a revision below 100000 decodes
// to 0.0.n, so 63300 is 0.0.63300, while 22.2.0 stands for the digits 220200000.
const VersionRecord kMinimumCurrentServer{0, 0, 27000};
const VersionRecord kMinimumTq2Server{0, 0, 34346};
const VersionRecord kAcknowledgedValues{22, 2, 0};
const VersionRecord kTransactions{0, 0, 63300};
const VersionRecord kNewerTransactions{22, 4, 0};

// Whole-line match of "<prefix>V<digits>.<digits> revision <digits>" followed
// by anything (the line keeps a carriage return before its newline); gives the
// revision digits.
std::optional<std::string> matchHello(const std::string& line, std::string_view prefix) {
  std::string_view rest(line);
  // Takes the longest run of digits off the front of rest; an empty result means there was none,
  // which the caller treats as a mismatch.
  const auto digits = [&rest]() -> std::string_view {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    const std::string_view taken = rest.substr(0, n);
    rest.remove_prefix(n);
    return taken;
  };
  // Consumes the text only when it matches. substr clamps to what is left, so a line that ends
  // early simply fails to match.
  const auto literal = [&rest](std::string_view text) {
    if (rest.substr(0, text.size()) != text) return false;
    rest.remove_prefix(text.size());
    return true;
  };
  // The operands run left to right and each one shortens rest, so their order is the grammar of
  // the line. With the prefix "vqDataServer ", the line "vqDataServer V22.04 revision 220412345"
  // yields "220412345"; the digits after the V are required but not used.
  if (!literal(prefix) || !literal("V") || digits().empty() || !literal(".") || digits().empty() ||
      !literal(" revision ")) {
    return std::nullopt;
  }
  const std::string_view revision = digits();
  if (revision.empty()) return std::nullopt;
  return std::string(revision);
}

const std::string& basicClientReply() {
  // The string is built once and deliberately never destroyed, so the reference stays valid even
  // while other static objects are being destroyed at exit.
  static const auto& text = *new const std::string("proto bin r" + std::to_string(clientVersion().packedBits()) + "\n");
  return text;
}

const std::string& extendedClientReply() {
  static const auto& text =
      *new const std::string("proto bin v4 r" + std::to_string(clientVersion().packedBits()) + "\n");
  return text;
}

// Splits the decimal digits as major, two digits of minor and five of build: 220412345 becomes
// 22.4.12345. The length check also keeps stoull from overflowing; the digits must not be empty,
// which matchHello ensures.
VersionRecord decodeDecimalRevision(const std::string& digits) {
  // Revisions that do not fit a 32-bit signed integer count as 0.0.0.
  if (digits.size() > 10) return {};
  const std::uint64_t n = std::stoull(digits);
  if (n > 0x7FFFFFFFull) return {};
  return {n / 10000000 % 100, n / 100000 % 100, n % 100000};
}

// The cast to unsigned char is needed because isspace is undefined for negative char values, which
// a line from the network may contain.
std::string trimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
  return text;
}

}  // namespace

BinmsgConnection::BinmsgConnection(TimeTracker::Clock clock, TransportSettings settings)
    : clock_(std::move(clock)),
      settings_(std::move(settings)),
      time_(TimeTracker::create(clock_)),
      noPoll_(*time_, kNoPollTimeout),
      trafficCheck_(*time_, kTrafficCheckPeriod, kTrafficCheckCalls),
      queueToken_(std::make_shared<int>(0)) {}

BinmsgConnection::~BinmsgConnection() { tearDown(); }

std::unique_ptr<ClientConnection> BinmsgConnection::clone() const {
  // Configuration only; nothing of the connection's state travels.
  return std::make_unique<BinmsgConnection>(clock_, settings_);
}

// A session that a failure of our own closed reads as not connected, so that
// the next connect opens a new one; its use raises until then.
bool BinmsgConnection::isConnected() const { return session_ != nullptr && !session_->broken(); }

bool BinmsgConnection::closedByLocalFailure() const { return session_ != nullptr && session_->broken(); }

// Accepts levels 0, 1, 4, 5 and 6; levels 2 and 3 are refused before any socket is opened.
void BinmsgConnection::verifySupportedApiLevel(VQAPIVersion_enum level) {
  if (level != 0 && level != 1 && level != 4 && level != 5 && level != 6) VQ_THROW(ApiLevelException());
}

std::unique_ptr<IoSessionRaw> BinmsgConnection::createSocket(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ALL;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // The resolver's memory ran out: a failure of this process, not a host
  // that cannot be reached.
  if (rc == EAI_MEMORY || (rc == EAI_SYSTEM && errno == ENOMEM)) throw std::bad_alloc();
  if (rc != 0 || found == nullptr) {
    throw std::system_error(std::error_code(rc == EAI_SYSTEM ? errno : EHOSTUNREACH, std::generic_category()),
                            "Resolving '" + host + "' failed: " + ::gai_strerror(rc));
  }
  // Only the first IPv4 address found is used. It is copied out as text so that the resolver's
  // list can be freed before the session is opened, which may throw.
  char address[INET_ADDRSTRLEN] = {};
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &ipv4->sin_addr, address, sizeof address);
  ::freeaddrinfo(found);
  // Socket failures while opening are turned into the API's connection exception and keep their
  // text.
  try {
    return std::make_unique<IoSessionRaw>(TcpEndpoint{address, port}, settings_);
  } catch (const VQSocketException& e) {
    VQ_THROW(ApiConnectionException(e.what()));
  }
}

void BinmsgConnection::connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) {
  verifySupportedApiLevel(level);
  level_ = level;
  // The new session and token are made before the old connection is torn down, so a host that
  // cannot be resolved or reached leaves the old session in place. An empty host means localhost
  // and port 0 means 8005.
  auto session = createSocket(host.empty() ? std::string("localhost") : host, port == 0 ? 8005 : port);
  auto token = std::make_shared<int>(0);
  tearDown();
  queueToken_ = std::move(token);
  lossNote_->clear();
  session->noteLossesIn(lossNote_);
  session_ = std::move(session);
  // From here on every failure, I/O failures of the hello included, leaves
  // the connection closed, so a retry really reconnects.
  try {
    handshake();
  } catch (ClientException& e) {
    tearDown();
    level_ = 1;
    // Makes the exception name connect as its origin instead of the internal helper that raised
    // it.
    boost::exception_detail::set_info(e, boost::throw_function("connect"));
    throw;
  } catch (...) {
    tearDown();
    level_ = 1;
    throw;
  }
}

// The server speaks first with a text line; the answer goes out raw, and only after it do both
// sides use binary frames. Hence the reply must be flushed before the acknowledgement is awaited.
void BinmsgConnection::handshake() {
  const std::string line = session_->readLine();
  bool tq2 = false;
  const std::string reply = respondToHelloMsg(line, tq2);
  session_->transferRaw(reply.data(), reply.size());
  session_->flush();
  tq2_ = tq2;
  checkBinaryHelloMsg();
  time_->update();
  noPoll_.restart();
  // Servers of the "vqServer" kind count as returning acknowledged values whatever their version;
  // the others need at least 22.2.0.
  if (tq2_ || !(serverVersion_ < kAcknowledgedValues)) {
    ackValues_ = true;
  } else {
    LogRecord(logging::warning) << "Data Server does not return acknowledged values for syncSet.";
    ackValues_ = false;
  }
  setServerCapabilities();
}

// Picks the answer by the kind of server and the requested level. A "vqServer" line works only
// with levels 0 and 1; a "vqDataServer" line gets the v4 answer for levels above 3 and the shorter
// one otherwise. The announced version is stored before it is checked, so serverVersion() also
// reports a server that was refused, for example 0.0.26999 against the minimum 0.0.27000.
std::string BinmsgConnection::respondToHelloMsg(const std::string& line, bool& tq2) {
  std::string reply;
  VersionRecord minimum;
  std::optional<std::string> revision;
  if ((revision = matchHello(line, "vqServer "))) {
    if (level_ != 0 && level_ != 1) VQ_THROW(ApiLevelException());
    reply = level_ == 0 ? "proto bin 0\n" : "proto bin\n";
    minimum = kMinimumTq2Server;
    tq2 = true;
  } else if ((revision = matchHello(line, "vqDataServer "))) {
    reply = level_ > 3 ? extendedClientReply() : basicClientReply();
    minimum = kMinimumCurrentServer;
    tq2 = false;
  } else {
    LogRecord(logging::debug) << "Data Server hello string is not recognized: '" << trimRight(line) << "'";
    VQ_THROW(ApiConnectionException());
  }
  serverVersion_ = decodeDecimalRevision(*revision);
  if (serverVersion_ < minimum) {
    LogRecord(logging::error) << "Data Server v" << serverVersion_.toString() << " is below minimum v"
                              << minimum.toString() << " required by API " << clientVersion().toString();
    VQ_THROW(ApiConnectionException());
  }
  return reply;
}

void BinmsgConnection::checkBinaryHelloMsg() {
  // The acknowledgement carries reference 0. raisePendingErrors passes over errors with that
  // reference, so a refusal by the server arrives here as the message and is reported with its own
  // code.
  MessageHandle message = pollAndWaitForMsgRef(0, kReplyTimeoutMs);
  if (message->type() == HelloAck) return;
  if (message->type() == Error) reportCommandError(*message);
  VQ_THROW(ApiConnectionException());
}

void BinmsgConnection::setServerCapabilities() {
  // The flags are cleared first because the same object may have been connected to a more capable
  // server before.
  transactions_ = false;
  newGet_ = false;
  newerTransactionMessages_ = false;
  if (tq2_) return;
  if (serverVersion_ < kTransactions) {
    LogRecord(logging::warning) << "Data Server without support of transactions and high-level get.";
    return;
  }
  transactions_ = true;
  newGet_ = true;
  newerTransactionMessages_ = !(serverVersion_ < kNewerTransactions);
}

void BinmsgConnection::disconnect() {
  tearDown();
  level_ = 1;
}

void BinmsgConnection::tearDown() noexcept {
  // Handles of queued messages go inert first; the records point into the
  // session's receive buffers, so the queue empties before the session goes.
  // (No new token here: this runs on failure paths, where memory may have
  // run out; connect makes the next one.)
  queueToken_.reset();
  // Assemblers keep packets (and positions) in the queue: they go with it,
  // so no shot of an earlier connection is continued with later packets.
  scopes_.clear();
  queue_.clear();
  // The cursors hold positions in the queue just emptied, so they start afresh with it.
  errorCursor_ = MessageCursor();
  waitCursor_ = MessageCursor();
  pollCursor_ = MessageCursor();
  session_.reset();
  tq2_ = false;
}

// ---------------------------------------------------------------- requests

void BinmsgConnection::checkConnected() const {
  if (!session_) VQ_THROW(ApiConnectionException());
  // Not a lost server: the session was closed on this side, and a connect
  // opens it again.
  if (session_->broken()) VQ_THROW(VQIOInternalException(IoSessionRaw::kClosedAfterFailure));
}

// Reference 0 is never handed out, since it marks messages that answer no numbered request. The
// counter is 0 at the start and again after 65535 has been returned and the 16-bit value wraps; in
// both cases the next reference is 1.
std::uint16_t BinmsgConnection::nextReference() {
  if (referenceCounter_ == 0) {
    referenceCounter_ = 2;
    return 1;
  }
  return referenceCounter_++;
}

void BinmsgConnection::appendStringToMessage(const std::string& text) {
  std::vector<char>& body = session_->messageBody();
  // The length travels in 16 bits, so 65535 bytes are the most a string may have. "abc" is sent as
  // the length 3 in two bytes, then its three characters without a terminator.
  if (text.size() > 0xFFFF) {
    body.clear();  // nothing of the refused message may ride along with the next one
    VQ_THROW(ApiLengthException());
  }
  const auto length = static_cast<std::uint16_t>(text.size());
  appendBytes(&length, sizeof length);
  appendBytes(text.data(), text.size());
}

template <class T>
void BinmsgConnection::appendValue(T value) {
  // The value's bytes are copied as they lie in memory, so the width on the wire is that of T.
  // Callers must pick the exact type, since an implicit int would change the message layout.
  appendBytes(&value, sizeof(T));
}

void BinmsgConnection::appendBytes(const void* data, std::size_t size) {
  std::vector<char>& body = session_->messageBody();
  const auto* p = static_cast<const char*>(data);
  try {
    body.insert(body.end(), p, p + size);
  } catch (...) {
    // The request is not sent: no part of it may ride along with the next.
    body.clear();
    throw;
  }
}

// The template is defined only in this source file, so other source files can link only against
// the types instantiated here; a further type needs its own line.
template void BinmsgConnection::appendValue<std::uint8_t>(std::uint8_t);
template void BinmsgConnection::appendValue<std::uint16_t>(std::uint16_t);
template void BinmsgConnection::appendValue<std::uint32_t>(std::uint32_t);
template void BinmsgConnection::appendValue<std::uint64_t>(std::uint64_t);
template void BinmsgConnection::appendValue<std::int64_t>(std::int64_t);
template void BinmsgConnection::appendValue<double>(double);

void BinmsgConnection::transfer(std::uint16_t type, std::uint16_t reference) {
  awaitRoomToSend(false);
  session_->transferMessage(type, reference);
}

void BinmsgConnection::flush() {
  awaitRoomToSend(true);
  session_->flush();
}

// Sends whatever the append helpers have put in the body and returns the reference to wait for; it
// does not wait for a reply itself.
std::uint16_t BinmsgConnection::sendRequest(std::uint16_t type) {
  const std::uint16_t reference = nextReference();
  transfer(type, reference);
  flush();
  return reference;
}

void BinmsgConnection::awaitRoomToSend(bool flushing) {
  RoomWait wait;
  // Each pass asks again, because the wait may end after 1 ms without any progress. The loop ends
  // when there is room or when checkSendBound throws.
  while (session_->sendWouldWait(flushing)) {
    checkSendBound(wait);
    session_->waitForActivity(std::chrono::milliseconds(1));
  }
}

void BinmsgConnection::checkSendBound(RoomWait& wait) {
  time_->update();
  // The clock starts at the first look that finds no room, so a send that need not wait never gets
  // here. Time-out needs strictly more than 15000 ms.
  if (!wait.begun) {
    wait = RoomWait{true, time_->now()};
  } else if (time_->now() - wait.since > std::chrono::milliseconds(kReplyTimeoutMs)) {
    giveUpSending();
  }
}

void BinmsgConnection::giveUpSending() {
  LogRecord(logging::error) << "The data server took nothing sent to it for " << kReplyTimeoutMs
                            << " ms; closing the connection, whose messages in flight may be partly sent.";
  // Nothing of the message being built may ride along with a later one.
  session_->messageBody().clear();
  session_->abandonWrite();
  VQ_THROW(ApiTimeoutException());
}

void BinmsgConnection::receive() { session_->receiveMessages(queue_); }

// Each pass checks for errors, scans the queue, collects what has arrived and then looks at the
// deadline. The deadline is armed only after the first collection and tested from the second pass
// on, so even a timeout of 0 scans the queue twice, the second time with what the first pass
// collected.
MessageHandle BinmsgConnection::pollAndWaitForMsgRef(std::uint16_t reference, std::uint32_t timeoutMs) {
  bool armed = false;
  TimeTracker::TimePoint deadline{};
  for (;;) {
    raisePendingErrors(reference);
    waitCursor_.sync(queue_);
    if (noPoll_.isExpired()) dropUnpolledData(true);
    for (; waitCursor_.before(queue_.size()); waitCursor_.advance()) {
      SessionRawSequence& message = queue_[waitCursor_.position()];
      if (message.isAvailable() && message.reference() == reference) {
        // Advancing before the return makes the next wait start behind this message. The handle
        // refers to the record in queue_ and watches queueToken_, so it is of no use after a
        // tearDown.
        waitCursor_.advance();
        return MessageHandle(message, queueToken_);
      }
    }
    // The arrival number of the last message is kept to tell whether the collection added
    // anything. The thread sleeps only if it did not; new messages are scanned at once.
    const bool wasEmpty = queue_.empty();
    const std::uint64_t lastArrival = wasEmpty ? 0 : queue_.back().arrival();
    // Only what has already been read is taken here: when nothing new came,
    // the wait below finds out whether bytes arrived, so an extra look at
    // the socket first would only cost a system call per request.
    session_->collectMessages(queue_);
    time_->update();
    if (!armed) {
      armed = true;
      deadline = time_->now() + std::chrono::milliseconds(timeoutMs);
    } else if (time_->now() > deadline) {
      // This must come before the throw: the caller gets the time-out either way, but a connection
      // stopped inside a frame is already closed by then.
      closeIfOutOfStep();
      VQ_THROW(ApiTimeoutException());
    }
    if (queue_.empty() || (!wasEmpty && queue_.back().arrival() == lastArrival)) {
      session_->waitForActivity(std::chrono::milliseconds(1));
    }
  }
}

MessageHandle BinmsgConnection::waitForReply(std::uint16_t reference, std::uint16_t type, std::uint32_t timeoutMs) {
  MessageHandle message = pollAndWaitForMsgRef(reference, timeoutMs);
  // reportCommandError never returns, so a handle is given back only for the expected type. An
  // error reply raises the server's error, and any other type raises ApiCommandException.
  if (message->type() != type) reportCommandError(*message);
  return message;
}

void BinmsgConnection::raisePendingErrors(std::uint16_t reference) {
  errorCursor_.sync(queue_);
  const SessionRawSequence* first = nullptr;
  for (; errorCursor_.before(queue_.size()); errorCursor_.advance()) {
    SessionRawSequence& message = queue_[errorCursor_.position()];
    if (!message.isAvailable() || message.type() != Error) continue;
    // Errors with reference 0 are left alone, and the one for the awaited reference is left for
    // the caller's own scan. With 9 awaited and errors for 7 and 8 queued, both are marked
    // consumed, 7 is raised and 8 is logged.
    if (message.reference() == 0 || message.reference() == reference) continue;
    message.setConsumed();
    if (first == nullptr) {
      first = &message;
    } else {
      // Only the first pending error is raised; the others are not lost silently.
      logUnawaitedError(message);
    }
  }
  // Raised only after the loop, so that every queued error has been passed and marked first. The
  // pointer stays valid because the loop neither adds nor removes queue entries.
  if (first != nullptr) reportCommandError(*first);
}

void BinmsgConnection::reportCommandError(const SessionRawSequence& message) {
  if (message.type() == Error) {
    const ErrorReply error = decodeErrorReply(message);
    // Some codes are not passed on as such: errorReplyKeepsCode decides, and those it rejects
    // surface as an internal error that carries only the detail text.
    if (!errorReplyKeepsCode(error.code)) VQ_THROW(ApiInternalException(errorReplyDetail(error)));
    if (error.text) VQ_THROW(ApiServerException(static_cast<std::int32_t>(error.code), *error.text));
    VQ_THROW(ApiServerException(static_cast<std::int32_t>(error.code)));
  }
  reportUnexpectedReply();
}

void BinmsgConnection::reportUnexpectedReply() { VQ_THROW(ApiCommandException()); }

std::uint32_t BinmsgConnection::handleCommandStatus(const SessionRawSequence& message, const std::string& path) {
  PayloadCursor cursor = PayloadCursor::of(message);
  const std::uint32_t status = readU32(cursor);
  // The payload begins with a 32-bit status; 0 means the path matched nothing, and any other value
  // is handed back to the caller.
  if (status == 0) VQ_THROW(ApiNotFoundException(path));
  return status;
}

std::uint32_t BinmsgConnection::handleCommandStatus(const SessionRawSequence& message, const std::string& path,
                                                    const std::string& value) {
  PayloadCursor cursor = PayloadCursor::of(message);
  const std::uint32_t status = readU32(cursor);
  // These servers report only found or not found, so any status but 0 is success. For the others,
  // 1 alone is success; an unlisted status such as 2 raises an internal error.
  if (tq2_) {
    if (status == 0) VQ_THROW(ApiNotFoundException(path));
    return status;
  }
  switch (status) {
    case 1: return 1;
    case 4: VQ_THROW(ApiTypeMismatchException(path));
    case 3: VQ_THROW(ApiInvalidKeywordException(value));
    case 0: VQ_THROW(ApiNotFoundException(path));
    default: VQ_THROW(ApiInternalException());
  }
}

void BinmsgConnection::closeIfOutOfStep() noexcept {
  // Does nothing without a session or when the stall is at a frame boundary, where a late reply
  // can still be read correctly.
  if (!session_ || !session_->midFrame()) return;
  LogRecord(logging::error) << "Reply from the data server stopped inside a message; closing the connection, "
                               "which is out of step with the message boundaries.";
  tearDown();
}

void BinmsgConnection::skipTakenMessages() {
  waitCursor_.sync(queue_);
  while (waitCursor_.before(queue_.size()) && !queue_[waitCursor_.position()].isAvailable()) waitCursor_.advance();
}

void BinmsgConnection::pacedTrafficCheck() {
  if (!trafficCheck_.checkExpired()) return;
  // Restarted before the work, so that an error raised below does not make the very next call
  // check again.
  trafficCheck_.restart();
  receive();
  // No reply is awaited here, so an error for any numbered request is raised.
  raisePendingErrors(0);
}

void BinmsgConnection::logUnawaitedError(const SessionRawSequence& message) {
  // Error replies of requests nobody waits for (no-wait and queued sets,
  // transaction begins, reference 0) are not raised; keep a trace of each.
  try {
    // Decoding may throw on a malformed payload. That must not escape, because raisePendingErrors
    // calls this while it still holds the first error to raise.
    const ErrorReply error = decodeErrorReply(message);
    LogRecord(logging::warning) << "Data server reported error 0x" << std::hex << error.code << std::dec << " ("
                                << error.code << ") for request reference " << message.reference()
                                << " that was not awaited" << (error.text ? ": " + *error.text : std::string("."));
  } catch (const std::exception&) {
    LogRecord(logging::warning) << "Data server sent a malformed error reply for request reference "
                                << message.reference() << " that was not awaited.";
  }
}

}  // namespace vantrel
