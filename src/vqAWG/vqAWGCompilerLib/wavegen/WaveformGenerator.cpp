/*
 * Turns a call by function name into a waveform registered in the wavetable. The constructor fills
 * a map from names to handlers, call looks the name up, and makeWaveform either returns an earlier
 * result for the same name and arguments or runs the handler and registers its signal. Handlers
 * read arguments through the arg methods, which turn failed conversions into exceptions naming the
 * argument and function. Waveforms pass between calls as strings holding their names. The
 * combiners build signals frame by frame from waveforms in the table, and the ramp and
 * normal-deviate routines serve the generators.
 */
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveArguments.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/VarType.hpp"

namespace vantrel {

using namespace wavegen;

// Both arguments are taken by value and moved into the members, so the generator shares ownership
// of the wavetable with its creator.
WaveformGenerator::WaveformGenerator(std::shared_ptr<Wavetable> table, WarningSink sink)
    : wavetable(std::move(table)), warningSink(std::move(sink)) {
  using Member = Signal (WaveformGenerator::*)(const Arguments&);
  // Adding a function means adding a row here; the row order is also the order of names_.
  const std::pair<const char*, Member> registry[] = {
      {"zeros", &WaveformGenerator::zeros},
      {"ones", &WaveformGenerator::ones},
      {"sine", &WaveformGenerator::sine},
      {"cosine", &WaveformGenerator::cosine},
      {"sinc", &WaveformGenerator::sinc},
      {"ramp", &WaveformGenerator::ramp},
      {"sawtooth", &WaveformGenerator::sawtooth},
      {"triangle", &WaveformGenerator::triangle},
      {"gauss", &WaveformGenerator::gauss},
      {"drag", &WaveformGenerator::drag},
      {"blackman", &WaveformGenerator::blackman},
      {"hamming", &WaveformGenerator::hamming},
      {"hann", &WaveformGenerator::hann},
      {"rect", &WaveformGenerator::rect},
      {"chirp", &WaveformGenerator::chirp},
      {"mask", &WaveformGenerator::mask},
      {"marker", &WaveformGenerator::marker},
      {"rand", &WaveformGenerator::rand},
      {"randomGauss", &WaveformGenerator::randomGauss},
      {"randomUniform", &WaveformGenerator::randomUniform},
      {"lfsrGaloisMarker", &WaveformGenerator::lfsrGaloisMarker},
      {"rrc", &WaveformGenerator::rrc},
      {"vect", &WaveformGenerator::vect},
      {"placeholder", &WaveformGenerator::placeholder},
      {"join", &WaveformGenerator::join},
      {"add", &WaveformGenerator::add},
      {"interleave", &WaveformGenerator::interleave},
      {"scale", &WaveformGenerator::scale},
      {"multiply", &WaveformGenerator::multiply},
      {"cut", &WaveformGenerator::cut},
      {"flip", &WaveformGenerator::flip},
      {"filter", &WaveformGenerator::filter},
      {"circshift", &WaveformGenerator::circshift},
  };
  for (const auto& [name, member] : registry) {
    // Each handler captures this, so the map is tied to this very object. In a copied or moved
    // generator the handlers would still call the original one.
    functions.emplace(name, [this, member](const Arguments& a) { return (this->*member)(a); });
    names_.emplace_back(name);
  }
  // Maps an old name to the one that its warning suggests. The old names also stay in the
  // registry, so a call runs its own handler and not the replacement: rand keeps its private
  // generator.
  deprecatedNames = {{"mask", "marker"}, {"rand", "randomGauss"}};
  // Calls to these names produce a new waveform every time, even with equal arguments, because
  // makeWaveform skips its lookup for them.
  noReuseNames = {"placeholder", "rand", "randomGauss", "randomUniform"};
}

bool WaveformGenerator::exists(const std::string& name) const {
  return functions.count(name) != 0 || deprecatedNames.count(name) != 0;
}

// Entry point for a call by name. The deprecation warning comes before the lookup, so it is
// repeated on each call, even when the waveform itself is reused.
std::shared_ptr<Waveform> WaveformGenerator::call(const std::string& name, const Arguments& arguments) {
  const auto deprecated = deprecatedNames.find(name);
  if (deprecated != deprecatedNames.end()) {
    warn(formatErrorMessage(msg::deprecatedFunction, name, deprecated->second));
  }
  const auto handler = functions.find(name);
  if (handler == functions.end()) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::unknownFunction, name), 0);
  }
  return makeWaveform(name, arguments, handler->second);
}

