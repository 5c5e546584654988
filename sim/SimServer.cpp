#include "sim/SimServer.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cctype>
#include <cmath>
#include <cstring>
#include <locale>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "logging/Logging.hpp"
#include "sim/Model.hpp"
#include "sim/ScopeGenerator.hpp"
#include "sim/Wire.hpp"

namespace vantrel::sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace wire;

namespace {

constexpr std::size_t kMaxHelloLine = 4096;
constexpr std::size_t kReadPauseBytes = 64u << 20;      // stop reading while this much is queued
constexpr std::size_t kStreamBacklogBytes = 16u << 20;  // paced streams wait beyond this
constexpr std::uint32_t kPacedMaxSamples = 32768;       // samples per paced message
constexpr int kPacedMaxMessagesPerPass = 8;
constexpr int kPacedMaxVectorsPerPass = 64;  // XLS vectors carry fewer samples each
constexpr std::size_t kUnpacedInFlight = 4;  // unpaced messages queued at once

// Async reply commands (value type 50).
constexpr std::uint16_t kCmdSubscribe = 1;
constexpr std::uint16_t kCmdUnsubscribe = 2;
constexpr std::uint16_t kCmdGetAsPollData = 6;

}  // namespace

// Outside the unnamed namespace: the server's Impl holds one.
class ServerClock {
 public:
  explicit ServerClock(const SimConfig& c)
      : ticksPerSecond_(c.clockbase * c.speedFactor),
        manual_(c.manualClock),
        start_(std::chrono::steady_clock::now()) {}
  std::uint64_t now() const {
    if (manual_) return manualTicks_.load();
    const std::chrono::duration<double> e = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint64_t>(e.count() * ticksPerSecond_);
  }
  bool manual() const { return manual_; }
  void advance(std::uint64_t ticks) { manualTicks_ += ticks; }
  // Moves a manual clock forward to tick (never back).
  void advanceTo(std::uint64_t tick) {
    std::uint64_t cur = manualTicks_.load();
    while (cur < tick && !manualTicks_.compare_exchange_weak(cur, tick)) {}
  }

 private:
  double ticksPerSecond_;
  bool manual_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> manualTicks_{1};
};

namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, build = 0;
  auto operator<=>(const Version&) const = default;
  std::string text() const { return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build); }
};

}  // namespace

class Session;

struct SimServer::Impl {
  explicit Impl(SimConfig c) : config(std::move(c)), model(config), clock(config), acceptor(io) {
    if (config.devices.empty()) config.devices = model.config().devices;
  }

  SimConfig config;
  Model model;
  ServerClock clock;
  mutable std::mutex modelMutex;  // model and every stream's history reads

  asio::io_context io;
  tcp::acceptor acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};
  std::uint16_t port = 0;

  WriteLog log;
  FaultInjector faults;
  std::atomic<bool> repliesStalled{false};
  std::atomic<bool> readsStalled{false};
  // Sessions whose reads a stall stopped: no outstanding read keeps them
  // alive meanwhile, so the stall does.
  std::mutex stalledMutex;
  std::vector<std::shared_ptr<Session>> readStalled;
  std::atomic<std::size_t> heldReplies{0};

  mutable std::mutex sessionsMutex;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t nextSession = 1;

  mutable std::mutex hellosMutex;
  std::vector<std::string> hellos;
  std::vector<std::string> listedPaths;  // of the ListNodes requests; under modelMutex

  std::string banner() const {
    if (!config.banner.empty()) return config.banner;
    return std::string(config.tq2Mode ? "vqServer V" : "vqDataServer V") + config.versionText + " revision " +
           std::to_string(config.revision) + ", simulated data server for tests and demonstrations";
  }

  // Tick from which a setting read now is in effect.
  std::uint64_t applyTick() const {
    const double latency = config.deviceModel.enabled ? config.deviceModel.applyLatencySeconds : 0.0;
    return clock.now() + static_cast<std::uint64_t>(std::llround(std::max(latency, 0.0) * config.clockbase));
  }

  void accept();
  void broadcast(const std::string& path, std::vector<Frame> frames, std::uint64_t except);
};

struct StreamState {
  Node* node = nullptr;
  std::uint64_t nextTick = 0;
  std::optional<std::uint64_t> spacingOverride;
  std::uint64_t jitterTicks = 0;

  // The timestamp sent for the sample at tick: moved by a pseudo-random
  // amount below half a spacing, so that timestamps stay increasing.
  std::uint64_t stamp(std::uint64_t tick, std::uint64_t spacing) const {
    if (jitterTicks == 0 || spacing < 3) return tick;
    const std::uint64_t j = std::min(jitterTicks, (spacing - 1) / 2);
    std::uint64_t h = tick + 0x9E3779B97F4A7C15ull;  // splitmix64
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    const std::uint64_t moved = tick + h % (2 * j + 1);
    return moved >= j ? moved - j : 0;
  }
};

