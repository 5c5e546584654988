#include "api/c/ModuleEvents.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/common/PointerRepository.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/WaveSignalLookup.hpp"

static_assert(sizeof(VQChunkHeader) == 184);
static_assert(offsetof(VQChunkHeader, name) == 56 && offsetof(VQChunkHeader, groupindex) == 88 &&
              offsetof(VQChunkHeader, gridmode) == 108 && offsetof(VQChunkHeader, gridcoldelta) == 128 &&
              offsetof(VQChunkHeader, nenbw) == 176);
static_assert(offsetof(VQModuleEvent, valueType) == 16 && offsetof(VQModuleEvent, path) == 24 &&
              offsetof(VQModuleEvent, value) == 280 && offsetof(VQModuleEvent, chunkHeader) == 288 &&
              sizeof(VQModuleEvent) == VQ_MODULE_EVENT_HEADER_SIZE);

namespace vantrel {

namespace {

constexpr std::uint64_t kMaxRecordCount = std::numeric_limits<std::uint32_t>::max();

// The command-failed refusal of a chunk that holds no value yet (the newest
// chunk of a measurement that just began), saying so.
[[noreturn]] void throwChunkHoldsNoData(std::int64_t index, const std::string& path) {
  VQ_THROW(ClientException("VQAPICommandException", result_code::kCommandFailed,
                           "Chunk " + std::to_string(index) + " of '" + path + "' holds no data yet."));
}

// Value-type codes of the records.
namespace module_event_type {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kDouble = 1;
constexpr std::uint32_t kInteger = 2;
constexpr std::uint32_t kDemod = 3;
constexpr std::uint32_t kAuxIn = 5;
constexpr std::uint32_t kDio = 6;
constexpr std::uint32_t kText = 7;
constexpr std::uint32_t kPwaWave = 8;
constexpr std::uint32_t kTreeChange = 16;
constexpr std::uint32_t kTimedDouble = 32;
constexpr std::uint32_t kTimedInteger = 33;
constexpr std::uint32_t kComplex = 34;
constexpr std::uint32_t kScopeWave = 36;
constexpr std::uint32_t kTimedText = 38;
constexpr std::uint32_t kCounter = 46;
constexpr std::uint32_t kTrigger = 47;
constexpr std::uint32_t kTimedTreeChange = 48;
constexpr std::uint32_t kAsyncReply = 50;
constexpr std::uint32_t kSweeperWave = 64;
constexpr std::uint32_t kSpectrumWave = 65;
constexpr std::uint32_t kAdvisorWave = 66;
constexpr std::uint32_t kImpedance = 68;
}  // namespace module_event_type

// Payload layouts whose sizes the conversion uses.
constexpr std::uint64_t kPwaHeaderBytes = 48;
constexpr std::uint64_t kPwaBinBytes = 32;
constexpr std::uint64_t kScopeHeaderBytes = 376;
constexpr std::uint64_t kWaveHeaderBytes = 32;  // sweeper and advisor
constexpr std::uint64_t kSpectrumHeaderBytes = 88;
constexpr std::uint64_t kSpectrumRecordBytes = 40;
constexpr std::uint64_t kAdvisorRecordBytes = 24;
constexpr std::uint64_t kTextHeaderBytes = 4;
constexpr std::uint64_t kTimedTextHeaderBytes = 12;
constexpr std::size_t kNameField = 32;

template <class V>
void put(std::uint8_t* at, V value) noexcept {
  std::memcpy(at, &value, sizeof(V));
}

// Samples whose record is their own layout, byte for byte (asserted below).
template <class T>
void copyWhole(std::uint8_t* out, const T& sample) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(out, &sample, sizeof(T));
}

static_assert(sizeof(CoreComplex) == 24 && offsetof(CoreComplex, real) == 8 && offsetof(CoreComplex, imag) == 16);
static_assert(sizeof(CoreDemodSample) == 64 && offsetof(CoreDemodSample, bits) == 40 &&
              offsetof(CoreDemodSample, trigger) == 44 && offsetof(CoreDemodSample, auxin1) == 56);
static_assert(sizeof(CoreAuxInSample) == 24 && offsetof(CoreAuxInSample, ch1) == 16);
static_assert(sizeof(CoreImpedanceSample) == 80 && offsetof(CoreImpedanceSample, flags) == 40 &&
              offsetof(CoreImpedanceSample, trigger) == 44 && offsetof(CoreImpedanceSample, param0) == 48 &&
              offsetof(CoreImpedanceSample, bias) == 72);
static_assert(sizeof(CoreCounterSample) == 16 && offsetof(CoreCounterSample, counter) == 8 &&
              offsetof(CoreCounterSample, trigger) == 12);

// a * b + c, or std::bad_alloc when no block could hold that many bytes.
std::uint64_t checkedSize(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (b != 0 && a > (kMax - c) / b) throw std::bad_alloc();
  return a * b + c;
}

// A text into a fixed field: at most size - 1 bytes, then zeros to the end.
void putTerminated(char* field, std::size_t size, const std::string& text) noexcept {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

// Element n of a wave vector; an element the vector lacks reads as the fill.
template <class V>
V elementOr(const std::vector<V>& values, std::uint64_t n, V fill) noexcept {
  return n < values.size() ? values[static_cast<std::size_t>(n)] : fill;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The vector of the name in a wave that is only read; a name the wave lacks
// is logged as the wave's own lookup logs it, and read as an empty vector
// (every point then takes the fill, as from the wave's spare vector).
template <class V>
const V& readWaveVector(const std::map<std::string, V>& vectors, const std::string& name) {
  const auto it = vectors.find(name);
  if (it != vectors.end()) return it->second;
  detail::logMissingWaveSignal(name);
  static const V& empty = *new const V();
  return empty;
}

// One 8-byte slot of a sweeper record.
enum class SlotKind : std::uint8_t { kSignal, kHeader, kLowWord };
struct SweeperSlot {
  const char* name;
  SlotKind kind;
};

constexpr SweeperSlot S(const char* name) { return {name, SlotKind::kSignal}; }
constexpr SweeperSlot H(const char* name) { return {name, SlotKind::kHeader}; }

const std::vector<SweeperSlot>& sweeperSlots(unsigned sampleformat) {
  static const auto& kGeneric =
      *new const std::vector<SweeperSlot>{S("grid"), S("bandwidth"), H("count"), S("value"), S("stddev"), S("pwr")};
  static const auto& kDemod = *new const std::vector<SweeperSlot>{S("grid"),
                                                                  S("bandwidth"),
                                                                  H("count"),
                                                                  S("tc"),
                                                                  S("tcmeas"),
                                                                  S("settling"),
                                                                  H("settimestamp"),
                                                                  H("nexttimestamp"),
                                                                  S("x"),
                                                                  S("xstddev"),
                                                                  S("xpwr"),
                                                                  S("y"),
                                                                  S("ystddev"),
                                                                  S("ypwr"),
                                                                  S("r"),
                                                                  S("rstddev"),
                                                                  S("rpwr"),
                                                                  S("phase"),
                                                                  S("phasestddev"),
                                                                  S("phasepwr"),
                                                                  S("frequency"),
                                                                  S("frequencystddev"),
                                                                  S("frequencypwr"),
                                                                  S("auxin0"),
                                                                  S("auxin0stddev"),
                                                                  S("auxin0pwr"),
                                                                  S("auxin1"),
                                                                  S("auxin1stddev"),
                                                                  S("auxin1pwr")};
  static const auto& kImpedance = *new const std::vector<SweeperSlot>{
      S("grid"),         S("bandwidth"),       H("count"),        S("tc"),
      S("tcmeas"),       S("settling"),        H("settimestamp"), H("nexttimestamp"),
      S("realz"),        S("realzstddev"),     S("realzpwr"),     S("imagz"),
      S("imagzstddev"),  S("imagzpwr"),        S("absz"),         S("abszstddev"),
      S("abszpwr"),      S("phasez"),          S("phasezstddev"), S("phasezpwr"),
      S("frequency"),    S("frequencystddev"), S("frequencypwr"), S("param0"),
      S("param0stddev"), S("param0pwr"),       S("param1"),       S("param1stddev"),
      S("param1pwr"),    S("drive"),           S("drivestddev"),  S("drivepwr"),
      S("bias"),         S("biasstddev"),      S("biaspwr"),      {"flags", SlotKind::kLowWord}};
  static const auto& kNone = *new const std::vector<SweeperSlot>();
  switch (static_cast<SweeperSampleFormat>(sampleformat)) {
    case SweeperSampleFormat::Generic: return kGeneric;
    case SweeperSampleFormat::Demod: return kDemod;
    case SweeperSampleFormat::Impedance: return kImpedance;
    default: return kNone;
  }
}

[[noreturn]] void throwUnsupportedXlsDemod() {
  VQ_THROW(VQAPIException("Unsupported conversion of XLS demodulator data."));
}

// Bytes of the scope shot's sample store chosen by its sample format, and
// where they are (owned array, else the view into the decoded payload).
struct ScopeStore {
  const void* data = nullptr;
  std::uint64_t bytes = 0;
  bool known = true;
};

template <class V, class A>
ScopeStore storeOf(const std::vector<V, A>& owned, const V* view, std::uint64_t viewed) {
  if (!owned.empty()) return {owned.data(), owned.size() * sizeof(V), true};
  if (view != nullptr) return {view, viewed * sizeof(V), true};
  return {nullptr, 0, true};
}

ScopeStore scopeStore(const CoreScopeWave& wave) {
  // Formats 4 to 6 are 0 to 2 with the channels interleaved (bit 2).
  if (wave.sampleformat > 6) return {nullptr, 0, false};
  switch (wave.sampleFormat()) {
    case CoreScopeWave::Int16: return storeOf(wave.int16Data, wave.int16View, wave.storedValues);
    case CoreScopeWave::Int32: return storeOf(wave.int32Data, wave.int32View, wave.storedValues);
    case CoreScopeWave::Float: return storeOf(wave.floatData, wave.floatView, wave.storedValues);
    default: return {nullptr, 0, false};
  }
}

}  // namespace

std::uint64_t moduleEventCapacity(std::uint64_t payloadSize) {
  const std::uint64_t need = checkedSize(1, payloadSize, kModuleEventHeaderSize);
  std::uint64_t capacity = kModuleEventMinimumSize;
  while (capacity < need) {
    if (capacity > std::numeric_limits<std::uint64_t>::max() / 2) throw std::bad_alloc();
    capacity *= 2;
  }
  return capacity;
}

void clearApiChunkHeader(VQChunkHeader& target) noexcept { std::memset(&target, 0, sizeof target); }

void fillApiChunkHeader(VQChunkHeader& target, const ChunkHeader& source) noexcept {
  target.systemtime = source.systemtime;
  target.createdtimestamp = source.createdtimestamp;
  target.changedtimestamp = source.changedtimestamp;
  target.flags = source.flags;
  target.moduleFlags = source.moduleFlags;
  target.status = source.status;
  target.reserved0 = 0;
  target.chunksizebytes = source.chunksizebytes;
  target.triggernumber = source.triggernumber;
  putTerminated(target.name, sizeof target.name, source.name);
  target.groupindex = source.groupindex;
  target.color = source.color;
  target.activerow = source.activerow;
  target.gridrows = source.gridrows;
  target.gridcols = source.gridcols;
  target.gridmode = source.gridmode;
  target.gridoperation = source.gridoperation;
  target.griddirection = source.griddirection;
  target.gridrepetitions = source.gridrepetitions;
  target.reserved1 = 0;
  target.gridcoldelta = source.gridcoldelta;
  target.gridcoloffset = source.gridcoloffset;
  target.gridrowdelta = source.gridrowdelta;
  target.gridrowoffset = source.gridrowoffset;
  target.bandwidth = source.bandwidth;
  target.center = source.center;
  target.nenbw = source.nenbw;
}

std::uint8_t* CoreNodeToVQModuleEventVisitor::updateEventSize(std::uint64_t payloadSize, const ChunkHeader* header) {
  const std::uint64_t capacity = moduleEventCapacity(payloadSize);
  VQModuleEvent*& event = *event_;
  if (event != nullptr && !repository_.contains(event)) {
    VQ_THROW(VQAPIException(kForeignModuleEventText, result_code::kAllocationFailed));
  }
  if (event == nullptr || event->allocatedSize < capacity) {
    // The new block exists before the old one goes: running out of memory
    // leaves the caller's record as it was.
    auto* block = static_cast<std::uint8_t*>(repository_.allocate(capacity));
    std::memset(block, 0, static_cast<std::size_t>(capacity));
    if (event != nullptr) repository_.deallocate(event);
    event = reinterpret_cast<VQModuleEvent*>(block);
    event->allocatedSize = capacity;
  }
  auto* base = reinterpret_cast<std::uint8_t*>(event);
  event->header = &event->chunkHeader;
  event->value = base + kModuleEventHeaderSize;
  event->valueType = module_event_type::kNone;
  event->count = 0;
  putTerminated(event->path, sizeof event->path, entry_.first);
  clearApiChunkHeader(event->chunkHeader);
  if (header != nullptr) fillApiChunkHeader(event->chunkHeader, *header);
  return base + kModuleEventHeaderSize;
}

void CoreNodeToVQModuleEventVisitor::setTypeAndCount(std::uint32_t valueType, std::uint32_t count) noexcept {
  (*event_)->valueType = valueType;
  (*event_)->count = count;
}

template <class T>
const auto& CoreNodeToVQModuleEventVisitor::selectChunk(vqData<T>& node) {
  auto& chunks = node.chunks();
  if (chunks.empty()) VQ_THROW(ApiCommandException());
  if (chunkIndex_ < 0 || static_cast<std::uint64_t>(chunkIndex_) >= chunks.size()) {
    VQ_THROW(VQOutOfRangeException("Chunk index " + std::to_string(chunkIndex_) + " is outside the " +
                                   std::to_string(chunks.size()) + " chunks of '" + entry_.first + "'."));
  }
  const auto& chunk = chunks[static_cast<std::size_t>(chunkIndex_)];
  if (!chunk) VQ_THROW(ApiCommandException());
  return std::as_const(*chunk);
}

template <class T>
const T& CoreNodeToVQModuleEventVisitor::selectSingle(vqData<T>& node) {
  const auto& chunk = selectChunk(node);
  // The newest chunk of a measurement that just began has no value yet.
  if (chunk.samples.empty()) throwChunkHoldsNoData(chunkIndex_, entry_.first);
  if (chunk.samples.size() != 1) VQ_THROW(ApiCommandException());
  return chunk.samples.front();
}

template <class T, class Write>
void CoreNodeToVQModuleEventVisitor::convertSamples(vqData<T>& node, std::uint32_t valueType, std::uint64_t recordSize,
                                                    Write write) {
  const auto& chunk = selectChunk(node);
  const std::uint64_t count = chunk.samples.size();
  if (count > kMaxRecordCount) VQ_THROW(ApiCommandException());
  std::uint8_t* out = updateEventSize(checkedSize(count, recordSize, 0), chunk.header.get());
  for (const T& sample : chunk.samples) {
    write(out, sample);
    out += recordSize;
  }
  setTypeAndCount(valueType, static_cast<std::uint32_t>(count));
}

void CoreNodeToVQModuleEventVisitor::visit(VqNodeNone&) {
  updateEventSize(0, nullptr);
  setTypeAndCount(module_event_type::kNone, 0);
}

void CoreNodeToVQModuleEventVisitor::convertText(bool timed, std::uint64_t timestamp, const std::string& text,
                                                 bool stopAtZero, const ChunkHeader* header) {
  if (text.size() > kMaxRecordCount) VQ_THROW(ApiCommandException());
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::uint64_t head = timed ? kTimedTextHeaderBytes : kTextHeaderBytes;
  std::uint8_t* out = updateEventSize(head + length + (timed ? 4 : 0), header);
  if (timed) {
    put(out, timestamp);
    put(out + 8, length);
  } else {
    put(out, length);
  }
  const std::size_t copied = stopAtZero ? ::strnlen(text.c_str(), text.size()) : text.size();
  std::memcpy(out + head, text.data(), copied);
  std::memset(out + head + copied, 0, length - copied);
  setTypeAndCount(timed ? module_event_type::kTimedText : module_event_type::kText, 1);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreString>& node) {
  const CoreString& text = selectSingle(node);
  convertText(node.isTimestamped(), text.timestamp, text.value, false, selectChunk(node).header.get());
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<std::string>& node) {
  const auto& chunk = selectChunk(node);
  const std::string& text = selectSingle(node);
  // Plain text nodes carry the chunk's time and end at their first zero byte.
  convertText(node.isTimestamped(), chunk.time.lastTimestamp, text, true, chunk.header.get());
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreInteger>& node) {
  if (node.isTimestamped()) {
    convertSamples(node, module_event_type::kTimedInteger, 16, [](std::uint8_t* out, const CoreInteger& s) {
      put(out, s.timestamp);
      put(out + 8, s.value);
    });
  } else {
    convertSamples(node, module_event_type::kInteger, 8,
                   [](std::uint8_t* out, const CoreInteger& s) { put(out, s.value); });
  }
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreDouble>& node) {
  if (node.isTimestamped()) {
    convertSamples(node, module_event_type::kTimedDouble, 16, [](std::uint8_t* out, const CoreDouble& s) {
      put(out, s.timestamp);
      put(out + 8, s.value);
    });
  } else {
    convertSamples(node, module_event_type::kDouble, 8,
                   [](std::uint8_t* out, const CoreDouble& s) { put(out, s.value); });
  }
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreComplex>& node) {
  convertSamples(node, module_event_type::kComplex, 24, copyWhole<CoreComplex>);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreDemodSample>& node) {
  convertSamples(node, module_event_type::kDemod, 64, copyWhole<CoreDemodSample>);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreAuxInSample>& node) {
  convertSamples(node, module_event_type::kAuxIn, 24, copyWhole<CoreAuxInSample>);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreDioSample>& node) {
  convertSamples(node, module_event_type::kDio, 16, [](std::uint8_t* out, const CoreDioSample& s) {
    put(out, s.timestamp);
    put(out + 8, s.bits);
    put(out + 12, std::uint32_t{0});
  });
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreImpedanceSample>& node) {
  convertSamples(node, module_event_type::kImpedance, 80, copyWhole<CoreImpedanceSample>);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreCounterSample>& node) {
  convertSamples(node, module_event_type::kCounter, 16, copyWhole<CoreCounterSample>);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreTriggerSample>& node) {
  convertSamples(node, module_event_type::kTrigger, 40, [](std::uint8_t* out, const CoreTriggerSample& s) {
    put(out, s.timestamp);
    put(out + 8, s.sampletick);
    put(out + 16, s.trigger);
    put(out + 20, s.missedtrigger);
    put(out + 24, s.awgtrigger);
    put(out + 28, s.dio);
    put(out + 32, s.sequenceindex);
  });
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreAsyncReply>& node) {
  convertSamples(node, module_event_type::kAsyncReply, 24, [](std::uint8_t* out, const CoreAsyncReply& s) {
    put(out, s.timestamp);
    put(out + 8, s.sampletimestamp);
    put(out + 16, static_cast<std::uint16_t>(s.command));
    put(out + 18, static_cast<std::uint16_t>(s.resultcode & 0xFFFFu));
    put(out + 20, s.tag);
  });
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreTreeChange>& node) {
  if (node.isTimestamped()) {
    convertSamples(node, module_event_type::kTimedTreeChange, 48, [](std::uint8_t* out, const CoreTreeChange& s) {
      put(out, s.timestamp);
      put(out + 8, s.action);
      putTerminated(reinterpret_cast<char*>(out + 12), kNameField, s.name);
    });
  } else {
    convertSamples(node, module_event_type::kTreeChange, 36, [](std::uint8_t* out, const CoreTreeChange& s) {
      put(out, s.action);
      putTerminated(reinterpret_cast<char*>(out + 4), kNameField, s.name);
    });
  }
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CorePwaWave>& node) {
  const CorePwaWave& wave = selectSingle(node);
  const ChunkHeader* header = selectChunk(node).header.get();
  const std::uint64_t bins = std::min<std::uint64_t>(wave.bins.size(), kMaxRecordCount);
  std::uint8_t* out = updateEventSize(checkedSize(bins, kPwaBinBytes, kPwaHeaderBytes), header);
  put(out, wave.timestamp);
  put(out + 8, wave.samplecount);
  put(out + 16, wave.inputselect);
  put(out + 20, wave.oscselect);
  put(out + 24, wave.harmonic);
  put(out + 28, static_cast<std::uint32_t>(bins));
  put(out + 32, wave.frequency);
  put(out + 40, wave.type);
  put(out + 41, wave.mode);
  put(out + 42, wave.overflow);
  put(out + 43, wave.commensurable);
  put(out + 44, std::uint32_t{0});
  std::uint8_t* bin = out + kPwaHeaderBytes;
  for (std::uint64_t k = 0; k < bins; ++k, bin += kPwaBinBytes) {
    const CorePwaBin& b = wave.bins[static_cast<std::size_t>(k)];
    put(bin, b.binphase);
    put(bin + 8, b.x);
    put(bin + 16, b.y);
    put(bin + 24, b.countbin);
  }
  setTypeAndCount(module_event_type::kPwaWave, 1);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreScopeWave>& node) {
  const CoreScopeWave& wave = selectSingle(node);
  const ChunkHeader* header = selectChunk(node).header.get();
  std::uint64_t enabled = 0;
  for (const std::uint8_t on : wave.channelenable) enabled += on != 0 ? 1 : 0;
  // Sized by the shot's stated sample total, but never below what the shot
  // stores: complex samples and shots that state no 64-bit total would not
  // fit the stated size.
  const ScopeStore store = scopeStore(wave);
  const std::uint64_t stated = checkedSize(wave.totalsamples, 4 * enabled, 0);
  const std::uint64_t payload = checkedSize(1, std::max(stated, store.bytes), kScopeHeaderBytes);
  std::uint8_t* out = updateEventSize(payload, header);
  put(out, wave.timestamp);
  put(out + 8, wave.triggertimestamp);
  put(out + 16, wave.dt);
  std::memcpy(out + 24, wave.channelenable, 4);
  std::memcpy(out + 28, wave.channelinput, 4);
  put(out + 32, wave.triggerenable);
  put(out + 33, wave.triggerinput);
  std::memcpy(out + 36, wave.channelbwlimit, 4);
  std::memcpy(out + 40, wave.channelmath, 4);
  std::memcpy(out + 44, wave.channelscaling, 16);
  put(out + 60, wave.sequencenumber);
  put(out + 64, wave.segmentnumber);
  put(out + 68, wave.blocknumber);
  put(out + 72, wave.totalsamples);
  put(out + 80, wave.datatransfermode);
  put(out + 81, wave.blockmarker);
  put(out + 82, wave.flags);
  put(out + 83, wave.sampleformat);
  put(out + 84, wave.samplecount);
  std::memcpy(out + 88, wave.channeloffset, 32);
  put(out + 120, wave.totalsegments);
  if (!store.known) VQ_THROW(ApiCommandException());
  if (store.bytes != 0) std::memcpy(out + kScopeHeaderBytes, store.data, static_cast<std::size_t>(store.bytes));
  setTypeAndCount(module_event_type::kScopeWave, 1);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreSweeperWave>& node) {
  const CoreSweeperWave& wave = selectSingle(node);
  const ChunkHeader* header = selectChunk(node).header.get();
  const unsigned format = wave.sampleFormat();
  if (format == sweeperFormatCode(SweeperSampleFormat::XlsDemodCentered) ||
      format == sweeperFormatCode(SweeperSampleFormat::XlsDemod)) {
    throwUnsupportedXlsDemod();
  }
  const std::vector<SweeperSlot>& slots = sweeperSlots(format);
  const std::uint64_t recordSize = slots.size() * 8;
  const std::uint64_t points = wave.sampleCount();
  std::uint8_t* out = updateEventSize(checkedSize(points, recordSize, kWaveHeaderBytes), header);
  put(out, wave.timestamp());
  std::memcpy(out + 8, &wave.header(), sizeof(SweeperWaveHeader));
  std::uint8_t* slot = out + kWaveHeaderBytes;
  // Looked up once per name, not once per point.
  std::vector<const std::vector<double>*> signals(slots.size(), nullptr);
  std::vector<const std::vector<std::uint64_t>*> headers(slots.size(), nullptr);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].kind == SlotKind::kSignal) {
      signals[i] = &readWaveVector(wave.signals(), slots[i].name);
    } else {
      headers[i] = &readWaveVector(wave.headers(), slots[i].name);
    }
  }
  for (std::uint64_t n = 0; n < points && recordSize != 0; ++n) {
    for (std::size_t i = 0; i < slots.size(); ++i, slot += 8) {
      switch (slots[i].kind) {
        case SlotKind::kSignal: put(slot, elementOr(*signals[i], n, kNaN)); break;
        case SlotKind::kHeader: put(slot, elementOr(*headers[i], n, std::uint64_t{0})); break;
        case SlotKind::kLowWord:
          put(slot, static_cast<std::uint32_t>(elementOr(*headers[i], n, std::uint64_t{0})));
          break;
      }
    }
  }
  setTypeAndCount(module_event_type::kSweeperWave, 1);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreSpectrumWave>& node) {
  const CoreSpectrumWave& wave = selectSingle(node);
  const ChunkHeader* header = selectChunk(node).header.get();
  const std::uint64_t points = wave.sampleCount();
  std::uint8_t* out = updateEventSize(checkedSize(points, kSpectrumRecordBytes, kSpectrumHeaderBytes), header);
  std::memcpy(out, &wave.header(), sizeof(SpectrumWaveHeader));
  static const std::array<const char*, 5> kNames = {"grid", "filter", "x", "y", "r"};
  std::array<const std::vector<double>*, 5> signals{};
  for (std::size_t i = 0; i < kNames.size(); ++i) signals[i] = &wave.getSignal(kNames[i]);
  std::uint8_t* record = out + kSpectrumHeaderBytes;
  for (std::uint64_t n = 0; n < points; ++n) {
    for (const auto* signal : signals) {
      put(record, elementOr(*signal, n, kNaN));
      record += 8;
    }
  }
  setTypeAndCount(module_event_type::kSpectrumWave, 1);
}

void CoreNodeToVQModuleEventVisitor::visit(vqData<CoreAdvisorWave>& node) {
  const CoreAdvisorWave& wave = selectSingle(node);
  const ChunkHeader* header = selectChunk(node).header.get();
  const std::uint64_t points = wave.sampleCount();
  std::uint8_t* out = updateEventSize(checkedSize(points, kAdvisorRecordBytes, kWaveHeaderBytes), header);
  std::memcpy(out, &wave.header(), sizeof(AdvisorWaveHeader));
  const std::array<const std::vector<double>*, 3> signals = {&wave.getSignal("grid"), &wave.getSignal("x"),
                                                             &wave.getSignal("y")};
  std::uint8_t* record = out + kWaveHeaderBytes;
  for (std::uint64_t n = 0; n < points; ++n) {
    for (const auto* signal : signals) {
      put(record, elementOr(*signal, n, kNaN));
      record += 8;
    }
  }
  setTypeAndCount(module_event_type::kAdvisorWave, 1);
}

}  // namespace vantrel
