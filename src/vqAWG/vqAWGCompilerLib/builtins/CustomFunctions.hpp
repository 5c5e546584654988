// The built-in functions of the sequencer language: the registry of built-in
// names and their dispatch (device commands, compile-time math, waveform
// functions called by name), the conventions every handler shares, and the
// state the handlers collect during one compilation (external triggering
// mode, written device nodes, required device options). One CustomFunctions
// per compilation, used by the compiling thread only; not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/MathCompiler.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerServices.hpp"
#include "vqAWG/vqAWGCompilerLib/regmaps/RegisterMaps.hpp"

namespace vantrel {

class AsmCommands;
class Wavetable;
class WaveformGenerator;
struct AsmEntry;
struct ChannelWaveform;
struct Waveform;

// External triggering mode of a program: decided by its first DIO or QSync
// built-in and kept for the rest of the compilation.
enum class ExternalTriggering : std::int32_t { undecided = 0, dio = 1, qsync = 2 };

// Sets of AWG device kinds, one bit per kind.
namespace devset {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t velmar = awgkind::velmar;
inline constexpr std::uint32_t morzan = awgkind::morzan;
inline constexpr std::uint32_t velmarDrosik = awgkind::velmar | awgkind::drosik;  // 5
inline constexpr std::uint32_t drosik = awgkind::drosik;
inline constexpr std::uint32_t allButVelmar = 62;
inline constexpr std::uint32_t allButPantorQa = 55;
inline constexpr std::uint32_t all = 63;
inline constexpr std::uint32_t morzanPantorSg = awgkind::morzan | awgkind::pantorSg | awgkind::pantorQcSg;  // 50
inline constexpr std::uint32_t pantor = awgkind::pantorQa | awgkind::pantorSg | awgkind::pantorQcSg;        // 56
inline constexpr std::uint32_t drosikPantorQa = awgkind::drosik | awgkind::pantorQa;                        // 12
inline constexpr std::uint32_t loggers =
    awgkind::morzan | awgkind::drosik | awgkind::pantorSg | awgkind::pantorQcSg;  // 54
inline constexpr std::uint32_t velmarMorzanDrosik = 7;
inline constexpr std::uint32_t velmarMorzan = awgkind::velmar | awgkind::morzan;  // 3
inline constexpr std::uint32_t pantorQaOnly = awgkind::pantorQa;
// The sequencer generation that waits on trigger indices and counts waits at
// address 105 (the others use trigger masks and the wait counter).
inline constexpr std::uint32_t indexedTriggers = awgkind::morzan | pantor;  // 58
}  // namespace devset

// The bits of the value rounded to single precision (infinities beyond the
// float range).
std::uint32_t singlePrecisionBits(double x);
// Degrees as the signed 23-bit fraction of a turn that phase registers hold
// (+180 gives 0x400000, -180 0xFFC00000). NaN and infinities raise
// NotANumberCast.
std::uint32_t phaseWord(double degrees);

// Reseeds the engine with one number drawn from the system's random device.
// Failures of the device surface as the standard library's exceptions.
void seedRandomEngineFromDevice(std::mt19937_64& engine);

class CustomFunctions final : public BuiltinFunctions {
 public:
  using Arguments = std::vector<EvalResultValue>;
  using ScopePtr = std::shared_ptr<Resources>;
  using WarningSink = std::function<void(const std::string&)>;
  using Handler = EvalResultsPtr (CustomFunctions::*)(const Arguments&, const ScopePtr&);

  // config and constants are kept by reference and must outlive the object.
  // The wave table is the compilation's; the waveform generator (shared
  // with the Compiler) serves the waveform functions and the waveforms the
  // play built-ins combine.
  CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& constants,
                  std::shared_ptr<Wavetable> wavetable, std::shared_ptr<WaveformGenerator> waveformGenerator);
  ~CustomFunctions() override;
  CustomFunctions(const CustomFunctions&) = delete;
  CustomFunctions& operator=(const CustomFunctions&) = delete;

  // --- BuiltinFunctions ---
  bool exists(const std::string& name) const override;
  EvalResultsPtr call(const std::string& name, const Arguments& arguments, const ScopePtr& scope) override;
  void setStaticResources(const std::shared_ptr<StaticResources>& resources) override;
  std::vector<std::uint32_t> nodeAddresses() const override { return nodes; }
  void attach(std::shared_ptr<AsmCommands> commands, std::function<void(const std::string&)> warning) override;

  // The waveform bridge: `name` called like generate(name, arguments...).
  EvalResultsPtr callWaveformFunction(const std::string& name, const Arguments& arguments, const ScopePtr& scope);