// Reuses or creates the waveform. When an earlier one matches, the handler does not run, so
// warnings it would raise about its arguments are not repeated. If the handler throws, nothing has
// been registered.
std::shared_ptr<Waveform> WaveformGenerator::makeWaveform(const std::string& name, const Arguments& arguments,
                                                          const Handler& handler) {
  if (noReuseNames.count(name) == 0) {
    if (auto reused = wavetable->findGeneratedWaveform(name, arguments)) {
      // A reused waveform is one object shared by several calls; the counter records each further
      // use.
      ++reused->useCount;
      return reused;
    }
  }
  Signal signal = handler(arguments);
  // A sample that is not a number has no device word: refuse it here, where
  // the function that made it can still be named.
  const std::int64_t nan = firstNanSample(signal);
  if (nan >= 0) {
    throw WaveformGeneratorException("function '" + name + "' produced a sample that is not a number (entry " +
                                     std::to_string(nan) + ")");
  }
  return wavetable->newWaveform(signal, name, arguments);
}

// Goes through call, so a second request for the same length finds the earlier zero waveform. The
// flag is set on the entry that the table returns for the name.
void WaveformGenerator::makeZeroWave(std::uint32_t length) {
  const auto waveform = call("zeros", {Value(length)});
  if (const auto registered = wavetable->getWaveform(waveform->name)) registered->markedForLoad = true;
}

// Wraps a call for the expression evaluator. The value is the waveform's name, which is the form
// argWave and the combiners accept, so the result of one function can be an argument of the next.
EvalResultsPtr WaveformGenerator::generateResult(const std::string& function, const std::vector<Value>& arguments) {
  const auto waveform = call(function, arguments);
  auto result = EvalResults::make();
  result->setValue(EvalResultValue{eWAVE, 0, Value(waveform->name), -1});
  result->waveform = waveform;
  return result;
}

// --- argument readers ---

double WaveformGenerator::argDouble(const Value& v, const std::string& descriptor, const std::string& function) const {
  // A string is refused before conversion is tried, so even a text made of digits does not count
  // as a number.
  if (v.type() == eVALUE_STRING) {
    throw WaveformGeneratorException(formatErrorMessage(msg::mustBeConst, descriptor, function));
  }
  try {
    return v.toDouble();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {}
  // Reached only when the conversion threw one of the two exceptions caught above. This reader is
  // not told the argument's number, so the exception carries 0 and only the descriptor identifies
  // the argument.
  throw WaveformGeneratorValueException(formatErrorMessage(msg::mustBeConst, descriptor, function), 0);
}

// Values beyond +-1 draw a warning and are returned unchanged; nothing is clamped here.
double WaveformGenerator::argAmplitude(const Value& v, const std::string& descriptor,
                                       const std::string& function) const {
  const double x = argDouble(v, descriptor, function);
  if (x > 1.0 || x < -1.0) warn(formatErrorMessage(msg::amplitudeAboveOne, function));
  return x;
}

// Reads the arguments that many generators start with. The caller must have checked the count,
// since a[0] and, if asked for, a[1] are read unchecked. next is the zero-based index of the first
// argument left: 1 without an amplitude, which is then 1.0, and 2 with one.
WaveformGenerator::LeadingArguments WaveformGenerator::argLengthAndAmplitude(const Arguments& a, bool withAmplitude,
                                                                             const std::string& function) const {
  LeadingArguments lead{argUnsigned(a[0], 1, descriptor(1, "length"), function), 1.0, 1};
  if (withAmplitude) {
    lead.amplitude = argAmplitude(a[1], descriptor(2, "amplitude"), function);
    lead.next = 2;
  }
  return lead;
}

// Converts to a signed 32-bit integer. Each kind of conversion failure becomes a message naming
// the argument, with its one-based number in the exception.
std::int32_t WaveformGenerator::argInt(const Value& v, std::int64_t number, const std::string& descriptor,
                                       const std::string& function) const {
  if (v.type() == eVALUE_STRING) {
    throw WaveformGeneratorException(formatErrorMessage(msg::mustBeConst, descriptor, function));
  }
  try {
    return v.toInt();
  } catch (const boost::numeric::negative_overflow&) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::outOfRange, descriptor, function, "negative"),
                                          number);
  } catch (const boost::numeric::positive_overflow&) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::outOfRange, descriptor, function, "positive"),
                                          number);
  } catch (const NotANumberCast&) {
    // A NaN has no integer value; refused like a text.
    throw WaveformGeneratorValueException(formatErrorMessage(msg::mustBeConst, descriptor, function), number);
  }
}

