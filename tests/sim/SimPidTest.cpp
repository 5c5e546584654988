// The PID units of the simulated server: coefficient nodes, the capped error
// stream rate, and an error signal whose noise follows the written
// coefficients. Raw client over loopback, manual device clock.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/RawClient.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::sim {
namespace pidtest {

using test::Msg;
using test::Payload;
using test::RawClient;

enum : std::uint16_t { kSetDouble = 8, kSubscribe = 11, kNodeValue = 15, kError = 16 };

const std::string kPid = "/dev1234/pids/0/";

struct PidRig {
  PidRig() : server(config()) {
    server.start();
    client.emplace(server.port());
    client->hello();
  }
  static SimConfig config() {
    SimConfig c;
    c.manualClock = true;
    c.pid.enabled = true;
    c.pid.optimumP = 2.0;
    c.pid.optimumI = 20.0;
    c.pid.noise = 0.5;
    c.pid.maxStreamRate = 2000.0;
    return c;
  }
  Msg ask(std::uint16_t type, const Payload& p, std::uint16_t wanted) {
    const std::uint16_t ref = next++;
    client->send(type, ref, p);
    auto m = client->readUntil([&](const Msg& m) { return m.ref == ref && (m.type == wanted || m.type == kError); });
    if (!m) throw std::runtime_error("no reply");
    return *m;
  }
  double set(const std::string& leaf, double v) {
    const Msg m = ask(kSetDouble, Payload().text(kPid + leaf).put<double>(v), kNodeValue);
    return m.valueType() == 32 ? m.at<double>(m.valuesOffset() + 8) : m.at<double>(m.valuesOffset());
  }
  // Error samples (timestamp, value) pushed until one at or after `until`.
  std::vector<std::pair<std::uint64_t, double>> errorsUntil(std::uint64_t until) {
    std::vector<std::pair<std::uint64_t, double>> out;
    while (out.empty() || out.back().first < until) {
      auto m = client->readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0; });
      if (!m) break;
      EXPECT_EQ(m->valueType(), 32);
      for (std::uint32_t i = 0; i < m->count(); ++i) {
        const std::size_t o = m->valuesOffset() + i * 16;
        out.emplace_back(m->at<std::uint64_t>(o), m->at<double>(o + 8));
      }
    }
    return out;
  }

  SimServer server;
  std::optional<RawClient> client;
  std::uint16_t next = 1;
};

TEST(SimPid, ErrorNoiseFollowsTheWrittenCoefficients) {
  PidRig r;
  EXPECT_EQ(r.set("stream/rate", 220000.0), 2000.0);  // capped, then what the unit really runs at
  EXPECT_EQ(r.server.doubleValue(kPid + "p"), 1.0);
  EXPECT_TRUE(r.server.doubleValue("/dev1234/system/properties/mintimeconstant").has_value());
  EXPECT_TRUE(r.server.integerValue("/dev1234/plls/0/autotimeconstant").has_value());
  const Msg sub = r.ask(kSubscribe, Payload().text(kPid + "stream/error"), 12);
  ASSERT_EQ(sub.type, 12);

  struct Case {
    double p, i;
    double amplitude;  // noise 0.5 times the distance factor
    double mean;
  };
  // Start (1, 10): factor 1 + 1/4 + 1/4; optimum (2, 20): 1; without
  // integral action a static error of 0.1 / (1 + p) remains.
  for (const Case& c : {Case{1.0, 10.0, 0.75, 0.0}, Case{2.0, 20.0, 0.5, 0.0}, Case{2.0, 0.0, 1.0, 0.1 / 3.0},
                        Case{-1.0, 20.0, 500.0, 0.0}}) {
    r.set("p", c.p);
    r.set("i", c.i);
    const std::uint64_t from = r.server.deviceTick();
    r.server.advanceClock(0.01);  // 20 samples
    const auto samples = r.errorsUntil(r.server.deviceTick() - 30000);
    std::size_t checked = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      if (samples[k].first < from) continue;  // pumped with the earlier coefficients
      const double v = samples[k].second;
      EXPECT_NEAR(std::abs(v - c.mean), c.amplitude, 1e-12) << c.p << " " << c.i;
      if (k > 0 && samples[k - 1].first >= from) {
        EXPECT_NEAR(v - c.mean, -(samples[k - 1].second - c.mean), 1e-12);
      }
      ++checked;
    }
    EXPECT_GE(checked, 10u) << c.p;
  }
}

}  // namespace pidtest
}  // namespace vantrel::sim