  // --- conventions shared by the handlers ---
  // Message 70 unless the compilation's device kind is in `allowed`.
  void checkDevice(const std::string& name, std::uint32_t allowed) const;
  // Warning 240 below `minimum`, else warning 224 when not aligned.
  void checkWaveformLength(const std::shared_ptr<Waveform>& waveform, std::uint32_t minimum) const;
  // Message 239 for a waveform shorter than the playWaveDigTrigger minimum.
  void checkDigTriggerLength(const std::shared_ptr<Waveform>& waveform) const;
  // Takes the triggering mode, or message 76 when the other one was taken.
  void claimTriggering(ExternalTriggering mode);
  // A fresh result holding the one value {varType, empty}.
  static EvalResultsPtr makeEvalResults(std::int32_t varType);
  // On the kinds with a second-argument store and with exactly two
  // arguments: the second (its register, or its value in a new register)
  // stored to address 111.
  EvalResultsPtr storeSecondArgument(const Arguments& arguments, EvalResultsPtr result) const;
  // The length rounded up to the granularity (warning 225 when it changes).
  std::uint32_t alignPlayLength(std::uint32_t length) const;
  void warn(const std::string& text) const;

  bool isKind(std::uint32_t set) const { return (static_cast<std::uint32_t>(config.deviceType) & set) != 0; }
  // An integer predefined constant read through the scope.
  static std::int32_t constantInt(const ScopePtr& scope, const std::string& name);
  // A new register holding the value (addi from R0); its entries go to `result`.
  std::int32_t loadConstant(EvalResults& result, const Value& value) const;
  std::int32_t loadConstant(EvalResults& result, std::int32_t value) const;

  // The waveform one core plays for the waveform values of its list: the
  // waveform itself, or the values interleaved (or grown to `playLength`)
  // into a generated one, registered in the compilation's table for the own
  // core and in the private table for the others. Message 154 when wider
  // than a core; 233 without any waveform.
  std::shared_ptr<Waveform> buildCoreWaveform(const Arguments& values, std::uint16_t channelsPerCore, bool auxiliary,
                                              const std::string& functionName, std::uint32_t playLength,
                                              bool otherCore);
  const std::shared_ptr<Wavetable>& wavetable() const { return wavetable_; }
  const std::shared_ptr<Wavetable>& privateWavetable() const { return privateWavetable_; }

  // --- state read after the evaluation ---
  const AWGCompilerConfig& config;
  const DeviceConstants& deviceConstants;
  ExternalTriggering externalTriggering = ExternalTriggering::undecided;
  std::vector<std::uint32_t> nodes;       // (register address, words) per written node
  std::set<std::string> requiredOptions;  // device options the program depends on

 private:
  void registerBuiltins();

