// The precompensation advisor module without a device: the input waves,
// the recalculation on every filter change, the snapping of the settings,
// the latency shift, and parsing of the device's AWG wave descriptors and
// wave data.
#include "modules/advisors/precomp/PrecompAdvisor.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

// Drives a PrecompAdvisor purely through its node paths and checks what it publishes. A test sets
// parameters, the module snaps or clamps them and recalculates, and the test reads back the
// snapped settings and the initial, forward and backward waves. Expected waves are either worked
// out by hand or computed with the precomp chain functions from the settings read back, so the
// module and the filter model have to agree bit for bit. The last two tests need no fixture: one
// feeds text and raw bytes to the AWG parsers, the other builds the module through the factory.
constexpr double kAdvisorFs = 2.4e9;
constexpr const char* kInitial = "/wave/output/initialwave";
constexpr const char* kForward = "/wave/output/forwardwave";
constexpr const char* kBackward = "/wave/output/backwardwave";

// The carrier and the session are declared before the module because create() is given both. The
// destructor stops and releases the module first, while both still exist.
class PrecompModule : public ::testing::Test {
 protected:
  PrecompModule() : session(testing::makeModuleSession(0)) {
    module = PrecompAdvisor::create(carrier, *session, "", "");
    module->start();
  }
  ~PrecompModule() override {
    module->stop();
    module.reset();
  }

  // The wave of an output parameter (the read waits until queued sets are applied).
  CoreAdvisorWave wave(const std::string& path) {
    CoreNodeTree nodes = module->getNodes(path);
    auto found = nodes.find(path);
    EXPECT_NE(found, nodes.end()) << path;
    // A failed ASSERT returns without a value, which a function with a result does not allow. The
    // helper therefore uses EXPECT and hands back a default wave, leaving the failure recorded.
    if (found == nodes.end()) return {};
    auto* node = dynamic_cast<vqData<CoreAdvisorWave>*>(found->second.get());
    EXPECT_NE(node, nullptr);
    if (node == nullptr) return {};
    // Returned by value, because the node map that holds the chunk ends with this function. at(0)
    // throws if the chunk has no sample.
    return node->lastChunk().samples.at(0);
  }
  void setVector(const std::string& path, const std::vector<double>& values) {
    CoreVectorData vector;
    vector.assignDoubles(values);
    module->setVector(path, vector);
  }
  std::vector<double> vectorOf(const std::string& path) {
    // Kept in a named local because bytes refers to what it holds until the copy below is done.
    const CoreVectorData data = module->getVector(path);
    const auto& bytes = *data.data();
    // The size is in bytes, so 320 bytes become 40 doubles. The memcpy reads them without assuming
    // that the buffer is aligned for double.
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
  }

  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<PrecompAdvisor> module;
};

TEST_F(PrecompModule, DefaultStepOnFifteenHundredPoints) {
  const CoreAdvisorWave initial = wave(kInitial);
  const auto& grid = initial.getSignal("grid");
  const auto& x = initial.getSignal("x");
  ASSERT_EQ(grid.size(), 1500u);
  // The grid starts 96 samples before time zero, so index i lies at (i - 96) / fs and the 1500
  // points run from -96 to 1403 sample periods. The step is still 0 at time zero itself and reads
  // 1 from index 97 on.
  EXPECT_EQ(grid[0], -96.0 / kAdvisorFs);
  EXPECT_EQ(grid[96], 0.0);
  EXPECT_EQ(x[95], 0.0);
  EXPECT_EQ(x[96], 0.0);
  EXPECT_EQ(x[97], 1.0);
  EXPECT_EQ(x[1499], 1.0);
  EXPECT_EQ(initial.header().sampleformat, 1);
  for (double v : initial.getSignal("y")) ASSERT_EQ(v, 0.0);
  // All filters off: both results equal the input.
  EXPECT_EQ(wave(kForward).getSignal("x"), x);
  EXPECT_EQ(wave(kBackward).getSignal("x"), x);
  EXPECT_EQ(module->getDouble("/latency/value"), 0.0);
  EXPECT_EQ(module->getDouble("/samplingfreq"), kAdvisorFs);
  EXPECT_EQ(module->progress(), 0.5);
}

