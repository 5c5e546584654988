// The composition functions: waveforms from listed samples or from waveforms
// the program already defined.
#include <algorithm>
#include <cstdlib>

#include "vqAWG/vqAWGCompilerLib/wavegen/WaveArguments.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

using namespace wavegen;

namespace {

// Implements the functions that build a waveform from listed values or from other waveforms. Each
// checks its arguments, fetches waves through argWave and returns a new Signal, whose samples and
// markers are parallel arrays ordered frame by frame, channel by channel. Placeholders carry a
// length without samples, so several functions answer them early with another placeholder, while
// others materialize them first. Amplitudes beyond one lead to a warning and are not clamped.
constexpr std::size_t kVectRecommendedMaximum = 100;

// Frames in reverse order, each keeping its channel order; placeholders are
// returned unchanged.
Signal reverseSignal(const Signal& s) {
  // There are no samples to reorder, and the length is the same in either direction.
  if (s.placeholder) return s;
  Signal result(std::vector<double>{}, std::vector<std::uint8_t>{}, s.channelMarkers);
  if (s.channels == 0) return result;
  result.samples.reserve(s.samples.size());
  result.markers.reserve(s.markers.size());
  const std::size_t c = s.channels;
  // Counting down inside the condition lets the unsigned index reach 0 and stop. Stereo L0 R0 L1
  // R1 becomes L1 R1 L0 R0.
  for (std::size_t frame = s.samples.size() / c; frame-- > 0;) {
    result.samples.insert(result.samples.end(), s.samples.begin() + frame * c, s.samples.begin() + (frame + 1) * c);
    result.markers.insert(result.markers.end(), s.markers.begin() + frame * c, s.markers.begin() + (frame + 1) * c);
  }
  // The vectors were filled directly rather than through push, so the length has to be derived
  // from them afterwards.
  result.recomputeLength();
  return result;
}

// Exactly 1.0 and -1.0 still count as within range.
bool beyondUnit(double x) { return x > 1.0 || x < -1.0; }

}  // namespace

Signal WaveformGenerator::vect(const Arguments& a) {
  // A longer list is still built in full; 100 values pass silently and 101 bring the warning.
  if (a.size() > kVectRecommendedMaximum) warn(formatErrorMessage(msg::longVect, kVectRecommendedMaximum));
  Signal s(static_cast<std::uint64_t>(a.size()));
  for (std::size_t k = 0; k < a.size(); ++k) s.push(0, argDouble(a[k], descriptor(k + 1, "amplitude"), "vect"));
  return s;
}

Signal WaveformGenerator::placeholder(const Arguments& a) {
  // The string is created on the first call and never destroyed, so the reference stays valid even
  // during program shutdown.
  static const auto& function = *new const std::string("placeholder");
  if (a.empty() || a.size() > 3) throwCount(function, "1 to 3", a.size());
  const std::uint32_t length = argUnsigned(a[0], 1, descriptor(1, "samples"), function);
  std::uint8_t bits = 0;
  // Any non-zero value sets the bit, and a missing argument leaves it clear. Both markers given as
  // 1 yield 3.
  if (a.size() >= 2 && argInt(a[1], 2, descriptor(2, "marker0"), function) != 0) bits |= 1;
  if (a.size() >= 3 && argInt(a[2], 3, descriptor(3, "marker1"), function) != 0) bits |= 2;
  return Signal::makePlaceholder(length, {bits});
}