  // handlers (one per built-in; several names may share one)
  EvalResultsPtr wait(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitWave(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitPlayQueueEmpty(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitAnaTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitDigTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitDIOTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitQSyncTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitCntTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getAnaTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getDigTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr readTriggerBit(const Arguments& a, const ScopePtr& s, const std::string& name, bool digital);

  EvalResultsPtr setRate(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setPrecompClear(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr now(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr at(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr error(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr info(const Arguments& a, const ScopePtr& s);
  std::string formatMessageText(const Arguments& a, const std::string& name) const;
  AsmEntry messageEntry(const std::string& text, bool isError) const;
  EvalResultsPtr lock(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr unlock(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr lockOrUnlock(const Arguments& a, bool locking);
  EvalResultsPtr sync(const Arguments& a, const ScopePtr& s);

  EvalResultsPtr setDIO(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getDIO(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getDIOTriggered(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getQSyncData(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getFeedback(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr readQSync(const Arguments& a, const ScopePtr& s, const std::string& name, bool feedback);
  EvalResultsPtr setUserReg(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getUserReg(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getSweeperLength(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getCnt(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setInt(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setDouble(const Arguments& a, const ScopePtr& s);

  // play built-ins
  enum class PlayMode { prefetch = 0, play = 1, playNow = 3, digTrigger = 4 };
  enum class IndexedPlayMode { play = 1, auxiliary = 2, playNow = 3 };
  EvalResultsPtr prefetch(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWave(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWaveNow(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWaveDigTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playOrPrefetch(const Arguments& a, const ScopePtr& s, PlayMode mode);
  EvalResultsPtr prefetchIndexed(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWaveIndexed(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWaveIndexedNow(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playAuxWaveIndexed(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playIndexed(const Arguments& a, const ScopePtr& s, IndexedPlayMode mode);
  Arguments auxiliarySlots(const std::vector<ChannelWaveform>& entries, std::uint16_t slotCount);
  EvalResultsPtr playAuxWave(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playDIOWave(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWaveDIO(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playWaveQSync(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playZero(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playHold(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr playZeroOrHold(const Arguments& a, bool hold);
  EvalResultsPtr assignWaveIndex(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setWaveDIO(const Arguments& a, const ScopePtr& s);
  // Cycles a play of `length` samples at `rate` lasts.
  std::int32_t playTimeCycles(std::uint32_t length, std::int32_t rate) const;
  // addi R, R0, cycles; st R, 30 (the play time of a core without waveform).
  EvalResultsPtr emitPlayTimeWait(std::int32_t cycles) const;
  // Appends the marker; its node becomes the result's prefetch node or
  // follows the one it has.
  static void appendMarker(EvalResults& result, AsmEntry marker);

  // oscillators, sine phases, frequencies
  EvalResultsPtr waitDemodOscPhase(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitSineOscPhase(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr waitDemodSample(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr resetOscPhase(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setSinePhase(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr incrementSinePhase(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr sinePhase(const Arguments& a, const std::string& name, std::uint32_t address0, std::uint32_t address1);
  EvalResultsPtr configFreqSweep(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setSweepStep(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setOscFreq(const Arguments& a, const ScopePtr& s);
  // f * 2^48 / sample rate, truncated; message 107 for argument
  // `argumentIndex` when beyond 64 bits.
  std::uint64_t phaseIncrement(double frequency, std::uint64_t argumentIndex, const std::string& name) const;
  // Low word to `lowAddress`, high word to `highAddress`, through one register.
  void storeWordPair(std::uint64_t value, std::uint32_t lowAddress, std::uint32_t highAddress,
                     EvalResults& result) const;
  void appendWaitCycles(std::int32_t cycles, EvalResults& result) const;
  // Message 107 (argument 0) unless 0 <= index <= last oscillator.
  void checkOscillatorIndex(const EvalResultValue& argument, const std::string& name) const;
  void noteFrequencyNode(std::int32_t oscillator);

  // readout, command table, logger, pseudo-random generator
  EvalResultsPtr waitQAResultTrigger(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getQAResult(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr startQAResult(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr startQAMonitor(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr startQA(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr executeTableEntry(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr resetRTLoggerTimestamp(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setPRNGSeed(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr setPRNGRange(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr getPRNGValue(const Arguments& a, const ScopePtr& s);

  EvalResultsPtr setID(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr generate(const Arguments& a, const ScopePtr& s);
  EvalResultsPtr randomSeed(const Arguments& a, const ScopePtr& s);

 public:
  // Core synchronisation after a write that other cores must see.
  void appendCoreSync(EvalResults& result) const;

  // --- device node writes and register addresses ---
  // The write of a device node from the program: resolves the path (a
  // "/N/" prefix names a core of the group), converts the value to the
  // node's format and emits a direct register write or a trap request.
  // Raises messages 124 to 129 and 211; warns with 125.
  EvalResultsPtr writeNode(const EvalResultValue& path, const EvalResultValue& value, const EvalResultValue& extra,
                           const ScopePtr& scope);
  // Builds the register map of the device kind once (message 211 for a kind
  // without one).
  void loadNodeAddressMap();
  // The record of a path; message 128 (value exception, index 0) when absent.
  NodeAddress getNodeAddress(const std::string& path);
  // Adds (address, words) to `nodes` unless the address is listed already.
  void recordNodeWrite(std::uint32_t address, std::uint32_t words);
  // Records the node of `key` for a built-in that writes it through its own
  // instructions; a key the map lacks is reported as a warning.
  void noteNodeWrite(const std::string& key);
  // Whether the device has the option; a present option becomes required.
  bool hasOption(const std::string& name);
  bool isOscillatorMaskValid(std::uint32_t mask);
  std::uint32_t defaultOscillatorMask();
  // DEVICE_SAMPLE_RATE of the program when defined, else the device's.
  double sampleRate() const;

 private:
  std::shared_ptr<StaticResources> staticResources_;
  std::shared_ptr<Wavetable> wavetable_;
  std::shared_ptr<Wavetable> privateWavetable_;
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
  std::shared_ptr<AsmCommands> asmCommands_;
  std::unordered_map<std::string, Handler> builtins_;
  std::unordered_map<std::string, std::vector<std::string>> deprecatedNames_;
  std::set<std::string> fifoRefusedNames_;
  MathCompiler mathCompiler_;
  std::unique_ptr<NodeAddressMap> registerMap_;  // built on first use
  WarningSink warn_;
};

}  // namespace vantrel
