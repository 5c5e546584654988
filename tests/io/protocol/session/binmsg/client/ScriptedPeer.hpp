// A tiny scripted binmsg server for cases the simulated server cannot stage
// (odd replies, broken hellos, frame-level checks). It runs one session on a
// thread of its own over plain POSIX sockets; every wait is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/LoopbackPeer.hpp"

namespace vantrel::testing {

struct PeerFrame {
  std::uint16_t type = 0;
  std::uint16_t reference = 0;
  std::vector<char> body;  // everything after the 12-byte header
};

class FrameBuilder {
 public:
  FrameBuilder(std::uint16_t type, std::uint16_t reference) {
    put<std::uint16_t>(type)
        .put<std::uint16_t>(0)
        .put<std::uint32_t>(0)
        .put<std::uint16_t>(reference)
        .put<std::uint16_t>(0);
  }
  template <class T>
  FrameBuilder& put(T v) {
    const auto* p = reinterpret_cast<const char*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
    return *this;
  }
  FrameBuilder& text(const std::string& s) {
    put<std::uint16_t>(static_cast<std::uint16_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<char> done() {
    const auto n = static_cast<std::uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + 4, &n, 4);
    return bytes_;
  }

 private:
  std::vector<char> bytes_;
};

inline std::vector<char> statusFrame(std::uint16_t type, std::uint16_t reference, std::uint32_t status) {
  return FrameBuilder(type, reference).put<std::uint32_t>(status).done();
}

class ScriptedPeer {
 public:
  // What the peer does after the hello: return the frames to send for each
  // received frame; `false` from `keepGoing` ends the session.
  using Handler = std::function<std::vector<std::vector<char>>(const PeerFrame&)>;

  struct Script {
    std::string banner = "vqDataServer V23.02 revision 230241338, scripted peer\r\n";
    bool sendBanner = true;
    bool closeAfterReply = false;  // close instead of acknowledging the hello
    bool sendAck = true;
    std::vector<char> ackOverride;  // sent instead of the HelloAck when not empty
    Handler handler;
    // After answering this many frames (0: never) the peer ends the session,
    // with an RST instead of a FIN when `resetAtEnd` is set.
    std::size_t endAfterFrames = 0;
    bool resetAtEnd = false;
  };

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  const std::string& clientReply() const { return reply_; }
  std::size_t framesSeen() const { return frames_.load(); }
  // Whether the peer has ended the session after `endAfterFrames`.
  bool ended() const { return ended_.load(); }

 private:
  void run() {
    try {
      PeerSocket peer = listener_.accept(10000);
      if (script_.sendBanner) peer.send(script_.banner);
      if (!script_.sendBanner) {
        peer.close();
        return;
      }
      reply_ = peer.receiveLine(10000);
      if (script_.closeAfterReply) {
        peer.close();
        return;
      }
      if (!script_.ackOverride.empty()) {
        peer.send(script_.ackOverride);
      } else if (script_.sendAck) {
        peer.send(FrameBuilder(1, 0).put<std::uint16_t>(23).put<std::uint16_t>(2).put<std::uint16_t>(41338).done());
      }
      while (!stop_) {
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const auto header = peer.receive(12, 10000);
        PeerFrame frame;
        std::uint32_t total = 0;
        std::memcpy(&frame.type, header.data(), 2);
        std::memcpy(&total, header.data() + 4, 4);
        std::memcpy(&frame.reference, header.data() + 8, 2);
        if (total > 12) frame.body = peer.receive(total - 12, 10000);
        ++frames_;
        if (script_.handler) {
          for (const auto& out : script_.handler(frame)) peer.send(out);
        }
        if (script_.endAfterFrames != 0 && frames_.load() >= script_.endAfterFrames) {
          if (script_.resetAtEnd) {
            peer.resetClose();
          } else {
            peer.close();
          }
          ended_ = true;
          return;
        }
      }
    } catch (const std::exception&) {
      // The client went away or a bounded wait expired: the session ends.
    }
  }

  Script script_;
  LoopbackListener listener_;
  std::string reply_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace vantrel::testing