TEST_F(PrecompModule, SourcesAndLengthClamp) {
  // A length below the minimum is raised to 200 and the node shows the raised value. The last
  // index is 199, which lies 199 - 96 = 103 periods after time zero.
  module->setInt("/wave/input/length", 50);
  CoreAdvisorWave step = wave(kInitial);
  EXPECT_EQ(module->getInt("/wave/input/length"), 200);
  ASSERT_EQ(step.getSignal("grid").size(), 200u);
  EXPECT_EQ(step.getSignal("grid").back(), 103.0 / kAdvisorFs);

  module->setInt("/wave/input/length", 1500);
  module->setString("/wave/input/source", "impulse");
  const auto x = wave(kInitial).getSignal("x");
  ASSERT_EQ(x.size(), 1500u);
  // The impulse sits at time zero, one sample before the step first reads 1. The sum of exactly 1
  // below shows that the other samples add nothing.
  EXPECT_EQ(x[96], 1.0);
  double sum = 0.0;
  for (double v : x) sum += v;
  EXPECT_EQ(sum, 1.0);

  // An unknown source falls back to the step.
  module->setInt("/wave/input/source", 5);
  EXPECT_EQ(module->getInt("/wave/input/source"), 0);
  EXPECT_EQ(wave(kInitial).getSignal("x")[97], 1.0);
}

TEST_F(PrecompModule, BounceWithoutDelayScalesTheWave) {
  // With no delay the echo falls on the sample itself: forward is x + 0.5 x = 1.5 x, and the
  // inverse divides by 1.5. The forward products are exact for samples of 0 and 1, while the
  // quotient is compared with the few last-place units that ASSERT_DOUBLE_EQ allows.
  module->setDouble("/bounces/0/delay", 0.0);
  module->setDouble("/bounces/0/amplitude", 0.5);
  module->setInt("/bounces/0/enable", 1);
  const auto x = wave(kInitial).getSignal("x");
  const auto forward = wave(kForward).getSignal("x");
  const auto backward = wave(kBackward).getSignal("x");
  ASSERT_EQ(forward.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(forward[i], 1.5 * x[i]) << i;
    ASSERT_DOUBLE_EQ(backward[i], x[i] / 1.5) << i;
  }
  // The latency is 72 samples for having any stage on plus 32 for the bounce, whatever its delay.
  // It is reported even though the latency shift has not been enabled yet.
  EXPECT_EQ(module->getDouble("/latency/value"), 104.0 / kAdvisorFs);

  // The latency shift moves the forward wave's grid, not its values, and back.
  const auto grid = wave(kInitial).getSignal("grid");
  module->setInt("/latency/enable", 1);
  CoreAdvisorWave shifted = wave(kForward);
  EXPECT_EQ(shifted.getSignal("grid")[0], grid[0] + 104.0 / kAdvisorFs);
  EXPECT_EQ(shifted.getSignal("x"), forward);
  EXPECT_EQ(wave(kBackward).getSignal("grid"), grid);
  module->setInt("/latency/enable", 0);
  EXPECT_EQ(wave(kForward).getSignal("grid"), grid);
}