// Takes two or more waves, then optionally a number of frames to ramp between neighbours. A first
// loop checks everything and gathers totals, so errors surface before any samples are built.
Signal WaveformGenerator::join(const Arguments& a) {
  static const auto& function = *new const std::string("join");
  if (a.size() < 2) {
    throw WaveformGeneratorException(formatErrorMessage(msg::atLeastArguments, function, 2, a.size()));
  }
  std::vector<std::shared_ptr<Waveform>> waves;
  std::vector<std::uint8_t> channelMarkers;
  std::uint64_t total = 0;
  std::uint16_t channels = 0;
  std::uint64_t interpolation = 0;
  bool allPlaceholders = true;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto number = static_cast<std::int64_t>(k + 1);
    if (a[k].type() != eVALUE_STRING) {
      // The first two arguments have to be waves; from the third on, a non-string is read as the
      // interpolation length and ends the list.
      if (k < 2) throw WaveformGeneratorException(catalogueText(msg::joinNeedsTwo));
      interpolation = argUnsigned(a[k], number, descriptor(k + 1, "interpolation length"), function);
      break;
    }
    auto wave = argWave(a[k], number, descriptor(k + 1, "wave"), function);
    const Signal& s = wave->signal;
    total += s.length;
    // The first wave sets the channel count. If it has no channels, the second one sets it
    // instead.
    if (waves.empty() || (waves.size() == 1 && channels == 0)) {
      channels = s.channels;
      channelMarkers.resize(channels, 0);
    } else if (channels != 0 && s.channels != channels) {
      throw WaveformGeneratorValueException(
          formatErrorMessage(msg::channelMismatch, function, wave->name, s.channels, channels), number);
    }
    for (std::size_t c = 0; c < channelMarkers.size() && c < s.channelMarkers.size(); ++c) {
      // A marker bit used on a channel by one of the waves is declared for that channel in the
      // result.
      channelMarkers[c] |= s.channelMarkers[c];
    }
    allPlaceholders = allPlaceholders && s.placeholder;
    waves.push_back(std::move(wave));
  }
  if (allPlaceholders) {
    // Ramps lie between neighbours, so there is one fewer than waves: three waves totalling 100
    // frames with 10 in between give 120. The checks above ensure at least two waves, so the
    // subtraction cannot wrap.
    return Signal::makePlaceholder(total + (waves.size() - 1) * interpolation, std::move(channelMarkers));
  }
  Signal result = Signal::withCapacity(total, std::move(channelMarkers));
  const std::size_t c = result.channels;
  for (std::size_t w = 0; w < waves.size(); ++w) {
    result.append(waves[w]->signal);
    if (interpolation == 0 || w + 1 == waves.size() || c == 0) continue;
    Signal& next = waves[w + 1]->signal;
    // The ramp reads the next wave's first frame, so its samples must exist before that wave's own
    // turn in the loop.
    next.materialize();
    // Next to a wave without samples there is no frame to start or end at:
    // no interpolation frames are made there.
    if (result.samples.size() < c || next.samples.size() < c) continue;
    // Start of the last frame before the ramp. The ramp goes into a separate signal, so this frame
    // stays the reference while the values are computed.
    const std::size_t lastBase = result.samples.size() - c;
    Signal frames = Signal::withCapacity(interpolation, std::vector<std::uint8_t>(c, 0));
    const double steps = static_cast<double>(interpolation);
    for (std::uint64_t i = 1; i <= interpolation; ++i) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        const double last = result.samples[lastBase + ch];
        const double first = next.samples[ch];
        // Markers are not interpolated: a bit set at either end of the ramp is set throughout it.
        const auto marker = static_cast<std::uint8_t>(next.markers[ch] | result.markers[lastBase + ch]);
        // i runs from 1 to the full count, so the ramp leaves out its starting value and ends on
        // the next wave's first one. From 0 to 1 in 4 steps it gives 0.25, 0.5, 0.75 and 1.
        frames.push(marker, ((first - last) * static_cast<double>(i)) / steps + last);
      }
    }
    result.append(frames);
  }
  return result;
}

// Shared body of add and multiply. The result is as long as the longest wave, and the waves must
// agree in channel count, since entries are matched by their flat position.
Signal WaveformGenerator::combine(const Arguments& a, const std::string& function, bool product) {
  if (a.size() < 2) {
    throw WaveformGeneratorException(formatErrorMessage(msg::atLeastArguments, function, 2, a.size()));
  }
  std::vector<std::shared_ptr<Waveform>> waves;
  std::vector<std::uint8_t> channelMarkers;
  std::uint16_t channels = 0;
  std::uint64_t longest = 0;
  bool allPlaceholders = true;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto number = static_cast<std::int64_t>(k + 1);
    if (a[k].type() != eVALUE_STRING) {
      throw WaveformGeneratorException(formatErrorMessage(msg::onlyWaveforms, function));
    }
    auto wave = argWave(a[k], number, descriptor(k + 1, "wave"), function);
    const Signal& s = wave->signal;
    longest = std::max(longest, s.length);
    if (waves.empty()) {
      channels = s.channels;
      channelMarkers.assign(channels, 0);
    } else if (s.channels != channels) {
      throw WaveformGeneratorValueException(
          formatErrorMessage(msg::channelMismatch, function, wave->name, s.channels, channels), number);
    }
    for (std::size_t c = 0; c < channels; ++c) channelMarkers[c] |= s.channelMarkers[c];
    allPlaceholders = allPlaceholders && s.placeholder;
    waves.push_back(std::move(wave));
  }
  if (allPlaceholders) return Signal::makePlaceholder(longest, std::move(channelMarkers));
  // One real wave among placeholders is enough to need samples, so the placeholders are expanded
  // before the entries are read.
  for (auto& wave : waves) wave->signal.materialize();
  Signal result = Signal::withCapacity(longest, std::move(channelMarkers));
  const std::uint64_t entries = longest * channels;
  bool overflow = false;
  for (std::uint64_t j = 0; j < entries; ++j) {
    // Starts from the neutral element, so the first wave's value passes through unchanged.
    double value = product ? 1.0 : 0.0;
    std::uint8_t marker = product ? 1 : 0;
    for (const auto& wave : waves) {
      const Signal& s = wave->signal;
      if (j < s.samples.size()) {
        if (product) {
          value *= s.samples[j];
          marker = static_cast<std::uint8_t>(marker * s.markers[j]);
        } else {
          value += s.samples[j];
          marker = static_cast<std::uint8_t>(marker | s.markers[j]);
        }
        // The running value is tested after each wave, not just the final one: 0.8 + 0.8 - 0.9
        // ends at 0.7 but passes 1.6 and so brings the warning.
        overflow = overflow || beyondUnit(value);
      } else if (product) {
        // A wave that has ended counts as zero in a product, but simply adds nothing to a sum. For
        // lengths 4 and 8, multiply gives 8 frames with the last 4 silent, while add keeps the
        // longer wave's tail.
        value = 0.0;
        marker = 0;
      }
    }
    result.push(marker, value);
  }
  if (overflow) warn(formatErrorMessage(msg::amplitudeAboveOne, function));
  return result;
}

