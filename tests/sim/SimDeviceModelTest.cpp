// The device model of the simulated server, driven over loopback with the
// hand-written raw client and a manual device clock.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "sim/DeviceModel.hpp"
#include "sim/RawClient.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::sim {
namespace modeltest {

using test::Msg;
using test::Payload;
using test::RawClient;

// Unscoped with a 16-bit base, so the values go to RawClient::send and compare with Msg::type
// without casts.
enum : std::uint16_t {
  kGetMsg = 4,
  kGetReplyMsg = 6,
  kSetIntegerMsg = 7,
  kSetDoubleMsg = 8,
  kSetBytesMsg = 9,
  kSetReplyMsg = 10,
  kSubscribeMsg = 11,
  kNodeValueMsg = 15,
  kErrorMsg = 16,
  kSyncMsg = 26,
  kSyncReplyMsg = 27,
};

// Device ticks per second. The tick counts below follow from it: 1 ms is 60000 ticks and 10 ms is
// 600000.
constexpr double kClockbase = 60e6;
// Lower case, as the write log records paths; applyTickOf compares them exactly.
const std::string kDev = "/dev1234/";

SimConfig modelConfig(std::vector<DeviceSetup> devices = {}) {
  SimConfig c;
  c.manualClock = true;
  c.deviceModel.enabled = true;
  c.devices = std::move(devices);
  return c;
}

// A started server and one client after the hello.
struct Rig {
  // The port is read after start(), and the hello must be finished before the first request frame
  // is sent.
  explicit Rig(SimConfig config = modelConfig()) : server(std::move(config)) {
    server.start();
    client = std::make_unique<RawClient>(server.port());
    client->hello();
  }
  // Sends a request and returns the frame of the reference with the given type.
  Msg ask(std::uint16_t type, const Payload& p, std::uint16_t wanted) {
    const std::uint16_t ref = nextRef++;
    client->send(type, ref, p);
    // An error frame ends the wait too, so a refused request returns at once instead of timing
    // out; the caller has to look at the type. Frames passed over, such as pushed samples, stay in
    // the client's backlog, where collectUntil finds them later.
    auto m = client->readUntil([&](const Msg& m) { return m.ref == ref && (m.type == wanted || m.type == kErrorMsg); });
    if (!m) throw std::runtime_error("no reply");
    return *m;
  }
  // The echo of a double set: the value the device applied.
  double setDouble(const std::string& path, double v) {
    return valueDouble(ask(kSetDoubleMsg, Payload().text(path).put<double>(v), kNodeValueMsg));
  }
  std::int64_t setInteger(const std::string& path, std::int64_t v) {
    const Msg m = ask(kSetIntegerMsg, Payload().text(path).put<std::int64_t>(v), kNodeValueMsg);
    return m.at<std::int64_t>(m.valuesOffset());
  }
  // The value travels as a 32-bit length and the bare bytes, without a terminator. A failed ASSERT
  // in this helper leaves the helper, not the test that called it.
  void setString(const std::string& path, const std::string& v) {
    Payload p;
    p.text(path).put<std::uint32_t>(static_cast<std::uint32_t>(v.size()));
    p.bytes.insert(p.bytes.end(), v.begin(), v.end());
    ASSERT_EQ(ask(kSetBytesMsg, p, kSetReplyMsg).at<std::uint32_t>(0), 1u);
  }
  Msg get(const std::string& path) { return ask(kGetMsg, Payload().text(path), kNodeValueMsg); }
  // A get is answered by a get reply and by a node value under the same reference. This waits for
  // the first, whose leading word is 1 for a node that is there and 0 for a hidden one; get()
  // waits for the second.
  std::uint32_t getStatus(const std::string& path) {
    return ask(kGetMsg, Payload().text(path), kGetReplyMsg).at<std::uint32_t>(0);
  }
  void subscribe(const std::string& path) {
    const Msg m = ask(kSubscribeMsg, Payload().text(path), 12);
    ASSERT_EQ(m.type, 12) << path;
  }
  static double valueDouble(const Msg& m) {
    // Types 1 (double) and 32 (timestamp, double).
    return m.valueType() == 32 ? m.at<double>(m.valuesOffset() + 8) : m.at<double>(m.valuesOffset());
  }
  // The last matching entry wins, so after several writes to a path this is the tick of the
  // newest. A path that was not written gives 0.
  std::uint64_t applyTickOf(const std::string& path) {
    std::uint64_t t = 0;
    for (const auto& r : server.writeLog().entries())
      if (r.path == path) t = r.applyTick;
    return t;
  }

