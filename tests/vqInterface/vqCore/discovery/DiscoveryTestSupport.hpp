// Test doubles for discovery scans: a local address source that offers only
// 127.0.0.1, and a clock that turns a scan's wait into virtual time. Its
// sleep first waits (bounded) until the simulated responder has handled the
// scan's requests, so that every answer is in the socket before the scan
// polls again and the scan never depends on real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/discovery/DiscoveryResponder.hpp"
#include "utils/LocalAddresses.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryContext.hpp"

namespace vantrel::test {

class LoopbackOnlySource final : public LocalAddressSource {
 public:
  explicit LoopbackOnlySource(std::vector<std::string> addresses = {"127.0.0.1"}) : addresses_(std::move(addresses)) {}
  std::optional<std::vector<InterfaceAddress>> interfaces() const override {
    std::vector<InterfaceAddress> list;
    for (const auto& text : addresses_) list.push_back({"lo", true, AddressFamily::ipv4, text, {}});
    return list;
  }
  std::string nameOf(const InterfaceAddress& address) const override { return address.numeric; }
  std::string hostName() const override { return "testhost"; }
  void setAddresses(std::vector<std::string> addresses) { addresses_ = std::move(addresses); }

 private:
  std::vector<std::string> addresses_;
};

// The environment of a test's scans: the given addresses and clock, and the
// requests sent to loopback, never to the real multicast group.
inline DiscoveryEnvironment loopbackEnvironment(const LocalAddressSource& source, DiscoveryClock& clock) {
  DiscoveryEnvironment environment;
  environment.addressSource = &source;
  environment.clock = &clock;
  environment.multicastTarget = "127.0.0.1";
  return environment;
}

class ResponderClock final : public DiscoveryClock {
 public:
  std::uint64_t nowMs() override { return now_; }
  void sleepMs(std::int64_t milliseconds) override {
    ++sleeps_;
    if (onSleep_) onSleep_();
    for (const auto& [responder, expected] : expected_) responder->waitForRequests(expected, std::chrono::seconds(10));
    now_ += static_cast<std::uint64_t>(milliseconds);
    if (afterSleep_) afterSleep_(now_);
  }

  // Before a scan: each responder will receive `requests` more requests.
  void expect(vqsim::DiscoveryResponder& responder, std::size_t requests) {
    expected_.push_back({&responder, responder.requests().size() + requests});
  }
  void clearExpectations() { expected_.clear(); }
  void setAfterSleep(std::function<void(std::uint64_t)> hook) { afterSleep_ = std::move(hook); }
  void setOnSleep(std::function<void()> hook) { onSleep_ = std::move(hook); }
  std::uint64_t sleeps() const { return sleeps_; }
  std::uint64_t now() const { return now_; }

 private:
  using Expectation = std::pair<vqsim::DiscoveryResponder*, std::size_t>;
  std::uint64_t now_ = 1000;
  std::uint64_t sleeps_ = 0;
  std::vector<Expectation> expected_;
  std::function<void(std::uint64_t)> afterSleep_;
  std::function<void()> onSleep_;
};

}  // namespace vantrel::test