Signal WaveformGenerator::add(const Arguments& a) { return combine(a, "add", false); }
Signal WaveformGenerator::multiply(const Arguments& a) { return combine(a, "multiply", true); }

// interleaveWaves delivers a signal with several channels whose samples already alternate in
// memory. Declaring it as one channel is therefore enough, and no sample moves.
Signal WaveformGenerator::interleave(const Arguments& a) {
  Signal s = interleaveWaves(a);
  // Both values must be read before channels is overwritten below.
  const std::uint64_t frames = s.length;
  const std::uint64_t perFrame = s.channels;
  std::uint8_t all = 0;
  for (const std::uint8_t m : s.channelMarkers) all |= m;
  s.channels = 1;
  s.channelMarkers.assign(1, all);
  // A placeholder has no samples to count, so its length is multiplied out: 100 frames of 2
  // channels become 200.
  s.length = s.placeholder ? frames * perFrame : s.samples.size();
  return s;
}

Signal WaveformGenerator::scale(const Arguments& a) {
  static const auto& function = *new const std::string("scale");
  if (a.size() != 2) throwCount(function, 2, a.size());
  const auto wave = argWave(a[0], 1, descriptor(1, "wave"), function);
  const double factor = argDouble(a[1], descriptor(2, "factor"), function);
  const Signal& s = wave->signal;
  // Scaling does not affect length or markers, which is all a placeholder carries.
  if (s.placeholder) return Signal::makePlaceholder(s.length, s.channelMarkers);
  Signal result = Signal::withCapacity(s.length, s.channelMarkers);
  bool overflow = false;
  for (std::size_t j = 0; j < s.samples.size(); ++j) {
    const double value = s.samples[j] * factor;
    overflow = overflow || beyondUnit(value);
    result.push(s.markers[j], value);
  }
  if (overflow) warn(formatErrorMessage(msg::amplitudeAboveOne, function));
  return result;
}

// Both positions are zero-based frames and both ends are included. A `from` above `to` returns the
// same stretch backwards.
Signal WaveformGenerator::cut(const Arguments& a) {
  static const auto& function = *new const std::string("cut");
  if (a.size() != 3) throwCount(function, 3, a.size());
  const auto wave = argWave(a[0], 1, descriptor(1, "wave"), function);
  const std::uint32_t from = argUnsigned(a[1], 2, descriptor(2, "from"), function);
  const std::uint32_t to = argUnsigned(a[2], 3, descriptor(3, "to"), function);
  const Signal& s = wave->signal;
  // The last valid position is length - 1, so an empty wave is rejected for any position.
  if (from >= s.length) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::beyondWaveLength, descriptor(2, "from"), function),
                                          2);
  }
  if (to >= s.length) {
    throw WaveformGeneratorValueException(formatErrorMessage(msg::beyondWaveLength, descriptor(3, "to"), function), 3);
  }
  // Equal positions give an empty signal, not a single frame, and keep just the placeholder state.
  if (from == to) {
    Signal empty;
    empty.placeholder = s.placeholder;
    return empty;
  }
  const std::uint32_t low = std::min(from, to);
  const std::uint32_t high = std::max(from, to);
  // Widened before adding 1 so that the count cannot wrap. Positions 2 and 5 give 4 frames.
  if (s.placeholder) return Signal::makePlaceholder(static_cast<std::uint64_t>(high - low) + 1, s.channelMarkers);
  const std::size_t c = s.channels;
  const std::size_t begin = static_cast<std::size_t>(low) * c;
  // Exclusive end in entries rather than frames: for stereo, frames 2 to 5 are the entries from 4
  // up to 12.
  const std::size_t end = (static_cast<std::size_t>(high) + 1) * c;
  Signal result(std::vector<double>(s.samples.begin() + begin, s.samples.begin() + end),
                std::vector<std::uint8_t>(s.markers.begin() + begin, s.markers.begin() + end), s.channelMarkers);
  // The slice is taken in ascending order, so positions 5 and 2 need the reversal to give frames
  // 5, 4, 3, 2.
  return from < to ? result : reverseSignal(result);
}