  // Declared before client, so that on destruction the client closes its socket while the server
  // still exists.
  SimServer server;
  std::unique_ptr<RawClient> client;
  // Starts at 1 because pushed frames carry reference 0, and the tests tell pushes from replies by
  // that.
  std::uint16_t nextRef = 1;
};

struct DemodRecord {
  std::uint64_t ts;
  std::complex<double> v;
  double freq;
  std::uint32_t dio, trigger;
};

// Records are 64 bytes apart. For the 24-character path /dev1234/demods/0/sample the values start
// at 8 + 24 = 32, so record 2 starts at 160 and its trigger word is at 204. An index beyond the
// payload makes at() throw.
DemodRecord demodAt(const Msg& m, std::uint32_t i) {
  const std::size_t o = m.valuesOffset() + static_cast<std::size_t>(i) * 64;
  return {m.at<std::uint64_t>(o),
          {m.at<double>(o + 8), m.at<double>(o + 16)},
          m.at<double>(o + 24),
          m.at<std::uint32_t>(o + 40),
          m.at<std::uint32_t>(o + 44)};
}

// Pushed demodulator records of a path until one at or after `until` arrived.
std::vector<DemodRecord> collectUntil(RawClient& c, const std::string& path, std::uint64_t until) {
  // Whole frames are appended, so the result can run past `until`, and it also holds older records
  // still waiting in the backlog. If the pushes stop early, the read times out and the shorter
  // list is returned; callers notice through their own checks.
  std::vector<DemodRecord> out;
  while (out.empty() || out.back().ts < until) {
    auto m = c.readUntil(
        [&](const Msg& m) { return m.type == kNodeValueMsg && m.ref == 0 && m.valueType() == 3 && m.path() == path; });
    if (!m) break;
    for (std::uint32_t i = 0; i < m->count(); ++i) out.push_back(demodAt(*m, i));
  }
  return out;
}

DemodRecord sampleNow(Rig& r, const std::string& path) { return demodAt(r.get(path), 0); }

TEST(SimTimeConstants, ConverterRealisesTheFilterRegister) {
  struct Case {
    std::uint32_t family;
    double tc;
    std::uint32_t reg;
  };
  // A longer time constant has a smaller register value: for FamilyVrx 0.1 s gives 0x2FC = 764 and
  // 1 s gives 0x4C = 76, about a tenth. Requests outside the range saturate, 1e-9 s at 0x3FFFF and
  // 1000 s at 1.
  const Case cases[] = {
      {FamilyVrx, 1.0, 0x4C},     {FamilyVrx, 0.1, 0x2FC}, {FamilyVrx, 0.01, 0x20002}, {FamilyVrx, 0.001, 0x20013},
      {FamilyVrx, 1e-9, 0x3FFFF}, {FamilyVrx, 1000.0, 1},  {FamilyTq2, 1.0, 0x247},    {FamilyTq2, 0.1, 0x20002},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tc);
    EXPECT_EQ(TimeConstantConverter(k.family).toRegister(k.tc), k.reg);
  }
  for (std::uint32_t f : {FamilyTq2, FamilyVrx, FamilyNk, FamilyKpgen, FamilyXls}) {
    const TimeConstantConverter c(f);
    // Zero and NaN are treated as a request for the shortest time constant, and a huge value stops
    // at 1 rather than reaching register 0.
    EXPECT_EQ(c.toRegister(0.0), 0x3FFFFu) << f;
    EXPECT_EQ(c.toRegister(std::nan("")), 0x3FFFFu) << f;
    EXPECT_EQ(c.toRegister(1e9), 1u) << f;
    EXPECT_DOUBLE_EQ(c.quantise(1e-12), c.minimum()) << f;
    // Just below the fine range a coarse count of 1 is served by fine count 4097.
    const double fine4097 = c.fromRegister(0x1001);
    // The request is a hair below the exact value of count 4097, so it must round back to that
    // count and not jump to a neighbouring one.
    EXPECT_EQ(c.toRegister(fine4097 * (1 - 1e-9)), 0x1001u) << f;
  }
  EXPECT_NEAR(TimeConstantConverter(FamilyVrx).minimum(), 1.026e-7, 1e-10);
  EXPECT_NEAR(TimeConstantConverter(FamilyXls).minimum(), 3.078e-8, 1e-11);
  EXPECT_EQ(familyOfType("VRXDT"), FamilyVrx);
  EXPECT_EQ(familyOfType("KPGEN8"), FamilyKpgen);
  // Type names are matched with regard to case.
  EXPECT_EQ(familyOfType("vrxdt"), FamilyUnknown);
}

