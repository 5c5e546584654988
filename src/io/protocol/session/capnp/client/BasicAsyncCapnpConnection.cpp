/*
 * Turns node listings, reads, sets and subscriptions into Cap'n Proto requests on one session and
 * their answers into values or stored exceptions. Answers that are decoded here pass through
 * readAnswer and failed calls through linkFailure, which keeps a bad answer apart from a broken
 * link. A set first lists the nodes its path selects, then sends one command per node. The
 * outcomes gather in pendingSets_, which a waiting set collects, or in transactionSets_, which
 * endTransaction collects. Several continuations use the connection itself, so it must still be
 * alive when they run.
 */
#include "io/protocol/session/capnp/client/BasicAsyncCapnpConnection.hpp"

#include <cstring>
#include <new>
#include <sstream>
#include <variant>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Hopefully.hpp"
#include "utils/kj/RpcClient.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel {

namespace {

using utils::ts::ExceptionOr;
using GetValuesResponse = capnp::Response<vantrel_capnp::Session::GetValuesResults>;

const std::uint16_t kSetOption = 1;
// A failed transaction is reported with the general error code.
const std::uint32_t kTransactionFailureCode = result_code::kError;

// A failure of this process on the loop thread is a local failure, never a
// broken link to the server.
template <class T>
ExceptionOr<T> linkFailure(const kj::Exception& exception) {
  return ExceptionOr<T>(kj_asio::linkFailure(exception));
}

// Runs the reader of an arrived answer; whatever it raises becomes the
// error, a malformed message as the library's own exception. A bad answer
// is never reported as a failure of the link.
template <class T, class Reader>
ExceptionOr<T> readAnswer(Reader&& reader) {
  try {
    // A void reader yields nothing to return; it is run for the exceptions it may raise.
    if constexpr (std::is_void_v<T>) {
      capnp_session::decodeAnswer(reader);
      return {};
    } else {
      return ExceptionOr<T>(capnp_session::decodeAnswer(reader));
    }
  } catch (...) {
    return kj_asio::captureCurrentException<T>();
  }
}

// There is no default case, so a number cast to the enum without being one of its modes falls out
// of the switch and gives false.
bool isKnownMode(SetValueMode mode) {
  switch (mode) {
    case SetValueMode::Wait:
    case SetValueMode::Sync:
    case SetValueMode::NoWait:
    case SetValueMode::Queued: return true;
  }
  return false;
}

// Rethrowing is how the type behind an exception_ptr is found out. The pointer must not be null,
// so callers pass only the exception of a failed outcome.
bool isNotFound(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiNotFoundException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Outcomes collected by a waiting set: every failure is logged; the result
// is that of the most recently issued command, so that an earlier set that
// nobody waited for cannot fail a later, unrelated one.
ExceptionOr<void> examineSetCommandsOutcome(kj::Array<detail::SetOutcome>&& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.result.hasException()) LogRecord(logging::error) << "Setting of path '" << outcome.path << "' failed";
  }
  // Needed before back(), which has no element to give when nothing was pending.
  if (outcomes.size() == 0) return {};
  // With the outcomes failed, good, the caller gets success and the first failure is only in the
  // log. With good, failed, the caller gets the failure.
  return outcomes.back().result;
}

// One failure is returned unchanged, several are merged into one. If "/a" and "/b" are not found
// and "/c" has a server error, the log gets the text for "/c" and the result is a not-found error
// for "/a, /b". Only when no path is missing does the merged server error become the result.
ExceptionOr<void> examineTransactionOutcome(kj::Array<detail::SetOutcome>&& outcomes) {
  // These point into `outcomes`, which stays alive and unchanged until the function returns.
  std::vector<const detail::SetOutcome*> failed;
  for (const auto& outcome : outcomes) {
    if (outcome.result.hasException()) failed.push_back(&outcome);
  }
  if (failed.empty()) return {};
  if (failed.size() == 1) return failed.front()->result;
  std::string text = "Transaction failed for several paths: ";
  std::string missing;
  for (const auto* outcome : failed) {
    if (isNotFound(outcome->result.exception())) {
      missing += (missing.empty() ? "" : ", ") + outcome->path;
    } else {
      text += "\n" + formatExceptionMessage(outcome->result.exception());
    }
  }
  // Every failure reaches the log, also the server errors that a missing
  // path would otherwise hide behind the not-found result.
  LogRecord(logging::error) << text;
  if (missing.empty()) return ExceptionOr<void>::fromException(ApiServerException(kTransactionFailureCode, text));
  return ExceptionOr<void>::fromException(ApiNotFoundException(missing));
}

}  // namespace

