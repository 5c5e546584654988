// The trigger records of the filtered evaluators, pinned bit for bit: a long
// demodulator stream (a noisy square wave with a slow sine on every field),
// fed in events of uneven length, through each filtered kind with settings
// that take different paths (source, edges, hysteresis, low-pass on and off
// and switched between events, holdoff, delayed arming, exact grid, bounded
// queue). The records (and the tracking kinds' low-pass samples) go into a
// digest taken from the evaluators before their loops were reworked for
// speed, so a changed trigger time shows here.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "support/ByteDigest.hpp"
#include "vqInterface/vqCore/triggers/TriggerTestSupport.hpp"

namespace vantrel {
namespace {

constexpr double kDigestTimebase = 1.0 / 60e6;
constexpr std::uint64_t kDigestSpacing = 600;

std::vector<CoreDemodSample> digestStream(std::size_t n) {
  std::vector<CoreDemodSample> out(n);
  std::uint32_t seed = 99;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.3;
    const double slow = std::sin(0.0021 * static_cast<double>(i));
    const bool high = (i / 97) % 2 == 1;
    CoreDemodSample& s = out[i];
    // Every few hundred samples the spacing jumps (a restart of the filter).
    s.timestamp = 1 + i * kDigestSpacing + (i / 700) * 50;
    s.x = (high ? 1.0 : -1.0) + noise;
    s.y = 0.5 * slow + noise;
    s.frequency = 1e5 + 1e3 * slow;
    s.phase = std::atan2(s.y, s.x);
    s.auxin0 = slow + noise;
    s.auxin1 = -slow;
    s.bits = static_cast<std::uint32_t>(i / 50);
    s.trigger = static_cast<std::uint32_t>(i);
  }
  return out;
}

std::unique_ptr<vqTrigger> makeFiltered(std::uint64_t type, TriggerSettings& settings) {
  switch (static_cast<TriggerType>(type)) {
    case TriggerType::Pulse: return std::make_unique<vqPulseTrigger<CoreDemodSample>>(settings, kDigestTimebase);
    case TriggerType::TrackingEdge:
      return std::make_unique<vqTrackingEdgeTrigger<CoreDemodSample>>(settings, kDigestTimebase);
    case TriggerType::TrackingPulse:
      return std::make_unique<vqTrackingPulseTrigger<CoreDemodSample>>(settings, kDigestTimebase);
    default: return std::make_unique<vqAnalogTrigger<CoreDemodSample>>(settings, kDigestTimebase);
  }
}

struct DigestCase {
  std::uint64_t type;
  std::uint64_t source;
  std::uint64_t edge;
  double level;
  double hysteresis;
  double bandwidth;        // for the first and last third of the events
  double middleBandwidth;  // for the middle third
  double holdoffTime;
  std::uint64_t holdoffCount;
  double delay;
  std::int32_t gridMode;
  bool endless;
  const char* digest;
};

std::string triggerDigest(const DigestCase& c, std::size_t& records) {
  TriggerSettings settings = test::plainTriggerSettings();
  settings.type = c.type;
  settings.source = c.source;
  settings.edge = c.edge;
  settings.level = c.level;
  settings.setHysteresis(c.hysteresis);
  settings.bandwidth = c.bandwidth;
  settings.holdoffTime = c.holdoffTime;
  settings.holdoffCount = c.holdoffCount;
  settings.delay = c.delay;
  settings.gridMode = c.gridMode;
  settings.endless = c.endless;
  settings.pulseMin = 0.0;
  settings.pulseMax = 1e-3;
  const auto trigger = makeFiltered(c.type, settings);
  const std::vector<CoreDemodSample> stream = digestStream(30000);
  const std::size_t lengths[] = {1, 2, 997, 4096, 3, 1500, 64};
  test::EventFeeder feeder;
  test::ByteDigest digest;
  TriggerQueue queue;
  std::vector<CoreDouble> lowpass;
  std::size_t at = 0;
  for (std::size_t e = 0; at < stream.size(); ++e) {
    const std::size_t n = std::min(lengths[e % std::size(lengths)], stream.size() - at);
    settings.bandwidth = at > stream.size() / 3 && at < 2 * stream.size() / 3 ? c.middleBandwidth : c.bandwidth;
    const std::vector<CoreDemodSample> part(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    trigger->evaluate(feeder.make(VqValueType::DemodSample, part), queue, 40, 0);
    at += n;
    // The module takes the records of a bounded run once an event is done.
    if (!c.endless && queue.size() > 40) {
      for (const TriggerRecord& r : queue) {
        digest.addValue(r.timestamp);
        digest.addValue(r.value);
      }
      records += queue.size();
      queue.clear();
    }
  }
  for (const TriggerRecord& r : queue) {
    digest.addValue(r.timestamp);
    digest.addValue(r.value);
  }
  records += queue.size();
  trigger->takeLowpass(lowpass);
  for (const CoreDouble& v : lowpass) {
    digest.addValue(v.timestamp);
    digest.addValue(v.value);
  }
  return digest.hex();
}

TEST(TriggerOutputDigest, FilteredKindsKeepTheirRecords) {
  using trigger_edge::kFalling;
  using trigger_edge::kRising;
  constexpr std::uint64_t kEdge = 1, kPulse = 3, kTrackingEdge = 4, kTrackingPulse = 7;
  const DigestCase cases[] = {
      // type source edge level hyst bw midbw holdoff count delay grid endless
      {kEdge, 0, kRising, 0.0, 0.5, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "b4aa25af00d4d4be"},
      {kEdge, 0, kFalling, 0.1, 0.2, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "3ccc6d8bf38bb469"},
      {kEdge, 0, kRising | kFalling, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "07514c0144d4f79c"},
      {kEdge, 0, kRising, 0.0, 0.5, 0.0, 0.0, 0.0, 0, 0.0, kTriggerGridModeExact, true, "43f6931596e3b65b"},
      {kEdge, 0, kRising, 0.0, 0.5, 0.0, 0.0, 2e-4, 2, -2e-3, 0, true, "daa71581c9f72105"},
      {kEdge, 0, kRising | kFalling, 0.0, 0.3, 0.0, 0.0, 0.0, 0, 0.0, 0, false, "d21965e80bb5bb17"},
      {kEdge, 1, kRising, 0.0, 0.1, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "e0e01b2831a3dad4"},
      {kEdge, 2, kRising, 1.0, 0.1, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "03c388e0435e00cd"},
      {kEdge, 3, kFalling, 0.0, 0.5, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "2f7f08cef72752a6"},
      {kEdge, 4, kRising, 1e5, 100.0, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "ff81c85ac7869b9b"},
      {kEdge, 5, kRising, 0.0, 0.5, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "ca37100e0320e41e"},
      {kEdge, 6, kRising, 0.0, 0.2, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "645dc9bfd8cf4a39"},
      {kEdge, 7, kFalling, 0.0, 0.2, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "ff81c85ac7869b9b"},
      {kEdge, 8, kRising, 100.0, 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "4d43236d4f4c1291"},
      {kEdge, 0, kRising, 0.0, 0.5, 5000.0, 5000.0, 0.0, 0, 0.0, 0, true, "1b782c49af9e45eb"},
      {kEdge, 0, kRising, 0.0, 0.5, 5000.0, 0.0, 0.0, 0, -1e-3, 0, true, "17e12f88ab08fd05"},
      {kEdge, 0, kRising | kFalling, 0.0, 0.2, 0.0, 20000.0, 1e-4, 0, 0.0, 0, true, "fdbf4b0edf713d04"},
      {kPulse, 0, kRising, 0.0, 0.5, 0.0, 0.0, 0.0, 0, 0.0, 0, true, "7c8c14e601096f03"},
      {kPulse, 0, kFalling, 0.0, 0.5, 5000.0, 0.0, 0.0, 0, 0.0, 0, true, "a6111e6849f41a1c"},
      {kTrackingEdge, 0, kRising, 0.2, 0.1, 2000.0, 2000.0, 0.0, 0, 0.0, 0, true, "eef69b01bbeb8ad0"},
      {kTrackingPulse, 0, kRising, 0.2, 0.1, 2000.0, 0.0, 0.0, 0, 0.0, 0, true, "c6e06bf2906c2be1"},
  };
  for (const DigestCase& c : cases) {
    std::size_t records = 0;
    EXPECT_EQ(triggerDigest(c, records), c.digest)
        << "type " << c.type << " source " << c.source << " edge " << c.edge << " bandwidth " << c.bandwidth << "/"
        << c.middleBandwidth << " holdoff " << c.holdoffTime << " delay " << c.delay << " grid " << c.gridMode
        << " endless " << c.endless;
    EXPECT_GT(records, 0u) << "type " << c.type << " source " << c.source;
  }
}

}  // namespace
}  // namespace vantrel