struct VectorAssembly {
  std::uint64_t total = 0;
  std::uint8_t elementType = 0;
  std::string bytes;
  std::uint64_t received = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SimServer::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), strand_(asio::make_strand(server.io)), socket_(strand_), timer_(strand_), id_(id) {
    socket_.assign(tcp::v4(), socket.release());
  }

  void start() {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.set_option(tcp::no_delay(true), ec);
      const std::string line = self->server_.banner() + "\r\n";
      self->enqueue(std::make_shared<std::vector<char>>(line.begin(), line.end()));
      self->startRead();
    });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->shutdown(); });
  }

  // The stall has ended: sends the replies it held, in order.
  void sendHeldReplies() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->server_.repliesStalled) return;
      auto held = std::exchange(self->held_, {});
      for (auto& reply : held) {
        self->server_.heldReplies.fetch_sub(1);
        self->sendReply(reply.requestType, reply.reference, std::move(reply.batch));
      }
    });
  }

  // Reads stopped by a stall go on.
  void resumeReading() {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->server_.readsStalled) self->startRead();
    });
  }

  // A node changed: forward its value frames when this session subscribed it.
  void notify(const std::string& path, std::vector<Frame> frames) {
    asio::post(strand_, [self = shared_from_this(), path, frames = std::move(frames)]() mutable {
      if (self->subscriptions_.count(path)) self->enqueueAll(std::move(frames));
    });
  }

 private:
  // ---- output ----------------------------------------------------------
  void enqueue(Frame f) {
    if (closed_ || closeAfterDrain_) return;
    outBytes_ += f->size();
    out_.push_back(std::move(f));
    if (!writing_) doWrite();
  }

  // Queues the frames of one answer together so that they leave in one send.
  void enqueueAll(std::vector<Frame> frames) {
    if (closed_ || closeAfterDrain_) return;
    for (auto& f : frames) {
      outBytes_ += f->size();
      out_.push_back(std::move(f));
    }
    if (!writing_) doWrite();
  }

  void doWrite() {
    if (out_.empty() || closed_ || writing_) return;
    writing_ = true;
    std::vector<asio::const_buffer> bufs;
    const std::size_t n = std::min<std::size_t>(out_.size(), 32);
    for (std::size_t i = 0; i < n; ++i) bufs.emplace_back(asio::buffer(*out_[i]));
    asio::async_write(socket_, bufs, [self = shared_from_this(), n](boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      for (std::size_t i = 0; i < n && !self->out_.empty(); ++i) {
        self->outBytes_ -= self->out_.front()->size();
        self->recycle(std::move(self->out_.front()));
        self->out_.pop_front();
      }
      if (ec) {
        self->shutdown();
        return;
      }
      if (self->out_.empty() && self->closeAfterDrain_) {
        self->shutdown();
        return;
      }
      if (self->unpacedStreams_ > 0) self->pumpStreams(false);
      if (!self->out_.empty() && !self->writing_) self->doWrite();
      if (self->readPaused_ && self->outBytes_ < kReadPauseBytes) {
        self->readPaused_ = false;
        self->processRx();
        self->startRead();
      }
    });
  }

  void recycle(Frame f) {
    if (f.use_count() == 1 && f->capacity() >= 1u << 20 && pool_.size() < 8) pool_.push_back(std::move(f));
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    for (auto& t : delayTimers_) t->cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Buffers of a write in flight stay alive until its handler has run.
    if (!writing_) {
      out_.clear();
      outBytes_ = 0;
    }
    server_.heldReplies.fetch_sub(held_.size());
    held_.clear();
    std::lock_guard lock(server_.sessionsMutex);
    server_.sessions.erase(id_);
  }

  // ---- input -------------------------------------------------------------
  void startRead() {
    if (closed_ || reading_ || readPaused_) return;
    if (server_.readsStalled) {
      // Looked at again under the lock, so that a resume cannot pass between
      // the look and the parking.
      std::lock_guard lock(server_.stalledMutex);
      if (server_.readsStalled) {
        server_.readStalled.push_back(shared_from_this());
        return;
      }
    }
    reading_ = true;
    socket_.async_read_some(asio::buffer(readBuf_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              if (ec) {
                                self->shutdown();
                                return;
                              }
                              self->rx_.insert(self->rx_.end(), self->readBuf_.data(), self->readBuf_.data() + n);
                              self->processRx();
                              self->startRead();
                            });
  }

  void processRx() {
    while (!closed_ && !closeAfterDrain_) {
      if (outBytes_ >= kReadPauseBytes) {
        readPaused_ = true;
        break;
      }
      const char* begin = rx_.data() + rxStart_;
      const std::size_t avail = rx_.size() - rxStart_;
      if (!helloDone_) {
        const void* nl = std::memchr(begin, '\n', avail);
        if (!nl) {
          if (avail > kMaxHelloLine) refuseHello("Client hello line too long.");
          break;
        }
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
        std::string line(begin, len);
        rxStart_ += len + 1;
        handleHello(line);
        continue;
      }
      if (avail < kHeaderSize) break;
      const Header h = decodeHeader(begin);
      if (h.totalLength < kHeaderSize || h.totalLength > server_.config.maxFrameBytes) {
        LogRecord(logging::error) << "Simulated server: frame of length " << h.totalLength
                                  << " refused, closing session " << id_;
        shutdown();
        break;
      }
      if (avail < h.totalLength) break;
      rxStart_ += h.totalLength;
      dispatch(h, begin + kHeaderSize, h.totalLength - kHeaderSize);
    }
    if (rxStart_ == rx_.size()) {
      rx_.clear();
      rxStart_ = 0;
    } else if (rxStart_ > (1u << 20) && rxStart_ * 2 > rx_.size()) {
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxStart_));
      rxStart_ = 0;
    }
  }

  // ---- hello -------------------------------------------------------------
  void refuseHello(const std::string& text) {
    LogRecord(logging::warning) << "Simulated server: " << text;
    enqueue(errorFrame(0, CodeConnectionInvalid, text));
    closeAfterDrain_ = true;
    if (!writing_ && out_.empty()) shutdown();
  }

  void handleHello(const std::string& line) {
    {
      std::lock_guard lock(server_.hellosMutex);
      server_.hellos.push_back(line);
    }
    LogRecord(logging::debug) << "Binary protocol handshake client reply: '" << line << "', length=" << line.size();
    const auto& cfg = server_.config;
    if (cfg.tq2Mode && (line == "proto bin" || line == "proto bin 0")) {
      sendHelloAck();
      return;
    }
    // Whole-line match of: proto bin( v4)?( r[0-9]+)?
    bool v4 = false;
    std::string digits;
    bool matched = line.compare(0, 9, "proto bin") == 0;
    if (matched) {
      std::string_view rest(line);
      rest.remove_prefix(9);
      if (rest.substr(0, 3) == " v4") {
        v4 = true;
        rest.remove_prefix(3);
      }
      if (!rest.empty()) {
        matched = rest.size() > 2 && rest.substr(0, 2) == " r" &&
                  std::all_of(rest.begin() + 2, rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
        if (matched) digits = std::string(rest.substr(2));
      }
    }
    if (!matched) {
      refuseHello("Unknown client reply in binary protocol handshake: " + line);
      return;
    }
    const Version minimum{0, 0, cfg.minClientBuild};
    if (digits.empty()) {
      refuseHello(
          "Client reply in binary protocol handshake does not contain revision number. Client is too old, min v" +
          minimum.text() + " required.");
      return;
    }
    if (digits.size() > 10 || std::stoull(digits) > 0x7FFFFFFFull) {
      refuseHello("Client revision " + digits + " cannot be converted.");
      return;
    }
    const auto packed = static_cast<std::uint32_t>(std::stoull(digits));
    const Version client{packed >> 24, (packed >> 16) & 0xFF, packed & 0xFFFF};
    if (client < minimum) {
      refuseHello("Client version " + client.text() + " is too old, min " + minimum.text() + " required.");
      return;
    }
    v4_ = v4;
    LogRecord(logging::status) << "Client version " << client.text()
                               << (v4_ ? ". Enabled protocol extensions for vqAPI v4+"
                                       : ". Using basic protocol for vqAPI v1");
    sendHelloAck();
  }

  void sendHelloAck() {
    const auto& cfg = server_.config;
    FrameBuilder b(HelloAck, 0, 6);
    b.put<std::uint16_t>(cfg.ackMajor).put<std::uint16_t>(cfg.ackMinor).put<std::uint16_t>(cfg.ackBuild);
    enqueue(b.done());
    helloDone_ = true;
  }

  // ---- requests ----------------------------------------------------------
  using Batch = std::vector<Frame>;

  void dispatch(const Header& h, const char* body, std::size_t size) {
    Batch batch;
    Reader r(body, size);
    const std::uint16_t ref = h.reference;
    try {
      handle(h.type, ref, r, batch);
    } catch (const MalformedPayload&) {
      batch = {errorFrame(ref, CodeInvalidArgument, "Malformed request payload.")};
    }
    deliver(h.type, ref, std::move(batch));
    // Pushes of the new values follow the reply, also on this session.
    publish(std::exchange(pendingPushes_, {}));
  }

  void deliver(std::uint16_t requestType, std::uint16_t ref, Batch batch) {
    if (batch.empty()) return;
    // Behind replies still held, a reply waits its turn even once the stall
    // has ended (their sending is on its way).
    if (server_.repliesStalled || !held_.empty()) {
      if (closed_) return;
      held_.push_back(HeldReply{requestType, ref, std::move(batch)});
      server_.heldReplies.fetch_add(1);
      return;
    }
    sendReply(requestType, ref, std::move(batch));
  }

  void sendReply(std::uint16_t requestType, std::uint16_t ref, Batch batch) {
    auto fault = server_.faults.takeReplyFault(requestType);
    if (!fault) {
      enqueueAll(std::move(batch));
      return;
    }
    switch (fault->kind) {
      case ReplyFaultKind::Delay: {
        auto t = std::make_shared<asio::steady_timer>(strand_, fault->delay);
        delayTimers_.push_back(t);
        t->async_wait([self = shared_from_this(), t, batch = std::move(batch)](boost::system::error_code ec) mutable {
          std::erase(self->delayTimers_, t);
          if (ec) return;
          self->enqueueAll(std::move(batch));
        });
        return;
      }
      case ReplyFaultKind::Withhold: return;
      case ReplyFaultKind::CloseMidFrame: {
        const auto& first = *batch.front();
        enqueue(std::make_shared<std::vector<char>>(first.begin(),
                                                    first.begin() + static_cast<std::ptrdiff_t>(first.size() / 2)));
        closeAfterDrain_ = true;
        return;
      }
      case ReplyFaultKind::MalformedHeader: {
        auto copy = std::make_shared<std::vector<char>>(*batch.front());
        const std::uint32_t bad = 8;
        std::memcpy(copy->data() + 4, &bad, 4);
        batch.front() = copy;
        enqueueAll(std::move(batch));
        return;
      }
      case ReplyFaultKind::WrongReference: {
        const std::uint16_t other = static_cast<std::uint16_t>(ref == 0xFFFF ? 1 : ref + 1);
        for (auto& f : batch) {
          auto copy = std::make_shared<std::vector<char>>(*f);
          if (load<std::uint16_t>(copy->data() + 8) == ref) std::memcpy(copy->data() + 8, &other, 2);
          enqueue(std::move(copy));
        }
        return;
      }
      case ReplyFaultKind::ErrorFrame: enqueue(errorFrame(ref, fault->code, fault->text)); return;
    }
  }

  // A device streams as its time runs: the samples up to the tick a sync
  // reply leaves at reach the client before the reply, whenever this
  // session's stream timer comes next.
  void syncReply(std::uint16_t ref, Batch& out) {
    const std::uint64_t due = lastApplyTick_;
    const std::uint64_t now = server_.clock.now();
    if (now >= due) {
      pumpStreams(true);
      out.push_back(emptyFrame(SyncReply, ref));
      return;
    }
    if (server_.clock.manual()) {
      // A manual clock has no future; the sync lets device time pass.
      server_.clock.advanceTo(due);
      pumpStreams(true);
      out.push_back(emptyFrame(SyncReply, ref));
      return;
    }
    const double perSecond = server_.config.clockbase * std::max(server_.config.speedFactor, 1e-9);
    const auto wait = std::chrono::duration<double>(static_cast<double>(due - now) / perSecond);
    auto t = std::make_shared<asio::steady_timer>(strand_, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    delayTimers_.push_back(t);
    t->async_wait([self = shared_from_this(), t, ref](boost::system::error_code ec) {
      std::erase(self->delayTimers_, t);
      if (ec) return;
      self->pumpStreams(true);
      self->deliver(Sync, ref, {emptyFrame(SyncReply, ref)});
    });
  }

  std::vector<std::string> subscribedList() const { return {subscriptions_.begin(), subscriptions_.end()}; }

  void handle(std::uint16_t type, std::uint16_t ref, Reader& r, Batch& out) {
    const bool tq2 = server_.config.tq2Mode;
    switch (type) {
      case ListNodes: {
        const std::string path = r.text();
        const auto flags = r.get<std::uint32_t>();
        std::string text;
        {
          std::lock_guard lock(server_.modelMutex);
          server_.listedPaths.push_back(path);
          std::vector<std::string> parts;
          std::stringstream ss(path);
          ss.imbue(std::locale::classic());
          for (std::string one; std::getline(ss, one, ',');) parts.push_back(one);
          if (parts.empty()) parts.emplace_back();
          for (const auto& one : parts)
            for (const auto& e : server_.model.list(one, flags, subscribedList()))
              text += (text.empty() ? "" : "\n") + e;
        }
        FrameBuilder b(ListNodesReply, ref, text.size() + 1);
        b.raw(text.data(), text.size()).put<char>('\0');
        out.push_back(b.done());
        return;
      }
      case ListNodesJson: {
        const std::string path = r.text();
        const auto flags = r.get<std::uint32_t>();
        std::string json;
        {
          std::lock_guard lock(server_.modelMutex);
          json = server_.model.listJson(path, flags, subscribedList());
        }
        FrameBuilder b(ListNodesJsonReply, ref, json.size() + 1);
        if (!json.empty()) b.raw(json.data(), json.size()).put<char>('\0');
        out.push_back(b.done());
        return;
      }
      case Get:
      case GetAsPollData: {
        const std::string path = r.text();
        std::lock_guard lock(server_.modelMutex);
        server_.model.lapseClaims(server_.clock.now());
        Node* n = path.find('*') == std::string::npos ? server_.model.find(path) : nullptr;
        out.push_back(statusFrame(GetReply, ref, n ? 1 : 0));
        if (n) server_.model.advanceOnRead(*n);
        if (n)
          for (auto& f : server_.model.valueFrames(*n, type == Get ? ref : 0, server_.clock.now())) out.push_back(f);
        return;
      }
      case SetInteger:
      case SetDouble:
      case SetBytes:
      case SyncSetInteger:
      case SyncSetDouble:
      case SyncSetBytes:
      case SetComplex:
      case SyncSetComplex: {
        WriteRequest w;
        w.path = Model::lower(r.text());
        w.sync = type == SyncSetInteger || type == SyncSetDouble || type == SyncSetBytes || type == SyncSetComplex;
        if (type == SetInteger || type == SyncSetInteger) {
          w.kind = WriteKind::Integer;
          w.i = r.get<std::int64_t>();
        } else if (type == SetDouble || type == SyncSetDouble) {
          w.kind = WriteKind::Double;
          w.re = r.get<double>();
        } else if (type == SetComplex || type == SyncSetComplex) {
          w.kind = WriteKind::Complex;
          w.re = r.get<double>();
          w.im = r.get<double>();
        } else {
          w.kind = WriteKind::Bytes;
          const auto n = r.get<std::uint32_t>();
          w.bytes.assign(r.take(n), n);
        }
        write(std::move(w), ref, out);
        return;
      }
      case Subscribe:
      case Unsubscribe: {
        const std::string path = r.text();
        if (!subscribe(path, type == Subscribe)) {
          out.push_back(errorFrame(ref, CodeInvalidArgument, "Path not found: " + Model::lower(path)));
          return;
        }
        out.push_back(emptyFrame(type == Subscribe ? SubscribeReply : UnsubscribeReply, ref));
        return;
      }
      case AsyncSubscribe:
      case AsyncUnsubscribe:
      case AsyncGetAsPollData: {
        const std::string path = r.text();
        const auto tag = r.get<std::uint32_t>();
        if (tq2) {
          out.push_back(errorFrame(ref, CodeTq2Unsupported, "Asynchronous requests are not supported."));
          return;
        }
        std::uint16_t command = kCmdGetAsPollData;
        std::uint16_t result = 0;
        std::uint64_t tick;
        Batch values;
        if (type == AsyncGetAsPollData) {
          std::lock_guard lock(server_.modelMutex);
          tick = server_.clock.now();
          server_.model.lapseClaims(tick);
          Node* n = path.find('*') == std::string::npos ? server_.model.find(path) : nullptr;
          if (n)
            values = server_.model.valueFrames(*n, 0, tick);
          else
            result = CodeInvalidArgument;
        } else {
          command = type == AsyncSubscribe ? kCmdSubscribe : kCmdUnsubscribe;
          if (!subscribe(path, type == AsyncSubscribe)) result = CodeInvalidArgument;
          tick = server_.clock.now();
        }
        FrameBuilder b(NodeValue, 0, 40 + path.size());
        b.put<std::uint16_t>(VtAsyncReply).put<std::uint32_t>(1).text(Model::lower(path));
        b.put<std::uint64_t>(tick)
            .put<std::uint64_t>(tick)
            .put<std::uint16_t>(command)
            .put<std::uint16_t>(result)
            .put<std::uint32_t>(tag);
        out.push_back(b.done());
        for (auto& f : values) out.push_back(f);
        return;
      }
      case UpdateDevices: out.push_back(emptyFrame(UpdateDevicesReply, ref)); return;
      case ConnectDevice:
      case DisconnectDevice: {
        const std::string serial = Model::lower(r.text());
        if (type == ConnectDevice) {
          (void)r.text();  // interfaces
          (void)r.text();  // parameters
        }
        bool found = false;
        {
          std::lock_guard lock(server_.modelMutex);
          for (auto& d : server_.model.devices())
            if (d.id == serial) {
              d.params.connected = type == ConnectDevice;
              found = true;
            }
        }
        if (!found) {
          out.push_back(errorFrame(ref, CodeDeviceNotFound, "Device not found: " + Model::upper(serial)));
          return;
        }
        if (type == DisconnectDevice) dropDeviceSubscriptions(serial);
        out.push_back(emptyFrame(type == ConnectDevice ? ConnectDeviceReply : DisconnectDeviceReply, ref));
        return;
      }
      case Sync:
        if (tq2) {
          out.push_back(errorFrame(ref, CodeTq2Unsupported, "Sync is not supported."));
          return;
        }
        // Requests are applied in order as they are read; the reply leaves
        // once the device has reached the tick of this session's last write.
        syncReply(ref, out);
        return;
      case SetVector: setVector(r, ref, out); return;
      case GetNodes: getNodes(r, ref, out); return;
      case GetNodesCancel: return;  // GetNodes is answered at once; nothing to cancel
      case Transaction:
      case BeginTransaction:
      case EndTransaction: {
        if (tq2) {
          out.push_back(errorFrame(ref, CodeTq2Unsupported, "Transactions are not supported."));
          return;
        }
        const bool begin = type == BeginTransaction || (type == Transaction && r.get<std::uint8_t>() == 0);
        if (type == EndTransaction) (void)r.get<std::uint64_t>();
        if (begin) {
          inTransaction_ = true;
          return;  // begin carries reference 0 and is not answered
        }
        commitTransaction();
        out.push_back(emptyFrame(TransactionReply, ref));
        return;
      }
      default:
        out.push_back(errorFrame(ref, CodeNotSupported, "Unsupported message type " + std::to_string(type) + "."));
        return;
    }
  }

  // ---- writes ------------------------------------------------------------
  void logWrite(const WriteRequest& w, std::uint64_t tick, bool tx, std::uint64_t session) {
    WriteRecord rec;
    rec.path = w.path;
    rec.kind = w.kind;
    rec.integer = w.i;
    rec.real = w.re;
    rec.imag = w.im;
    rec.bytes = w.bytes;
    rec.elementType = w.elementType;
    rec.applyTick = tick;
    rec.sync = w.sync;
    rec.transaction = tx;
    rec.session = session;
    server_.log.append(std::move(rec));
  }

  // Applies under the model lock; returns the pushes for subscribers.
  std::vector<std::pair<std::string, Batch>> applyLocked(const WriteRequest& w, std::uint64_t tick, bool tx) {
    std::vector<std::pair<std::string, Batch>> pushes;
    Node* n = server_.model.apply(w, tick);
    if (!n) return pushes;
    logWrite(w, tick, tx, id_);
    lastApplyTick_ = std::max(lastApplyTick_, tick);
    // Settings the device changed on its own (an AWG sweep step) are logged
    // under session 0 and pushed like written ones.
    for (Node* side : server_.model.takeSideEffects()) {
      WriteRequest internal;
      internal.path = side->path;
      internal.kind = side->kind == NodeKind::Integer ? WriteKind::Integer : WriteKind::Double;
      internal.i = side->i;
      internal.re = side->d;
      logWrite(internal, tick, tx, 0);
      pushes.emplace_back(side->path, server_.model.valueFrames(*side, 0, tick));
    }
    pushes.emplace_back(n->path, server_.model.valueFrames(*n, 0, tick));
    if (n->path.size() > 10 && n->path.compare(n->path.size() - 10, 10, "/echowrite") == 0) {
      Node* echo = server_.model.find(n->path.substr(0, n->path.size() - 10) + "/echoread");
      if (echo) pushes.emplace_back(echo->path, server_.model.valueFrames(*echo, 0, tick));
    }
    return pushes;
  }

  void publish(std::vector<std::pair<std::string, Batch>> pushes) {
    for (auto& [path, frames] : pushes) {
      if (subscriptions_.count(path))
        for (auto& f : frames) enqueue(f);
      server_.broadcast(path, std::move(frames), id_);
    }
  }

  void write(WriteRequest w, std::uint16_t ref, Batch& out) {
    {
      std::lock_guard lock(server_.modelMutex);
      const WriteCheck c = server_.model.check(w);
      if (c.errorCode != 0) {
        out.push_back(errorFrame(ref, c.errorCode, c.errorText));
        return;
      }
      if (!c.ok) {
        out.push_back(statusFrame(SetReply, ref, c.status));
        return;
      }
      const std::uint64_t tick = server_.applyTick();
      Node* n = server_.model.find(w.path);
      out.push_back(statusFrame(SetReply, ref, 1));
      if (inTransaction_) {
        // Echo the requested value now; the node changes at the end.
        Node preview = *n;
        if (w.kind == WriteKind::Integer) preview.i = w.i, preview.d = static_cast<double>(w.i);
        if (w.kind == WriteKind::Double) preview.d = w.re, preview.i = std::llround(w.re);
        out.push_back(server_.model.echoFrame(preview, w, ref, tick));
        txWrites_.push_back(std::move(w));
        return;
      }
      pendingPushes_ = applyLocked(w, tick, false);
      out.push_back(server_.model.echoFrame(*n, w, ref, tick));
    }
  }

  void commitTransaction() {
    inTransaction_ = false;
    auto& pushes = pendingPushes_;
    {
      std::lock_guard lock(server_.modelMutex);
      const std::uint64_t tick = server_.applyTick();
      for (const auto& w : txWrites_) {
        if (!server_.model.check(w).ok) continue;  // the device went away meanwhile
        auto p = applyLocked(w, tick, true);
        for (auto& e : p) pushes.push_back(std::move(e));
      }
    }
    txWrites_.clear();
  }

  void setVector(Reader& r, std::uint16_t ref, Batch& out) {
    const std::string path = Model::lower(r.text());
    const auto total = r.get<std::uint64_t>();
    const auto offset = r.get<std::uint64_t>();
    const auto count = r.get<std::uint32_t>();
    const auto et = r.get<std::uint8_t>();
    if (elementSize(et) == 0) {
      out.push_back(errorFrame(ref, CodeInvalidArgument, "Unknown vector element type."));
      return;
    }
    const std::size_t es = elementSize(et);
    if (total > server_.config.maxFrameBytes / es || offset > total || count > total - offset) {
      vectors_.erase(path);
      out.push_back(errorFrame(ref, CodeInvalidArgument, "Vector chunk outside the vector."));
      return;
    }
    const char* data = r.take(count * es);
    {
      std::lock_guard lock(server_.modelMutex);
      WriteRequest probe;
      probe.path = path;
      probe.kind = WriteKind::Vector;
      const WriteCheck c = server_.model.check(probe);
      if (!c.ok) {
        out.push_back(errorFrame(ref, c.errorCode ? c.errorCode : std::uint16_t{CodeInvalidArgument},
                                 c.errorCode ? c.errorText : "Path not found: " + path));
        return;
      }
    }
    auto it = vectors_.find(path);
    if (it == vectors_.end() || it->second.total != total || it->second.elementType != et || offset == 0) {
      VectorAssembly a;
      a.total = total;
      a.elementType = et;
      a.bytes.assign(total * es, '\0');
      it = vectors_.insert_or_assign(path, std::move(a)).first;
    }
    auto& a = it->second;
    std::memcpy(a.bytes.data() + offset * es, data, count * es);
    a.received += count;
    out.push_back(emptyFrame(SetVectorReply, ref));
    if (a.received >= a.total) {
      WriteRequest w;
      w.path = path;
      w.kind = WriteKind::Vector;
      w.bytes = std::move(a.bytes);
      w.elementType = et;
      vectors_.erase(it);
      std::lock_guard lock(server_.modelMutex);
      pendingPushes_ = applyLocked(w, server_.applyTick(), false);
    }
  }

  void getNodes(Reader& r, std::uint16_t ref, Batch& out) {
    const std::string paths = r.text();
    (void)r.get<std::uint32_t>();
    if (server_.config.tq2Mode) {
      out.push_back(errorFrame(ref, CodeTq2Unsupported, "GetNodes is not supported."));
      return;
    }
    Batch values;
    std::uint32_t count = 0;
    {
      std::lock_guard lock(server_.modelMutex);
      const std::uint64_t tick = server_.clock.now();
      server_.model.lapseClaims(tick);
      std::stringstream ss(paths);
      ss.imbue(std::locale::classic());
      std::string one;
      while (std::getline(ss, one, ',')) {
        auto nodes = server_.model.expand(one);
        if (nodes.empty()) {
          FrameBuilder b(Error, ref, 4 + one.size());
          b.put<std::uint16_t>(CodeInvalidArgument).text(Model::lower(one));
          values.push_back(b.done());
          ++count;
          continue;
        }
        for (Node* n : nodes) {
          if (n->isStream()) continue;
          for (auto& f : server_.model.valueFrames(*n, ref, tick)) {
            values.push_back(f);
            ++count;
          }
        }
      }
    }
    out.push_back(statusFrame(GetNodesReply, ref, count));
    for (auto& f : values) out.push_back(f);
    out.push_back(emptyFrame(GetNodesEnd, ref));
  }

  // ---- subscriptions and streams ------------------------------------------
  bool subscribe(const std::string& path, bool on) {
    std::lock_guard lock(server_.modelMutex);
    auto nodes = server_.model.expand(path);
    if (nodes.empty()) return !on;  // unsubscribing nothing is fine
    const std::uint64_t now = server_.clock.now();
    for (Node* n : nodes) {
      if (!on) {
        subscriptions_.erase(n->path);
        if (streams_.erase(n->path) && unpacedKind(*n)) --unpacedStreams_;
        continue;
      }
      // Scope nodes are subscribed but not paced: their packets are pushed.
      if (!subscriptions_.insert(n->path).second || !n->isStream() || n->kind == NodeKind::ScopeWave) continue;
      StreamState st;
      st.node = n;
      const std::uint64_t s = server_.model.streamSpacing(*n, now);
      st.nextTick = (now / s + 1) * s;
      streams_[n->path] = st;
      if (unpacedKind(*n)) ++unpacedStreams_;
    }
    if (!streams_.empty() && !timerRunning_) {
      timerRunning_ = true;
      asio::post(strand_, [self = shared_from_this()] { self->onTimer(); });
    }
    return true;
  }

  void dropDeviceSubscriptions(const std::string& device) {
    const std::string prefix = "/" + device + "/";
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        auto s = streams_.find(*it);
        if (s != streams_.end()) {
          if (unpacedKind(*s->second.node)) --unpacedStreams_;
          streams_.erase(s);
        }
        it = subscriptions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void onTimer() {
    if (closed_) return;
    if (streams_.empty()) {
      timerRunning_ = false;
      return;
    }
    pumpStreams(true);
    timer_.expires_after(server_.config.streamPeriod);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        self->timerRunning_ = false;
        return;
      }
      self->onTimer();
    });
  }

  Frame takeBuffer(std::size_t reserve) {
    Frame f;
    if (!pool_.empty()) {
      f = std::move(pool_.back());
      pool_.pop_back();
      f->clear();
    } else {
      f = std::make_shared<std::vector<char>>();
    }
    f->reserve(reserve);
    return f;
  }

  // Whether the stream of this node fills the socket as fast as it drains
  // (unpaced mode) instead of following device time.
  bool unpacedKind(const Node& n) const {
    const SimConfig& c = server_.config;
    return c.unpaced &&
           (n.kind == NodeKind::DemodStream || (c.unpacedDoubleStreams && n.kind == NodeKind::DoubleStream));
  }

  // One message of an unpaced stream, of the configured number of values.
  Frame unpacedMessage(StreamState& st) {
    const std::uint32_t values = server_.config.unpacedSamplesPerMessage;
    if (st.node->kind == NodeKind::DemodStream) return demodMessage(st, UINT64_MAX, values);
    return simpleStreamMessage(st, UINT64_MAX, values);
  }

  void pumpStreams(bool paced) {
    if (closed_ || closeAfterDrain_ || streams_.empty()) return;
    const bool unpacedMode = server_.config.unpaced;
    if (!unpacedMode && outBytes_ > kStreamBacklogBytes) return;
    Batch frames;
    // Unpaced streams in path order; they take turns below.
    std::vector<std::pair<const std::string*, StreamState*>> unpaced;
    {
      std::lock_guard lock(server_.modelMutex);
      const std::uint64_t now = server_.clock.now();
      for (auto& [path, st] : streams_) {
        if (!server_.model.visible(*st.node)) continue;
        if (server_.faults.hasStreamFaults()) {
          if (auto f = server_.faults.takeStreamFault(path)) {
            if (f->jitterTicks) st.jitterTicks = *f->jitterTicks;
            if (f->rate)
              st.spacingOverride = std::max<std::uint64_t>(
                  1, static_cast<std::uint64_t>(std::llround(server_.config.clockbase / *f->rate)));
            st.nextTick += f->gapSamples * (st.spacingOverride ? *st.spacingOverride
                                                               : server_.model.streamSpacing(*st.node, st.nextTick));
          }
        }
        if (unpacedKind(*st.node)) {
          unpaced.emplace_back(&path, &st);
          continue;
        }
        if (!paced) continue;
        const bool xls = st.node->kind == NodeKind::XlsDemodStream;
        const int maxMessages = xls ? kPacedMaxVectorsPerPass : kPacedMaxMessagesPerPass;
        for (int m = 0; m < maxMessages && st.nextTick < now; ++m) {
          if (!server_.model.streamEnabled(*st.node)) {
            // A disabled unit sends nothing; its clock runs on.
            const std::uint64_t s = server_.model.streamSpacing(*st.node, st.nextTick);
            st.nextTick += ((now - st.nextTick + s - 1) / s) * s;
            break;
          }
          if (st.node->kind == NodeKind::DemodStream) {
            frames.push_back(demodMessage(st, now, kPacedMaxSamples));
          } else if (xls) {
            for (auto& f : server_.model.xlsDemodVector(*st.node, st.nextTick, now, 0)) frames.push_back(std::move(f));
          } else {
            frames.push_back(simpleStreamMessage(st, now));
          }
        }
      }
      // One message per unpaced stream in turn until the socket's quota is
      // queued, starting after the stream served last, so that every stream
      // gets its share however few messages each pass adds.
      if (!unpaced.empty()) {
        std::size_t next = 0;
        while (next < unpaced.size() && *unpaced[next].first <= unpacedLast_) ++next;
        for (std::size_t k = next; out_.size() + frames.size() < kUnpacedInFlight; ++k) {
          auto& [streamPath, st] = unpaced[k % unpaced.size()];
          frames.push_back(unpacedMessage(*st));
          unpacedLast_ = *streamPath;
        }
      }
    }
    enqueueAll(std::move(frames));
  }

  // Demodulator samples from nextTick up to (excluding) bound, at most max.
  Frame demodMessage(StreamState& st, std::uint64_t bound, std::uint32_t max) {
    const Node& n = *st.node;
    auto& dev = server_.model.devices()[static_cast<std::size_t>(n.device)];
    const auto& freqs = dev.demodFreq[static_cast<std::size_t>(n.index)];
    const auto& spacings = dev.demodSpacing[static_cast<std::size_t>(n.index)];
    Frame f = takeBuffer(kHeaderSize + 8 + n.path.size() + static_cast<std::size_t>(max) * 64);
    f->resize(kHeaderSize + 8 + n.path.size());
    char* h = f->data();
    const std::uint16_t t = NodeValue, zero = 0, vt = VtDemod, plen = static_cast<std::uint16_t>(n.path.size());
    std::memcpy(h, &t, 2);
    std::memcpy(h + 2, &zero, 2);
    std::memcpy(h + 8, &zero, 2);
    std::memcpy(h + 10, &zero, 2);
    std::memcpy(h + 12, &vt, 2);
    std::memcpy(h + 18, &plen, 2);
    std::memcpy(h + 20, n.path.data(), n.path.size());
    char tmpl[64];
    double freq = freqs.at(st.nextTick);
    server_.model.fillDemodSample(n, st.nextTick, freq, tmpl);
    std::uint64_t freqChange = freqs.nextChange(st.nextTick);
    std::uint64_t spacing = st.spacingOverride ? *st.spacingOverride : spacings.at(st.nextTick);
    std::uint64_t spacingChange = st.spacingOverride ? UINT64_MAX : spacings.nextChange(st.nextTick);
    std::uint32_t count = 0;
    const std::size_t base = f->size();
    f->resize(base + static_cast<std::size_t>(max) * 64);
    char* p = f->data() + base;
    const bool model = server_.model.modelEnabled();
    while (count < max && st.nextTick < bound) {
      const std::uint64_t ts = st.nextTick;
      if (ts >= freqChange) {
        freq = freqs.at(ts);
        std::memcpy(tmpl + 24, &freq, 8);
        freqChange = freqs.nextChange(ts);
      }
      // The device model computes every sample; the plain device repeats one.
      if (model) server_.model.fillDemodSample(n, ts, freq, tmpl);
      const std::uint64_t sent = st.stamp(ts, spacing);
      std::memcpy(tmpl, &sent, 8);
      std::memcpy(p, tmpl, 64);
      p += 64;
      ++count;
      if (ts >= spacingChange) {
        spacing = spacings.at(ts);
        spacingChange = spacings.nextChange(ts);
      }
      // The spacing in effect at a sample separates it from the next one.
      st.nextTick = ts + spacing;
    }
    f->resize(base + static_cast<std::size_t>(count) * 64);
    std::memcpy(f->data() + 14, &count, 4);
    const auto total = static_cast<std::uint32_t>(f->size());
    std::memcpy(f->data() + 4, &total, 4);
    return f;
  }

  // Samples from nextTick up to (excluding) bound, at most max.
  Frame simpleStreamMessage(StreamState& st, std::uint64_t bound, std::uint32_t max = kPacedMaxSamples) {
    const Node& n = *st.node;
    std::uint16_t vt = VtAuxIn;
    std::size_t rec = 24;
    switch (n.kind) {
      case NodeKind::DioStream: vt = VtDio, rec = 16; break;
      case NodeKind::DoubleStream:
      case NodeKind::BoxcarStream:
      case NodeKind::PidErrorStream: vt = VtDoubleTs, rec = 16; break;
      case NodeKind::IntegerStream: vt = VtIntegerTs, rec = 16; break;
      case NodeKind::ImpedanceStream: vt = VtImpedance, rec = 80; break;
      case NodeKind::CounterStream: vt = VtCounter, rec = 16; break;
      default: break;
    }
    auto& model = server_.model;
    const std::uint64_t s = st.spacingOverride ? *st.spacingOverride : model.streamSpacing(n, st.nextTick);
    const std::uint64_t gap = bound - st.nextTick;
    const std::uint64_t avail = gap / s + (gap % s != 0 ? 1 : 0);
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(avail, max));
    FrameBuilder b(NodeValue, 0, 8 + n.path.size() + count * rec);
    b.put<std::uint16_t>(vt).put<std::uint32_t>(count).text(n.path);
    const auto& dev = model.devices()[static_cast<std::size_t>(n.device)];
    std::uint32_t bits = 0;
    if (n.kind == NodeKind::DioStream && !model.modelEnabled()) {
      if (const Node* o = model.find("/" + dev.id + "/dios/0/output")) bits = static_cast<std::uint32_t>(o->i);
    }
    char record[80];
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t ts = st.nextTick;
      const std::uint64_t sent = st.stamp(ts, s);
      switch (n.kind) {
        case NodeKind::ImpedanceStream:
          model.fillImpedanceSample(n, ts, record);
          std::memcpy(record, &sent, 8);
          b.raw(record, 80);
          break;
        case NodeKind::CounterStream:
          model.fillCounterSample(n, ts, record);
          std::memcpy(record, &sent, 8);
          b.raw(record, 16);
          break;
        case NodeKind::AuxStream:
          b.put<std::uint64_t>(sent);
          if (model.modelEnabled())
            b.put<double>(model.auxValue(n, ts, 0)).put<double>(model.auxValue(n, ts, 1));
          else
            b.put<double>(0.1 * (n.index + 1)).put<double>(0.2 * (n.index + 1));
          break;
        case NodeKind::DioStream:
          b.put<std::uint64_t>(sent)
              .put<std::uint32_t>(model.modelEnabled() ? model.dioBits(dev, ts) : bits)
              .put<std::uint32_t>(0);
          break;
        case NodeKind::DoubleStream:
          b.put<std::uint64_t>(sent).put<double>(40.0 + std::sin(static_cast<double>(ts) * 1e-9));
          break;
        case NodeKind::BoxcarStream: b.put<std::uint64_t>(sent).put<double>(model.boxcarValue(n, ts)); break;
        case NodeKind::PidErrorStream: b.put<std::uint64_t>(sent).put<double>(model.pidErrorValue(n, ts)); break;
        default: b.put<std::uint64_t>(sent).put<std::int64_t>(static_cast<std::int64_t>(ts / s)); break;
      }
      st.nextTick += s;
    }
    return b.done();
  }

  SimServer::Impl& server_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t id_;

  std::array<char, 65536> readBuf_{};
  std::vector<char> rx_;
  std::size_t rxStart_ = 0;
  bool reading_ = false;
  bool readPaused_ = false;
  bool helloDone_ = false;
  bool v4_ = false;

  std::deque<Frame> out_;
  std::size_t outBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closeAfterDrain_ = false;
  std::vector<Frame> pool_;
  std::vector<std::shared_ptr<asio::steady_timer>> delayTimers_;

  std::set<std::string> subscriptions_;
  std::map<std::string, StreamState> streams_;
  int unpacedStreams_ = 0;
  std::string unpacedLast_;  // path of the unpaced stream served last
  bool timerRunning_ = false;
  std::map<std::string, VectorAssembly> vectors_;
  bool inTransaction_ = false;
  std::vector<WriteRequest> txWrites_;
  std::vector<std::pair<std::string, Batch>> pendingPushes_;
  struct HeldReply {
    std::uint16_t requestType = 0;
    std::uint16_t reference = 0;
    Batch batch;
  };
  std::deque<HeldReply> held_;       // replies of a stall, oldest first
  std::uint64_t lastApplyTick_ = 0;  // of this session's last applied write
};

