#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>

#include "logging/Logging.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CsvWaveform.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"

namespace vantrel {

namespace {
constexpr int kNoWaveformNamed = 227;
constexpr int kUninitializedWaveform = 228;
constexpr int kIndexAlreadyAssigned = 244;
constexpr int kIndexAlreadyUsed = 245;
constexpr int kIndexBeyondTable = 246;

// Arguments near a cell edge whose both cells a reuse lookup probes; with
// more of them (2^4 keys) it walks the whole table instead.
constexpr int kMostAlternateArguments = 4;

// The reuse search's test of one waveform, in the order of its checks: the
// arguments are compared up to the first difference (two empty ones raise).
bool reusableFor(const Waveform& waveform, const std::string& generator, const std::vector<Value>& arguments) {
  if (waveform.kind != WaveformKind::generated || waveform.modified || waveform.generator != generator ||
      waveform.arguments.size() != arguments.size()) {
    return false;
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!(waveform.arguments[i] == arguments[i])) return false;
  }
  return true;
}

// The keys under which a waveform that the search would find (or meet two
// empty arguments in) is indexed: generator, count and the arguments up to
// the first empty one. A registered waveform has one key, its arguments'
// own (`Probes::own`); a lookup probes every key of the product of its
// arguments' keys, two for an argument near a cell edge (`Probes::all`).
class ReuseKeys {
 public:
  enum Probes { own, all };
  ReuseKeys(const std::string& generator, const std::vector<Value>& arguments, Probes probes) {
    keys_[0] = combineHashKeys(std::hash<std::string>{}(generator), arguments.size());
    count_ = 1;
    int alternates = 0;
    for (const Value& argument : arguments) {
      const Value::HashKeys k = argument.hashKeys();
      const bool both = probes == all && k.hasAlternate;
      if (both && ++alternates > kMostAlternateArguments) {
        count_ = 0;
        return;
      }
      const std::size_t before = count_;
      for (std::size_t i = 0; i < before; ++i) {
        if (both) keys_[count_++] = combineHashKeys(keys_[i], k.alternate);
        keys_[i] = combineHashKeys(keys_[i], k.primary);
      }
      // Nothing after an empty argument decides: the comparison raises there.
      if (argument.empty()) break;
    }
  }
  // 0 when too many arguments sit near a cell edge.
  std::size_t count() const { return count_; }
  std::uint64_t operator[](std::size_t i) const { return keys_[i]; }

 private:
  std::uint64_t keys_[std::size_t{1} << kMostAlternateArguments] = {};
  std::size_t count_ = 0;
};

}  // namespace

std::int32_t WaveIndexSet::reserve(std::int32_t index) {
  if (used.count(index) != 0) throw WavetableException(catalogueText(kIndexAlreadyUsed));
  if (index >= limit) throw WavetableException(catalogueText(kIndexBeyondTable));
  used.insert(index);
  return index;
}

Wavetable::Wavetable(const DeviceConstants* constants, std::int32_t initialAddress, std::uint64_t cacheSetting_,
                     std::string cacheDirectory_)
    : deviceConstants(constants),
      nextAddress(static_cast<std::uint32_t>(initialAddress)),
      dataBase(static_cast<std::uint32_t>(initialAddress)),
      messageCallback([](const std::string& text, int) {
        logging::LogRecord(logging::warning) << "Warning not tracked: " << text;
      }),
      fileCache(cacheSetting_, std::move(cacheDirectory_)) {
  nameIndex_.max_load_factor(1.0f);
  indexSet.limit = static_cast<std::int32_t>(std::min<std::uint64_t>(constants->maxWaveforms, 0x7FFFFFFF));
}

std::string Wavetable::makeUniqueName(const std::string& base) {
  return "__" + base + "_" + std::to_string(currentLine) + "_" + std::to_string(nameCounter_++);
}

std::shared_ptr<Waveform> Wavetable::registerWaveform(std::shared_ptr<Waveform> waveform) {
  waveforms_.push_back(waveform);
  nameIndex_.emplace(waveform->name, waveforms_.size() - 1);  // a name resolves to its first registration
  indexForReuse(waveforms_.size() - 1);
  return waveform;
}