// The value of a set, kept in one of five forms until the listing has been answered. It is shared,
// not copied, between the caller's step and the later one that writes it into a message for each
// node.
struct BasicAsyncCapnpConnection::Value {
  struct Vector {
    std::uint8_t elementType = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::variant<std::string, std::int64_t, double, std::complex<double>, Vector> value;

  void write(vantrel_capnp::Value::Builder out) const {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out.setString(kj::StringPtr(v.c_str()));  // up to the first NUL
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out.setInt64(v);
          } else if constexpr (std::is_same_v<T, double>) {
            out.setFloat64(v);
          } else if constexpr (std::is_same_v<T, std::complex<double>>) {
            auto complex = out.initComplex();
            complex.setReal(v.real());
            complex.setImag(v.imag());
          } else {
            auto vector = out.initVectorData();
            vector.setVectorElementType(v.elementType);
            // The setter copies the bytes into the message, so the vector is not needed once the
            // request has been built.
            vector.setData(kj::arrayPtr(v.bytes.data(), v.bytes.size()));
          }
        },
        value);
  }
};

// Fulfils the promise that the subscription's endpoint waits on. An empty fulfiller, or one nobody
// waits on any more, is left alone. Exceptions are swallowed because one leaving a destructor
// would end the process.
SubscriptionLifetime::~SubscriptionLifetime() {
  try {
    if (fulfiller_ && fulfiller_->isWaiting()) fulfiller_->fulfill();
    fulfiller_ = nullptr;
  } catch (...) {}
}

// The client id is made once per connection and goes with its listings, subscriptions and
// unsubscriptions alike. `link` may be null; linkEnding and onLinkEnd handle that case.
BasicAsyncCapnpConnection::BasicAsyncCapnpConnection(vantrel_capnp::Session::Client session, kj::Timer* turnTimer,
                                                     kj_asio::RpcClient* link)
    : clientId_(capnp_session::newClientId()), session_(kj::mv(session)), turnTimer_(turnTimer), link_(link) {}

// The return type is deduced from the body, so this definition has to stay above the methods that
// call it.
template <class Request>
auto BasicAsyncCapnpConnection::sent(Request& request) {
  return kj_asio::sendEndingLinkOnOwnFailure(request, link_);
}

BasicAsyncCapnpConnection::~BasicAsyncCapnpConnection() = default;

bool BasicAsyncCapnpConnection::linkEnding() const noexcept { return link_ != nullptr && link_->ended(); }

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::onLinkEnd() {
  // Without a link no end can be noticed, so the promise never resolves. Wait for it only
  // alongside something else.
  if (link_ == nullptr) return kj_asio::Hopefully<void>(kj::NEVER_DONE);
  return link_->onDisconnect();
}

kj_asio::Hopefully<std::vector<std::string>> BasicAsyncCapnpConnection::listNodes(const std::string& path,
                                                                                  std::uint32_t flags) {
  auto request = session_->listNodesRequest();
  request.setPath(kj::StringPtr(path.c_str()));
  request.setFlags(flags);
  capnp_session::toCapnp(clientId_, request.initClientId(16));
  // The second handler sees only a failure of the call itself, not what the first one raises. That
  // is why the first reads the answer inside readAnswer.
  return sent(request).then(
      [](capnp::Response<vantrel_capnp::Session::ListNodesResults>&& answer) {
        return readAnswer<std::vector<std::string>>([&] { return capnp_session::getNodePaths(answer); });
      },
      [](kj::Exception&& e) { return linkFailure<std::vector<std::string>>(e); });
}

