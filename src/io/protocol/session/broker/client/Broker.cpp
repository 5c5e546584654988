#include "io/protocol/session/broker/client/Broker.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/common/ResultCode.hpp"
#include "event/VqValueType.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/broker/client/BrokerImpl.hpp"
#include "io/protocol/session/broker/client/BrokerTexts.hpp"
#include "io/protocol/session/client-async/TaggedAnswers.hpp"
#include "io/protocol/session/client/JsonListing.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel {

namespace {

using utils::ts::ExceptionOr;
const char* const kDeviceKernelsPath = "/dev*";

// Waits for every answer; yields the values in order, or the first failure
// (the others logged as joinPromises does).
template <class T>
kj_asio::Hopefully<std::vector<T>> joinAll(kj::Array<kj_asio::Hopefully<T>>&& answers) {
  return kj_asio::joinEach(kj::mv(answers)).then([](kj::Array<ExceptionOr<T>>&& results) {
    auto statuses = kj::heapArrayBuilder<ExceptionOr<void>>(results.size());
    for (auto& result : results) {
      statuses.add(result.hasException() ? ExceptionOr<void>(result.exception()) : ExceptionOr<void>());
    }
    auto collapsed = kj_asio::collapseResults(statuses.asPtr());
    if (collapsed.hasException()) return ExceptionOr<std::vector<T>>(collapsed.exception());
    std::vector<T> values;
    values.reserve(results.size());
    for (auto& result : results) values.push_back(std::move(result).get());
    return ExceptionOr<std::vector<T>>(std::move(values));
  });
}

kj_asio::Hopefully<void> joinVoid(kj::Array<kj_asio::Hopefully<void>>&& answers) {
  return kj_asio::joinPromises(kj::mv(answers));
}

// Calls `call` on every connection before any answer is awaited.
template <class Call>
auto fanOut(const std::vector<ConnectionRef>& connections, Call&& call) {
  using Answer = std::invoke_result_t<Call&, AsyncClientConnection&>;
  auto answers = kj::heapArrayBuilder<Answer>(connections.size());
  for (auto connection : connections) answers.add(call(connection.get()));
  return answers.finish();
}

// Concatenation in kernel order; the elements are moved.
template <class T>
std::vector<T> joinVectors(std::vector<std::vector<T>>&& parts) {
  std::vector<T> joined;
  for (auto& part : parts) {
    joined.insert(joined.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return joined;
}

// The poll's report of a lost kernel: the kind a lost binmsg connection
// raises, so that modules stop on it as they do there.
ExceptionOr<void> connectionLost(const std::string& text) {
  try {
    VQ_THROW(VQIOConnectionResetException(text));
  } catch (...) {
    return ExceptionOr<void>::fromCurrentException();
  }
}

std::exception_ptr connectionLostPointer(const std::string& text) { return connectionLost(text).exception(); }

// How a failed call on a kernel tells of the kernel's loss.
enum class LossSign {
  none,     // not at all (among them our own failures: memory, local failures)
  certain,  // the transport found the connection gone
  ifEnded,  // a failed call of a link: the loss when the link itself ends
};

LossSign lossSignOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return LossSign::none;
  } catch (const VQIOConnectionResetException&) {
    return LossSign::certain;
  } catch (const VQIOConnectionLostException&) {
    return LossSign::certain;
  } catch (const ApiConnectionException&) {
    return LossSign::ifEnded;
  } catch (...) {
    return LossSign::none;
  }
}

// How long a failed call of a Cap'n Proto link waits for the link's end
// (the kernel then dropped) before it answers: the link's end follows the
// failure of its calls within the same few turns of the loop.
constexpr auto kLinkEndGrace = 500 * kj::MILLISECONDS;

// Failed polls in a row after which a lost kernel is taken to hold nothing
// more that can be delivered.
constexpr int kDrainFailures = 3;

// Whether the node path is one the subscription path names alone (no
// wildcard); letters compare without case, as the kernels do.
bool namesOnly(std::string_view subscription, std::string_view node) {
  if (subscription.find('*') != std::string_view::npos || subscription.size() != node.size()) return false;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(subscription[i]) != lower(node[i])) return false;
  }
  return true;
}

// The poll's report of a stream that a failure of this process ended (the
// stream itself, or the link to its kernel): a local failure, never a lost
// server; subscribing again brings the stream back.
ExceptionOr<void> closedByOwnFailure(const std::string& text) {
  return ExceptionOr<void>::fromException(VQException(text, result_code::kAllocationFailed));
}

// Whether unsubscribing `pattern` ends a subscription of `path`: every
// element of the pattern matches the path's element at its level ("*" any
// run), so the path lies at or below what the pattern names. A subscription
// only partly covered (a pattern below a subscribed branch, or narrower
// than its wildcard) is taken to go on.
bool endsSubscription(std::string_view pattern, std::string_view path) {
  const PathTokens subscribed = tokenizePath(path);
  auto element = subscribed.begin();
  for (const PathTokenView& wanted : tokenizePath(pattern)) {
    if (element == subscribed.end() || !matchesPathPattern(wanted.get(), element->get())) return false;
    ++element;
  }
  return true;
}

}  // namespace