void Wavetable::indexForReuse(std::size_t position) {
  const Waveform& waveform = *waveforms_[position];
  if (waveform.kind != WaveformKind::generated) return;
  reuseIndex_[ReuseKeys(waveform.generator, waveform.arguments, ReuseKeys::own)[0]].positions.push_back(position);
}

std::shared_ptr<Waveform> Wavetable::newWaveform(const Signal& signal, const std::string& generator,
                                                 const std::vector<Value>& arguments) {
  auto waveform = std::make_shared<Waveform>(makeUniqueName(generator), WaveformKind::generated, deviceConstants);
  waveform->signal = signal;
  waveform->generator = generator;
  waveform->arguments = arguments;
  waveform->sourceLine = currentLine;
  return registerWaveform(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::newVariableWaveform(const std::string& variableName) {
  return registerWaveform(
      std::make_shared<Waveform>(makeUniqueName(variableName), WaveformKind::generated, deviceConstants));
}

std::shared_ptr<Waveform> Wavetable::newWaveformCopy(const Waveform& source) {
  auto copy = std::make_shared<Waveform>(source);
  copy->name = makeUniqueName(source.name);
  copy->useCount = 1;
  copy->modified = false;
  copy->playConfig = 0;
  copy->minLength = source.deviceConstants ? source.deviceConstants->minPlayLength : source.minLength;
  return registerWaveform(std::move(copy));
}

std::shared_ptr<Waveform> Wavetable::registerFile(std::shared_ptr<Waveform> waveform) {
  if (const auto earlier = getWaveform(waveform->name)) {
    earlier->nameNotUnique = true;
    waveform->nameNotUnique = true;
  }
  return registerWaveform(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::addWaveformFile(const std::string& name, const std::string& path,
                                                     WaveformKind kind) {
  auto waveform = std::make_shared<Waveform>(name, kind, deviceConstants);
  waveform->file = std::make_shared<Waveform::File>(path);
  return registerFile(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::addWaveformWithSamples(const std::string& name, const Signal& signal,
                                                            const std::string& path, WaveformKind kind) {
  auto waveform = std::make_shared<Waveform>(name, kind, deviceConstants);
  waveform->file = std::make_shared<Waveform::File>(path);
  waveform->signal = signal;
  return registerFile(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::getWaveform(const std::string& name) const {
  const auto it = nameIndex_.find(name);
  return it == nameIndex_.end() ? nullptr : waveforms_[it->second];
}

bool Wavetable::hasWaveform(const std::string& name) const { return nameIndex_.count(name) != 0; }

std::shared_ptr<Waveform> Wavetable::walkForReuse(const std::string& generator,
                                                  const std::vector<Value>& arguments) const {
  for (const auto& waveform : waveforms_) {
    if (reusableFor(*waveform, generator, arguments)) return waveform;
  }
  return nullptr;
}

std::shared_ptr<Waveform> Wavetable::findGeneratedWaveform(const std::string& generator,
                                                           const std::vector<Value>& arguments) const {
  const ReuseKeys keys(generator, arguments, ReuseKeys::all);
  if (keys.count() == 0) return walkForReuse(generator, arguments);
  // The buckets of the probes, each with a cursor; visited together in
  // ascending position, as the walk would meet their waveforms.
  struct Cursor {
    ReuseBucket* bucket;
    std::size_t next;
  };
  Cursor cursors[std::size_t{1} << kMostAlternateArguments];
  std::size_t open = 0;
  for (std::size_t i = 0; i < keys.count(); ++i) {
    const auto it = reuseIndex_.find(keys[i]);
    if (it == reuseIndex_.end()) continue;
    ReuseBucket* bucket = &it->second;
    bool seen = false;
    for (std::size_t c = 0; c < open && !seen; ++c) seen = cursors[c].bucket == bucket;
    if (!seen) cursors[open++] = Cursor{bucket, bucket->head};
  }
  // Each step takes one position of the buckets: at most as many steps as
  // they hold.
  std::size_t positionsLeft = 0;
  for (std::size_t c = 0; c < open; ++c) positionsLeft += cursors[c].bucket->positions.size() - cursors[c].next;
  std::shared_ptr<Waveform> found;
  for (; positionsLeft > 0; --positionsLeft) {
    Cursor* first = nullptr;
    for (std::size_t c = 0; c < open; ++c) {
      Cursor& cursor = cursors[c];
      if (cursor.next < cursor.bucket->positions.size() &&
          (first == nullptr || cursor.bucket->positions[cursor.next] < first->bucket->positions[first->next])) {
        first = &cursor;
      }
    }
    if (first == nullptr) break;
    const std::size_t position = first->bucket->positions[first->next];
    const Waveform& waveform = *waveforms_[position];
    // Modified for good: dropped when it leads its bucket.
    if (waveform.modified && first->next == first->bucket->head) ++first->bucket->head;
    ++first->next;
    if (reusableFor(waveform, generator, arguments)) {
      found = waveforms_[position];
      break;
    }
  }
  for (std::size_t c = 0; c < open; ++c) {
    ReuseBucket& bucket = *cursors[c].bucket;
    // Dropped positions are given back once they are half the bucket.
    if (bucket.head > 0 && bucket.head * 2 >= bucket.positions.size()) {
      bucket.positions.erase(bucket.positions.begin(),
                             bucket.positions.begin() + static_cast<std::ptrdiff_t>(bucket.head));
      bucket.head = 0;
    }
  }
  return found;
}

void Wavetable::checkWaveform(const std::string& name) const {
  const auto waveform = getWaveform(name);
  if (!waveform) throw WavetableException(formatErrorMessage(kNoWaveformNamed, name));
  if (!waveform->file && waveform->generator.empty()) {
    throw WavetableException(catalogueText(kUninitializedWaveform));
  }
}

std::uint64_t Wavetable::getWaveformLength(const std::string& name) const {
  checkWaveform(name);
  return getWaveform(name)->signal.length;
}

void Wavetable::loadWaveformFile(Waveform& waveform) {
  if (waveform.kind != WaveformKind::textFile) return;
  waveform.signal.materialize();
  if (!waveform.signal.samples.empty()) return;
  parseTextWaveform(waveform);
}

void Wavetable::parseTextWaveform(Waveform& waveform) {
  try {
    parseCsvWaveform(fileCache, waveform, deviceConstants->kind);
  } catch (const CsvException& e) {
    throw WavetableException(e.what());
  }
  // A sample that is not a number has no device word; name the file now.
  if (firstNanSample(waveform.signal) >= 0) {
    throw WavetableException("waveform file '" + (waveform.file ? waveform.file->path : waveform.name) +
                             "' holds a sample that is not a number");
  }
}

void Wavetable::forEachWaveform(const Visitor& visitor, std::int32_t mode) const {
  std::vector<std::size_t> order(playOrder.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (mode == kByIndex) {
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return playOrder[a]->index < playOrder[b]->index; });
  } else if (mode == kByAddress) {
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return playOrder[a]->address < playOrder[b]->address; });
  }
  for (const std::size_t position : order) visitor(playOrder[position]);
}

void Wavetable::assignWaveIndex(Waveform& waveform, std::int32_t index) {
  if (waveform.index == index) return;
  if (waveform.index != -1) throw WavetableException(formatErrorMessage(kIndexAlreadyAssigned, waveform.name));
  indexSet.nextFree = 0;
  waveform.index = indexSet.reserve(index);
}

bool Wavetable::setWaveDIO(std::uint64_t key, std::uint64_t bytes) {
  waveDioSizes_[key] = bytes;
  // Summed with saturation: announced sizes come from the program.
  std::uint64_t total = 0;
  for (const auto& entry : waveDioSizes_) {
    total = entry.second > UINT64_MAX - total ? UINT64_MAX : total + entry.second;
  }
  return total < deviceConstants->waveMemorySize;
}

}  // namespace vantrel
