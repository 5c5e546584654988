#include "io/protocol/session/capnp/client/SessionEvents.hpp"

#include "api/common/VQException.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

// What a kernel is told when it delivers to a subscription that has ended.
[[noreturn]] void refuseEndedSubscription(const std::string& path) {
  kj::throwFatalException(kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                                        kj::str("Client requested to unsubscribe from node ", path.c_str())));
}

void logUndelivered(logging::Severity severity, const std::string& path, std::uint32_t undelivered, std::uint32_t batch,
                    const char* reason) {
  LogRecord(severity) << "Dropped " << undelivered << " of " << batch << " streamed values of a batch for " << path
                      << ": " << reason;
}

}  // namespace

CapnProtoLazyNodeEvent::CapnProtoLazyNodeEvent(std::shared_ptr<GetValuesCustody> custody, std::uint32_t index)
    : custody_(std::move(custody)), index_(index) {}

void CapnProtoLazyNodeEvent::fill(VQEvent& event) {
  capnp_session::decodeAnswer([&] {
    auto results = custody_->results.getResults();
    if (index_ >= results.size()) capnp_session::throwEmptyResponse();
    auto result = results[index_];
    switch (result.which()) {
      case vantrel_capnp::Result::ERROR: capnp_session::rethrowServerError(result.getError());
      case vantrel_capnp::Result::VALUE: break;
      default: capnp_session::throwUnknownResultAlternative();
    }
    if (!view_) view_.emplace(result.getValue());
    capnp_session::toPollEvent(*view_, event);
  });
}

bool CapnProtoLazyNodeEvent::hasMoreValues() const { return !view_ || !view_->isFullyConsumed(); }

std::vector<std::unique_ptr<LazyNodeEvent>> getLazyNodeEvents(
    capnp::Response<vantrel_capnp::Session::GetValuesResults>&& response, kj_asio::GarbageCollector& collector) {
  if (!response.hasResults()) capnp_session::throwEmptyResponse();
  capnp_session::checkAnswerSize(response.getResults().size());
  auto owned = kj::heap<capnp::Response<vantrel_capnp::Session::GetValuesResults>>(kj::mv(response));
  vantrel_capnp::Session::GetValuesResults::Reader results = *owned;
  auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
  collector.add(paf.promise.then([]() {}, [](kj::Exception&&) {}).attach(kj::mv(owned)));
  auto custody = std::make_shared<GetValuesCustody>(GetValuesCustody{
      results, kj_asio::DestructorCatcher<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(kj::mv(paf.fulfiller))});
  auto list = results.getResults();
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  events.reserve(list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i)
    events.push_back(std::make_unique<CapnProtoLazyNodeEvent>(custody, i));
  return events;
}

SubscriptionServer::SubscriptionServer(std::string path, ValueSink& sink, kj::Promise<void> ended, kj::Timer* turnTimer,
                                       std::function<void(bool untold)> stopped)
    : sink_(&sink),
      path_(std::move(path)),
      turnTimer_(turnTimer),
      stopped_(std::move(stopped)),
      endWatcher_(ended.then([this]() { sink_ = nullptr; }, [](kj::Exception&&) {}).eagerlyEvaluate(nullptr)) {}

SubscriptionServer::~SubscriptionServer() noexcept {
  // Released while deliveries were still taken: the kernel dropped the
  // endpoint after a call that failed outside it, or the link is being taken
  // down; the subscriber tells the two apart. Moving the callback out
  // allocates nothing.
  if (sink_ == nullptr || !stopped_) return;
  auto stopped = std::move(stopped_);
  stopped_ = nullptr;
  try {
    stopped(true);
  } catch (...) {
    // The subscriber told the sink before anything that can fail.
  }
}

kj::Promise<void> SubscriptionServer::sendValues(SendValuesContext context) {
  if (sink_ == nullptr) refuseEndedSubscription(path_);
  Values values;
  try {
    auto params = context.getParams();
    if (!params.hasValues()) return kj::READY_NOW;
    // Read once for the whole batch: every read of the list charges all of
    // it to the message's traversal limit, so a reading per slice would
    // spend the limit on a large batch long before its last slice.
    values = params.getValues();
  } catch (const kj::Exception& exception) {
    LogRecord(logging::warning) << "Dropped a batch of streamed values for " << path_
                                << " that could not be read: " << exception.getDescription().cStr();
    stop(0);
    throw;
  }
  return deliverFrom(values, 0);
}

kj::Promise<void> SubscriptionServer::deliverFrom(Values values, std::uint32_t begin) {
  const std::uint32_t size = values.size();
  if (sink_ == nullptr) {
    // The subscription ended while the batch was being delivered: the rest
    // is refused as a later call would be. The client asked for it, so the
    // count is noted, not warned of.
    logUndelivered(logging::info, path_, size - begin, size, "the subscription ended");
    refuseEndedSubscription(path_);
  }
  std::uint32_t next = begin;
  try {
    const std::uint32_t end = size - begin > kValuesPerTurn ? begin + kValuesPerTurn : size;
    sink_->putRange(values, begin, end, next);
    if (end == size) return kj::READY_NOW;
    next = end;
  } catch (const kj::Exception& exception) {
    logUndelivered(logging::warning, path_, size - next, size, exception.getDescription().cStr());
    stop(size - next);
    throw;
  } catch (const std::exception& exception) {
    logUndelivered(logging::warning, path_, size - next, size, exception.what());
    stop(size - next);
    throw;
  } catch (...) {
    logUndelivered(logging::warning, path_, size - next, size, "unknown exception");
    stop(size - next);
    throw;
  }
  auto turn = turnTimer_ != nullptr ? turnTimer_->afterDelay(0 * kj::NANOSECONDS) : kj::evalLater([] {});
  return turn.then([this, values, next]() { return deliverFrom(values, next); });
}

void SubscriptionServer::stop(std::uint64_t undelivered) {
  // The sink's reader learns that the stream is over, and what it lost.
  if (sink_ != nullptr) sink_->streamStopped(path_, undelivered);
  sink_ = nullptr;
  if (!stopped_) return;
  auto stopped = std::move(stopped_);
  stopped_ = nullptr;
  stopped(false);
}

}  // namespace vantrel