Broker::Broker(std::unique_ptr<FairQueue> fairQueue, std::unique_ptr<BrokerConnectionManager> connectionManager)
    : fairQueue_(std::move(fairQueue)), connectionManager_(std::move(connectionManager)) {
  connectionManager_->onKernelLost([this](const KernelLoss& loss) { noteKernelLost(loss); });
}

// The tagged requests in flight go before the kernels they wait on.
Broker::~Broker() {
  taggedRequests_.clear();
  connectionManager_.reset();
}

kj_asio::Hopefully<bool> Broker::isTq2Server() const {
  auto answers = fanOut(connectionManager_->allConnections(), [](AsyncClientConnection& c) { return c.isTq2Server(); });
  return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<bool>&& all) {
    if (all.empty()) return false;
    for (bool answer : all) {
      if (answer != all.front()) {
        VQ_THROW(VQException("The Broker is connected to a mix of TQ2 and newer data servers. This is not supported"));
      }
    }
    return static_cast<bool>(all.front());
  }));
}

kj_asio::Hopefully<void> Broker::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return joinVoid(fanOut(connectionManager_->allConnections(),
                         [&](AsyncClientConnection& c) { return c.setCancelCallback(callback); }));
}

kj_asio::Hopefully<void> Broker::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return joinVoid(fanOut(connectionManager_->allConnections(),
                         [&](AsyncClientConnection& c) { return c.setProgressCallback(callback); }));
}

kj_asio::Hopefully<void> Broker::updateDevices() {
  return joinVoid(
      fanOut(connectionManager_->allConnections(), [](AsyncClientConnection& c) { return c.updateDevices(); }));
}

kj_asio::Hopefully<void> Broker::disconnectDevice(const DeviceSerial& serial) {
  return connectionManager_->getServerFor(serial, DEVICE_INTERFACE_UNKNOWN)
      .then(kj_asio::ifOk([this, serial](ConnectionRef connection) {
        return inBrokersWords(connection.get(), connection.get().disconnectDevice(serial));
      }));
}

kj_asio::Hopefully<void> Broker::connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                               const std::string& parameters) {
  return connectionManager_->getServerFor(serial, interface)
      .then(kj_asio::ifOk([this, serial, interface, parameters](ConnectionRef connection) {
        return inBrokersWords(connection.get(), connection.get().connectDevice(serial, interface, parameters));
      }));
}

kj_asio::Hopefully<void> Broker::echoDevice(const DeviceSerial& serial) {
  return connectionManager_->getServerFor(serial, DEVICE_INTERFACE_UNKNOWN)
      .then(kj_asio::ifOk([this](ConnectionRef connection) {
        return inBrokersWords(connection.get(), kj_asio::ignoreResult(connection.get().sync()));
      }));
}

void Broker::dropPollDataBefore(const DeviceSerial& serial, std::uint64_t timestamp) {
  fairQueue_->dropPollDataBefore(serial.toLowerString(), timestamp);
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> Broker::sync() {
  return connectionManager_->getServersForPath(NodePath(kDeviceKernelsPath))
      .then(kj_asio::ifOk([this](std::vector<ConnectionRef>&& kernels) {
        auto answers = fanOut(kernels, [this](AsyncClientConnection& c) {
          return inBrokersWords(c, c.sync()).then(kj_asio::ifOk([this](std::vector<SyncTimestamp>&& stamps) {
            for (const auto& stamp : stamps) dropPollDataBefore(stamp.device, stamp.timestamp);
            return std::move(stamps);
          }));
        });
        return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<std::vector<SyncTimestamp>>&& parts) {
          return joinVectors(std::move(parts));
        }));
      }));
}

kj_asio::Hopefully<bool> Broker::hasTransactionSupport() const {
  auto answers =
      fanOut(connectionManager_->allConnections(), [](AsyncClientConnection& c) { return c.hasTransactionSupport(); });
  return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<bool>&& all) {
    return std::all_of(all.begin(), all.end(), [](bool answer) { return answer; });
  }));
}

kj_asio::Hopefully<void> Broker::beginTransaction() {
  return joinVoid(fanOut(connectionManager_->allConnections(),
                         [this](AsyncClientConnection& c) { return inBrokersWords(c, c.beginTransaction()); }));
}

kj_asio::Hopefully<void> Broker::endTransaction() {
  return joinVoid(fanOut(connectionManager_->allConnections(),
                         [this](AsyncClientConnection& c) { return inBrokersWords(c, c.endTransaction()); }));
}

kj_asio::Hopefully<ConnectionRef> Broker::connectionFor(const NodePath& path) {
  return connectionManager_->getServersForPath(path).then(
      kj_asio::ifOk([path](std::vector<ConnectionRef>&& kernels) -> ConnectionRef {
        if (kernels.empty()) VQ_THROW(VQException("No ClientConnection found for path " + path.str()));
        return kernels.back();
      }));
}

kj_asio::Hopefully<void> Broker::subscribe(const NodePath& path) {
  return connectionFor(path).then(kj_asio::ifOk([this, path](ConnectionRef connection) {
    const AsyncClientConnection* kernel = &connection.get();
    const std::uint64_t since = lossesNoted_;
    // Noted once accepted: a refused subscription streams nothing. A
    // kernel that went while it answered took the subscription with its
    // link: the subscribe fails as that end reads, and nothing is noted.
    return inBrokersWords(connection.get(), connection.get().subscribe(path))
        .then(kj_asio::ifOk([this, kernel, path, since]() {
          if (std::optional<std::exception_ptr> ended = endedSince(kernel, since, path.str())) {
            std::rethrow_exception(*ended);
          }
          noteSubscription(kernel, path, true);
        }));
  }));
}