kj_asio::Hopefully<std::string> BasicAsyncCapnpConnection::listNodesJson(const std::string& path, std::uint32_t flags) {
  auto request = session_->listNodesJsonRequest();
  request.setPath(kj::StringPtr(path.c_str()));
  request.setFlags(flags);
  capnp_session::toCapnp(clientId_, request.initClientId(16));
  return sent(request).then(
      [](capnp::Response<vantrel_capnp::Session::ListNodesJsonResults>&& answer) {
        return readAnswer<std::string>([&] { return capnp_session::getNodesJson(answer); });
      },
      [](kj::Exception&& e) { return linkFailure<std::string>(e); });
}

// Asks for the one path as given, without listing it first. The answer is handed on unread, so
// checking its contents is left to the caller.
kj_asio::Hopefully<GetValuesResponse> BasicAsyncCapnpConnection::get(const std::string& path) {
  auto request = session_->getValuesRequest();
  request.initPaths(1).set(0, kj::StringPtr(path.c_str()));
  return sent(request).then([](GetValuesResponse&& answer) { return ExceptionOr<GetValuesResponse>(kj::mv(answer)); },
                            [](kj::Exception&& e) { return linkFailure<GetValuesResponse>(e); });
}

// Takes two round trips: the first lists the paths, with kTreeReadFlags added to the caller's
// flags, and the second reads the values of all listed paths in one request.
kj_asio::Hopefully<GetValuesResponse> BasicAsyncCapnpConnection::getNodesRaw(const std::string& path,
                                                                             std::uint32_t flags) {
  auto listing = session_->listNodesRequest();
  listing.setPath(kj::StringPtr(path.c_str()));
  listing.setFlags(flags | kTreeReadFlags);
  capnp_session::toCapnp(clientId_, listing.initClientId(16));
  return sent(listing).then(
      [this](
          capnp::Response<vantrel_capnp::Session::ListNodesResults>&& listed) -> kj_asio::Hopefully<GetValuesResponse> {
        auto request = session_->getValuesRequest();
        // Copying happens inside readAnswer because walking a malformed list can raise. The size
        // is checked before the copy, so an oversized listing is never put into the request.
        auto copied = readAnswer<void>([&] {
          if (listed.hasPaths()) {
            capnp_session::checkAnswerSize(listed.getPaths().size());
            request.setPaths(listed.getPaths());
          } else {
            request.initPaths(0);
          }
        });
        // A listing that could not be read ends here, before the second request is sent.
        if (copied.hasException()) return ExceptionOr<GetValuesResponse>(copied.exception());
        return sent(request).then(
            [](GetValuesResponse&& answer) { return ExceptionOr<GetValuesResponse>(kj::mv(answer)); },
            [](kj::Exception&& e) { return linkFailure<GetValuesResponse>(e); });
      },
      [](kj::Exception&& e) -> kj_asio::Hopefully<GetValuesResponse> { return linkFailure<GetValuesResponse>(e); });
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BasicAsyncCapnpConnection::getNodes(
    const std::string& path, std::uint32_t flags) {
  // The decoding step runs only for a successful answer; an error passes through ifOk unchanged.
  return getNodesRaw(path, flags).then(kj_asio::ifOk([this](GetValuesResponse&& answer) {
    return getLazyNodeEvents(kj::mv(answer), garbageCollector_);
  }));
}

// Both a refused command and a failed call end up inside the SetOutcome, next to the path they
// belong to. The collecting methods can then examine every outcome instead of stopping at the
// first failure. The value is written into the request at once and need not outlive this call.
kj::Promise<detail::SetOutcome> BasicAsyncCapnpConnection::sendSetCommand(const std::string& path, const Value& value) {
  auto request = session_->setValueRequest();
  request.setPath(kj::StringPtr(path.c_str()));
  request.setSetOption(kSetOption);
  value.write(request.initValue());
  return sent(request)
      .then(
          [](capnp::Response<vantrel_capnp::Session::SetValueResults>&& answer) {
            return readAnswer<void>([&] { capnp_session::checkResult(answer.hasResult(), answer.getResult()); });
          },
          [](kj::Exception&& e) { return linkFailure<void>(e); })
      .then([path](ExceptionOr<void>&& result) {
        return detail::SetOutcome{path, kj::mv(result)};
      });
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::collectPendingSets() {
  // Taken out before the wait, so sets added meanwhile go into the fresh vector and are left for
  // the next collection.
  auto collected = kj::mv(*pendingSets_);
  *pendingSets_ = kj::Vector<kj::Promise<detail::SetOutcome>>();
  return kj_asio::joinEach(collected.releaseAsArray()).then([](kj::Array<detail::SetOutcome>&& o) {
    return examineSetCommandsOutcome(kj::mv(o));
  });
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setValue(const std::string& path, SetValueMode mode,
                                                             std::shared_ptr<const Value> value) {
  // Refused before anything is sent, so an unknown mode leaves the pending sets untouched.
  if (!isKnownMode(mode)) return ExceptionOr<void>::fromException(VQException("Unknown SetValueMode"));
  auto listing = session_->listNodesRequest();
  listing.setPath(kj::StringPtr(path.c_str()));
  listing.setFlags(kSetListingFlags | kTreeReadFlags);
  capnp_session::toCapnp(clientId_, listing.initClientId(16));
  // The handler runs after setValue has returned, so it holds its own copy of the path and a share
  // of the value.
  auto sets = sent(listing).then(
      [this, path, mode,
       value](capnp::Response<vantrel_capnp::Session::ListNodesResults>&& listed) -> kj_asio::Hopefully<void> {
        std::vector<std::string> nodes;
        auto read = readAnswer<void>([&] {
          // An answer without paths leaves `nodes` empty and is treated as path not found, not as
          // a malformed answer.
          if (listed.hasPaths()) nodes = capnp_session::getNodePaths(listed);
        });
        if (read.hasException()) return read;
        if (nodes.empty()) {
          LogRecord(logging::error) << "Path '" << path << "' not found.";
          ApiNotFoundException notFound(path);
          // In a transaction the missing path counts as one more failed set: this call succeeds
          // and endTransaction reports it.
          if (mode == SetValueMode::Queued) {
            transactionSets_->add(detail::SetOutcome{path, ExceptionOr<void>::fromException(notFound)});
            return ExceptionOr<void>();
          }
          // Nobody waits for this mode, so the log line above is the only report.
          if (mode == SetValueMode::NoWait) return ExceptionOr<void>();
          return ExceptionOr<void>::fromException(notFound);
        }
        // One command goes out per listed node: a queued set whose path selects two nodes adds two
        // outcomes to transactionSets_ and none to pendingSets_.
        for (const auto& node : nodes) {
          auto outcome = sendSetCommand(node, *value);
          (mode == SetValueMode::Queued ? *transactionSets_ : *pendingSets_).add(kj::mv(outcome));
        }
        // This also collects what earlier unawaited sets left behind, so the caller waits for
        // those as well.
        if (mode == SetValueMode::Wait || mode == SetValueMode::Sync) return collectPendingSets();
        return ExceptionOr<void>();
      },
      [](kj::Exception&& e) -> kj_asio::Hopefully<void> { return linkFailure<void>(e); });
  // For a queued set this promise is done once the listing is answered and the commands are sent.
  // Their own answers are awaited in endTransaction.
  if (mode != SetValueMode::NoWait) return sets;
  // An asynchronous set returns once its listing is sent, not after the
  // kernel's answer (a stalled kernel would hold it for the whole time-out).
  // The sets follow the answer; a failure of the listing is logged when it
  // arrives, as a binmsg session logs the error of a set nobody waited for,
  // and the sets' own failures are logged when they are collected. Queued
  // with the other sets, so that a sync waits for it too.
  pendingSets_->add(sets.then([path](ExceptionOr<void>&& listed) {
                          if (listed.hasException()) {
                            LogRecord(logging::error) << "Setting of path '" << path
                                                      << "' failed: " << formatExceptionMessage(listed.exception());
                          }
                          // Reported as success even after a failed listing, which has just been
                          // logged. Otherwise it could become the result of a later set that
                          // waits.
                          return detail::SetOutcome{path, ExceptionOr<void>()};
                        })
                        .eagerlyEvaluate(nullptr));
  // KJ runs a continuation only when something waits for it. The eager evaluation above makes the
  // sets go out although the caller is answered right away.
  return ExceptionOr<void>();
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode,
                                                        const std::string& value) {
  return setValue(path, mode, std::make_shared<Value>(Value{value}));
}
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode,
                                                        std::int64_t value) {
  return setValue(path, mode, std::make_shared<Value>(Value{value}));
}
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode, double value) {
  return setValue(path, mode, std::make_shared<Value>(Value{value}));
}
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode,
                                                        std::complex<double> value) {
  return setValue(path, mode, std::make_shared<Value>(Value{value}));
}
// The bytes are sent as vector data with element type 0. Unlike the string overload, this one does
// not stop at a zero byte.
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode,
                                                        const std::vector<std::uint8_t>& value) {
  return setValue(path, mode, std::make_shared<Value>(Value{Value::Vector{0, value}}));
}

