// The precompensation advisor ("precompensationAdvisor"): simulates the
// precompensation filters of one AWG output on an input wave (a unit step,
// a unit impulse, a wave stored in the device's AWG, or a vector the user
// gives) and publishes three waves: the input ("wave/output/initialwave"),
// the input after the enabled filters ("wave/output/forwardwave") and after
// their inverses ("wave/output/backwardwave").
//
// Threads: the work happens in the parameters' change callbacks, on the
// module thread (and once in the constructor, before the thread starts);
// every change recomputes the waves at once. The module thread's step only
// polls the device for its sample clock and its AWG wave descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/advisors/precomp/PrecompFilterModel.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

class CoreNodeTree;

namespace precomp {

inline constexpr std::int64_t kSourceStep = 0;
inline constexpr std::int64_t kSourceImpulse = 1;
inline constexpr std::int64_t kSourceNodes = 2;
inline constexpr std::int64_t kSourceManual = 3;
inline constexpr std::int64_t kMinWaveLength = 200;
inline constexpr std::int64_t kMaxWaveLength = 10000000;
// Points of step and impulse waves before t = 0.
inline constexpr std::int64_t kPointsBeforeZero = 96;

// One entry of an AWG core's waveform descriptor document.
struct AwgWaveDescriptor {
  std::uint64_t channels = 0;
  std::uint64_t length = 0;
  bool markers = false;
};

// The entries of the "waveforms" array of a descriptor text, in document
// order. A text that is not JSON throws boost::property_tree::json_parser_error;
// a missing member or a value that is no unsigned decimal number throws too.
std::vector<AwgWaveDescriptor> parseAwgDescriptors(const std::string& text);

// The samples of one channel of a wave node's little-endian 16-bit words,
// scaled by 1/32767: stride channels (+1 with markers), channel awgIndex mod 2
// when the wave has that channel, else channel 0.
std::vector<double> extractAwgChannel(const std::vector<std::uint8_t>& bytes, std::uint64_t channels, bool markers,
                                      std::int64_t awgIndex);

}  // namespace precomp

class PrecompAdvisor : public BasicCoreModule, public SharedMaker<PrecompAdvisor> {
 public:
  static constexpr const char* kModuleName = "precompensationAdvisor";

  PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                 const std::string& extraText);
  ~PrecompAdvisor() override;

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return 0.5; }

 private:
  // Change callbacks (module thread).
  void onFilterEnableChanged();
  void onExponentialChanged();
  void onHighpassChanged();
  void onBounceChanged();
  void onFirCoefficientsChanged();
  void onInputChanged();
  void onAwgIndexChanged();
  void onWaveIndexChanged();
  void onLatencyEnableChanged();
  void onSamplingFreqChanged();
  void onDeviceChanged();

  void makeStepWave();
  void makeImpulseWave();
  void requestAwgDescriptors();
  bool resampleInputVector();
  void processAwgDescriptors(CoreNodeTree& nodes);
  void loadAwgWave(std::uint64_t channels, bool markers);
  void setInitialWaveFromAwg();
  void clampLengthSilently();

  void calculate();
  void updateLatency();
  void applyLatency();

  precomp::PrecompSettings settings() const;
  double fs() const noexcept { return samplingFreq_->get(); }
  // Publishes grid, x and zeros as y; the wave takes over the storage of
  // vectors passed as temporaries or moved.
  void publish(ModuleParamCoreAdvisorWave& param, std::vector<double> grid, std::vector<double> x);
  std::string fill(const char* pathTemplate) const;

  std::vector<double> awgWave_;
  std::uint64_t awgLoadMarker_ = 0;
  // Entries into the two snapping callbacks: a snapping set whose value is
  // within the change tolerance runs no callback, and the caller then
  // recalculates itself.
  std::uint64_t highpassPasses_ = 0;
  std::uint64_t bouncePasses_ = 0;

  std::array<std::shared_ptr<ModuleParamInt>, precomp::kNumExponentials> expEnable_;
  std::array<std::shared_ptr<ModuleParamDouble>, precomp::kNumExponentials> expTimeConstant_;
  std::array<std::shared_ptr<ModuleParamDouble>, precomp::kNumExponentials> expAmplitude_;
  std::shared_ptr<ModuleParamInt> highpassEnable_;
  std::shared_ptr<ModuleParamDouble> highpassTimeConstant_;
  std::shared_ptr<ModuleParamInt> bounceEnable_;
  std::shared_ptr<ModuleParamDouble> bounceDelay_;
  std::shared_ptr<ModuleParamDouble> bounceAmplitude_;
  std::shared_ptr<ModuleParamInt> firEnable_;
  std::shared_ptr<ModuleParamVector<double>> firCoefficients_;
  std::shared_ptr<ModuleParamVector<double>> inputVector_;
  std::shared_ptr<ModuleParamDouble> inputSamplingFreq_;
  std::shared_ptr<ModuleParamDouble> inputDelay_;
  std::shared_ptr<ModuleParamDouble> inputGain_;
  std::shared_ptr<ModuleParamDouble> inputOffset_;
  std::shared_ptr<ModuleParamString> statusString_;
  std::shared_ptr<ModuleParamInt> length_;
  std::shared_ptr<ModuleParamInt> source_;
  std::shared_ptr<ModuleParamInt> awgIndex_;
  std::shared_ptr<ModuleParamInt> waveIndex_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> initialWave_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> forwardWave_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> backwardWave_;
  std::shared_ptr<ModuleParamInt> latencyEnable_;
  std::shared_ptr<ModuleParamDouble> latencyValue_;
  std::shared_ptr<ModuleParamDouble> samplingFreq_;
  std::shared_ptr<ModuleParamString> device_;
};

}  // namespace vantrel