std::optional<std::exception_ptr> Broker::endedSince(const AsyncClientConnection* kernel, std::uint64_t since,
                                                     const std::string& path) {
  // A loss noted after the call was made is this kernel's (an earlier one of
  // the same address was another connection's).
  for (auto it = recentLosses_.rbegin(); it != recentLosses_.rend(); ++it) {
    if (it->number <= since) break;
    if (it->kernel == kernel) return lossReport(LossWords{it->text, it->ownFailure});
  }
  if (connectionManager_->isRegistered(kernel)) return std::nullopt;
  // Gone, and its words could not be kept (memory): as the poll reads such an end.
  return lastLossOwnFailure_ ? closedByOwnFailure(broker_texts::streamStopped(path, 0)).exception()
                             : connectionLostPointer(broker_texts::unnamedKernelLost());
}

void Broker::noteSubscription(const AsyncClientConnection* kernel, const NodePath& path, bool subscribed) {
  if (!subscribed) {
    auto entry = kernelStreams_.find(kernel);
    if (entry == kernelStreams_.end()) return;
    auto& paths = entry->second.subscriptions;
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [&](const std::string& held) { return endsSubscription(path.str(), held); }),
                paths.end());
    return;
  }
  // A kernel that went while it answered is no longer the session's.
  if (!connectionManager_->isRegistered(kernel)) return;
  auto& paths = kernelStreams_[kernel].subscriptions;
  if (std::find(paths.begin(), paths.end(), path.str()) == paths.end()) paths.push_back(path.str());
}

void Broker::noteTaggedRequest(const AsyncClientConnection* kernel, const NodePath& path, std::uint16_t command,
                               std::uint32_t tag) {
  if (!connectionManager_->isRegistered(kernel)) {
    // Gone already: its answer comes from a lost kernel's poll while that
    // hands out what it received; otherwise it never comes.
    const bool draining = std::any_of(draining_.begin(), draining_.end(), [&](const DrainingKernel& held) {
      return held.connection.get() == kernel && !held.drained;
    });
    if (!draining) {
      queueTaggedAnswer(path.str(), command, static_cast<std::uint16_t>(result_code::kConnectionInvalid), tag);
      return;
    }
  }
  // A kernel that never answers must not grow the list without bound: the
  // oldest request waits no longer (its subscription, if any, unnoted).
  if (taggedSubscriptions_.size() == kTaggedSubscriptionsHeld) {
    LogRecord(logging::warning) << "No answer to the tagged request for " << taggedSubscriptions_.front().path
                                << "; it is no longer awaited.";
    taggedSubscriptions_.erase(taggedSubscriptions_.begin());
  }
  taggedSubscriptions_.push_back(TaggedSubscription{kernel, path.str(), command, tag});
}

void Broker::noteTaggedAnswers(const AsyncClientConnection* kernel, const VQEvent& event) {
  if (event.valueType != VqValueType::AsyncReply || event.value == nullptr || taggedSubscriptions_.empty()) return;
  const auto* replies = static_cast<const std::uint8_t*>(event.value);
  const std::size_t count = std::min<std::size_t>(event.count, eventDeliveredBytes(event) / tagged_answers::kEntrySize);
  for (std::size_t i = 0; i < count; ++i) {
    const tagged_answers::Entry reply = tagged_answers::read(replies + i * tagged_answers::kEntrySize);
    auto pending = std::find_if(taggedSubscriptions_.begin(), taggedSubscriptions_.end(), [&](const auto& held) {
      return held.kernel == kernel && held.tag == reply.tag && held.command == reply.command;
    });
    if (pending == taggedSubscriptions_.end()) continue;
    const TaggedSubscription answered = std::move(*pending);
    taggedSubscriptions_.erase(pending);
    const bool subscription =
        answered.command == tagged_answers::kSubscribe || answered.command == tagged_answers::kUnsubscribe;
    if (subscription && reply.result == 0) {
      noteSubscription(kernel, NodePath(answered.path), answered.command == tagged_answers::kSubscribe);
    }
  }
}

void Broker::answerAwaitedAsLost(const AsyncClientConnection* kernel) noexcept {
  auto owed = std::stable_partition(taggedSubscriptions_.begin(), taggedSubscriptions_.end(),
                                    [&](const auto& held) { return held.kernel != kernel; });
  std::size_t unanswered = static_cast<std::size_t>(taggedSubscriptions_.end() - owed);
  try {
    for (auto it = owed; it != taggedSubscriptions_.end(); ++it) {
      queueTaggedAnswer(std::move(it->path), it->command, static_cast<std::uint16_t>(result_code::kConnectionInvalid),
                        it->tag);
      --unanswered;
    }
  } catch (const std::exception& e) {
    LogRecord(logging::error) << unanswered
                              << " tagged requests of a data server that went get no answer: " << e.what();
  }
  taggedSubscriptions_.erase(owed, taggedSubscriptions_.end());
}

