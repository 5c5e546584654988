// docs/modules/precompensationAdvisor.md run as it says: the step and the
// impulse on their grid (the impulse at point 96, time 0; the step rising at
// point 97), the length bounds, a source out of range, a manual input and
// its refusals, the latency and its shift, the filters on a wave, the
// snapping of settings, and the three waves a read hands over, all without
// an execute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "docs/PageRun.hpp"

namespace vantrel {
namespace {

constexpr double kRate = 2.4e9;  // the advisor's rate without a device

class PrecompensationPage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    connectToNewServer(config());
    module_ = create("precompensationAdvisor");
  }
  virtual sim::SimConfig config() { return {}; }

  // The three waves after a get (which waits for the writes before it).
  struct Waves {
    std::vector<docs::WavePoint> initial, forward, backward;
  };
  Waves waves() {
    getDouble(module_, "latency/value");
    Waves w;
    for (const auto& entry : read(module_, "wave/output/*")) {
      EXPECT_EQ(entry.valueType, 66u) << entry.path;
      EXPECT_EQ(entry.chunks, 1u) << entry.path;
      const auto points = docs::wavePoints(entry.value);
      if (entry.path == "/wave/output/initialwave") w.initial = points;
      if (entry.path == "/wave/output/forwardwave") w.forward = points;
      if (entry.path == "/wave/output/backwardwave") w.backward = points;
    }
    return w;
  }

