// The waveform functions of the Zarmo language ("sine", "join",
// "placeholder", ...): a registry of 33 handlers, each turning constant
// argument values into a Signal, and the calling interface that runs a
// handler and registers its result in the compilation's wavetable (reusing an
// identical earlier result where allowed). One generator per compiler, used
// by the compiling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/compiler/CompileCancelCallback.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerServices.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Signal.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGUtils/Value.hpp"

namespace vantrel {

// Periodic ramp of N samples: rises 0 -> A over `rise` of each period, falls
// to -A, rises back to 0; P periods, rise fraction w, phase offset phi.
Signal rampShape(std::uint32_t n, double amplitude, double periods, double riseFraction, double phase);

// Marsaglia polar deviates from a 64-bit engine; the second deviate of a
// pair is cached (unscaled) for the next call.
class NormalDeviate {
 public:
  double operator()(std::mt19937_64& engine, double mean, double deviation);

 private:
  double cached_ = 0.0;
  bool hasCached_ = false;
};

class WaveformGenerator : public WaveformFunctions {
 public:
  using Arguments = std::vector<Value>;
  using Handler = std::function<Signal(const Arguments&)>;
  using WarningSink = std::function<void(const std::string&)>;

  // Fills the registry; `warningSink` receives every warning as finished
  // text (an empty sink raises std::bad_function_call when a warning comes).
  WaveformGenerator(std::shared_ptr<Wavetable> wavetable, WarningSink warningSink);

  // --- calling interface ---
  // A registered or deprecated function name.
  bool exists(const std::string& name) const override;
  // Runs (or reuses) the named function. WaveformGeneratorValueException 210
  // for an unknown name; handler errors pass through, nothing registered.
  std::shared_ptr<Waveform> call(const std::string& name, const Arguments& arguments);
  // The reuse rule around any handler; the result is checked for samples
  // that are not a number (WaveformGeneratorException naming `name`).
  std::shared_ptr<Waveform> makeWaveform(const std::string& name, const Arguments& arguments, const Handler& handler);
  // Registers (or reuses) an all-zero waveform of that length, marked for load.
  void makeZeroWave(std::uint32_t length);
  // call() wrapped as one wave value naming the waveform.
  EvalResultsPtr generateResult(const std::string& function, const std::vector<Value>& arguments) override;

  // The combiners of the play built-ins (bound as handlers).
  Signal interleaveWaves(const Arguments& arguments);
  Signal growWaves(const Arguments& arguments);

  // --- argument readers (descriptor like "2 (phase offset)") ---
  double argDouble(const Value& v, const std::string& descriptor, const std::string& function) const;
  double argAmplitude(const Value& v, const std::string& descriptor, const std::string& function) const;
  std::int32_t argInt(const Value& v, std::int64_t number, const std::string& descriptor,
                      const std::string& function) const;
  std::uint32_t argUnsigned(const Value& v, std::int64_t number, const std::string& descriptor,
                            const std::string& function) const;
  // The "length" and optional "amplitude" that lead most shapes' arguments;
  // the caller has checked the count. `next` indexes the first argument after.
  struct LeadingArguments {
    std::uint32_t length;
    double amplitude;
    std::size_t next;
  };
  LeadingArguments argLengthAndAmplitude(const Arguments& a, bool withAmplitude, const std::string& function) const;
  std::shared_ptr<Waveform> argWave(const Value& v, std::int64_t number, const std::string& descriptor,
                                    const std::string& function) const;

  // --- handlers, one per function ---
  Signal zeros(const Arguments& a);
  Signal ones(const Arguments& a);
  Signal sine(const Arguments& a);
  Signal cosine(const Arguments& a);
  Signal sinc(const Arguments& a);
  Signal ramp(const Arguments& a);
  Signal sawtooth(const Arguments& a);
  Signal triangle(const Arguments& a);
  Signal gauss(const Arguments& a);
  Signal drag(const Arguments& a);
  Signal blackman(const Arguments& a);
  Signal hamming(const Arguments& a);
  Signal hann(const Arguments& a);
  Signal rect(const Arguments& a);
  Signal chirp(const Arguments& a);
  Signal mask(const Arguments& a);
  Signal marker(const Arguments& a);
  Signal rand(const Arguments& a);
  Signal randomGauss(const Arguments& a);
  Signal randomUniform(const Arguments& a);
  Signal lfsrGaloisMarker(const Arguments& a);
  Signal rrc(const Arguments& a);
  Signal vect(const Arguments& a);
  Signal placeholder(const Arguments& a);
  Signal join(const Arguments& a);
  Signal add(const Arguments& a);
  Signal interleave(const Arguments& a);
  Signal scale(const Arguments& a);
  Signal multiply(const Arguments& a);
  Signal cut(const Arguments& a);
  Signal flip(const Arguments& a);
  Signal filter(const Arguments& a);
  Signal circshift(const Arguments& a);

  // Names in registration order (the 33 functions).
  const std::vector<std::string>& functionNames() const { return names_; }

  std::unordered_map<std::string, Handler> functions;
  std::unordered_map<std::string, std::string> deprecatedNames;
  std::set<std::string> noReuseNames;
  std::shared_ptr<Wavetable> wavetable;
  WarningSink warningSink;
  std::weak_ptr<CompileCancelCallback> cancelCallback;

 private:
  void warn(const std::string& text) const { warningSink(text); }
  // Shared forms: periodic functions, peaked functions, noise.
  Signal periodic(const Arguments& a, const std::string& function, bool isCosine, double riseFraction, bool ramped);
  Signal peaked(const Arguments& a, const std::string& function, bool derivative);
  Signal markerBytes(const Arguments& a, const std::string& function, const char* first, const char* second);
  Signal window(const Arguments& a, const std::string& function, int kind);
  Signal noise(const Arguments& a, const std::string& function, bool ownGenerator);
  // Element-wise combination of "add" and "multiply".
  Signal combine(const Arguments& a, const std::string& function, bool product);

  std::vector<std::string> names_;
};

}  // namespace vantrel