// Works like argInt, except that a value below the range is reported as having to be positive, not
// as out of range.
std::uint32_t WaveformGenerator::argUnsigned(const Value& v, std::int64_t number, const std::string& descriptor,
                                             const std::string& function) const {
  if (v.type() == eVALUE_STRING) {
    throw WaveformGeneratorException(formatErrorMessage(msg::mustBeConst, descriptor, function));
  }
  try {
    return v.toUint();
  } catch (const boost::numeric::negative_overflow&) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::mustBePositive, descriptor, function), number);
  } catch (const boost::numeric::positive_overflow&) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::outOfRange, descriptor, function, "positive"),
                                          number);
  } catch (const NotANumberCast&) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::mustBeConst, descriptor, function), number);
  }
}

// Resolves a waveform name and loads its file before returning, so that callers can read the
// signal straight away. The existence check comes first so that the error can name the function
// and the argument.
std::shared_ptr<Waveform> WaveformGenerator::argWave(const Value& v, std::int64_t number, const std::string& descriptor,
                                                     const std::string& function) const {
  if (v.type() != eVALUE_STRING) {
    throw WaveformGeneratorException(formatErrorMessage(msg::mustBeString, descriptor, function));
  }
  const std::string name = v.toString();
  if (!wavetable->hasWaveform(name)) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::unknownWaveform, function, name), number);
  }
  auto waveform = wavetable->getWaveform(name);
  wavetable->loadWaveformFile(*waveform);
  return waveform;
}

// --- combiners of the play built-ins ---

namespace {

// Pushes frame t of `source` (its channels entries) into `target`.
void pushFrame(Signal& target, const Signal& source, std::uint64_t t) {
  // Samples are stored frame after frame, with one entry per channel and the markers in step: for
  // two channels, frame 3 is entries 6 and 7. There is no bounds check, so t must be below the
  // source length.
  const std::size_t base = static_cast<std::size_t>(t) * source.channels;
  for (std::size_t c = 0; c < source.channels; ++c) target.push(source.markers[base + c], source.samples[base + c]);
}

// Pushes one zero entry per channel. Pushing fewer or more would shift every later frame onto the
// wrong channels.
void pushSilence(Signal& target, std::uint16_t channels) {
  for (std::size_t c = 0; c < channels; ++c) target.push(0, 0.0);
}

}  // namespace

// Places the channels of all inputs side by side, in argument order, in one signal. A trailing
// unsigned argument is not a wave but a minimum length in frames.
Signal WaveformGenerator::interleaveWaves(const Arguments& arguments) {
  static const auto& function = *new const std::string("interleave");
  std::size_t waves = arguments.size();
  if (waves < 2) {
    throw WaveformGeneratorException(formatErrorMessage(msg::atLeastArguments, function, 2, arguments.size()));
  }
  std::uint64_t minimum = 0;
  if (arguments.back().type() == eVALUE_UNSIGNED) {
    --waves;
    // The count is checked again because the trailing number used up one argument: a wave and a
    // number pass the first check but leave a single wave.
    if (waves < 2) {
      throw WaveformGeneratorException(formatErrorMessage(msg::atLeastArguments, function, 3, arguments.size()));
    }
    minimum = arguments.back().toUint();
  }
  std::vector<std::shared_ptr<Waveform>> inputs;
  std::vector<std::uint8_t> channelMarkers;
  std::uint64_t longest = 0;
  bool allPlaceholders = true;
  for (std::size_t k = 0; k < waves; ++k) {
    const Value& v = arguments[k];
    if (v.type() != eVALUE_STRING) {
      throw WaveformGeneratorException(formatErrorMessage(msg::onlyWaveforms, function));
    }
    if (!wavetable->hasWaveform(v.toString())) {
      throw WaveformGeneratorValueException(formatErrorMessage(msg::unknownWaveform, function, v.toString()),
                                            static_cast<std::int64_t>(k + 1));
    }
    // The inputs are kept in a vector of shared pointers, which holds them alive until their
    // frames are copied.
    auto wave = wavetable->getWaveform(v.toString());
    wavetable->loadWaveformFile(*wave);
    const Signal& s = wave->signal;
    channelMarkers.insert(channelMarkers.end(), s.channelMarkers.begin(), s.channelMarkers.end());
    if (s.channels > 0 && s.length > longest) longest = s.length;
    allPlaceholders = allPlaceholders && s.placeholder;
    inputs.push_back(std::move(wave));
  }
  // The minimum can only lengthen the result: waves of 4 and 6 frames with a minimum of 8 give 8
  // frames, and a minimum of 2 gives 6.
  const std::uint64_t target = std::max(longest, minimum);
  for (const auto& wave : inputs) {
    if (wave->signal.length < target) {
      // One warning is enough however many inputs are short, hence the break.
      warn(catalogueText(msg::unequalLengths));
      break;
    }
  }
  // If every input is a placeholder, the result is one too, with the combined channel markers and
  // no samples copied.
  if (allPlaceholders) return Signal::makePlaceholder(target, std::move(channelMarkers));
  Signal result = Signal::withCapacity(target, std::move(channelMarkers));
  // In a mixed set the placeholders are materialized first, because pushFrame reads their sample
  // and marker arrays.
  for (auto& wave : inputs) wave->signal.materialize();
  for (std::uint64_t t = 0; t < target; ++t) {
    for (const auto& wave : inputs) {
      const Signal& s = wave->signal;
      if (t < s.length) {
        pushFrame(result, s, t);
      } else {
        // An input that has ended still fills its channels, so each frame of the result has the
        // same width.
        pushSilence(result, s.channels);
      }
    }
  }
  return result;
}