TEST_F(PrecompModule, SettingsAreSnappedToWhatTheDeviceRealises) {
  // Four values go in and 40 come out, the rest filled with 0. NaN becomes 0, 9.0 is limited to
  // 4.0, and -0.1 lands on the grid of 1/32768: -3276.8 steps round to -3277.
  setVector("/fir/coefficients", {0.5, std::nan(""), 9.0, -0.1});
  const auto fir = vectorOf("/fir/coefficients");
  ASSERT_EQ(fir.size(), 40u);
  EXPECT_EQ(fir[0], 0.5);
  EXPECT_EQ(fir[1], 0.0);
  EXPECT_EQ(fir[2], 4.0);
  EXPECT_EQ(fir[3], -3277.0 / 32768.0);
  for (std::size_t i = 4; i < 40; ++i) EXPECT_EQ(fir[i], 0.0);

  // 1e-6 s would be 2400 samples at 2.4 GHz, and the delay is limited to 248.
  module->setDouble("/bounces/0/delay", 1e-6);
  EXPECT_EQ(module->getDouble("/bounces/0/delay"), 248.0 / kAdvisorFs);
  // Far below one sample period, so the smallest time constant is taken: about 2.083e-10 s, half a
  // period at 2.4 GHz.
  module->setDouble("/highpass/0/timeconstant", 1e-12);
  EXPECT_NEAR(module->getDouble("/highpass/0/timeconstant"), 2.083e-10, 1e-12);
  module->setDouble("/exponentials/2/timeconstant", 3e-7);
  module->setDouble("/exponentials/2/amplitude", 0.2);
  const auto [tau, amplitude] = precomp::snapExponential(3e-7, 0.2, kAdvisorFs);
  // The second set snaps again from the first set's snapped time constant.
  const auto [tau2, amplitude2] = precomp::snapExponential(tau, 0.2, kAdvisorFs);
  EXPECT_NEAR(module->getDouble("/exponentials/2/timeconstant"), tau2, 1e-15);
  EXPECT_EQ(module->getDouble("/exponentials/2/amplitude"), amplitude2);
  (void)amplitude;
}

TEST_F(PrecompModule, EnabledStagesMatchTheChainAndAddTheirLatency) {
  module->setInt("/fir/enable", 1);
  // 72 shared samples plus 136 for the FIR. Further down the exponential stages add 88 and the
  // high-pass 96, while the 72 is still counted once, giving 392.
  EXPECT_EQ(module->getDouble("/latency/value"), 208.0 / kAdvisorFs);
  module->setInt("/exponentials/0/enable", 1);
  module->setDouble("/exponentials/0/amplitude", 0.3);
  module->setInt("/highpass/0/enable", 1);
  EXPECT_EQ(module->getDouble("/latency/value"), (72.0 + 136.0 + 88.0 + 96.0) / kAdvisorFs);

  // The reference settings are read back from the module rather than repeated from the sets above.
  // The module filters with the snapped values, so a literal 0.3 here could give slightly
  // different coefficients and break the exact comparison.
  precomp::PrecompSettings s;
  s.fs = kAdvisorFs;
  s.exponentials[0] = {true, module->getDouble("/exponentials/0/timeconstant"),
                       module->getDouble("/exponentials/0/amplitude")};
  s.highpassEnable = true;
  s.highpassTimeConstant = module->getDouble("/highpass/0/timeconstant");
  s.firEnable = true;
  s.firCoefficients = vectorOf("/fir/coefficients");
  const auto x = wave(kInitial).getSignal("x");
  EXPECT_EQ(wave(kForward).getSignal("x"), precomp::forwardChain(s, x));
  EXPECT_EQ(wave(kBackward).getSignal("x"), precomp::backwardChain(s, x));
}