std::optional<Broker::LossWords> Broker::lossText(const AsyncClientConnection* kernel) {
  if (const std::optional<KernelDescription> described = connectionManager_->describe(kernel)) {
    // Registered, so alive: its link says whose failure ended it.
    if (kernel->endedByOwnFailure()) {
      return LossWords{broker_texts::kernelClosedByOwnFailure(described->address, described->routes), true};
    }
    return LossWords{broker_texts::kernelLost(described->address, described->routes), false};
  }
  for (auto it = recentLosses_.rbegin(); it != recentLosses_.rend(); ++it) {
    if (it->kernel == kernel) return LossWords{it->text, it->ownFailure};
  }
  return std::nullopt;
}

std::exception_ptr Broker::lossReport(const LossWords& words) {
  return words.ownFailure ? closedByOwnFailure(words.text).exception() : connectionLostPointer(words.text);
}

kj::Promise<std::exception_ptr> Broker::lossInBrokersWords(AsyncClientConnection* kernel, std::exception_ptr failure) {
  try {
    const LossSign sign = lossSignOf(failure);
    if (sign == LossSign::none) return failure;
    if (sign == LossSign::ifEnded) {
      // A failed call of a link keeps its own kind (callers test for it).
      // When the link itself ends, the kernel is dropped before the call
      // answers: the next call connects it again.
      if (!connectionManager_->isRegistered(kernel)) return withLossWords(kernel, failure);
      auto ended = kernel->onDisconnect().then([](utils::ts::ExceptionOr<void>&&) { return true; },
                                               [](kj::Exception&&) { return true; });
      return ended.exclusiveJoin(fairQueue_->timer().afterDelay(kLinkEndGrace).then([] { return false; }))
          .then([this, kernel, failure](bool lost) {
            if (!lost) return kj::Promise<std::exception_ptr>(failure);
            // The removal that the link's end starts runs before this.
            return kj::evalLast([this, kernel, failure] { return withLossWords(kernel, failure); });
          });
    }
    const std::optional<LossWords> words = lossText(kernel);
    if (!words) return failure;
    return lossReport(*words);
  } catch (...) {
    // Memory ran out while the words were made: the failure as it came.
    return failure;
  }
}

std::exception_ptr Broker::withLossWords(const AsyncClientConnection* kernel, const std::exception_ptr& failure) {
  try {
    const std::optional<LossWords> words = lossText(kernel);
    if (!words || words->ownFailure) return failure;
    try {
      std::rethrow_exception(failure);
    } catch (const LinkEndedConnectionException&) {
      return failure;
    } catch (const ApiConnectionException& e) {
      return std::make_exception_ptr(LinkEndedConnectionException(e, words->text));
    }
  } catch (...) {
    // Another kind, or memory ran out: the failure as it came.
  }
  return failure;
}

bool Broker::holdsSubscriptions(const AsyncClientConnection* kernel) const {
  auto entry = kernelStreams_.find(kernel);
  return entry != kernelStreams_.end() && !entry->second.subscriptions.empty();
}