TEST(SimTimeConstants, TinyWriteReadsBackTheFamilyMinimumAndIsPushed) {
  for (const char* type : {"VRXDT", "TQ2LI", "NKIA", "XLSDT"}) {
    SCOPED_TRACE(type);
    Rig r(modelConfig({DeviceSetup{"dev1234", type, {}, true}}));
    const double minimum = TimeConstantConverter(familyOfType(type)).minimum();
    EXPECT_DOUBLE_EQ(Rig::valueDouble(r.get(kDev + "system/properties/mintimeconstant")), minimum);
    // A second connection sees the change as a push with reference 0, apart from the echo that the
    // writing client gets under its own reference.
    RawClient watcher(r.server.port());
    watcher.hello();
    watcher.send(kSubscribeMsg, 1, Payload().text(kDev + "demods/0/timeconstant"));
    // Waiting for the reply makes sure the subscription is in force before the value is written.
    ASSERT_TRUE(watcher.readUntil([](const Msg& m) { return m.ref == 1; }));
    r.server.advanceClock(0.01);
    EXPECT_DOUBLE_EQ(r.setDouble(kDev + "demods/0/timeconstant", 1e-12), minimum);
    EXPECT_DOUBLE_EQ(Rig::valueDouble(r.get(kDev + "demods/0/timeconstant")), minimum);
    auto push = watcher.readUntil([](const Msg& m) { return m.type == kNodeValueMsg && m.ref == 0; });
    ASSERT_TRUE(push);
    ASSERT_EQ(push->valueType(), 32);
    // The push is stamped with the tick at which the write took effect, the same one the write log
    // holds.
    EXPECT_EQ(push->at<std::uint64_t>(push->valuesOffset()), r.applyTickOf(kDev + "demods/0/timeconstant"));
    EXPECT_DOUBLE_EQ(Rig::valueDouble(*push), minimum);
  }
}

TEST(SimOscillator, FrequencyIsQuantisedAndTheSampleFieldSwitchesAtTheApplyTick) {
  Rig r;
  // The oscillator's frequency step: 120e6 / 2^48, about 4.3e-7 Hz. Rounding to the nearest
  // multiple can move a request by half a step at most, which is the bound checked below.
  const double step = 2 * kClockbase / std::pow(2.0, 48);
  r.setDouble(kDev + "demods/0/rate", 2000.0);
  r.subscribe(kDev + "demods/0/sample");
  r.server.advanceClock(0.1);
  const double applied = r.setDouble(kDev + "oscs/0/freq", 1234.5678901);
  EXPECT_NEAR(applied, 1234.5678901, step / 2);
  EXPECT_DOUBLE_EQ(std::nearbyint(applied / step) * step, applied);
  const double clamped = r.setDouble(kDev + "oscs/0/freq", 1e9);
  EXPECT_LE(clamped, 5e6) << "clamped to the family's maximum";
  EXPECT_NEAR(clamped, 5e6, step);
  EXPECT_LT(r.setDouble(kDev + "oscs/0/freq", -2500.0), 0.0) << "negative frequencies are allowed";
  // Writes the first quantised value again, so `last` equals `applied`. The clock has not moved
  // since the first write, and applyTickOf returns the tick of this newest one.
  const double last = r.setDouble(kDev + "oscs/0/freq", applied);
  const std::uint64_t tick = r.applyTickOf(kDev + "oscs/0/freq");
  r.server.advanceClock(0.1);
  // The 0.1 s before the writes hold about 200 records at 2000 per second, and reading on past the
  // tick gives at least one with the new frequency.
  const auto recs = collectUntil(*r.client, kDev + "demods/0/sample", tick + 10000);
  std::size_t before = 0, after = 0;
  for (const auto& s : recs) {
    if (s.ts < tick) {
      EXPECT_EQ(s.freq, 10e3) << s.ts;  // the other writes took effect at the same tick
      ++before;
    } else {
      EXPECT_EQ(s.freq, last) << s.ts;
      ++after;
    }
  }
  EXPECT_GT(before, 100u);
  EXPECT_GT(after, 0u);
}

// Order n cascade after a step of the input at t = 0: the fraction of the
// step reached after a time constants is 1 - e^-a sum_{m<n} a^m / m!.
double stepFraction(int order, double a) {
  double term = 1, sum = 0;
  for (int m = 0; m < order; ++m) {
    // On entry to each pass term is a^m / m!, and it is carried to the next power by one factor.
    // For order 2 and a = 1 the sum is 1 + 1 = 2, so the result is 1 - 2/e, about 0.264.
    sum += term;
    term *= a / (m + 1);
  }
  return 1 - std::exp(-a) * sum;
}

