#include "utils/kj/ClientVatNetwork.hpp"

#include <optional>

#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>
#include <kj/debug.h>

#include "utils/kj/Hopefully.hpp"

namespace vantrel::kj_asio {

namespace {

using Received = kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>;

}  // namespace

class ClientVatNetwork::OutgoingMessage final : public capnp::OutgoingRpcMessage, public kj::Refcounted {
 public:
  OutgoingMessage(ClientVatNetwork& network, unsigned firstSegmentWordSize)
      : network_(network),
        message_(firstSegmentWordSize == 0 ? capnp::SUGGESTED_FIRST_SEGMENT_WORDS : firstSegmentWordSize) {}

  capnp::AnyPointer::Builder getBody() override { return message_.getRoot<capnp::AnyPointer>(); }
  void send() override { network_.send(*this); }
  size_t sizeInWords() override { return message_.sizeInWords(); }

  capnp::MessageBuilder& builder() { return message_; }

  // The RPC system ends the connection with this message: none, an abort,
  // or an abort because of a failure of this process (its reason tells).
  enum class Abort { kNone, kAbort, kOwnFailure };
  Abort abort() noexcept {
    try {
      auto body = message_.getRoot<capnp::AnyPointer>().getAs<capnp::rpc::Message>().asReader();
      if (!body.isAbort()) return Abort::kNone;
      return describesOwnFailure(body.getAbort().getReason().cStr()) ? Abort::kOwnFailure : Abort::kAbort;
    } catch (...) {
      return Abort::kNone;
    }
  }

 private:
  ClientVatNetwork& network_;  // the RPC system sends nothing once the network is gone
  capnp::MallocMessageBuilder message_;
};

class ClientVatNetwork::IncomingMessage final : public capnp::IncomingRpcMessage {
 public:
  explicit IncomingMessage(kj::Own<capnp::MessageReader> message) : message_(kj::mv(message)) {}
  capnp::AnyPointer::Reader getBody() override { return message_->getRoot<capnp::AnyPointer>(); }
  size_t sizeInWords() override { return message_->sizeInWords(); }

 private:
  kj::Own<capnp::MessageReader> message_;
};

// Built into a first segment of its own, which a Release, a Finish or a
// short Abort fits; never written. A message that outgrows it takes its
// further segments from the heap, as any message does.
class ClientVatNetwork::DiscardedMessage final : public capnp::OutgoingRpcMessage {
 public:
  static constexpr std::size_t kScratchWords = 64;

  // Makes the builder afresh over zeroed scratch; false while it is held.
  bool take() noexcept {
    if (builder_.has_value()) return false;
    for (capnp::word& word : scratch_) word = capnp::word();
    builder_.emplace(kj::arrayPtr(scratch_, kScratchWords));
    return true;
  }
  void release() noexcept { builder_.reset(); }

  capnp::AnyPointer::Builder getBody() override { return builder_->getRoot<capnp::AnyPointer>(); }
  void send() override {}
  size_t sizeInWords() override { return builder_->sizeInWords(); }