// `count` is in elements, not bytes. The data is copied before this call returns, so the caller
// may release it while the set is still under way.
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode, const void* data,
                                                        VQVectorElementType_enum elementType, std::uint64_t count) {
  Value::Vector vector;
  try {
    // A type outside 0..8 has no element size: refused instead of sent empty.
    std::uint64_t elementSize = vectorElementSizeOrThrow(static_cast<std::int32_t>(elementType));
    // Dividing first avoids a product that wraps around. With 8-byte elements the largest count
    // accepted is 2305843009213693951; one more would make the byte count overflow to 0.
    if (count > std::numeric_limits<std::uint64_t>::max() / elementSize) {
      VQ_THROW(ApiLengthException("The vector of " + std::to_string(count) + " elements is too large."));
    }
    std::uint64_t bytes = count * elementSize;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    if (bytes > 0 && begin == nullptr) VQ_THROW(ApiLengthException("The vector data is missing."));
    // Element type 6 is cut before its first zero byte: the bytes 61 62 00 63 are sent as two
    // bytes. Without a zero byte the full length is kept.
    if (elementType == static_cast<VQVectorElementType_enum>(6) && bytes > 0) {
      const void* nul = std::memchr(begin, 0, bytes);
      if (nul != nullptr) bytes = static_cast<const std::uint8_t*>(nul) - begin;
    }
    vector.elementType = static_cast<std::uint8_t>(elementType);
    // With no bytes the vector stays empty, and a null `data` is accepted.
    if (bytes > 0) vector.bytes.assign(begin, begin + bytes);
  } catch (...) {
    // Bad arguments come back as the result of the promise, like any other failed set, and are not
    // thrown at the caller.
    return ExceptionOr<void>::fromCurrentException();
  }
  return setValue(path, mode, std::make_shared<Value>(Value{std::move(vector)}));
}