TEST(SimDemodulator, SettlesAfterAFrequencyChangeAsItsLowPassFilter) {
  SimConfig cfg = modelConfig();
  // The response has to depend on frequency, otherwise the frequency change below would leave
  // nothing to settle.
  cfg.deviceModel.testDevice.kind = TestDevice::Kind::RcLowPass;
  cfg.deviceModel.testDevice.cornerHz = 1000.0;
  Rig r(cfg);
  // Refers to the test's own cfg; Rig was given a copy, so the reference stays valid and describes
  // the same device.
  const TestDevice& dut = cfg.deviceModel.testDevice;
  struct Case {
    int order;
    double tc;
  };
  for (const Case k : {Case{1, 0.01}, Case{4, 0.002}, Case{8, 0.05}}) {
    SCOPED_TRACE(k.order);
    r.setInteger(kDev + "demods/0/order", k.order);
    // The applied value is used from here on, since the filter settles with the time constant it
    // realised and not with the one requested.
    const double tc = r.setDouble(kDev + "demods/0/timeconstant", k.tc);
    EXPECT_NEAR(tc, k.tc, k.tc * 0.1) << "the nearest time constant the filter realises";
    r.setDouble(kDev + "oscs/0/freq", 100.0);
    // After 100 time constants the rest of the earlier step is far below the 1e-9 tolerance, even
    // at order 8, so each case starts from a steady value.
    r.server.advanceClock(100 * tc);  // settled
    const auto from = dut.response(100.0);
    EXPECT_LT(std::abs(sampleNow(r, kDev + "demods/0/sample").v - from), 1e-9);
    const double f = r.setDouble(kDev + "oscs/0/freq", 3000.0);
    const auto to = dut.response(f);
    for (int i = 0; i < 4; ++i) {
      r.server.advanceClock(0.7 * tc);
      const auto s = sampleNow(r, kDev + "demods/0/sample");
      // Elapsed time comes from the sample's own timestamp and the logged apply tick, in units of
      // tc. Counting 0.7 per pass would ignore the rounding of the clock to whole ticks.
      const double elapsed = static_cast<double>(s.ts - r.applyTickOf(kDev + "oscs/0/freq")) / kClockbase / tc;
      const auto expected = from + (to - from) * stepFraction(k.order, elapsed);
      EXPECT_LT(std::abs(s.v - expected), 1e-9) << "at " << elapsed << " tc";
      EXPECT_EQ(s.freq, f);
    }
  }
}

TEST(SimDemodulator, OrderAndTimeConstantChangesArePushedWithTheirTick) {
  Rig r;
  RawClient watcher(r.server.port());
  watcher.hello();
  // The watcher numbers its own requests; references belong to a connection, so they do not clash
  // with those of the rig's client.
  for (std::uint16_t ref : {1, 2}) {
    watcher.send(kSubscribeMsg, ref, Payload().text(kDev + (ref == 1 ? "demods/2/order" : "demods/2/timeconstant")));
    ASSERT_TRUE(watcher.readUntil([&](const Msg& m) { return m.ref == ref; }));
  }
  r.server.advanceClock(0.5);
  r.setInteger(kDev + "demods/2/order", 12);
  const double tc = r.setDouble(kDev + "demods/2/timeconstant", 0.0123);
  // If the time-constant push is read first, it goes to the watcher's backlog and the next
  // readUntil finds it there; the order of arrival does not matter.
  auto order = watcher.readUntil([](const Msg& m) { return m.ref == 0 && m.path() == kDev + "demods/2/order"; });
  auto pushedTc =
      watcher.readUntil([](const Msg& m) { return m.ref == 0 && m.path() == kDev + "demods/2/timeconstant"; });
  ASSERT_TRUE(order && pushedTc);
  EXPECT_EQ(order->valueType(), 33);
  EXPECT_EQ(order->at<std::int64_t>(order->valuesOffset() + 8), 8) << "orders above 8 are clamped";
  EXPECT_EQ(order->at<std::uint64_t>(order->valuesOffset()), r.applyTickOf(kDev + "demods/2/order"));
  EXPECT_DOUBLE_EQ(Rig::valueDouble(*pushedTc), tc);
  // Shows that the pushed value, equal to tc, is the quantised one and not an echo of the request.
  EXPECT_NE(tc, 0.0123);
}

TEST(SimAwgSweep, SteppedModeAppliesEachValueAndRaisesTriggerBit10) {
  Rig r;
  const std::string unit = kDev + "raw/awgs/0/sweeps/0/";
  r.setDouble(kDev + "demods/0/rate", 1000);
  // The sweep unit is switched off while its mode, count and target node are set, and on again
  // once they are complete.
  r.setInteger(unit + "enable", 0);
  r.setInteger(unit + "mode", 1);
  r.setInteger(unit + "count", 1);
  // Written in upper case on purpose of the check below, which expects the swept node in the log
  // in lower case.
  r.setString(unit + "node", "/DEV1234/OSCS/0/FREQ");
  r.setInteger(unit + "enable", 1);
  r.subscribe(kDev + "demods/0/sample");
  std::vector<std::uint64_t> stepTicks;
  for (double v : {2000.0, 3000.0, 4000.0}) {
    r.server.advanceClock(0.02);
    r.setDouble(unit + "value", v);
    stepTicks.push_back(r.applyTickOf(unit + "value"));
  }
  r.server.advanceClock(0.02);
  // The swept node changed under session 0 at the value's tick.
  std::vector<WriteRecord> internal;
  // Writes that the sweep makes itself are logged under session 0, which separates them from the
  // client's writes to the unit's nodes.
  for (const auto& w : r.server.writeLog().entries())
    if (w.session == 0) internal.push_back(w);
  ASSERT_EQ(internal.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(internal[i].path, kDev + "oscs/0/freq");
    EXPECT_EQ(internal[i].applyTick, stepTicks[i]);
  }
  // Reads 10 ms past the last step; the clock was moved 20 ms past it, so those records exist.
  const auto recs = collectUntil(*r.client, kDev + "demods/0/sample", stepTicks.back() + 600000);
  std::vector<std::uint64_t> rising;
  std::uint32_t lastBits = 0;
  for (const auto& s : recs) {
    // Counts changes from clear to set. Three edges for three values therefore also prove that bit
    // 10 drops again between steps.
    if ((s.trigger & 1024) && !(lastBits & 1024)) rising.push_back(s.ts);
    lastBits = s.trigger;
    EXPECT_EQ(s.trigger & ~1024u, 0u);
  }
  ASSERT_EQ(rising.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(rising[i], stepTicks[i]);
    // At 1000 samples per second records are about 60000 ticks apart, so the first one after a
    // step falls within that distance.
    EXPECT_LT(rising[i], stepTicks[i] + 60000) << "seen by the first sample after the step";
  }
  EXPECT_NEAR(recs.back().freq, 4000.0, 1e-6);
}