// Brings one wave to a given number of frames. A wave of 5 frames grown to 8 gets 3 frames of
// silence, and a length of 3 keeps only the first 3 frames. The warning is given on each call that
// gets this far, whatever the lengths.
Signal WaveformGenerator::growWaves(const Arguments& arguments) {
  static const auto& function = *new const std::string("grow");
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(formatErrorMessage(msg::atLeastArguments, function, 2, arguments.size()));
  }
  if (arguments[0].type() != eVALUE_STRING) {
    throw WaveformGeneratorException(formatErrorMessage(msg::firstArgumentWave, function));
  }
  if (arguments[1].type() != eVALUE_UNSIGNED) {
    throw WaveformGeneratorException(formatErrorMessage(msg::secondArgumentConst, function));
  }
  const std::string name = arguments[0].toString();
  if (!wavetable->hasWaveform(name)) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::unknownWaveform, function, name), 1);
  }
  auto wave = wavetable->getWaveform(name);
  wavetable->loadWaveformFile(*wave);
  warn(catalogueText(msg::unequalLengths));
  const std::uint64_t length = arguments[1].toUint();
  // s refers into the object held by wave, so wave has to stay in scope until the copy is
  // finished.
  Signal& s = wave->signal;
  if (s.placeholder) return Signal::makePlaceholder(length, s.channelMarkers);
  Signal result = Signal::withCapacity(length, s.channelMarkers);
  for (std::uint64_t t = 0; t < length; ++t) {
    if (t < s.length) {
      pushFrame(result, s, t);
    } else {
      pushSilence(result, s.channels);
    }
  }
  return result;
}

// --- shared shape routines ---

Signal rampShape(std::uint32_t n, double amplitude, double periods, double riseFraction, double phase) {
  // Builds each period from three parts: a rise from 0 to the amplitude, a fall to its negative,
  // and a rise back to 0. With n = 8, one period, riseFraction 0.5 and phase 0, rise is 2 and fall
  // is 4, so at amplitude 1 the samples are 0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5.
  Signal s(static_cast<std::uint64_t>(n));
  const double period = static_cast<double>(n) / periods;
  const double rise = (period * riseFraction) * 0.5;
  const double fall = (1.0 - riseFraction) * period;
  // Converts the phase from radians to samples; 2pi is one whole period.
  const double offset = (phase / kTwoPi) * period;
  for (std::uint32_t i = 0; i < n; ++i) {
    // fmod keeps the sign of its first operand, so x lies between 0 and the period when the phase
    // is not negative.
    const double x = std::fmod(static_cast<double>(i) + offset, period);
    double v;
    if (x < rise) {
      v = (x / rise) * amplitude;
    } else if (x < rise + fall) {
      v = (1.0 - (x - rise) / fall) * (amplitude + amplitude) - amplitude;
    } else {
      v = (((x - rise) - fall) / rise) * amplitude - amplitude;
    }
    s.push(0, v);
  }
  return s;
}

// Returns one normal deviate per call by the polar method. Each accepted point gives two, so every
// second call returns the stored one without touching the engine.
double NormalDeviate::operator()(std::mt19937_64& engine, double mean, double deviation) {
  if (hasCached_) {
    hasCached_ = false;
    // The cached deviate is stored unscaled, so it takes the mean and deviation of this call and
    // not those of the call that drew it.
    return cached_ * deviation + mean;
  }
  constexpr double kScale = 0x1p-64;
  double u;
  double v;
  double s;
  do {
    // The two draws are separate statements, which fixes which one becomes u; inside a single
    // expression their order could vary.
    const double x1 = static_cast<double>(engine()) * kScale;
    const double x2 = static_cast<double>(engine()) * kScale;
    u = x1 + x1 - 1.0;
    v = x2 + x2 - 1.0;
    s = u * u + v * v;
  } while (s > 1.0 || s == 0.0);
  const double f = std::sqrt((std::log(s) * -2.0) / s);
  cached_ = v * f;
  hasCached_ = true;
  return u * f * deviation + mean;
}

}  // namespace vantrel