void SimServer::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec || !running) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (running) accept();
      return;
    }
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(sessionsMutex);
      const std::uint64_t id = nextSession++;
      s = std::make_shared<Session>(*this, std::move(socket), id);
      sessions[id] = s;
    }
    s->start();
    accept();
  });
}

void SimServer::Impl::broadcast(const std::string& path, std::vector<Frame> frames, std::uint64_t except) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(sessionsMutex);
    for (auto& [id, w] : sessions)
      if (id != except)
        if (auto s = w.lock()) targets.push_back(std::move(s));
  }
  for (auto& s : targets) s->notify(path, frames);
}

SimServer::SimServer(SimConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

SimServer::~SimServer() { stop(); }

void SimServer::start() {
  if (impl_->running) return;
  auto& i = *impl_;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(i.config.bindAddress, ec);
  if (ec) throw std::runtime_error("invalid bind address '" + i.config.bindAddress + "'");
  const tcp::endpoint ep(address, i.config.port);
  i.acceptor.open(ep.protocol(), ec);
  if (!ec) i.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) i.acceptor.bind(ep, ec);
  if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    i.acceptor.close();
    throw std::runtime_error("cannot listen on " + i.config.bindAddress + ":" + std::to_string(i.config.port) + ": " +
                             ec.message());
  }
  i.port = i.acceptor.local_endpoint().port();
  i.running = true;
  i.work.emplace(i.io.get_executor());
  i.accept();
  const unsigned n = std::max(1u, i.config.threads);
  for (unsigned t = 0; t < n; ++t) i.threads.emplace_back([&io = i.io] { io.run(); });
}