  void setVector(const char* path, const std::vector<double>& values) {
    EXPECT_EQ(vqAPIModSetVector(handle_, module_, path, values.data(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE,
                                static_cast<std::uint32_t>(values.size())),
              0u)
        << lastError();
  }
  std::vector<double> getVector(const char* path) {
    std::vector<double> values(4096);
    std::uint32_t bytes = static_cast<std::uint32_t>(values.size() * sizeof(double));
    std::int32_t elementType = -1;
    std::uint32_t count = 0;
    EXPECT_EQ(vqAPIModGetVector(handle_, module_, path, values.data(), &bytes, &elementType, &count), 0u)
        << lastError();
    EXPECT_EQ(elementType, VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
    values.resize(count);
    return values;
  }

  std::uint64_t module_ = 0;
};

// Points before 96 lie before time 0; the impulse is 1 at point 96 alone,
// the step is 0 up to point 96 and 1 from point 97 on. Every point's y is 0.
TEST_F(PrecompensationPage, StepAndImpulseOnTheirGrid) {
  struct Source {
    std::int64_t source;
    std::int64_t length;   // written
    std::size_t points;    // made
    std::size_t firstOne;  // first point of value 1
    std::size_t lastOne;   // last point of value 1
  };
  const Source sources[] = {
      {0, 1500, 1500, 97, 1499},  // the default length
      {1, 1500, 1500, 96, 96},
      {0, 50, 200, 97, 199},  // too short: 200
      {1, 199, 200, 96, 96},
  };
  // The input's own rate is the manual source's alone.
  setDouble(module_, "wave/input/samplingfreq", 1e6);
  for (const Source& s : sources) {
    SCOPED_TRACE(std::to_string(s.source) + " " + std::to_string(s.length));
    setInt(module_, "wave/input/source", s.source);
    setInt(module_, "wave/input/length", s.length);
    const Waves w = waves();
    ASSERT_EQ(w.initial.size(), s.points);
    EXPECT_EQ(getInt(module_, "wave/input/length"), static_cast<std::int64_t>(s.points));
    for (std::size_t k = 0; k < w.initial.size(); ++k) {
      const docs::WavePoint& p = w.initial[k];
      EXPECT_DOUBLE_EQ(p.grid, (static_cast<double>(k) - 96.0) / kRate) << k;
      EXPECT_EQ(p.x, k >= s.firstOne && k <= s.lastOne ? 1.0 : 0.0) << k;
      EXPECT_EQ(p.y, 0.0) << k;
    }
    EXPECT_EQ(w.initial[96].grid, 0.0);
  }
}

// A source other than 0 to 3 is set back to 0, the step.
TEST_F(PrecompensationPage, AnotherSourceIsSetBackToTheStep) {
  setInt(module_, "wave/input/source", 1);
  for (std::int64_t source : {5, -1}) {
    setInt(module_, "wave/input/source", source);
    EXPECT_EQ(getInt(module_, "wave/input/source"), 0) << source;
    const Waves w = waves();
    ASSERT_EQ(w.initial.size(), 1500u);
    EXPECT_EQ(w.initial[96].x, 0.0);
    EXPECT_EQ(w.initial[97].x, 1.0);
  }
}

// A manual input: sample k at k / samplingfreq + delay with the value
// inputvector[k] * gain + offset, resampled linearly at the advisor's rate;
// the module writes the length it made and "statusstring" says "OK".
TEST_F(PrecompensationPage, AManualInputIsResampled) {
  setDouble(module_, "wave/input/samplingfreq", kRate / 300.0);
  setDouble(module_, "wave/input/gain", 2.0);
  setDouble(module_, "wave/input/offset", 0.5);
  setDouble(module_, "wave/input/delay", 1e-6);
  setVector("wave/input/inputvector", {0.0, 1.0, -1.0});
  setInt(module_, "wave/input/source", 3);
  const Waves w = waves();
  EXPECT_EQ(getString(module_, "wave/input/statusstring"), "OK");
  ASSERT_EQ(w.initial.size(), 601u);
  EXPECT_EQ(getInt(module_, "wave/input/length"), 601);
  EXPECT_DOUBLE_EQ(w.initial[0].grid, 1e-6);
  EXPECT_DOUBLE_EQ(w.initial[600].grid, 1e-6 + 600.0 / kRate);
  EXPECT_NEAR(w.initial[0].x, 0.5, 1e-12);
  EXPECT_NEAR(w.initial[150].x, 1.5, 1e-9);  // half way from 0.5 to 2.5
  EXPECT_NEAR(w.initial[300].x, 2.5, 1e-9);
  EXPECT_NEAR(w.initial[600].x, -1.5, 1e-9);
}

// Vectors that cannot be resampled leave the waves as they were, and
// "statusstring" says why.
TEST_F(PrecompensationPage, AManualInputThatCannotBeResampledIsIgnored) {
  struct Refused {
    std::vector<double> values;
    double samplingfreq;
    std::string status;
  };
  const Refused refused[] = {
      {{1.0}, kRate, "Source wave contains less than 2 samples, resampling impossible - ignoring"},
      {{1.0, 2.0},
       kRate,
       "Resampling of the source wave to the target sample frequency will result in less than 200 samples - "
       "ignoring"},
      {std::vector<double>(101, 1.0), 1.0,
       "Resampling of the source wave to the target sample frequency will result in more than 10M samples - "
       "ignoring"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.status);
    setInt(module_, "wave/input/source", 1);
    setDouble(module_, "wave/input/samplingfreq", r.samplingfreq);
    setVector("wave/input/inputvector", r.values);
    setInt(module_, "wave/input/source", 3);
    const Waves w = waves();
    EXPECT_EQ(getString(module_, "wave/input/statusstring"), r.status);
    ASSERT_EQ(w.initial.size(), 1500u);
    EXPECT_EQ(w.initial[96].x, 1.0);  // still the impulse
    EXPECT_EQ(w.initial[97].x, 0.0);
  }
}

// "latency/value" is the enabled stages' latency in samples at the
// advisor's rate; "latency/enable" shifts the forward wave's grid by it and
// leaves its values. The FIR's default coefficients (1, then 39 zeros)
// pass the wave unchanged.
TEST_F(PrecompensationPage, LatencyAndItsShift) {
  const std::vector<double> fir = getVector("fir/coefficients");
  ASSERT_EQ(fir.size(), 40u);
  EXPECT_EQ(fir[0], 1.0);
  for (std::size_t k = 1; k < fir.size(); ++k) EXPECT_EQ(fir[k], 0.0) << k;

  EXPECT_EQ(getDouble(module_, "latency/value"), 0.0);
  setInt(module_, "fir/enable", 1);
  EXPECT_DOUBLE_EQ(getDouble(module_, "latency/value"), (72.0 + 136.0) / kRate);
  Waves w = waves();
  ASSERT_EQ(w.forward.size(), w.initial.size());
  for (std::size_t k = 0; k < w.initial.size(); ++k) {
    EXPECT_EQ(w.forward[k].x, w.initial[k].x) << k;
    EXPECT_EQ(w.backward[k].x, w.initial[k].x) << k;
  }
  setInt(module_, "exponentials/0/enable", 1);
  const double latency = getDouble(module_, "latency/value");
  EXPECT_DOUBLE_EQ(latency, (72.0 + 88.0 + 136.0) / kRate);

  const std::vector<docs::WavePoint> unshifted = waves().forward;
  setInt(module_, "latency/enable", 1);
  w = waves();
  ASSERT_EQ(w.forward.size(), unshifted.size());
  for (std::size_t k = 0; k < unshifted.size(); ++k) {
    EXPECT_DOUBLE_EQ(w.forward[k].grid, w.initial[k].grid + latency) << k;
    EXPECT_EQ(w.forward[k].x, unshifted[k].x) << k;
  }
}

// The forward wave is the input after the filters, the backward wave the
// one the filters turn into the input: a bounce correction without delay
// and of amplitude 0.5 multiplies by 1.5.
TEST_F(PrecompensationPage, ForwardAndBackwardWaves) {
  setDouble(module_, "bounces/0/delay", 0.0);
  setDouble(module_, "bounces/0/amplitude", 0.5);
  setInt(module_, "bounces/0/enable", 1);
  const Waves w = waves();
  ASSERT_EQ(w.initial.size(), 1500u);
  ASSERT_EQ(w.forward.size(), 1500u);
  ASSERT_EQ(w.backward.size(), 1500u);
  for (std::size_t k = 0; k < w.initial.size(); ++k) {
    EXPECT_DOUBLE_EQ(w.forward[k].x, 1.5 * w.initial[k].x) << k;
    EXPECT_DOUBLE_EQ(w.backward[k].x, w.initial[k].x / 1.5) << k;
    EXPECT_EQ(w.forward[k].grid, w.initial[k].grid) << k;
    EXPECT_EQ(w.forward[k].y, 0.0) << k;
    EXPECT_EQ(w.backward[k].y, 0.0) << k;
  }
  // A read with an empty path has the waves a change recomputed.
  setDouble(module_, "bounces/0/amplitude", 0.25);
  getDouble(module_, "bounces/0/amplitude");
  const auto changed = read(module_, "");
  for (const char* wave : {"/wave/output/initialwave", "/wave/output/forwardwave", "/wave/output/backwardwave"}) {
    const docs::WalkedEntry* entry = find(changed, wave);
    ASSERT_NE(entry, nullptr) << wave;
    EXPECT_EQ(entry->valueType, 66u) << wave;
  }
}

// What a setting can hold: the bounce's amplitude -1 to 1 and its delay at
// least 0, in whole samples and at most 248 of them; time constants and
// amplitudes as the device realises them; the FIR's 40 coefficients (more
// are dropped, fewer filled with 0), each realised as well: in steps of
// 2^-15 within -4 to 4.
TEST_F(PrecompensationPage, SettingsAreTakenAsTheFiltersCanHoldThem) {
  struct Setting {
    const char* path;
    double written;
    double read;
  };
  const Setting settings[] = {
      {"bounces/0/amplitude", 2.0, 1.0},         {"bounces/0/amplitude", -3.0, -1.0},
      {"bounces/0/delay", -1e-9, 0.0},           {"bounces/0/delay", 1e-6, 248.0 / kRate},
      {"bounces/0/delay", 5.1e-9, 12.0 / kRate},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(std::string(s.path) + " " + std::to_string(s.written));
    setDouble(module_, s.path, s.written);
    EXPECT_DOUBLE_EQ(getDouble(module_, s.path), s.read);
  }
  // Time constants and amplitudes become values the device's coefficients
  // represent: near what was written, rarely equal to it.
  struct Snapped {
    const char* path;
    double written;
    double low, high;  // the read-back lies in [low, high] and differs from written
  };
  const Snapped snapped[] = {
      {"exponentials/0/timeconstant", 20e-9, 19e-9, 21e-9},
      {"exponentials/0/amplitude", 0.1, 0.099, 0.101},
      {"highpass/0/timeconstant", 1e-12, 2.08e-10, 2.09e-10},
  };
  for (const Snapped& s : snapped) {
    SCOPED_TRACE(s.path);
    setDouble(module_, s.path, s.written);
    const double read = getDouble(module_, s.path);
    EXPECT_NE(read, s.written);
    EXPECT_GE(read, s.low);
    EXPECT_LE(read, s.high);
  }
  setVector("fir/coefficients", std::vector<double>(50, 0.5));
  EXPECT_EQ(getVector("fir/coefficients"), std::vector<double>(40, 0.5));
  setVector("fir/coefficients", {0.25, -0.25});
  std::vector<double> padded(40, 0.0);
  padded[0] = 0.25;
  padded[1] = -0.25;
  EXPECT_EQ(getVector("fir/coefficients"), padded);
  // FIR coefficients are realised in steps of 2^-15 within -4 to 4; NaN is 0.
  const std::vector<double> written = {0.01, 10, 50, -10, std::nan(""), -0.1, 3.99999, 0.5};
  const std::vector<double> realised = {328.0 / 32768, 4, 4, -4, 0, -3277.0 / 32768, 4, 0.5};
  setVector("fir/coefficients", written);
  const std::vector<double> read = getVector("fir/coefficients");
  ASSERT_EQ(read.size(), 40u);
  for (std::size_t k = 0; k < realised.size(); ++k) EXPECT_EQ(read[k], realised[k]) << written[k];
}

// The advisor's rate without a device.
TEST_F(PrecompensationPage, TheRateWithoutADevice) {
  EXPECT_EQ(getDouble(module_, "samplingfreq"), kRate);
  const Waves w = waves();
  ASSERT_GE(w.initial.size(), 2u);
  EXPECT_NEAR(w.initial[1].grid - w.initial[0].grid, 1.0 / kRate, 1e-22);
}

class PrecompensationWithDevice : public PrecompensationPage {
 protected:
  sim::SimConfig config() override {
    sim::SimConfig config;
    sim::DeviceSetup device;
    device.serial = "dev2000";
    device.type = "KPGEN4";
    config.devices.push_back(device);
    return config;
  }
};

// Once "device" is set, the advisor works at the device's AWG sample clock
// and builds its input on that grid.
TEST_F(PrecompensationWithDevice, TheRateFollowsTheDevicesSampleClock) {
  ASSERT_EQ(vqAPISetValueD(handle_, "/dev2000/system/clocks/sampleclock/freq", 2.0e9), 0u) << lastError();
  EXPECT_EQ(getDouble(module_, "samplingfreq"), kRate);
  setString(module_, "device", "dev2000");
  ASSERT_TRUE(testing::eventually([&] { return getDouble(module_, "samplingfreq") == 2.0e9; }));
  // The module thread rebuilds the input once it has taken the new rate.
  Waves w;
  EXPECT_TRUE(testing::eventually([&] {
    w = waves();
    return w.initial.size() == 1500u && w.initial[0].grid == -96.0 / 2.0e9;
  }));
  ASSERT_EQ(w.initial.size(), 1500u);
  EXPECT_DOUBLE_EQ(w.initial[1499].grid, 1403.0 / 2.0e9);
}

// The "nodes" source: wave "waveindex" of AWG core awgindex / 2, channel
// awgindex mod 2 of the wave's channels (channel 0 for a one-channel wave),
// its 16-bit samples divided by 32767 on the grid k / samplingfreq; the
// module writes the points it made into "length" (200 for a shorter wave).
TEST_F(PrecompensationWithDevice, AnAwgWaveIsTheInput) {
  struct Wave {
    std::int64_t awgindex;
    int channels;
    const char* markerBits;
    int samples;
    std::int64_t length;  // what "length" then reads
  };
  const Wave waves_[] = {
      {0, 1, "0", 300, 300},
      {1, 1, "0", 150, 200},
      {1, 2, "0;0", 250, 250},
      {0, 2, "3", 240, 240},  // a marker word after every sample
  };
  // The grid follows the advisor's rate, here the device's clock; the
  // input's own rate is the manual source's alone.
  ASSERT_EQ(vqAPISetValueD(handle_, "/dev2000/system/clocks/sampleclock/freq", 2.0e9), 0u) << lastError();
  setDouble(module_, "wave/input/samplingfreq", 1e6);
  setString(module_, "device", "dev2000");
  ASSERT_TRUE(testing::eventually([&] { return getDouble(module_, "samplingfreq") == 2.0e9; }));
  for (const Wave& wave : waves_) {
    SCOPED_TRACE(wave.awgindex * 1000 + wave.samples);
    const std::string bits = wave.markerBits;
    const int stride = wave.channels + (bits == "0" || bits == "0;0" ? 0 : 1);
    std::vector<std::uint16_t> words;
    for (int k = 0; k < wave.samples * stride; ++k) {
      words.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(k * 37 - 9000)));
    }
    ASSERT_EQ(vqAPISetVector(handle_, "/dev2000/awgs/0/waveform/waves/0", words.data(), VQ_VECTOR_ELEMENT_TYPE_UINT16,
                             words.size()),
              0u)
        << lastError();
    const std::string descriptors = "{\"waveforms\":[{\"channels\":\"" + std::to_string(wave.channels) +
                                    "\",\"length\":\"" + std::to_string(wave.samples) + "\",\"marker_bits\":\"" +
                                    wave.markerBits + "\"}]}";
    ASSERT_EQ(vqAPISetVector(handle_, "/dev2000/awgs/0/waveform/descriptors", descriptors.data(),
                             VQ_VECTOR_ELEMENT_TYPE_ASCIIZ, descriptors.size()),
              0u)
        << lastError();
    setInt(module_, "wave/input/source", 0);
    setInt(module_, "wave/input/awgindex", wave.awgindex);
    setInt(module_, "wave/input/source", 2);
    std::vector<docs::WavePoint> initial;
    ASSERT_TRUE(testing::eventually([&] {
      initial = PrecompensationWithDevice::waves().initial;
      // The AWG wave's grid starts at 0, the step's before it.
      return initial.size() == static_cast<std::size_t>(wave.samples) && initial.front().grid == 0.0;
    })) << initial.size();
    EXPECT_EQ(getInt(module_, "wave/input/length"), wave.length);
    const int channel = wave.awgindex % 2 < wave.channels ? static_cast<int>(wave.awgindex % 2) : 0;
    for (int k = 0; k < wave.samples; ++k) {
      const auto word = static_cast<std::int16_t>(words[static_cast<std::size_t>(k * stride + channel)]);
      EXPECT_DOUBLE_EQ(initial[static_cast<std::size_t>(k)].x, word / 32767.0) << k;
      EXPECT_DOUBLE_EQ(initial[static_cast<std::size_t>(k)].grid, k / 2.0e9) << k;
    }
  }
}

// "awgindex" is 0 to 8 and "waveindex" 0 to 16000; a larger value is taken
// as the bound.
TEST_F(PrecompensationWithDevice, TheWaveChoiceHasItsBounds) {
  setInt(module_, "wave/input/awgindex", 9);
  EXPECT_EQ(getInt(module_, "wave/input/awgindex"), 8);
  setInt(module_, "wave/input/awgindex", 0);
  setString(module_, "device", "dev2000");
  setInt(module_, "wave/input/waveindex", 16001);
  EXPECT_EQ(getInt(module_, "wave/input/waveindex"), 16000);
}

}  // namespace
}  // namespace vantrel
