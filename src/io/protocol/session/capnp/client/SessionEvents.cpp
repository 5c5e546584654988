#include "io/protocol/session/capnp/client/SessionEvents.hpp"

#include "api/common/VQException.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"

namespace vantrel {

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

SubscriptionServer::SubscriptionServer(std::string path, ValueSink& sink, kj::Promise<void> ended, kj::Timer* turnTimer)
    : sink_(&sink),
      path_(std::move(path)),
      turnTimer_(turnTimer),
      endWatcher_(ended.then([this]() { sink_ = nullptr; }, [](kj::Exception&&) {}).eagerlyEvaluate(nullptr)) {}

kj::Promise<void> SubscriptionServer::sendValues(SendValuesContext context) {
  if (sink_ == nullptr) {
    kj::throwFatalException(kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                                          kj::str("Client requested to unsubscribe from node ", path_.c_str())));
  }
  if (!context.getParams().hasValues()) return kj::READY_NOW;
  return deliverFrom(context, 0);
}

kj::Promise<void> SubscriptionServer::deliverFrom(SendValuesContext context, std::uint32_t begin) {
  // The subscription may have ended while the batch was being delivered.
  if (sink_ == nullptr) return kj::READY_NOW;
  auto values = context.getParams().getValues();
  const std::uint32_t end = values.size() - begin > kValuesPerTurn ? begin + kValuesPerTurn : values.size();
  sink_->putRange(values, begin, end);
  if (end == values.size()) return kj::READY_NOW;
  auto turn = turnTimer_ != nullptr ? turnTimer_->afterDelay(0 * kj::NANOSECONDS) : kj::evalLater([] {});
  return turn.then([this, context, end]() mutable { return deliverFrom(context, end); });
}

}  // namespace vantrel