void Broker::noteKernelLost(const KernelLoss& loss) {
  const std::uint64_t number = ++lossesNoted_;
  const bool subscribed = holdsSubscriptions(&loss.connection);
  // Whose failure ended it decides how its loss reads; kept before anything
  // that needs memory.
  const bool ownFailure = loss.connection.endedByOwnFailure();
  lastLossOwnFailure_ = ownFailure;
  auto entry = kernelStreams_.find(&loss.connection);
  // Its own poll found it gone: reported there, or not the poll's concern.
  const bool known = entry != kernelStreams_.end() && entry->second.lost;
  // A kernel that delivers through its own poll and streamed for the
  // session is drained (see below).
  const bool drains = !known && subscribed && loss.connection.reservedFlag() && loss.owned;
  std::string text;       // its words, once made
  bool reported = false;  // queued for the poll's report
  try {
    if (entry != kernelStreams_.end()) kernelStreams_.erase(entry);
    // The tagged requests it still owes an answer get theirs from the poll:
    // now, or from a kernel that is drained once its poll has handed out
    // what it received (the kernel's own answers among it).
    if (!drains) answerAwaitedAsLost(&loss.connection);
    // Its tagged requests in flight go before its connection does; their
    // caller learns that no answer comes.
    if (auto requests = taggedRequests_.find(&loss.connection); requests != taggedRequests_.end()) {
      TaggedRequests ended = std::move(requests->second);
      taggedRequests_.erase(requests);
      ended.tasks.reset();
      for (auto& request : ended.inFlight) {
        queueTaggedAnswer(std::move(request.answer.path), request.answer.command,
                          static_cast<std::uint16_t>(result_code::kConnectionInvalid), request.answer.tag);
      }
    }
    // Calls made on it before it went still name it, in the words of whose
    // failure ended it.
    text = ownFailure ? broker_texts::kernelClosedByOwnFailure(loss.address, loss.routes)
                      : broker_texts::kernelLost(loss.address, loss.routes);
    if (recentLosses_.size() == kRecentLosses) recentLosses_.pop_front();
    recentLosses_.push_back(RecentLoss{&loss.connection, text, ownFailure, number});
    if (drains) {
      // A kernel that delivers through its own poll holds what it received
      // before the loss (a call other than the poll met the loss first):
      // kept until its poll has handed that out, then reported.
      // Taken only once its entry is made: memory that runs out leaves it
      // where it was.
      draining_.push_back(DrainingKernel{nullptr, text, 0, ownFailure});
      draining_.back().connection = std::move(loss.owned);
      reported = true;
    } else if (!known) {
      PendingLoss pending;
      for (const auto& route : loss.routes) {
        auto marks = fairQueue_->markQueued(route);
        pending.queued.insert(pending.queued.end(), marks.begin(), marks.end());
      }
      // A kernel the session streams from: it holds a subscription, or
      // values of it wait to be delivered.
      if (subscribed || !pending.queued.empty()) {
        pending.ownFailure = ownFailure;
        pending.text = text;
        pendingLosses_.push_back(std::move(pending));
        reported = true;
        // What a kernel started again sends for these devices comes after
        // the report.
        try {
          pendingLosses_.back().fence = fairQueue_->fence(loss.routes, pendingLosses_.back().queued);
        } catch (const std::exception& e) {
          LogRecord(logging::warning) << "Values that arrive for the devices of the lost data server at "
                                      << loss.address << " may come before its loss is reported: " << e.what();
        }
      }
    }
    // A poll waiting for data looks at once at what the loss changed.
    if (reported || !connectionManager_->hasConnections()) fairQueue_->interruptWaits();
  } catch (const std::exception& e) {
    // Called from the index's removal task, which must not fail. Tagged
    // requests it owed an answer that could not be queued are no longer
    // awaited (the connection goes; its address may be taken again).
    if (std::none_of(draining_.begin(), draining_.end(),
                     [&](const DrainingKernel& held) { return held.connection.get() == &loss.connection; })) {
      taggedSubscriptions_.erase(std::remove_if(taggedSubscriptions_.begin(), taggedSubscriptions_.end(),
                                                [&](const auto& held) { return held.kernel == &loss.connection; }),
                                 taggedSubscriptions_.end());
    }
    // A kernel that streamed for the session still has its end reported by
    // the poll, as what it was, without the details that could not be kept.
    const bool unnoted = subscribed && !known && !reported;
    if (unnoted && ownFailure) {
      lossUnnoted_ = true;
      ++lossesUnnoted_;
    } else if (unnoted) {
      serverLossUnnoted_ = true;
      ++serverLossesUnnoted_;
      serverLossText_ = std::move(text);  // empty when its words could not be made
    }
    if (unnoted || !connectionManager_->hasConnections()) {
      try {
        fairQueue_->interruptWaits();
      } catch (...) {
        // A waiting poll finds the mark when its wait ends.
      }
    }
    LogRecord(logging::error) << "Could not note the loss of the data server at " << loss.address << ": " << e.what();
  }
}

ExceptionOr<void> Broker::handOutReport(ExceptionOr<void>&& report, std::function<void()> take) {
  // A report whose making ran out of memory carries that failure in its
  // stead: the poll fails with it, and what it was to report stays.
  if (kj_asio::isOwnFailure(report.exception())) return std::move(report);
  handedReport_.take = std::move(take);
  handedReport_.report = report.exception();
  return std::move(report);
}

void Broker::settleReport(const ExceptionOr<void>& outcome) noexcept {
  HandedReport handed = std::move(handedReport_);
  handedReport_ = HandedReport{};
  // Without a report, what was handed out is in the event of a poll that
  // succeeded.
  const bool endedWithIt =
      handed.report ? outcome.hasException() && outcome.exception() == handed.report : !outcome.hasException();
  if (handed.take && endedWithIt) handed.take();
}

ExceptionOr<void> Broker::handOutDrained() {
  const DrainingKernel& drained = draining_.front();
  return handOutReport(drained.ownFailure ? closedByOwnFailure(drained.text) : connectionLost(drained.text),
                       [this, kernel = drained.connection.get()] {
                         if (draining_.empty() || draining_.front().connection.get() != kernel) return;
                         // The connection goes at the next poll, outside its
                         // own poll's continuation.
                         drained_ = std::move(draining_.front().connection);
                         draining_.pop_front();
                       });
}