TEST(SimAwgSweep, AutonomousModeCountsStepsInTheUpperTriggerBits) {
  Rig r;
  const std::string unit = kDev + "raw/awgs/0/sweeps/0/";
  r.setDouble(kDev + "demods/0/rate", 2000);
  r.setInteger(unit + "mode", 0);
  r.setInteger(unit + "count", 5);
  r.setDouble(unit + "duration", 0.05);  // 10 ms per step
  r.subscribe(kDev + "demods/0/sample");
  r.server.advanceClock(0.01);
  r.setInteger(unit + "enable", 1);
  const std::uint64_t start = r.applyTickOf(unit + "enable");
  r.server.advanceClock(0.1);
  // The sweep ends 3000000 ticks (50 ms) after the start. Reading to 5400000 adds records from
  // after its end, which the last check needs.
  const auto recs = collectUntil(*r.client, kDev + "demods/0/sample", start + 5400000);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;  // tick, counter
  std::uint32_t last = 0;
  for (const auto& s : recs) {
    // Bits 18 and up hold the step counter, taken at the edge of bit 10.
    if ((s.trigger & 1024) && !(last & 1024)) edges.emplace_back(s.ts, s.trigger >> 18);
    last = s.trigger;
  }
  ASSERT_EQ(edges.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(edges[i].second, i);
    // Steps last 0.05 s / 5 = 600000 ticks. Step 3 thus begins at start + 1800000 and must show
    // within 30000 ticks, one sample spacing at 2000 per second.
    EXPECT_GE(edges[i].first, start + i * 600000);
    EXPECT_LT(edges[i].first, start + i * 600000 + 30000);
  }
  EXPECT_EQ(recs.back().trigger >> 18, 4u) << "the counter holds the last step";
}

TEST(SimUnits, ImpedanceBoxcarAndRangeNodesAndMissingOnDemand) {
  SimConfig cfg = modelConfig();
  cfg.deviceModel.testDevice.kind = TestDevice::Kind::Resonator;
  Rig r(cfg);
  const TestDevice& dut = cfg.deviceModel.testDevice;
  const double f = r.setDouble(kDev + "oscs/1/freq", 50e3);  // demodulator 1 runs on oscillator 1
  r.server.advanceClock(0.01);
  const Msg imp = r.get(kDev + "imps/0/sample");
  ASSERT_EQ(imp.valueType(), 68);
  const std::size_t o = imp.valuesOffset();
  const auto z = dut.impedance(f);
  // After the 8-byte timestamp come the real part, the imaginary part and the frequency, each a
  // double.
  EXPECT_DOUBLE_EQ(imp.at<double>(o + 8), z.real());
  EXPECT_DOUBLE_EQ(imp.at<double>(o + 16), z.imag());
  EXPECT_DOUBLE_EQ(imp.at<double>(o + 24), f);
  const Msg box = r.get(kDev + "boxcars/0/sample");
  ASSERT_EQ(box.valueType(), 32);
  // Expected at 10 kHz, not at the 50 kHz set above: that write touched oscillator 1 alone.
  EXPECT_NEAR(Rig::valueDouble(box), std::abs(dut.response(10e3)), 1e-12);
  for (const char* p :
       {"raw/sigins/0/rangestep/invalidatetime", "raw/currins/0/rangestep/minacquisitiontime",
        "raw/currins/0/rangestep/minrange", "currins/0/autorange", "sigins/0/rangestep/trigger",
        "raw/impedance/rangesteptrigger", "system/impedance/freqlimit2t/7/freq", "imps/0/auto/suppress",
        "system/properties/negativefreq", "demods/7/adcselect", "boxcars/1/periods", "raw/awgs/0/sweeps/0/node"})
    EXPECT_EQ(r.getStatus(kDev + p), 1u) << p;
  EXPECT_DOUBLE_EQ(r.setDouble(kDev + "raw/sigins/0/rangestep/invalidatetime", 0.08), 0.08);
  EXPECT_DOUBLE_EQ(Rig::valueDouble(r.get(kDev + "system/impedance/freqlimit4t/0/freq")), 1e7);

  // hideNodes returns how many nodes the pattern took out; this one covers the freqlimit2t and the
  // freqlimit4t branches.
  EXPECT_EQ(r.server.hideNodes(kDev + "system/impedance/freqlimit*"), 32u);
  EXPECT_EQ(r.server.hideNodes(kDev + "imps/*"), 19u);
  EXPECT_EQ(r.getStatus(kDev + "system/impedance/freqlimit4t/0/freq"), 0u);
  // Hidden nodes answer by kind of request: a get or a set still gets its normal reply with a
  // count of 0, while a subscription gets an error frame.
  EXPECT_EQ(r.ask(kSubscribeMsg, Payload().text(kDev + "imps/0/sample"), 12).type, kErrorMsg);
  EXPECT_EQ(r.ask(kSetIntegerMsg, Payload().text(kDev + "imps/0/enable").put<std::int64_t>(0), kSetReplyMsg)
                .at<std::uint32_t>(0),
            0u);
  r.server.showNodes(kDev + "imps/*");
  EXPECT_EQ(r.getStatus(kDev + "imps/0/enable"), 1u);
}

