// A stand-in for the binmsg poll: a received-message queue filled with scope
// packets from the simulated server's generator, a poll cursor, one
// assembler per path and an injectable clock. poll() follows the connection's
// poll: scan from the cursor, hand value-type-35 packets to their assembler,
// then ask every assembler for an overdue continuation.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/scope/ScopeFrameAssembler.hpp"
#include "io/protocol/session/binmsg/scope/ScopeRecordLayout.hpp"
#include "sim/ScopeGenerator.hpp"

namespace vantrel::test {

struct ScopeRecord {
  std::uint32_t valueType = 0;
  std::string path;
  std::vector<std::uint8_t> bytes;  // header and samples

  template <class T>
  T at(std::size_t offset) const {
    T v{};
    if (offset + sizeof v > bytes.size()) throw std::out_of_range("scope record field beyond copied bytes");
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  std::size_t headerSize() const { return valueType == 4 ? 24 : valueType == 35 ? 88 : 376; }
  std::uint32_t sampleCount() const { return at<std::uint32_t>(valueType == 4 ? 20 : 84); }
  std::uint32_t channels() const {
    if (valueType == 4) return 1;
    return (at<std::uint8_t>(24) != 0 ? 1u : 0u) + (at<std::uint8_t>(25) != 0 ? 1u : 0u);
  }
  bool wide() const { return valueType != 4 && at<std::uint8_t>(83) == 5; }
  // Sample i of the interleaved sample array.
  std::int32_t sample(std::size_t i) const {
    return wide() ? at<std::int32_t>(headerSize() + 4 * i) : at<std::int16_t>(headerSize() + 2 * i);
  }
  std::size_t totalSamples() const { return std::size_t{sampleCount()} * channels(); }
};

class ScopeHarness {
 public:
  explicit ScopeHarness(std::uint32_t level)
      : level_(level),
        clockNow_(std::make_shared<TimeTracker::TimePoint>()),
        tracker_(TimeTracker::create(TimeTracker::Clock([now = clockNow_] { return *now; }))),
        event_(new VQEvent) {
    // Stale bytes that no scope record may pass off as samples.
    std::memset(event_->data, 0xAB, sizeof event_->data);
  }

  // Queues one node-data message as the transport would cut it.
  void add(const sim::wire::Frame& frame) {
    store_.emplace_back(frame->begin() + 12, frame->end());
    const auto& payload = store_.back();
    queue_.emplace_back(15, static_cast<std::uint32_t>(payload.size()), 0, payload.data(), std::string(), arrival_++,
                        0);
  }
  void addPacket(const std::string& path, const std::vector<char>& values, std::uint32_t frames) {
    add(sim::scopePacketMessage(path, values, frames));
  }
  void addShot(const std::string& path, const sim::ScopeShot& shot) {
    for (std::size_t p = 0; p < shot.packets.size(); ++p) addPacket(path, shot.packets[p], shot.packetFrames[p]);
  }
  void advance(std::chrono::nanoseconds by) { *clockNow_ += by; }

  // One poll; true when a scope record was written into the event.
  bool poll() {
    tracker_->update();
    event_->valueType = 0;
    event_->count = 0;
    cursor_.sync(queue_);
    for (int guard = 0; cursor_.before(queue_.size()); ++guard) {
      if (guard > 100000) {
        ADD_FAILURE() << "poll does not move on";
        return false;
      }
      SessionRawSequence& message = queue_[cursor_.position()];
      if (!message.isAvailable()) {
        cursor_.advance();
        continue;
      }
      std::uint16_t length = 0;
      std::memcpy(&length, message.data() + 6, 2);
      const std::string path(message.data() + 8, length);
      cursor_.advance();
      auto& assembler = assemblers_[path];
      if (!assembler) assembler = std::make_unique<ScopeFrameAssembler>(queue_, tracker_, path, level_);
      if (assembler->processPacket(*event_, cursor_)) return true;
    }
    for (auto& [path, assembler] : assemblers_)
      if (assembler->checkContinuation(*event_)) return true;
    return false;
  }

  // Polls until nothing more is delivered; copies every record.
  std::vector<ScopeRecord> drain() {
    std::vector<ScopeRecord> out;
    for (int i = 0; i < 1000 && poll(); ++i) out.push_back(snapshot());
    return out;
  }

  ScopeRecord snapshot() const {
    ScopeRecord r;
    r.valueType = event_->valueType;
    r.path = stringFromEventPath(*event_);
    r.bytes.assign(event_->data, event_->data + 376);
    const std::size_t need = r.headerSize() + r.totalSamples() * (r.wide() ? 4 : 2);
    r.bytes.assign(event_->data, event_->data + std::min(need, sizeof event_->data));
    EXPECT_EQ(event_->count, 1u);
    EXPECT_EQ(event_->value, static_cast<void*>(event_->data));
    return r;
  }

  const std::deque<SessionRawSequence>& queue() const { return queue_; }
  const VQEvent& event() const { return *event_; }
  ScopeFrameAssembler* assembler(const std::string& path) {
    auto it = assemblers_.find(path);
    return it == assemblers_.end() ? nullptr : it->second.get();
  }

 private:
  std::uint32_t level_;
  std::shared_ptr<TimeTracker::TimePoint> clockNow_;
  std::shared_ptr<TimeTracker> tracker_;
  std::unique_ptr<VQEvent> event_;
  std::deque<std::vector<char>> store_;
  std::deque<SessionRawSequence> queue_;
  MessageCursor cursor_;
  std::uint64_t arrival_ = 1;
  std::map<std::string, std::unique_ptr<ScopeFrameAssembler>> assemblers_;
};

}  // namespace vantrel::test