std::optional<ExceptionOr<void>> Broker::dueLoss() {
  // A drained kernel whose report a poll that failed left: before the
  // answers it owed, which were queued with it.
  if (!draining_.empty() && draining_.front().drained) return handOutDrained();
  // Each lost kernel's report once its values are out, also when no kernel
  // is left (an orchestrator that went with its own kernel).
  for (PendingLoss& pending : pendingLosses_) {
    if (!fairQueue_->delivered(pending.queued)) continue;
    return handOutReport(pending.ownFailure ? closedByOwnFailure(pending.text) : connectionLost(pending.text),
                         [this, reported = &pending] {
                           // Only this erases: the loss is still where it was (a deque keeps its
                           // elements in place while others are appended).
                           auto it = std::find_if(pendingLosses_.begin(), pendingLosses_.end(),
                                                  [&](const PendingLoss& held) { return &held == reported; });
                           if (it == pendingLosses_.end()) return;
                           const std::optional<std::uint64_t> fence = it->fence;
                           pendingLosses_.erase(it);
                           if (fence) fairQueue_->releaseFence(*fence);
                         });
  }
  if (!connectionManager_->hasConnections()) {
    // What arrived before the end is delivered first; once nothing is left
    // (delivered, or dropped by a synchronisation or a byte limit), the
    // session is over.
    if (fairQueue_->holdsValues() || !draining_.empty() || !pendingLosses_.empty()) return std::nullopt;
    // A failure of this process closed the last link to go: no server was
    // lost, and the next call routed to a kernel opens its link again. What
    // that end left to report is reported below.
    if (!lastLossOwnFailure_) return connectionLost(broker_texts::sessionLost());
  }
  if (serverLossUnnoted_) {
    // A loss that fails to be noted meanwhile is reported by the next poll.
    return handOutReport(connectionLost(serverLossText_.empty() ? broker_texts::unnamedKernelLost() : serverLossText_),
                         [this, seen = serverLossesUnnoted_] {
                           if (serverLossesUnnoted_ != seen) return;
                           serverLossUnnoted_ = false;
                           serverLossText_ = std::string();
                         });
  }
  if (lossUnnoted_) {
    return handOutReport(closedByOwnFailure(broker_texts::streamStopped(std::string(), 0)),
                         [this, seen = lossesUnnoted_] {
                           if (lossesUnnoted_ == seen) lossUnnoted_ = false;
                         });
  }
  if (std::optional<FairQueue::StoppedStream> stopped = fairQueue_->dueStoppedStream()) {
    // The kernel no longer streams it: a subscription that named this node
    // alone is over (a pattern may still stream other nodes).
    for (auto& [kernel, streams] : kernelStreams_) {
      auto& paths = streams.subscriptions;
      paths.erase(std::remove_if(paths.begin(), paths.end(),
                                 [&](const std::string& held) { return namesOnly(held, stopped->path); }),
                  paths.end());
    }
    return handOutReport(closedByOwnFailure(broker_texts::streamStopped(stopped->path, stopped->undelivered)),
                         [this, reported = FairQueue::StoppedStream{
                                    std::string(), stopped->undelivered, {}, stopped->serial, stopped->stops}] {
                           fairQueue_->takeStoppedStream(reported);
                         });
  }
  return std::nullopt;
}

kj_asio::Hopefully<std::vector<std::string>> Broker::unsubscribe(const NodePath& path) {
  return connectionManager_->getServersForPath(path).then(
      kj_asio::ifOk([this, path](std::vector<ConnectionRef>&& kernels) {
        auto answers = fanOut(kernels, [&](AsyncClientConnection& c) {
          // Each kernel's subscriptions end with its own answer.
          return inBrokersWords(c, c.unsubscribe(path))
              .then(kj_asio::ifOk([this, kernel = &c, path](std::vector<std::string>&& ended) {
                noteSubscription(kernel, path, false);
                return std::move(ended);
              }));
        });
        return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<std::vector<std::string>>&& parts) {
          return joinVectors(std::move(parts));
        }));
      }));
}

kj_asio::Hopefully<std::vector<std::string>> Broker::listNodes(const NodePaths& paths, std::uint32_t flags) {
  return connectionManager_->getServersForPaths(paths).then(
      kj_asio::ifOk([this, paths, flags](std::vector<ConnectionRef>&& kernels) {
        auto answers =
            fanOut(kernels, [&](AsyncClientConnection& c) { return inBrokersWords(c, c.listNodes(paths, flags)); });
        return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<std::vector<std::string>>&& parts) {
          return joinVectors(std::move(parts));
        }));
      }));
}

kj_asio::Hopefully<JsonString> Broker::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return connectionManager_->getServersForPaths(paths).then(
      kj_asio::ifOk([this, paths, flags](std::vector<ConnectionRef>&& kernels) {
        auto answers =
            fanOut(kernels, [&](AsyncClientConnection& c) { return inBrokersWords(c, c.listNodesJson(paths, flags)); });
        return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<JsonString>&& parts) {
          // No kernel: an object without members.
          JsonString merged = parts.empty() ? JsonString(emptyJsonListing()) : std::move(parts.front());
          for (std::size_t i = 1; i < parts.size(); ++i) mergeJsonObjectText(merged, parts[i]);
          return merged;
        }));
      }));
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> Broker::getNodes(const NodePaths& paths,
                                                                                 std::uint32_t flags) {
  using Events = std::vector<std::unique_ptr<LazyNodeEvent>>;
  return connectionManager_->getServersForPaths(paths).then(
      kj_asio::ifOk([this, paths, flags](std::vector<ConnectionRef>&& kernels) {
        auto answers =
            fanOut(kernels, [&](AsyncClientConnection& c) { return inBrokersWords(c, c.getNodes(paths, flags)); });
        return joinAll(kj::mv(answers)).then(kj_asio::ifOk([](std::vector<Events>&& parts) {
          return joinVectors(std::move(parts));
        }));
      }));
}

AsyncClientConnection* Broker::anyConnectionFlagged() const {
  for (auto connection : connectionManager_->allConnections()) {
    if (!connection.get().reservedFlag()) continue;
    auto entry = kernelStreams_.find(&connection.get());
    if (entry == kernelStreams_.end() || !entry->second.lost) return &connection.get();
  }
  return nullptr;
}

