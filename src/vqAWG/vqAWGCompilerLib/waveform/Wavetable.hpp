// The registry of every waveform of one compilation: unique names, lookup by
// name, reuse of identical generated waveforms, wave variables and their
// copies. Shared (shared_ptr) by the compiler, the waveform functions and the
// later stages; used by one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/CompileCancelCallback.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CachedParser.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/FileDigest.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

class WavetableException : public std::exception {
 public:
  WavetableException() = default;
  explicit WavetableException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "Wavetable Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// The waveform index space of one compilation.
struct WaveIndexSet {
  std::int32_t limit = 0;       // indices at or above are refused
  std::set<std::int32_t> used;  // every index handed out
  std::int32_t nextFree = 0;    // where the next implicit search starts

  // Hands out `index`: WavetableException 245 when already used (tested
  // first), 246 when at or above `limit`.
  std::int32_t reserve(std::int32_t index);
};

class Wavetable {
 public:
  using MessageCallback = std::function<void(const std::string& text, int line)>;
  using Visitor = std::function<void(const std::shared_ptr<Waveform>&)>;

  // Orders of forEachWaveform.
  static constexpr std::int32_t kInListOrder = 0;
  static constexpr std::int32_t kByIndex = 1;
  static constexpr std::int32_t kByAddress = 2;

  // `constants` must outlive the table and its waveforms. A cache setting of
  // 0 turns the waveform-file cache off.
  explicit Wavetable(const DeviceConstants* constants, std::int32_t initialAddress = 0, std::uint64_t cacheSetting = 0,
                     std::string cacheDirectory = {});

  void setMessageCallback(MessageCallback callback) { messageCallback = std::move(callback); }

  // --- registration; each returns the new waveform ---
  // A generated waveform of `generator` applied to `arguments`.
  std::shared_ptr<Waveform> newWaveform(const Signal& signal, const std::string& generator,
                                        const std::vector<Value>& arguments);
  // An empty waveform for a wave variable; uninitialised until given content.
  std::shared_ptr<Waveform> newVariableWaveform(const std::string& variableName);
  // A private copy of `source` (shares its file, fresh use count).
  std::shared_ptr<Waveform> newWaveformCopy(const Waveform& source);
  // A file waveform without samples (text files are parsed on first use). A
  // name registered before flags both waveforms nameNotUnique; the name keeps
  // resolving to the first.
  std::shared_ptr<Waveform> addWaveformFile(const std::string& name, const std::string& path, WaveformKind kind);
  // The same with the samples already read.
  std::shared_ptr<Waveform> addWaveformWithSamples(const std::string& name, const Signal& signal,
                                                   const std::string& path, WaveformKind kind);

  // --- lookup ---
  std::shared_ptr<Waveform> getWaveform(const std::string& name) const;  // empty when unknown
  bool hasWaveform(const std::string& name) const;
  // The first unmodified generated waveform of that generator and arguments,
  // in registration order, as a walk over every waveform finds it (with its
  // ValueException when the walk meets two empty arguments first), in
  // constant expected time. The generator, arguments and kind of a
  // registered waveform must stay as they were registered.
  std::shared_ptr<Waveform> findGeneratedWaveform(const std::string& generator,
                                                  const std::vector<Value>& arguments) const;
  // WavetableException 227 for an unknown name, 228 for a waveform without
  // file and generator.
  void checkWaveform(const std::string& name) const;
  // Samples per channel, after checkWaveform.
  std::uint64_t getWaveformLength(const std::string& name) const;
  // Makes the samples of a text-file waveform available: a placeholder is
  // zero-filled, a file is parsed once. CSV errors raise WavetableException.
  void loadWaveformFile(Waveform& waveform);

  // "__" + base + "_" + currentLine + "_" + counter; the counter runs over the
  // whole compilation.
  std::string makeUniqueName(const std::string& base);

  const std::vector<std::shared_ptr<Waveform>>& allWaveforms() const { return waveforms_; }