TEST_F(PrecompModule, EveryRecalculationPublishesWholeWavesAsLengthsChange) {
  // Longer and shorter waves one after the other, with the forward grid
  // shifted by the latency: each recalculation publishes the backward wave
  // on the unshifted grid, with zeros as y, whatever the waves before held.
  module->setInt("/fir/enable", 1);
  module->setInt("/exponentials/3/enable", 1);
  module->setDouble("/exponentials/3/amplitude", -0.2);
  module->setInt("/latency/enable", 1);
  // The order matters: 3000 to 700 shrinks the waves, 700 to 2000 grows them again, and the
  // repeated 2000 recalculates at an unchanged length. The bounce is on only for the 2000 rounds,
  // so the set of stages changes along the way too.
  for (const std::int64_t length : {3000, 700, 2000, 2000}) {
    module->setInt("/wave/input/length", length);
    module->setInt("/bounces/0/enable", length == 2000 ? 1 : 0);
    precomp::PrecompSettings s;
    s.fs = kAdvisorFs;
    s.exponentials[3] = {true, module->getDouble("/exponentials/3/timeconstant"),
                         module->getDouble("/exponentials/3/amplitude")};
    s.bounceEnable = length == 2000;
    // Only the delay is read back. The bounce amplitude is set neither here nor in the module, so
    // the match relies on both starting from the same default.
    s.bounceDelay = module->getDouble("/bounces/0/delay");
    s.firEnable = true;
    s.firCoefficients = vectorOf("/fir/coefficients");
    const CoreAdvisorWave initial = wave(kInitial);
    const auto& x = initial.getSignal("x");
    ASSERT_EQ(x.size(), static_cast<std::size_t>(length));
    const CoreAdvisorWave backward = wave(kBackward);
    EXPECT_EQ(backward.getSignal("x"), precomp::backwardChain(s, x)) << length;
    EXPECT_EQ(backward.getSignal("grid"), initial.getSignal("grid")) << length;
    EXPECT_EQ(backward.getSignal("y"), std::vector<double>(x.size(), 0.0)) << length;
    EXPECT_EQ(backward.sampleCount(), x.size());
    const CoreAdvisorWave forward = wave(kForward);
    EXPECT_EQ(forward.getSignal("x"), precomp::forwardChain(s, x)) << length;
    // Only the forward grid carries the shift. The latency is read from the node because it
    // differs between rounds: the bounce adds its 32 samples at length 2000.
    EXPECT_EQ(forward.getSignal("grid")[0], initial.getSignal("grid")[0] + module->getDouble("/latency/value"));
  }
}

TEST_F(PrecompModule, ManualInputIsResampled) {
  struct Case {
    std::vector<double> values;
    double rate;
    const char* status;  // nullptr: resampled
  };
  // Held in a string of its own because the table stores only the c_str() pointer, which must stay
  // valid through the loop.
  const std::string fewer =
      "Resampling of the source wave to the target sample frequency will result in less than 200 samples - ignoring";
  // Two values at the target rate span one interval and give 2 samples, under the minimum of 200.
  // 101 values at 1 Hz span 100 s, or 2.4e11 samples, far over the limit of 10M.
  const Case cases[] = {
      {{1.0}, 1e3, "Source wave contains less than 2 samples, resampling impossible - ignoring"},
      {{0.0, 1.0}, kAdvisorFs, fewer.c_str()},
      {std::vector<double>(101, 0.0), 1.0,
       "Resampling of the source wave to the target sample frequency will result in more than 10M samples - "
       "ignoring"},
      {{0.0, 1.0, 0.0}, 1e6, nullptr},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    // Taken while the source is still the step, since each round ends by selecting source 0 again.
    // A refused input must leave exactly this wave in place.
    const auto before = wave(kInitial).getSignal("x");
    // The rate and the values are set before source 3 is selected, so the manual input is first
    // used with both belonging to the same case.
    module->setDouble("/wave/input/samplingfreq", c.rate);
    setVector("/wave/input/inputvector", c.values);
    module->setInt("/wave/input/source", 3);
    if (c.status != nullptr) {
      EXPECT_EQ(module->getString("/wave/input/statusstring"), c.status);
      EXPECT_GE(capture.count(std::string("precompensationAdvisor: ") + c.status), 1u);
      EXPECT_EQ(wave(kInitial).getSignal("x"), before);
    } else {
      EXPECT_EQ(module->getString("/wave/input/statusstring"), "OK");
      // 2e-6 s at 2.4 GHz: 4800 intervals.
      EXPECT_EQ(module->getInt("/wave/input/length"), 4801);
      // The input is a triangle over 2 µs. Sample 1200 is 0.5 µs in, halfway up the first edge and
      // so 0.5; sample 2400 is the peak and sample 4800 the end.
      const auto x = wave(kInitial).getSignal("x");
      ASSERT_EQ(x.size(), 4801u);
      EXPECT_EQ(x[0], 0.0);
      EXPECT_NEAR(x[1200], 0.5, 1e-12);
      EXPECT_NEAR(x[2400], 1.0, 1e-12);
      EXPECT_NEAR(x[4800], 0.0, 1e-12);
    }
    module->setInt("/wave/input/source", 0);
  }
}