 private:
  alignas(capnp::word) capnp::word scratch_[kScratchWords];
  std::optional<capnp::MallocMessageBuilder> builder_;
};

void ClientVatNetwork::DiscardedMessageDisposer::disposeImpl(void* pointer) const {
  static_cast<DiscardedMessage*>(pointer)->release();
}

void ClientVatNetwork::ConnectionDisposer::disposeImpl(void*) const {
  if (--references == 0 && fulfiller) fulfiller->fulfill();
}

void ClientVatNetwork::WriteErrors::taskFailed(kj::Exception&& exception) {
  network_.writing_ = false;                    // the writer has ended: it holds no message
  if (network_.failed_) network_.dropQueued();  // writing had ended while it wrote
  network_.failWrites(kj::mv(exception));
}

ClientVatNetwork::ClientVatNetwork(kj::AsyncIoStream& stream, capnp::ReaderOptions options)
    : stream_(stream), options_(options) {
  peerVatId_.initRoot<capnp::rpc::twoparty::VatId>().setSide(capnp::rpc::twoparty::Side::SERVER);
  // Names std::bad_alloc, so that it reads as this process's own failure.
  ownFailureReserve_ = KJ_EXCEPTION(FAILED, "a send of the RPC system failed part-way (std::bad_alloc)");
  discarded_ = kj::heap<DiscardedMessage>();
  auto disconnect = kj::newPromiseAndFulfiller<void>();
  disposer_.fulfiller = kj::mv(disconnect.fulfiller);
  disconnected_ = disconnect.promise.fork();
  auto shutdown = kj::newPromiseAndFulfiller<void>();
  shutdownFulfiller_ = kj::mv(shutdown.fulfiller);
  shutdownDone_ = shutdown.promise.then([this]() {
    if (!failed_) stream_.shutdownWrite();  // once writing has ended, nothing more is written
  });
}

ClientVatNetwork::~ClientVatNetwork() noexcept(false) = default;

kj::Own<capnp::TwoPartyVatNetworkBase::Connection> ClientVatNetwork::asConnection() {
  ++disposer_.references;
  return kj::Own<capnp::TwoPartyVatNetworkBase::Connection>(this, disposer_);
}

kj::Maybe<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>> ClientVatNetwork::connect(
    capnp::rpc::twoparty::VatId::Reader ref) {
  if (ref.getSide() == capnp::rpc::twoparty::Side::CLIENT) return nullptr;  // this side itself
  return asConnection();
}

kj::Promise<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>> ClientVatNetwork::accept() {
  // A client accepts no connection: a promise that is never fulfilled.
  auto never = kj::newPromiseAndFulfiller<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>>();
  acceptFulfiller_ = kj::mv(never.fulfiller);
  return kj::mv(never.promise);
}

capnp::rpc::twoparty::VatId::Reader ClientVatNetwork::getPeerVatId() {
  return peerVatId_.getRoot<capnp::rpc::twoparty::VatId>().asReader();
}

kj::Own<capnp::OutgoingRpcMessage> ClientVatNetwork::newOutgoingMessage(unsigned firstSegmentWordSize) {
  if (discarding_ && discarded_->take()) {
    return kj::Own<capnp::OutgoingRpcMessage>(discarded_.get(), discardedDisposer_);
  }
  return kj::refcounted<OutgoingMessage>(*this, firstSegmentWordSize);
}

void ClientVatNetwork::send(OutgoingMessage& message) {
  KJ_REQUIRE(!shutDown_, "already shut down");
  const OutgoingMessage::Abort abort = message.abort();
  if (abort != OutgoingMessage::Abort::kNone) aborted_ = true;
  if (abort == OutgoingMessage::Abort::kOwnFailure) ownFailure_ = true;
  // Writing has ended, or the link is being taken down: the message goes
  // nowhere, as into a broken stream.
  if (failed_ || discarding_) return;
  const std::size_t size = message.sizeInWords();
  KJ_REQUIRE(size < options_.traversalLimitInWords, size,
             "Trying to send a Cap'n Proto message larger than the single-message size limit; the peer would refuse "
             "it.");
  queue_.push_back(kj::addRef(message));
  if (writing_) return;  // the writer under way takes it in turn
  try {
    writer_.add(kj::evalLater([this]() { return writeQueued(); }));
  } catch (...) {
    queue_.pop_back();
    throw;
  }
  writing_ = true;
}

kj::Promise<void> ClientVatNetwork::writeQueued() {
  // Writing ended while this writer waited (endAfterOwnFailure): what it
  // was left is dropped.
  if (failed_) {
    dropQueued();
    return kj::READY_NOW;
  }
  return capnp::writeMessage(stream_, queue_.front()->builder()).then([this]() -> kj::Promise<void> {
    if (failed_) {
      dropQueued();
      return kj::READY_NOW;
    }
    {
      // Releasing the message may send (its capabilities): that queues
      // behind, while this writer is still the one under way.
      kj::Own<OutgoingMessage> written = kj::mv(queue_.front());
      queue_.pop_front();
    }
    if (!queue_.empty()) return writeQueued();
    writing_ = false;
    KJ_IF_MAYBE (drained, drained_) {
      (*drained)->fulfill();
      drained_ = nullptr;
    }
    return kj::READY_NOW;
  });
}

void ClientVatNetwork::endAfterOwnFailure() noexcept {
  if (failed_) return;
  KJ_IF_MAYBE (reserve, ownFailureReserve_) {
    kj::Exception failure = kj::mv(*reserve);
    ownFailureReserve_ = nullptr;
    ownFailure_ = true;
    failWrites(kj::mv(failure));
  }
}

void ClientVatNetwork::dropQueued() noexcept {
  writing_ = false;
  // Releasing a message may send: dropped, since writing has ended.
  while (!queue_.empty()) {
    kj::Own<OutgoingMessage> dropped = kj::mv(queue_.front());
    queue_.pop_front();
  }
}

void ClientVatNetwork::failWrites(kj::Exception&& exception) noexcept {
  if (failed_) return;
  failed_ = true;
  if (madeByOwnFailure(exception)) ownFailure_ = true;
  bool handedOn = false;
  KJ_IF_MAYBE (read, readFailure_) {
    if ((*read)->isWaiting()) {
      (*read)->reject(kj::mv(exception));
      handedOn = true;
    }
  }
  if (!handedOn) pendingFailure_ = kj::mv(exception);
  // A writer under way may be writing the front (its memory must stay): it
  // drops the queue itself when it resumes. Otherwise the queue goes now.
  if (!writing_) dropQueued();
  KJ_IF_MAYBE (drained, drained_) {
    (*drained)->fulfill();
    drained_ = nullptr;
  }
}

kj::Promise<Received> ClientVatNetwork::receiveIncomingMessage() {
  KJ_IF_MAYBE (failure, pendingFailure_) {
    kj::Exception taken = kj::mv(*failure);
    pendingFailure_ = nullptr;
    return kj::mv(taken);
  }
  if (failed_) return KJ_EXCEPTION(DISCONNECTED, "writing to the peer failed");
  // One read at a time (the RPC system waits for each message): a failure
  // of the writes rejects this one, without a copy of the exception.
  auto failure = kj::newPromiseAndFulfiller<void>();
  auto read = capnp::tryReadMessage(stream_, options_)
                  .then(
                      [](kj::Maybe<kj::Own<capnp::MessageReader>>&& reader) -> Received {
                        KJ_IF_MAYBE (message, reader) {
                          return kj::Own<capnp::IncomingRpcMessage>(kj::heap<IncomingMessage>(kj::mv(*message)));
                        }
                        return nullptr;  // the stream ended cleanly
                      },
                      [this](kj::Exception&& exception) -> Received {
                        if (madeByOwnFailure(exception)) ownFailure_ = true;
                        kj::throwFatalException(kj::mv(exception));
                      })
                  .exclusiveJoin(failure.promise.then([]() -> Received { return nullptr; }));
  readFailure_ = kj::mv(failure.fulfiller);
  return read;
}

kj::Promise<void> ClientVatNetwork::shutdown() {
  KJ_REQUIRE(!shutDown_, "already shut down");
  shutDown_ = true;
  // The RPC system asks for this from its destructor, where nothing may
  // throw: the promise was made with the network, and is only handed out.
  if (writing_ && !failed_) {
    drained_ = kj::mv(shutdownFulfiller_);  // the writer fulfils it once the queue is out
  } else {
    shutdownFulfiller_->fulfill();
  }
  return kj::mv(shutdownDone_);
}

}  // namespace vantrel::kj_asio
