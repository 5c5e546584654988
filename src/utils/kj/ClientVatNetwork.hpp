// The client side of a two-party Cap'n Proto network over one byte stream:
// what capnp::TwoPartyVatNetwork does for a client, written so that memory
// that runs out never leaves it half changed. The RPC system sends from its
// own handlers (Finish, Return, Release, Abort), so a message queue left
// without its promise by a failed send would be met by the next of them; here
// a send either queues its message whole or throws with nothing changed. A
// write that fails later (a failed allocation included: part of a message may
// have left) fails the reads as well, so the RPC system ends the connection
// with that exception, and nothing more is written. Lives on the loop thread
// of the stream; the stream outlives it.
#pragma once

#include <cstddef>
#include <deque>

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

namespace vantrel::kj_asio {

class ClientVatNetwork final : public capnp::TwoPartyVatNetworkBase, private capnp::TwoPartyVatNetworkBase::Connection {
 public:
  ClientVatNetwork(kj::AsyncIoStream& stream, capnp::ReaderOptions options);
  ~ClientVatNetwork() noexcept(false);
  KJ_DISALLOW_COPY(ClientVatNetwork);

  // Resolves when the RPC system has dropped the connection (the peer went,
  // a failure ended it, or the RPC system is destroyed).
  kj::Promise<void> onDisconnect() { return disconnected_.addBranch(); }
  // True once a failure of this process ended the connection: a write or a
  // read that ran out of memory, or an abort the RPC system sent for such a
  // failure.
  bool endedByOwnFailure() const noexcept { return ownFailure_; }
  // True once the connection is ending or has ended: the RPC system aborted
  // or shut it down, or writing to the stream failed.
  bool ending() const noexcept { return aborted_ || failed_ || shutDown_; }

  // Ends the connection after a failure of this process that may have left
  // the RPC system's state apart from the peer's (a send of the RPC system
  // that threw part-way, out of memory: it may have taken a question the peer
  // never saw, and answer for it later): nothing more is written, and the
  // reads fail, as when a write of ours ran out of memory (endedByOwnFailure
  // is true from here on). Allocates nothing; a connection whose writing has
  // already ended stays as it is.
  void endAfterOwnFailure() noexcept;

  // For the link's teardown: from here on nothing more is written, and each
  // message the RPC system makes goes nowhere and takes no memory (it is
  // built into scratch memory of the network's own), so that releasing the
  // capabilities and questions still held (a Release or a Finish each) can
  // neither throw nor allocate. One such message at a time: one made while
  // another is still held is made as usual. Only for a link about to be
  // destroyed: the peer hears of nothing that is released after this.
  void discardSends() noexcept { discarding_ = true; }

  kj::Maybe<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>> connect(
      capnp::rpc::twoparty::VatId::Reader ref) override;
  kj::Promise<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>> accept() override;

 private:
  class OutgoingMessage;
  class IncomingMessage;
  class DiscardedMessage;
  class DiscardedMessageDisposer final : public kj::Disposer {
   public:
    void disposeImpl(void* pointer) const override;
  };
  class ConnectionDisposer final : public kj::Disposer {
   public:
    void disposeImpl(void* pointer) const override;
    mutable kj::Own<kj::PromiseFulfiller<void>> fulfiller;
    mutable unsigned references = 0;
  };
  class WriteErrors final : public kj::TaskSet::ErrorHandler {
   public:
    explicit WriteErrors(ClientVatNetwork& network) : network_(network) {}
    void taskFailed(kj::Exception&& exception) override;

   private:
    ClientVatNetwork& network_;
  };

  capnp::rpc::twoparty::VatId::Reader getPeerVatId() override;
  kj::Own<capnp::OutgoingRpcMessage> newOutgoingMessage(unsigned firstSegmentWordSize) override;
  kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> receiveIncomingMessage() override;
  kj::Promise<void> shutdown() override;

  // Queues the message (strong guarantee: on a throw nothing changed).
  void send(OutgoingMessage& message);
  // Writes the queue's front, then the rest; the queue is not empty unless
  // writing has ended (then it writes nothing).
  kj::Promise<void> writeQueued();
  // Ends all writing: nothing queued is written, nothing more is queued, and
  // the reads fail with the exception. Allocates nothing. The queue is
  // dropped at once, or by a writer still under way when it resumes.
  void failWrites(kj::Exception&& exception) noexcept;
  // Drops every queued message; the writer under way ends. Allocates nothing.
  void dropQueued() noexcept;
  kj::Own<capnp::TwoPartyVatNetworkBase::Connection> asConnection();

  kj::AsyncIoStream& stream_;
  capnp::ReaderOptions options_;
  capnp::MallocMessageBuilder peerVatId_;
  ConnectionDisposer disposer_;
  kj::ForkedPromise<void> disconnected_ = nullptr;
  kj::Own<kj::PromiseFulfiller<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>>> acceptFulfiller_;
  // The read under way is joined with this: a failure of the writes
  // rejects it. A failure while no read waits is kept for the next one.
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> readFailure_;
  kj::Maybe<kj::Exception> pendingFailure_;
  // The failure endAfterOwnFailure ends the connection with, made beforehand
  // (memory may have run out by then).
  kj::Maybe<kj::Exception> ownFailureReserve_;
  bool failed_ = false;
  bool shutDown_ = false;
  bool writing_ = false;  // a writer task is under way (it empties the queue)
  bool ownFailure_ = false;
  bool aborted_ = false;     // the RPC system sent its abort
  bool discarding_ = false;  // see discardSends
  // Messages not written yet, the one being written first.
  std::deque<kj::Own<OutgoingMessage>> queue_;
  // Resolved when the queue has been written (for shutdown).
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> drained_;
  // What shutdown hands out, made with the network so that the RPC system's
  // destructor, which asks for it, meets no allocation of ours: fulfilled
  // once the queue is out (or at once), then the stream's write side is shut
  // unless writing has ended (a write failed, or our own failure ended it).
  // The fulfiller is declared first, so that an unused promise goes before
  // it and its end rejects nothing.
  kj::Own<kj::PromiseFulfiller<void>> shutdownFulfiller_;
  kj::Promise<void> shutdownDone_ = nullptr;
  WriteErrors writeErrors_{*this};
  kj::TaskSet writer_{writeErrors_};
  // The one message handed out while sends are discarded (see discardSends).
  kj::Own<DiscardedMessage> discarded_;
  DiscardedMessageDisposer discardedDisposer_;
};

}  // namespace vantrel::kj_asio
