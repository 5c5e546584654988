// DiscoveryforLV, which makes several C calls on its handle, called from
// several threads on the same handle, as a diagram's parallel loops do: it
// holds the handle across its calls, as one C call does, so no other
// thread's call comes between them. (The module vector read beside sets is
// among the module readers' tests.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ConnectionProxy.hpp"
#include "api/labview/LvHost.hpp"
#include "sim/discovery/DiscoveryResponder.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryTestSupport.hpp"
#include "vqLabVIEW.h"

namespace vantrel {
namespace {

using lvtest::Cluster;
using lvtest::handleText;
using lvtest::resetHost;

// Wrong calls reported one by one; the count tells of the rest.
constexpr int kReportedFailures = 5;

// Runs body(thread index) on `threads` threads at once and waits for them.
template <class Body>
void onThreads(int threads, Body body) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([&body, t] { body(t); });
  for (std::thread& thread : running) thread.join();
}

// A local address source that counts the scans (each scan lists the local
// addresses once), and a clock whose every wait first lets the responder
// handle every request of the scans begun so far, so that a scan's answers
// are in before it reads them, whatever the threads' timing.
class CountingLoopbackSource final : public LocalAddressSource {
 public:
  std::optional<std::vector<InterfaceAddress>> interfaces() const override {
    ++scans_;
    return loopback_.interfaces();
  }
  std::string nameOf(const InterfaceAddress& address) const override { return loopback_.nameOf(address); }
  std::string hostName() const override { return loopback_.hostName(); }
  std::size_t scans() const { return scans_; }

 private:
  test::LoopbackOnlySource loopback_;
  mutable std::atomic<std::size_t> scans_{0};
};

class AnsweredScanClock final : public DiscoveryClock {
 public:
  AnsweredScanClock(const vqsim::DiscoveryResponder& responder, const CountingLoopbackSource& source,
                    std::size_t requestsPerScan)
      : responder_(responder), source_(source), requestsPerScan_(requestsPerScan) {}
  std::uint64_t nowMs() override { return now_; }
  void sleepMs(std::int64_t milliseconds) override {
    responder_.waitForRequests(source_.scans() * requestsPerScan_, std::chrono::seconds(10));
    now_ += static_cast<std::uint64_t>(milliseconds);
  }

 private:
  const vqsim::DiscoveryResponder& responder_;
  const CountingLoopbackSource& source_;
  const std::size_t requestsPerScan_;
  std::atomic<std::uint64_t> now_{1000};
};

// Byte offsets of strings in the discovery cluster.
constexpr std::size_t kDeviceIdAt = 8, kDeviceTypeAt = 16, kOwnerAt = 72, kServerPortAt = 32;

TEST(LvSharedHandle, DiscoveryFromSeveralThreadsGivesEachItsOwnDevice) {
  resetHost();
  vqsim::DiscoveryResponder responder;
  responder.setServers(R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
                       R"({"serial":"DEV10","type":"VRXDT","connectedServerUid":"a","owner":"alice"},)"
                       R"({"serial":"DEV2","type":"KPGEN8","connectedServerUid":"a","owner":"bob"}]}])");
  CountingLoopbackSource source;
  AnsweredScanClock clock(responder, source, responder.ports().size());
  VQConnectionProxy* conn = nullptr;
  ASSERT_EQ(vqAPIInit(&conn), 0u);
  conn->discoveryFrontEnd =
      std::make_unique<CoreDefaultDeviceConnectivity>(responder.ports(), test::loopbackEnvironment(source, clock));

  // Each thread's address, and what its every call must give: the device's
  // own properties, or the failure's own text (not another thread's outcome).
  struct Device {
    const char* address;
    const char* id;
    const char* type;
    const char* owner;
    const char* error;  // null: found
  };
  const Device devices[] = {{"dev10", "DEV10", "VRXDT", "alice", nullptr},
                            {"DEV2", "DEV2", "KPGEN8", "bob", nullptr},
                            {"1.2.3.4", "", "", "", "Plain IP should be provided with explicit port number."}};
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0};
  onThreads(3, [&](int t) {
    const Device& device = devices[t];
    Cluster cluster(104);
    cluster.handlesAt({8, 16, 24, 48, 56, 72, 80, 88, 96});
    for (int i = 0; i < kCalls; ++i) {
      char error[1024] = {};
      const VQResult_enum r = DiscoveryforLV(conn, device.address, error, cluster.data());
      const bool right = device.error == nullptr
                             ? r == 0 && error[0] == '\0' && handleText(cluster.slot(kDeviceIdAt)) == device.id &&
                                   handleText(cluster.slot(kDeviceTypeAt)) == device.type &&
                                   handleText(cluster.slot(kOwnerAt)) == device.owner &&
                                   cluster.at<std::int32_t>(kServerPortAt) == 8004
                             : r == VQ_RESULT_DEVICE_NOT_FOUND && std::string(error) == device.error &&
                                   cluster.slot(kDeviceIdAt) == nullptr && cluster.at<std::int32_t>(kServerPortAt) == 0;
      if (!right && ++wrong <= kReportedFailures) {
        ADD_FAILURE() << device.address << " call " << i << ": result " << r << ", error '" << error << "', id '"
                      << handleText(cluster.slot(kDeviceIdAt)) << "'";
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(vqAPIDestroy(conn), 0u);
}

}  // namespace
}  // namespace vantrel