TEST(PrecompAwg, DescriptorsAndChannels) {
  // Counts and lengths are accepted both as JSON numbers and as quoted text. Marker bits of 0;0
  // mean no markers, while 1;0 means the wave has them.
  const auto waves = precomp::parseAwgDescriptors(
      R"({"waveforms":[{"channels":"2","length":3,"marker_bits":"0;0"},)"
      R"({"channels":1,"length":"10000001","marker_bits":"1;0"},{"channels":"1","length":"5","marker_bits":""}]})");
  ASSERT_EQ(waves.size(), 3u);
  EXPECT_EQ(waves[0].channels, 2u);
  EXPECT_EQ(waves[0].length, 3u);
  EXPECT_FALSE(waves[0].markers);
  EXPECT_EQ(waves[1].length, 10000001u);
  EXPECT_TRUE(waves[1].markers);
  EXPECT_TRUE(waves[2].markers);
  EXPECT_THROW(precomp::parseAwgDescriptors("{nope"), boost::property_tree::json_parser_error);
  // Malformed JSON fails in the parser, whereas a negative channel count or a missing waveforms
  // list fails on reading the tree. ptree_error is the base class of both kinds of exception.
  EXPECT_THROW(precomp::parseAwgDescriptors(R"({"waveforms":[{"channels":"-1","length":1,"marker_bits":"0"}]})"),
               boost::property_tree::ptree_error);
  EXPECT_THROW(precomp::parseAwgDescriptors(R"({"other":1})"), boost::property_tree::ptree_error);

  // Words 0..5 little-endian: two channels, no markers.
  std::vector<std::uint8_t> bytes;
  // Low byte first: -200 is 0xff38 and is stored as 0x38, 0xff. The cast to an unsigned word keeps
  // the shift from dragging in the sign.
  for (std::int16_t w : {100, -200, 300, -400, 32767, -32767}) {
    bytes.push_back(static_cast<std::uint8_t>(w & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(w) >> 8) & 0xff));
  }
  // Channel 3 does not exist in a wave of two channels, and the result is channel 1: words 1, 3
  // and 5. Dividing by 32767 maps the word -32767 to exactly -1.
  EXPECT_EQ(precomp::extractAwgChannel(bytes, 2, false, 3),
            (std::vector<double>{-200 / 32767.0, -400 / 32767.0, -1.0}));
  EXPECT_EQ(precomp::extractAwgChannel(bytes, 2, false, 0), (std::vector<double>{100 / 32767.0, 300 / 32767.0, 1.0}));
  // Markers make the stride 3; one channel always reads channel 0.
  EXPECT_EQ(precomp::extractAwgChannel(bytes, 2, true, 1), (std::vector<double>{-200 / 32767.0, 32767 / 32767.0}));
  EXPECT_EQ(precomp::extractAwgChannel(bytes, 1, false, 1).size(), 6u);
  // Seven channels need more than the six words there are, so not even one full set can be read
  // and the result is empty. Zero channels, which would give no stride at all, also return empty.
  EXPECT_TRUE(precomp::extractAwgChannel(bytes, 7, false, 0).empty());
  EXPECT_TRUE(precomp::extractAwgChannel(bytes, 0, false, 0).empty());
}

TEST(PrecompFactory, MadeByName) {
  threading::ExceptionCarrier carrier{16};
  auto session = testing::makeModuleSession(0);
  // The factory returns the module through a general pointer, so the cast proves which class was
  // built. The test then calls stop() without having called start() itself.
  auto module = makeModule(moduleTypeFromName("precompensationAdvisor"), carrier, *session, "", "");
  ASSERT_NE(dynamic_cast<PrecompAdvisor*>(module.get()), nullptr);
  module->stop();
}

}  // namespace
}  // namespace vantrel