TEST(SimScripts, BitsSignalsAndJitterFollowTheScript) {
  Rig r;
  r.setDouble(kDev + "demods/0/rate", 1000);  // a sample every 60000 ticks
  // Common origin of the scripts, so that each expected value below is a function of dt = ts - t0.
  const std::uint64_t t0 = r.server.deviceTick();
  ASSERT_TRUE(
      r.server.scriptBits("dev1234", {BitField::Trigger, 0x1, 0, ScriptedSignal::square(0, 1, 600000, 0.5, t0)}));
  // The counter is shifted into trigger bits 4 to 7 and rises every 1200000 ticks, next to the
  // square wave in bit 0. The upper-case device name must find the same device.
  ASSERT_TRUE(r.server.scriptBits("DEV1234", {BitField::Trigger, 0xF0, 4, ScriptedSignal::counter(1200000, 1, t0)}));
  ASSERT_TRUE(r.server.scriptBits(
      "dev1234", {BitField::Dio, 0xFF, 0, ScriptedSignal::pattern({{t0 + 300000, 0x5A}, {t0 + 900000, 0xA5}})}));
  ASSERT_TRUE(r.server.scriptSignal(kDev + "demods/0/sample", ScriptedSignal::pulses(0, 0.5, t0 + 1800000, 120000)));
  // An unknown device, and a node that carries no sample stream, are refused with false.
  EXPECT_FALSE(r.server.scriptBits("dev9", {}));
  EXPECT_FALSE(r.server.scriptSignal(kDev + "oscs/0/freq", ScriptedSignal::constant(1)));
  r.subscribe(kDev + "demods/0/sample");
  r.server.advanceClock(0.05);
  const auto recs = collectUntil(*r.client, kDev + "demods/0/sample", t0 + 2400000);
  ASSERT_FALSE(recs.empty());
  const auto base = std::abs(r.server.config().deviceModel.testDevice.response(10e3));
  for (const auto& s : recs) {
    if (s.ts < t0) continue;
    const std::uint64_t dt = s.ts - t0;
    // For dt = 660000 the remainder is 60000, in the high half of the period, so bit 0 is 1; the
    // counter is 660000 / 1200000 = 0 and the dio word is 0x5A.
    EXPECT_EQ(s.trigger & 1, dt % 600000 < 300000 ? 1u : 0u) << dt;
    EXPECT_EQ((s.trigger >> 4) & 0xF, (dt / 1200000) & 0xF) << dt;
    EXPECT_EQ(s.dio, dt < 300000 ? 0u : dt < 900000 ? 0x5Au : 0xA5u) << dt;
    const bool pulse = dt >= 1800000 && dt < 1920000;
    // The scripted signal is added to the device's response. During the pulse, 0.5 has to be taken
    // off before the magnitude equals the unscripted one.
    EXPECT_NEAR(std::abs(s.v - (pulse ? 0.5 : 0.0)), base, 1e-9) << dt;
  }
  // Must come before the jitter part, which expects trigger words of 0.
  r.server.clearScripts("dev1234");
  // Jitter keeps timestamps increasing and within the bound.
  r.server.faults().streamJitter(kDev + "demods/0/sample", 1000);
  r.server.advanceClock(0.1);
  const std::uint64_t from = r.server.deviceTick();
  r.server.advanceClock(0.1);
  const auto jittered = collectUntil(*r.client, kDev + "demods/0/sample", from + 3000000);
  std::size_t moved = 0;
  for (std::size_t i = 1; i < jittered.size(); ++i) {
    EXPECT_GT(jittered[i].ts, jittered[i - 1].ts);
    // Without jitter the timestamps are multiples of 60000. A sample can be early or late, so the
    // distance is taken to the nearer multiple: a remainder of 59400 is 600 ticks early.
    const std::uint64_t off = jittered[i].ts % 60000;
    const std::uint64_t dist = std::min<std::uint64_t>(off, 60000 - off);
    EXPECT_LE(dist, 1000u);
    // Older records must keep the order and the bound, but they do not count towards the moved
    // samples.
    if (jittered[i].ts < from) continue;
    if (dist != 0) ++moved;
    EXPECT_EQ(jittered[i].trigger, 0u);
  }
  EXPECT_GT(moved, 10u);
}