kj_asio::Hopefully<bool> BasicAsyncCapnpConnection::hasTransactionSupport() { return ExceptionOr<bool>(true); }

// Sends nothing to the kernel. Outcomes left from an unfinished transaction are kept, so the next
// endTransaction reports them together with the new ones.
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::beginTransaction() {
  if (!transactionSets_->empty()) LogRecord(logging::error) << "Previous transaction wasn't finalized!";
  return ExceptionOr<void>();
}

// The commands have been going out since they were queued. This step only waits for their answers
// and merges the failures; it neither sends nor undoes a set.
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::endTransaction() {
  auto collected = kj::mv(*transactionSets_);
  *transactionSets_ = kj::Vector<kj::Promise<detail::SetOutcome>>();
  return kj_asio::joinEach(collected.releaseAsArray()).then([](kj::Array<detail::SetOutcome>&& o) {
    return examineTransactionOutcome(kj::mv(o));
  });
}

// Waits for everything outstanding without returning any set's failure. Those of pendingSets_
// reach the log while they are collected.
kj::Promise<void> BasicAsyncCapnpConnection::awaitPendingSets() {
  auto pending = collectPendingSets().ignoreResult();
  // Transactional outcomes are waited for but stay queued: endTransaction
  // still reports them.
  auto queued = kj::mv(*transactionSets_);
  *transactionSets_ = kj::Vector<kj::Promise<detail::SetOutcome>>();
  // The builder has a fixed capacity: one place per queued outcome and one for the pending sets,
  // so three queued outcomes need four.
  auto waits = kj::heapArrayBuilder<kj::Promise<void>>(queued.size() + 1);
  waits.add(kj::mv(pending));
  for (auto& outcome : queued) {
    // A KJ promise can be consumed only once. Forking gives one branch to wait on here and another
    // to put back, in the same order, for endTransaction.
    auto forked = outcome.fork();
    waits.add(forked.addBranch().ignoreResult());
    transactionSets_->add(forked.addBranch());
  }
  return kj::joinPromises(waits.finish());
}