  // --- play order ---
  void setPlayOrder(const std::vector<std::shared_ptr<Waveform>>& waveforms) { playOrder = waveforms; }
  // Visits the play order in list order, by ascending index (kByIndex) or by
  // ascending address (kByAddress); both sorts are stable. An empty visitor
  // raises std::bad_function_call.
  void forEachWaveform(const Visitor& visitor, std::int32_t mode) const;

  // --- indices ---
  // Explicit index: nothing when unchanged; WavetableException 244 when the
  // waveform has another index, 245/246 from the index set.
  void assignWaveIndex(Waveform& waveform, std::int32_t index);

  // --- memory placement, run in this order after prefetch planning ---
  // Indices for every play-order waveform without one, and placeholder
  // fillers for the gaps below the largest index. 246 when the index space
  // is exhausted.
  void assignWaveIndexImplicit();
  // Extends every play-order waveform to a multiple of the length
  // granularity, at least the minimum length (zero samples appended).
  void alignWaveformSizes();
  // allocationSize of every play-order waveform (242 for one not marked for
  // load).
  void assignWaveformAllocationSizes();
  // Addresses: the FIFO model when `fifo`, else the sequential one (packed
  // without header when `packed`). WavetableException on failure.
  void allocate(bool fifo, bool packed);
  void allocateWaveforms(bool packed);
  void allocateWaveformsForFifo();

  // Samples per channel after alignment (0 for an empty signal), and the
  // bytes of the waveform's samples and of its memory (a multiple of 64).
  std::uint64_t alignedLength(const Waveform& waveform) const;
  std::uint64_t byteLength(const Waveform& waveform) const;
  std::uint32_t allocationSizeOf(const Waveform& waveform) const;

  // The JSON index of the played waveforms marked for load with samples,
  // in ascending index: {"waveforms":[...]} and a newline (an empty list is
  // written as ""). The sample format does not change it.
  std::string getJsonIndex(std::int32_t sampleFormat) const;

  // Records the byte size announced under `key` (replacing an earlier one);
  // true while the sum of all sizes stays strictly below the cache size.
  bool setWaveDIO(std::uint64_t key, std::uint64_t bytes);

  const DeviceConstants* deviceConstants;
  std::uint32_t nextAddress;
  std::uint32_t dataBase;
  std::vector<std::shared_ptr<Waveform>> playOrder;
  MessageCallback messageCallback;
  std::shared_ptr<CompileCancelCallback> cancelCallback;  // polled by allocation; may be empty
  std::int32_t currentLine = 0;                           // written by the evaluator before each node
  WaveIndexSet indexSet;
  CachedParser fileCache;  // parsed text waveform files

 private:
  std::shared_ptr<Waveform> registerWaveform(std::shared_ptr<Waveform> waveform);
  std::shared_ptr<Waveform> registerFile(std::shared_ptr<Waveform> waveform);
  bool cancelled() const { return cancelCallback && cancelCallback->cancel(); }
  std::shared_ptr<Waveform> makeFiller();
  // Reads a text file's samples into the waveform's signal.
  void parseTextWaveform(Waveform& waveform);

  // Registered generated waveforms by the key of their generator and
  // arguments (Value::hashKeys); positions in `waveforms_`, ascending. The
  // modified ones at the front are dropped by the lookups that pass them
  // (a waveform never becomes unmodified again).
  struct ReuseBucket {
    std::size_t head = 0;  // positions before it are gone
    std::vector<std::size_t> positions;
  };
  void indexForReuse(std::size_t position);
  std::shared_ptr<Waveform> walkForReuse(const std::string& generator, const std::vector<Value>& arguments) const;

  std::uint32_t nameCounter_ = 0;
  std::vector<std::shared_ptr<Waveform>> waveforms_;
  std::unordered_map<std::string, std::size_t> nameIndex_;
  mutable std::unordered_map<std::uint64_t, ReuseBucket> reuseIndex_;  // lookups drop modified waveforms
  std::map<std::uint64_t, std::uint64_t> waveDioSizes_;
};

// One entry of the JSON index: name, filename, function, channels,
// marker_bits, length, timestamp and play_config, all as text, in this order.
boost::property_tree::ptree waveformJsonEntry(const Waveform& waveform, std::int32_t sampleFormat);

}  // namespace vantrel