TEST(SimXls, SyncNodeReportsTheLastAppliedTick) {
  SimConfig cfg = modelConfig({DeviceSetup{"dev1234", "XLSDT", {}, true}});
  cfg.deviceModel.applyLatencySeconds = 0.002;
  Rig r(cfg);
  r.server.advanceClock(0.01);
  const std::uint64_t before = r.server.deviceTick();
  r.setDouble(kDev + "oscs/0/freq", 2e6);
  const std::uint64_t applied = r.applyTickOf(kDev + "oscs/0/freq");
  // 0.002 s of latency at 60e6 ticks per second is 120000 ticks.
  EXPECT_EQ(applied, before + 120000) << "the latency delays the apply tick";
  const Msg sync = r.get(kDev + "raw/stats/sync");
  ASSERT_EQ(sync.valueType(), 33);
  EXPECT_EQ(sync.at<std::uint64_t>(sync.valuesOffset()), applied);
  EXPECT_EQ(sync.at<std::int64_t>(sync.valuesOffset() + 8), static_cast<std::int64_t>(applied));
  EXPECT_EQ(r.server.lastApplyTick("dev1234"), applied);
  for (const char* p : {"synthesizers/1/centerfreq", "sigins/0/rfpath", "sigouts/1/rfpath"})
    EXPECT_EQ(r.getStatus(kDev + p), 1u) << p;
  // A sync reply never precedes the device reaching the write's tick.
  EXPECT_LT(r.server.deviceTick(), applied);
  // The clock is manual and the test does not advance it here, so it is the sync request that
  // brings the device to the write's tick.
  EXPECT_EQ(r.ask(kSyncMsg, Payload(), kSyncReplyMsg).type, kSyncReplyMsg);
  EXPECT_GE(r.server.deviceTick(), applied);
}

TEST(SimXls, SyncReplyWaitsForTheDeviceOnAWallClock) {
  // Built without modelConfig, which would switch on the manual clock; here time passes by itself
  // and the sync reply really has to wait.
  SimConfig cfg;
  cfg.deviceModel.enabled = true;
  cfg.devices = {DeviceSetup{"dev1234", "XLSDT", {}, true}};
  cfg.deviceModel.applyLatencySeconds = 0.02;
  Rig r(cfg);
  for (double f : {1e5, 2e5}) {
    r.setDouble(kDev + "oscs/0/freq", f);
    const std::uint64_t applied = r.applyTickOf(kDev + "oscs/0/freq");
    EXPECT_EQ(r.ask(kSyncMsg, Payload(), kSyncReplyMsg).type, kSyncReplyMsg);
    EXPECT_GE(r.server.deviceTick(), applied);
  }
  // Every logged write carries its apply tick, in order.
  const auto log = r.server.writeLog().entries();
  ASSERT_EQ(log.size(), 2u);
  // The second write is sent after the first one's sync reply, hence after its apply tick, so the
  // ticks must be strictly increasing.
  EXPECT_LT(log[0].applyTick, log[1].applyTick);
}

// Vector block fields after the node path (value types 67 and 69-72).
struct Block {
  std::uint64_t ts;
  std::uint16_t length;
  std::uint32_t blocks, number, elementType, totalBytes, extraHeaderWord;
  std::size_t data;  // offset of the data in the message payload
};

// The fields are packed, so the words after the 16-bit length sit at unaligned offsets; at()
// copies bytes and can read them there. With a 24-character path the values start at 32 and the
// data at 74.
Block blockOf(const Msg& m) {
  const std::size_t o = m.valuesOffset();
  return {m.at<std::uint64_t>(o),      m.at<std::uint16_t>(o + 8),
          m.at<std::uint32_t>(o + 10), m.at<std::uint32_t>(o + 14),
          m.at<std::uint32_t>(o + 18), m.at<std::uint32_t>(o + 22),
          m.at<std::uint32_t>(o + 38), o + 42};
}