std::optional<ExceptionOr<void>> Broker::ownPollFailed(const AsyncClientConnection* kernel,
                                                       ExceptionOr<void>&& failure) {
  // Removed while it polled: its loss was noted then, and the poll reports
  // it as any other.
  if (!connectionManager_->isRegistered(kernel)) return std::nullopt;
  if (kernel->isConnected()) return std::move(failure);
  // The kernel is gone, and this is its one report: in the broker's words
  // when the session streams from it (such a kernel queues nothing in the
  // fair queue, so nothing of it is left to deliver first), none otherwise.
  KernelStreams& streams = kernelStreams_[kernel];
  if (streams.subscriptions.empty()) {
    streams.lost = true;
    return std::nullopt;
  }
  const std::optional<KernelDescription> described = connectionManager_->describe(kernel);
  if (!described) return std::nullopt;  // registered, as just seen
  // The report waits among the losses due until a poll has handed it over:
  // a poll that fails after this leaves it for the next one. The kernel
  // counts as lost (its removal then reports nothing more) only once its
  // report waits there; memory that runs out before leaves the kernel to be
  // polled, and found gone, again.
  PendingLoss pending;
  pending.ownFailure = kernel->endedByOwnFailure();
  pending.text = pending.ownFailure ? broker_texts::kernelClosedByOwnFailure(described->address, described->routes)
                                    : broker_texts::kernelLost(described->address, described->routes);
  pendingLosses_.push_back(std::move(pending));
  streams.lost = true;
  return dueLoss();
}

kj_asio::Hopefully<void> Broker::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  clearEvent(event);
  // What a poll that never settled handed out stays for this one.
  settleKernelHandOut(false);
  drained_.reset();
  fairQueue_->settleHandOut(false);
  handedReport_ = HandedReport{};
  return pollUnsettled(event, timeout).then([this](ExceptionOr<void>&& outcome) {
    // The last step of the poll on this thread: nothing that follows takes
    // memory, so the queued values in the event leave their queue now, and
    // the report (or tagged answer) the poll ends with is taken; or they
    // stay for the next poll when the poll failed after they were put
    // there. A poll that fails or is dropped before this step leaves them
    // for the next poll too.
    fairQueue_->settleHandOut(!outcome.hasException());
    settleKernelHandOut(!outcome.hasException());
    settleReport(outcome);
    return kj::mv(outcome);
  });
}

void Broker::settleKernelHandOut(bool delivered) noexcept {
  AsyncClientConnection* kernel = std::exchange(handedOutBy_, nullptr);
  if (kernel == nullptr) return;
  // It may have gone since its poll, and its connection with it.
  bool held = drained_.get() == kernel || std::any_of(draining_.begin(), draining_.end(), [&](const DrainingKernel& d) {
                return d.connection.get() == kernel;
              });
  try {
    held = held || connectionManager_->isRegistered(kernel);
  } catch (...) {
    // Not found: a hand-out not settled is taken as delivered by its next poll.
  }
  if (held) kernel->settleHandOut(delivered);
}

kj_asio::Hopefully<void> Broker::pollUnsettled(VQEvent& event, std::chrono::milliseconds timeout) {
  if (auto loss = dueLoss()) return kj::mv(*loss);
  if (deliverTaggedAnswer(event)) return ExceptionOr<void>();
  return pollConnections(event, timeout).then(kj_asio::ifOk([this, &event]() -> kj_asio::Hopefully<void> {
    if (isEventFilled(event)) return ExceptionOr<void>();
    // Nothing came: a loss noticed meanwhile (which ends a waiting poll).
    if (auto loss = dueLoss()) return kj::mv(*loss);
    // An answer to a tagged request (which ends a waiting poll too).
    if (deliverTaggedAnswer(event)) return ExceptionOr<void>();
    // A kernel lost meanwhile that still holds values: they come now.
    if (!draining_.empty()) return pollConnections(event, std::chrono::milliseconds(0));
    return ExceptionOr<void>();
  }));
}

kj_asio::Hopefully<bool> Broker::sendTaggedSubscription(AsyncClientConnection& kernel, const NodePath& path,
                                                        bool subscribe, std::uint32_t tag) {
  const AsyncClientConnection* key = &kernel;
  // Sent now; a request that cannot be sent fails the call.
  kj_asio::Hopefully<void> sent = subscribe ? kernel.subscribe(path) : kj_asio::ignoreResult(kernel.unsubscribe(path));
  TaggedRequests& requests = taggedRequests_[key];
  if (!requests.tasks) requests.tasks = std::make_unique<kj_asio::LoggingTaskSet>();
  const std::uint64_t id = ++lastTaggedRequest_;
  requests.inFlight.push_back(TaggedRequests::InFlight{
      id, TaggedAnswer{path.str(), subscribe ? tagged_answers::kSubscribe : tagged_answers::kUnsubscribe, 0, tag}});
  requests.tasks->fireAndForget(
      sent.then([this, key, id, path, subscribe](ExceptionOr<void>&& outcome) -> ExceptionOr<void> {
        auto held = taggedRequests_.find(key);
        if (held == taggedRequests_.end()) return {};
        auto& inFlight = held->second.inFlight;
        auto request = std::find_if(inFlight.begin(), inFlight.end(), [id](const auto& r) { return r.id == id; });
        if (request == inFlight.end()) return {};
        TaggedAnswer answer = std::move(request->answer);
        inFlight.erase(request);
        if (outcome.hasException()) {
          answer.result = tagged_answers::resultOf(outcome.exception());
        } else {
          noteSubscription(key, path, subscribe);
        }
        queueTaggedAnswer(std::move(answer.path), answer.command, answer.result, answer.tag);
        return {};
      }),
      "a tagged subscription request");
  return ExceptionOr<bool>(true);
}

