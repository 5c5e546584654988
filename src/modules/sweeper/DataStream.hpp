// A small typed push-stream library for the XLS sweeper's data path. A
// producer owns a source; a consumer's callable (the sink) is attached to it
// through a connection; values are pushed one at a time, by move, and the
// whole chain of stages runs synchronously inside the push. A scoped
// connection detaches its sink when destroyed; keep-alive lists tie
// intermediate stages to the connections that use them, so the owner of the
// last scoped connection of a chain owns the whole chain.
//
// Lifetime rules that keep teardown in the middle of a sweep safe:
// - a source holds a strong reference to its connection and pushes through a
//   copy of it, so replacing or dropping the connection during a push does
//   not free the running connection;
// - a sink shared with other owners is attached through WeakSink, which skips
//   the value once the sink is gone instead of touching freed memory;
// - a disconnect during the sink's own call is deferred until that call
//   returns, so a sink is never destroyed while it runs.
// Single-threaded: one thread owns every source, connection and sink.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::data_stream {

// Shared owners of any type, newest first; whoever holds the list keeps them alive.
class KeepAlive {
 public:
  void add(std::shared_ptr<void> object) {
    head_ = std::make_shared<Entry>(Entry{std::move(object), std::move(head_)});
  }
  // Adds every entry of other (kept in their order, in front of these).
  void append(const KeepAlive& other) {
    // Walked newest first, so added oldest first: adding at the front would
    // otherwise reverse them.
    std::vector<const Entry*> entries;
    for (const Entry* e = other.head_.get(); e != nullptr; e = e->next.get()) entries.push_back(e);
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) add((*e)->object);
  }
  // Releases the entries newest first.
  void clear() noexcept {
    while (head_) {
      std::shared_ptr<Entry> entry = std::move(head_);
      head_ = std::move(entry->next);
    }
  }
  bool empty() const noexcept { return head_ == nullptr; }
  KeepAlive() = default;
  KeepAlive(KeepAlive&&) noexcept = default;
  KeepAlive& operator=(KeepAlive&& other) noexcept {
    if (this != &other) {
      clear();
      head_ = std::move(other.head_);
    }
    return *this;
  }
  KeepAlive(const KeepAlive&) = default;
  KeepAlive& operator=(const KeepAlive&) = default;
  ~KeepAlive() { clear(); }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::shared_ptr<Entry> next;
  };
  std::shared_ptr<Entry> head_;
};

namespace detail {

class Connection {
 public:
  virtual ~Connection() = default;
  // Detaches the sink; later pushes do nothing.
  virtual void disconnect() = 0;
};

template <class T>
class TypedConnection : public Connection {
 public:
  // The sink may take the value; what it leaves stays with the caller.
  virtual void push(T&& value) = 0;
};

template <class T, class Sink>
class ConnectionImpl final : public TypedConnection<T> {
 public:
  explicit ConnectionImpl(Sink sink) : sink_(std::move(sink)) {}
  void push(T&& value) override {
    if (!sink_ || detachPending_) return;
    Call call(*this);
    (*sink_)(std::move(value));
  }
  void disconnect() override {
    if (depth_ > 0) {
      detachPending_ = true;  // the sink is running: destroyed when it returns
    } else {
      sink_.reset();
    }
  }
  bool connected() const noexcept { return sink_.has_value() && !detachPending_; }

 private:
  // Counts nested calls; the outermost one applies a deferred disconnect.
  struct Call {
    explicit Call(ConnectionImpl& c) : owner(c) { ++owner.depth_; }
    ~Call() {
      if (--owner.depth_ == 0 && owner.detachPending_) {
        owner.detachPending_ = false;
        owner.sink_.reset();
      }
    }
    ConnectionImpl& owner;
  };
  std::optional<Sink> sink_;
  int depth_ = 0;
  bool detachPending_ = false;
};

}  // namespace detail

// Observes a connection: destroying it (or reset) detaches the sink when the
// connection still exists, then releases the keep-alive list.
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(std::weak_ptr<detail::Connection> connection, KeepAlive keepAlive)
      : connection_(std::move(connection)), keepAlive_(std::move(keepAlive)) {}
  ScopedConnection(ScopedConnection&&) noexcept = default;
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::move(other.connection_);
      keepAlive_ = std::move(other.keepAlive_);
    }
    return *this;
  }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() { reset(); }

  void reset() noexcept {
    if (auto connection = connection_.lock()) connection->disconnect();
    connection_.reset();
    keepAlive_.clear();
  }
  bool attached() const noexcept { return !connection_.expired(); }

 private:
  std::weak_ptr<detail::Connection> connection_;
  KeepAlive keepAlive_;
};

namespace detail {

template <class T>
class SourceState {
 public:
  virtual ~SourceState() = default;
  virtual ScopedConnection connect(std::shared_ptr<TypedConnection<T>> connection, KeepAlive keepAlive) = 0;
};

// A source with at most one connection; a new connection replaces the old.
template <class T>
class SourceDefinitionState final : public SourceState<T> {
 public:
  ScopedConnection connect(std::shared_ptr<TypedConnection<T>> connection, KeepAlive keepAlive) override {
    std::weak_ptr<Connection> observed = connection;
    connection_ = std::move(connection);
    return ScopedConnection(std::move(observed), std::move(keepAlive));
  }
  // Pushes into the connection, if any; what no sink took stays in value.
  void emit(T&& value) {
    if (auto connection = connection_) connection->push(std::move(value));
  }
  bool hasConnection() const noexcept { return connection_ != nullptr; }

 private:
  std::shared_ptr<TypedConnection<T>> connection_;
};

}  // namespace detail

// The consumer's handle to a source: the source (not owned) and the list
// that keeps the stages upstream of it alive.
template <class T>
struct Source {
  detail::SourceState<T>* state = nullptr;
  KeepAlive keepAlive;
};

// The producer's side: owns its source state.
template <class T>
class SourceDefinition {
 public:
  SourceDefinition() : state_(std::make_unique<detail::SourceDefinitionState<T>>()) {}
  Source<T> source() const { return Source<T>{state_.get(), {}}; }
  void emit(T&& value) { state_->emit(std::move(value)); }
  detail::SourceDefinitionState<T>& state() noexcept { return *state_; }

 private:
  std::unique_ptr<detail::SourceDefinitionState<T>> state_;
};

// Attaches sink to the source; the returned connection keeps the source's
// upstream stages alive.
template <class T, class Sink>
ScopedConnection connect(Source<T> source, Sink sink) {
  auto connection = std::make_shared<detail::ConnectionImpl<T, Sink>>(std::move(sink));
  return source.state->connect(std::move(connection), std::move(source.keepAlive));
}

// A sink shared with other owners: calls it while it exists, skips the value
// once it is gone.
template <class Target>
struct WeakSink {
  std::weak_ptr<Target> target;
  template <class V>
  void operator()(V&& value) {
    if (auto t = target.lock()) (*t)(std::forward<V>(value));
  }
};

}  // namespace vantrel::data_stream