TEST(SimXls, DemodulatorSamplesComeAsVectorsWithTheirExtraHeader) {
  SimConfig cfg = modelConfig({DeviceSetup{"dev1234", "XLSDT", {}, true}});
  cfg.deviceModel.xlsSamplesPerVector = 64;
  Rig r(cfg);
  const std::string path = kDev + "demods/0/sample";
  const double rate = Rig::valueDouble(r.get(kDev + "demods/0/rate"));
  // Ticks between samples. The vector header gives this distance in periods of the maximum rate,
  // each `factor` ticks long, which is why the spacing must divide evenly.
  const auto spacing = static_cast<std::uint64_t>(std::llround(kClockbase / rate));
  const std::uint64_t factor = static_cast<std::uint64_t>(kClockbase / cfg.maxDemodRate);
  EXPECT_EQ(spacing % factor, 0u) << "the spacing is whole periods of the maximum rate";
  r.subscribe(path);
  r.server.advanceClock(0.2);
  const auto expected = r.server.config().deviceModel.testDevice.response(10e3);
  std::uint64_t next = 0;
  for (int v = 0; v < 4; ++v) {
    auto m =
        r.client->readUntil([&](const Msg& m) { return m.type == kNodeValueMsg && m.ref == 0 && m.path() == path; });
    ASSERT_TRUE(m);
    ASSERT_EQ(m->valueType(), 72);
    const Block b = blockOf(*m);
    EXPECT_EQ(b.blocks, 1u);
    EXPECT_EQ(b.number, 0u);
    EXPECT_EQ(b.elementType, 2u);
    // The low half is the extra header's length in 32-bit words: 13 words are the 52 bytes skipped
    // before the samples.
    EXPECT_EQ(b.extraHeaderWord, 13u | (2u << 16));
    // The length counts what follows it: 32 bytes of block fields, from offset 10 to 42, and then
    // the data.
    ASSERT_EQ(b.length, 32u + b.totalBytes);
    ASSERT_EQ((b.totalBytes - 52) % 16, 0u);
    const std::uint32_t count = (b.totalBytes - 52) / 16;
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 64u);
    const std::uint64_t first = m->at<std::uint64_t>(b.data);
    EXPECT_EQ(first, b.ts);
    EXPECT_EQ(m->at<std::uint32_t>(b.data + 8) * factor, spacing);
    // Zero means that no vector has been seen yet. Afterwards each one must start where the
    // previous ended, at its first tick plus count times spacing.
    if (next != 0) {
      EXPECT_EQ(first, next) << "vectors are contiguous";
    }
    next = first + count * spacing;
    const double scale = m->at<double>(b.data + 32);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t s = b.data + 52 + i * 16;
      // A sample is two 64-bit integers, real then imaginary, which the header's scale turns back
      // into the response.
      EXPECT_NEAR(static_cast<double>(m->at<std::int64_t>(s)) * scale, expected.real(), 1e-9);
      EXPECT_NEAR(static_cast<double>(m->at<std::int64_t>(s + 8)) * scale, expected.imag(), 1e-9);
    }
  }
  // A get answers with a vector of the current sample.
  const Msg one = r.get(path);
  ASSERT_EQ(one.valueType(), 72);
  EXPECT_EQ(blockOf(one).totalBytes, 52u + 16u);
  EXPECT_EQ(blockOf(one).ts, r.server.deviceTick());
}

TEST(SimXls, ScopeVectorsCarryTheirExtraHeader) {
  Rig r(modelConfig({DeviceSetup{"dev1234", "XLSDT", {}, true}}));
  const std::string path = kDev + "scopes/0/wave";
  r.subscribe(path);
  XlsScopeVector v;
  v.timestamp = 777;
  v.interval = 16;
  v.formatFlags = 1u << 16;
  v.scale = 0.5;
  v.segmentCount = 2;
  v.words = {1, -2, 3, -4};
  ASSERT_TRUE(r.server.pushXlsScopeVector(path, v));
  // A node that is not a scope wave is refused.
  EXPECT_FALSE(r.server.pushXlsScopeVector(kDev + "oscs/0/freq", v));
  auto m = r.client->readUntil([&](const Msg& m) { return m.type == kNodeValueMsg && m.ref == 0 && m.path() == path; });
  ASSERT_TRUE(m);
  ASSERT_EQ(m->valueType(), 71);
  const Block b = blockOf(*m);
  EXPECT_EQ(b.ts, 777u);
  // Here the extra header has 16 words, so the data is 64 bytes of header followed by four 32-bit
  // samples, 80 bytes in all.
  EXPECT_EQ(b.extraHeaderWord, 16u | (2u << 16));
  ASSERT_EQ(b.totalBytes, 64u + 16u);
  EXPECT_EQ(m->at<std::uint64_t>(b.data), 777u);
  EXPECT_EQ(m->at<std::uint32_t>(b.data + 8), 16u);
  EXPECT_EQ(m->at<std::uint32_t>(b.data + 12), 1u << 16);
  EXPECT_EQ(m->at<double>(b.data + 16), 0.5);
  EXPECT_EQ(m->at<std::uint32_t>(b.data + 48), 2u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m->at<std::int32_t>(b.data + 64 + 4 * i), v.words[static_cast<std::size_t>(i)]);
}

}  // namespace modeltest
}  // namespace vantrel::sim