void Broker::queueTaggedAnswer(std::string path, std::uint16_t command, std::uint16_t result, std::uint32_t tag) {
  // A caller that never polls must not grow the list without bound.
  if (taggedAnswers_.size() == kTaggedAnswersHeld) {
    LogRecord(logging::warning) << "The answer to the tagged request " << taggedAnswers_.front().tag << " for "
                                << taggedAnswers_.front().path << " was never polled; it is dropped.";
    taggedAnswers_.pop_front();
    ++taggedAnswersGone_;
  }
  taggedAnswers_.push_back(TaggedAnswer{std::move(path), command, result, tag});
  fairQueue_->interruptWaits();
}

bool Broker::deliverTaggedAnswer(VQEvent& event) {
  if (taggedAnswers_.empty()) return false;
  // Taken once the poll has succeeded with it in the event; a poll that
  // fails after this leaves it for the next one.
  handedReport_.take = [this, gone = taggedAnswersGone_] {
    // Dropped meanwhile, with a warning, when the list was full.
    if (taggedAnswersGone_ != gone || taggedAnswers_.empty()) return;
    taggedAnswers_.pop_front();
    ++taggedAnswersGone_;
  };
  handedReport_.report = nullptr;
  const TaggedAnswer& answer = taggedAnswers_.front();
  tagged_answers::fill(event, answer.path, tagged_answers::Entry{answer.command, answer.result, answer.tag});
  return true;
}

kj_asio::Hopefully<void> Broker::drainLost(VQEvent& event) {
  AsyncClientConnection& lost = *draining_.front().connection;
  // Its values are all in hand (read, or in its socket): no waiting.
  return lost.poll(event, std::chrono::milliseconds(0))
      .then([this, &event, kernel = &lost](ExceptionOr<void>&& polled) -> kj_asio::Hopefully<void> {
        if (draining_.empty() || draining_.front().connection.get() != kernel) return ExceptionOr<void>();
        DrainingKernel& draining = draining_.front();
        if (!polled.hasException()) {
          draining.failedPolls = 0;
          if (isEventFilled(event)) {
            handedOutBy_ = kernel;
            noteTaggedAnswers(kernel, event);
            return ExceptionOr<void>();
          }
        } else if (!draining.ownFailure && lossSignOf(polled.exception()) == LossSign::none &&
                   ++draining.failedPolls < kDrainFailures) {
          // A failure of its own (a malformed message, memory): the next
          // poll goes on behind it, as on a connected kernel.
          clearEvent(event);
          return std::move(polled);
        }
        // Nothing more (its poll met the loss, found nothing, or failed on
        // the closing that a failure of this process made): its one report,
        // handed out until a poll ends with it.
        clearEvent(event);
        // What it still owed is answered as lost, after its report.
        answerAwaitedAsLost(kernel);
        draining.drained = true;
        return handOutDrained();
      });
}

kj_asio::Hopefully<void> Broker::pollConnections(VQEvent& event, std::chrono::milliseconds timeout) {
  if (!draining_.empty()) {
    return fairQueue_->populate(event, std::chrono::milliseconds(0))
        .then(kj_asio::ifOk([this, &event]() -> kj_asio::Hopefully<void> {
          if (isEventFilled(event) || draining_.empty()) return ExceptionOr<void>();
          return drainLost(event);
        }));
  }
  AsyncClientConnection* flagged = anyConnectionFlagged();
  if (flagged == nullptr) return fairQueue_->populate(event, timeout);
  return fairQueue_->populate(event, std::chrono::milliseconds(0))
      .then(kj_asio::ifOk([this, &event, timeout]() -> kj_asio::Hopefully<void> {
        if (isEventFilled(event)) return ExceptionOr<void>();
        // Looked up again: the kernel may have gone since the call.
        AsyncClientConnection* own = anyConnectionFlagged();
        if (own == nullptr) return ExceptionOr<void>();
        // A kernel busy with other calls (a sync that waits on a stalled
        // server, given up by its caller) is not polled: the poll would wait
        // for them past its time-out, while the other kernels' values wait
        // too. They are delivered meanwhile, within the caller's time-out.
        if (own->pollWouldWait()) return fairQueue_->populate(event, timeout);
        return own->poll(event, timeout)
            .then([this, &event, own](ExceptionOr<void>&& polled) -> kj_asio::Hopefully<void> {
              if (polled.hasException()) {
                if (auto failure = ownPollFailed(own, std::move(polled))) return kj::mv(*failure);
                clearEvent(event);
              } else if (isEventFilled(event)) {
                handedOutBy_ = own;
                if (connectionManager_->isRegistered(own)) noteTaggedAnswers(own, event);
                return ExceptionOr<void>();
              }
              return fairQueue_->populate(event, std::chrono::milliseconds(0));
            });
      }));
}

}  // namespace vantrel