kj_asio::Hopefully<SubscriptionLifetime> BasicAsyncCapnpConnection::subscribe(
    const std::string& path, ValueSink& sink, std::function<void(bool untold)> stopped) {
  // The two ends of this promise tie the caller to the endpoint: the lifetime holds the fulfiller,
  // the SubscriptionServer the promise. Destroying the lifetime ends the endpoint's wait.
  auto paf = kj::newPromiseAndFulfiller<void>();
  // Made at once, so that a failed subscribe ends the endpoint's wait too.
  SubscriptionLifetime lifetime(kj::mv(paf.fulfiller));
  auto request = session_->subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(kj::StringPtr(path.c_str()));
  capnp_session::toCapnp(clientId_, subscription.initClientId(16));
  subscription.setStreamingHandle(
      kj::heap<SubscriptionServer>(path, sink, kj::mv(paf.promise), turnTimer_, std::move(stopped)));
  // The lifetime travels in the last continuation and reaches the caller only if the kernel
  // accepts. If it refuses, or the caller drops the promise, the continuation is destroyed and the
  // lifetime with it.
  return sent(request)
      .then(
          [](capnp::Response<vantrel_capnp::Session::SubscribeResults>&& answer) {
            return readAnswer<void>([&] { capnp_session::checkResult(answer.hasResult(), answer.getResult()); });
          },
          [](kj::Exception&& e) { return linkFailure<void>(e); })
      .then(kj_asio::ifOk([lifetime = kj::mv(lifetime)]() mutable { return kj::mv(lifetime); }));
}

// All paths go in one request. The answer's contents are not examined; its arrival counts as
// success.
kj_asio::Hopefully<void> BasicAsyncCapnpConnection::unsubscribe(const std::vector<std::string>& paths) {
  auto request = session_->unsubscribeRequest();
  capnp_session::toCapnp(clientId_, request.initClientId(16));
  auto list = request.initPaths(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) list.set(i, kj::StringPtr(paths[i].c_str()));
  return sent(request)
      .then([](capnp::Response<vantrel_capnp::Session::UnsubscribeResults>&&) { return ExceptionOr<void>(); })
      .catch_([](kj::Exception&& e) { return linkFailure<void>(e); });
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::disconnectDevice() {
  auto request = session_->disconnectDeviceRequest();
  return sent(request)
      .then([](capnp::Response<vantrel_capnp::Session::DisconnectDeviceResults>&&) { return ExceptionOr<void>(); })
      .catch_([](kj::Exception&& e) {
        // The kernel drops the link when its device goes: that is the success.
        if (e.getType() == kj::Exception::Type::DISCONNECTED) return ExceptionOr<void>();
        // Any other kind of failure does not show that the device was disconnected, so it is still
        // reported.
        return linkFailure<void>(e);
      });
}

}  // namespace vantrel