void SimServer::stop() {
  auto& i = *impl_;
  if (!i.running.exchange(false)) return;
  asio::post(i.io, [&i] {
    boost::system::error_code ec;
    i.acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(i.sessionsMutex);
    for (auto& [id, w] : i.sessions)
      if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->close();
  all.clear();
  i.work.reset();
  // Sessions close on their strands; then nothing keeps the loop running
  // except stream and delay timers, which the close cancelled.
  for (auto& t : i.threads) t.join();
  i.threads.clear();
  {
    std::lock_guard lock(i.stalledMutex);
    i.readStalled.clear();
  }
  i.io.restart();
}

bool SimServer::running() const { return impl_->running; }
std::uint16_t SimServer::port() const { return impl_->port; }
const SimConfig& SimServer::config() const { return impl_->config; }
WriteLog& SimServer::writeLog() { return impl_->log; }
FaultInjector& SimServer::faults() { return impl_->faults; }

std::vector<std::string> SimServer::clientHellos() const {
  std::lock_guard lock(impl_->hellosMutex);
  return impl_->hellos;
}

std::vector<std::string> SimServer::listedPaths() const {
  std::lock_guard lock(impl_->modelMutex);
  return impl_->listedPaths;
}

std::size_t SimServer::sessionCount() const {
  std::lock_guard lock(impl_->sessionsMutex);
  return impl_->sessions.size();
}

void SimServer::stallReplies() { impl_->repliesStalled = true; }

void SimServer::resumeReplies() {
  auto& i = *impl_;
  i.repliesStalled = false;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(i.sessionsMutex);
    for (auto& [id, w] : i.sessions)
      if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->sendHeldReplies();
}

std::size_t SimServer::heldReplyCount() const { return impl_->heldReplies.load(); }

void SimServer::stallReads() {
  std::lock_guard lock(impl_->stalledMutex);
  impl_->readsStalled = true;
}

void SimServer::resumeReads() {
  auto& i = *impl_;
  std::vector<std::shared_ptr<Session>> stalled;
  {
    std::lock_guard lock(i.stalledMutex);
    i.readsStalled = false;
    stalled.swap(i.readStalled);
  }
  for (auto& s : stalled) s->resumeReading();
}

std::uint64_t SimServer::deviceTick() const { return impl_->clock.now(); }

void SimServer::advanceClock(double seconds) {
  if (!impl_->clock.manual()) throw std::logic_error("advanceClock needs a manual clock");
  if (!(seconds >= 0)) throw std::invalid_argument("advanceClock needs a non-negative time");
  std::lock_guard lock(impl_->modelMutex);
  impl_->clock.advance(static_cast<std::uint64_t>(std::llround(seconds * impl_->config.clockbase)));
}

std::optional<double> SimServer::doubleValue(const std::string& path) const {
  std::lock_guard lock(impl_->modelMutex);
  const Node* n = impl_->model.find(path);
  if (!n) return std::nullopt;
  if (n->kind == NodeKind::Double) return n->d;
  if (n->kind == NodeKind::Integer) return static_cast<double>(n->i);
  return std::nullopt;
}

std::optional<std::int64_t> SimServer::integerValue(const std::string& path) const {
  std::lock_guard lock(impl_->modelMutex);
  impl_->model.lapseClaims(impl_->clock.now());
  const Node* n = impl_->model.find(path);
  if (!n || n->kind != NodeKind::Integer) return std::nullopt;
  return n->i;
}

std::optional<std::string> SimServer::bytesValue(const std::string& path) const {
  std::lock_guard lock(impl_->modelMutex);
  const Node* n = impl_->model.find(path);
  if (!n || (n->kind != NodeKind::String && n->kind != NodeKind::Bytes && n->kind != NodeKind::Vector))
    return std::nullopt;
  return n->bytes;
}

bool SimServer::setInteger(const std::string& path, std::int64_t value) {
  std::lock_guard lock(impl_->modelMutex);
  WriteRequest w;
  w.path = Model::lower(path);
  w.kind = WriteKind::Integer;
  w.i = value;
  Node* n = impl_->model.find(path);
  if (!n || n->isStream()) return false;
  const bool applied = impl_->model.apply(w, impl_->clock.now()) != nullptr;
  (void)impl_->model.takeSideEffects();  // direct sets push nothing
  return applied;
}

bool SimServer::setDouble(const std::string& path, double value) {
  std::lock_guard lock(impl_->modelMutex);
  WriteRequest w;
  w.path = Model::lower(path);
  w.kind = WriteKind::Double;
  w.re = value;
  Node* n = impl_->model.find(path);
  if (!n || n->isStream()) return false;
  const bool applied = impl_->model.apply(w, impl_->clock.now()) != nullptr;
  (void)impl_->model.takeSideEffects();  // direct sets push nothing
  return applied;
}

bool SimServer::setText(const std::string& path, const std::string& value) {
  std::lock_guard lock(impl_->modelMutex);
  Node* n = impl_->model.find(path);
  const bool byteVector = n && n->kind == NodeKind::Vector && n->elementType == 0;
  if (!n || (n->kind != NodeKind::String && n->kind != NodeKind::Bytes && !byteVector)) return false;
  n->bytes = value;
  n->changedTick = impl_->clock.now();
  return true;
}

bool SimServer::pushNodeValue(const std::string& path) {
  std::string key;
  std::vector<Frame> frames;
  {
    std::lock_guard lock(impl_->modelMutex);
    Node* n = impl_->model.find(path);
    if (!n) return false;
    key = n->path;
    frames = impl_->model.valueFrames(*n, 0, impl_->clock.now());
  }
  impl_->broadcast(key, std::move(frames), 0);
  return true;
}

bool SimServer::setDeviceTimeOffset(const std::string& device, std::int64_t ticks) {
  std::lock_guard lock(impl_->modelMutex);
  DeviceState* state = impl_->model.device(device);
  if (!state) return false;
  state->timeOffset = ticks;
  return true;
}

std::string SimServer::bannerLine() const { return impl_->banner(); }

bool SimServer::pushScopePacket(const std::string& path, const std::vector<char>& values, std::uint32_t frames) {
  std::string key;
  {
    std::lock_guard lock(impl_->modelMutex);
    Node* n = impl_->model.find(path);
    if (!n || n->kind != NodeKind::ScopeWave) return false;
    n->bytes.assign(values.begin(), values.end());
    n->i = frames;
    n->changedTick = impl_->clock.now();
    key = n->path;
  }
  impl_->broadcast(key, {scopePacketMessage(key, values, frames)}, 0);
  return true;
}

bool SimServer::pushXlsScopeVector(const std::string& path, const XlsScopeVector& v) {
  constexpr std::uint32_t kHeaderWords = 16;  // 64 bytes, version 0.2
  std::string bytes(kHeaderWords * 4, '\0');
  auto at = [&](std::size_t off, const auto& value) { std::memcpy(bytes.data() + off, &value, sizeof value); };
  at(0, v.timestamp);
  at(8, v.interval);
  at(12, v.formatFlags);
  at(16, v.scale);
  at(24, v.realOnly);
  at(48, v.segmentCount);
  at(52, std::uint32_t{1});
  bytes.append(reinterpret_cast<const char*>(v.words.data()), v.words.size() * sizeof(std::int32_t));
  std::string key;
  std::vector<Frame> frames;
  {
    std::lock_guard lock(impl_->modelMutex);
    Node* n = impl_->model.find(path);
    if (!n || n->kind != NodeKind::ScopeWave) return false;
    key = n->path;
    frames = vectorFrames(key, VtXlsScopeVector, 0, v.timestamp, EtUint32, extraHeaderWord(kHeaderWords, 0, 2), bytes);
  }
  impl_->broadcast(key, std::move(frames), 0);
  return true;
}

std::size_t SimServer::hideNodes(const std::string& pattern) {
  std::lock_guard lock(impl_->modelMutex);
  return impl_->model.setHidden(pattern, true);
}

std::size_t SimServer::showNodes(const std::string& pattern) {
  std::lock_guard lock(impl_->modelMutex);
  return impl_->model.setHidden(pattern, false);
}

bool SimServer::scriptBits(const std::string& device, const BitScript& script) {
  std::lock_guard lock(impl_->modelMutex);
  DeviceState* dev = impl_->model.device(device);
  if (!dev) return false;
  dev->bitScripts.push_back(script);
  return true;
}

bool SimServer::scriptSignal(const std::string& samplePath, const ScriptedSignal& signal) {
  std::lock_guard lock(impl_->modelMutex);
  const Node* n = impl_->model.find(samplePath);
  if (!n || n->device < 0 ||
      (n->kind != NodeKind::DemodStream && n->kind != NodeKind::XlsDemodStream && n->kind != NodeKind::AuxStream))
    return false;
  auto& dev = impl_->model.devices()[static_cast<std::size_t>(n->device)];
  dev.signals.insert_or_assign(n->path, signal);
  return true;
}

void SimServer::clearScripts(const std::string& device) {
  std::lock_guard lock(impl_->modelMutex);
  if (DeviceState* dev = impl_->model.device(device)) {
    dev->bitScripts.clear();
    dev->signals.clear();
  }
}

std::optional<std::uint64_t> SimServer::lastApplyTick(const std::string& device) const {
  std::lock_guard lock(impl_->modelMutex);
  DeviceState* dev = impl_->model.device(device);
  if (!dev) return std::nullopt;
  return dev->lastApplyTick;
}

bool SimServer::pushScopeShot(const std::string& path, const ScopeShot& shot) {
  std::string key;
  std::vector<Frame> frames;
  {
    std::lock_guard lock(impl_->modelMutex);
    Node* n = impl_->model.find(path);
    if (!n || n->kind != NodeKind::ScopeWave) return false;
    key = n->path;
    for (std::size_t p = 0; p < shot.packets.size(); ++p)
      frames.push_back(scopePacketMessage(key, shot.packets[p], shot.packetFrames[p]));
    if (!shot.packets.empty()) {
      n->bytes.assign(shot.packets.back().begin(), shot.packets.back().end());
      n->i = shot.packetFrames.back();
      n->changedTick = impl_->clock.now();
    }
  }
  // One notification per session keeps the packets of a shot in order.
  impl_->broadcast(key, std::move(frames), 0);
  return true;
}

}  // namespace vantrel::sim
