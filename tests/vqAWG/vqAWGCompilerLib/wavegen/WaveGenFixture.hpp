// A generator on a fresh wavetable that records its warnings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

class WaveGenTest : public ::testing::Test {
 protected:
  WaveGenTest()
      : constants(getDeviceConstants(awgkind::morzan)),
        table(std::make_shared<Wavetable>(&constants)),
        gen(table, [this](const std::string& text) { warnings.push_back(text); }) {}

  // Runs a function and returns its registered signal.
  const Signal& run(const std::string& name, const std::vector<Value>& args) { return gen.call(name, args)->signal; }
  // Registers samples as a one-channel generated wave and returns its name.
  std::string wave(const std::vector<double>& samples) {
    return table
        ->newWaveform(Signal(samples, 1), "vect", {Value(static_cast<std::uint32_t>(samples.size())), Value(++serial_)})
        ->name;
  }
  std::string registered(const Signal& s) { return table->newWaveform(s, "test", {Value(++serial_)})->name; }

  // The text of the exception `name(args)` raises, with its kind.
  template <class E>
  std::string failure(const std::string& name, const std::vector<Value>& args) {
    try {
      gen.call(name, args);
    } catch (const E& e) {
      return e.what();
    }
    ADD_FAILURE() << name << " did not raise the expected exception";
    return {};
  }

  DeviceConstants constants;
  std::shared_ptr<Wavetable> table;
  std::vector<std::string> warnings;
  WaveformGenerator gen;

 private:
  std::int32_t serial_ = 0;
};

inline void expectSamples(const Signal& s, const std::vector<double>& expected, double tolerance = 1e-12) {
  ASSERT_EQ(s.samples.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(s.samples[i], expected[i], tolerance) << "entry " << i;
}

}  // namespace vantrel