Signal WaveformGenerator::flip(const Arguments& a) {
  if (a.size() != 1) throwCount("flip", 1, a.size());
  return reverseSignal(argWave(a[0], 1, descriptor(1, "waveform"), "flip")->signal);
}

// Runs x through a recursive linear filter with feed-forward coefficients b and feedback
// coefficients a. The first element of a divides each output.
Signal WaveformGenerator::filter(const Arguments& a) {
  static const auto& function = *new const std::string("filter");
  if (a.size() < 3) throwCount(function, 3, a.size());
  const auto bWave = argWave(a[0], 1, descriptor(1, "b"), function);
  const auto aWave = argWave(a[1], 2, descriptor(2, "a"), function);
  const auto xWave = argWave(a[2], 3, descriptor(3, "x"), function);
  // Coefficients and input are read as samples below, so placeholders among them must be expanded
  // first.
  for (const auto& w : {bWave, aWave, xWave}) w->signal.materialize();
  const std::vector<double>& b = bWave->signal.samples;
  const std::vector<double>& den = aWave->signal.samples;
  const Signal& x = xWave->signal;
  // Has to precede the test of den[0], which would otherwise read from an empty vector.
  if (den.empty()) throw WaveformGeneratorValueException("wave a needs at least one sample", 0);
  if (den[0] == 0.0) throw WaveformGeneratorValueException("first element of wave a can't be zero", 0);
  if (b.empty()) throw WaveformGeneratorValueException("wave b needs at least one sample", 0);
  if (x.channels != 1) {
    throw WaveformGeneratorValueException("the filter function just supports one channel waveforms", 0);
  }
  if (x.length == 0) return x;
  const std::size_t n = x.samples.size();
  std::vector<double> y(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double acc = 0.0;
    // Uses outputs already computed, so i must ascend. The bound j <= i treats everything before
    // the first sample as zero. With b = {1}, a = {1, -0.5} and x = {1, 0, 0} the output is 1,
    // 0.5, 0.25.
    for (std::size_t j = 1; j < den.size() && j <= i; ++j) acc = acc - den[j] * y[i - j];
    for (std::size_t j = 0; j < b.size() && j <= i; ++j) acc = b[j] * x.samples[i - j] + acc;
    y[i] = acc / den[0];
  }
  return Signal(std::move(y), 1);
}

Signal WaveformGenerator::circshift(const Arguments& a) {
  static const auto& function = *new const std::string("circshift");
  if (a.size() != 2) throwCount(function, 2, a.size());
  const auto wave = argWave(a[0], 1, descriptor(1, "wave"), function);
  const std::uint32_t n = argUnsigned(a[1], 2, descriptor(2, "n"), function);
  const Signal& s = wave->signal;
  // Also keeps the modulo below from dividing by zero.
  if (s.placeholder || s.samples.empty()) return s;
  const std::size_t entries = s.samples.size();
  // n counts frames, and multiplying by the channels moves whole frames so that channels stay in
  // place. The modulo lets n exceed the length: 5 on three mono samples shifts by 2.
  const std::size_t shift = static_cast<std::uint32_t>(n * static_cast<std::uint32_t>(s.channels)) % entries;
  std::vector<double> samples(entries);
  std::vector<std::uint8_t> markers(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    // Rotates toward the start: a shift of 1 turns 10, 20, 30 into 20, 30, 10. Markers move with
    // their samples.
    samples[i] = s.samples[(i + shift) % entries];
    markers[i] = s.markers[(i + shift) % entries];
  }
  return Signal(std::move(samples), std::move(markers), s.channelMarkers);
}

}  // namespace vantrel
