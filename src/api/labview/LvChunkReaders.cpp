/*
 * Copies one chunk of a result node into a LabVIEW cluster that the caller laid out, addressing
 * its fields by byte offset. A reader casts the node to the expected type, takes chunk n by shared
 * reference, sizes the cluster's arrays and then fills them; the header reader uses a visitor
 * instead, since it accepts many node types. Scalars are written in place, while arrays and
 * strings live behind handles in eight-byte slots. Failures leave as exceptions, so callers need a
 * barrier around each reader. Nothing is rolled back: fields written before a failure keep their
 * new values.
 */
#include "api/labview/LvChunkReaders.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "api/labview/LvMemory.hpp"
#include "api/labview/LvRecordArrays.hpp"
#include "api/labview/LvScopeCluster.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel::lv {

namespace {

// The record layouts the shared cluster shapes read.
static_assert(sizeof(CoreDemodSample) == kDemodSampleSize && offsetof(CoreDemodSample, phase) == 32 &&
              offsetof(CoreDemodSample, trigger) == 44 && offsetof(CoreDemodSample, auxin1) == 56);
// The sample arrays are later read as raw bytes by field offset with a stride of sizeof(T), so a
// moved member would yield wrong values without any error. These asserts turn such a change into a
// build failure.
static_assert(sizeof(CoreDouble) == kTimestampedScalarSize && offsetof(CoreDouble, value) == 8);
static_assert(sizeof(CoreInteger) == kTimestampedScalarSize && offsetof(CoreInteger, value) == 8);
static_assert(sizeof(CoreAuxInSample) == kAuxInSampleSize && offsetof(CoreAuxInSample, ch1) == 16);
static_assert(sizeof(CoreCounterSample) == kCounterSampleSize && offsetof(CoreCounterSample, trigger) == 12);
static_assert(sizeof(CoreTriggerSample) == kTriggerSampleSize && offsetof(CoreTriggerSample, sequenceindex) == 32);
static_assert(sizeof(CoreImpedanceSample) == kImpedanceSampleSize && offsetof(CoreImpedanceSample, imagz) == 16 &&
              offsetof(CoreImpedanceSample, bias) == 72);

// Casting a null pointer gives null, so an empty holder is refused in the same way as a node of
// another type. The reference returned is good only while the caller keeps its shared pointer.
template <class T>
vqData<T>& lvNodeAs(const std::shared_ptr<VqNode>& node) {
  auto* typed = dynamic_cast<vqData<T>*>(node.get());
  if (typed == nullptr) VQ_THROW(ApiCommandException());
  return *typed;
}

// Chunk n of the node, held by its own reference; positions outside the
// node's chunks are refused rather than read past the list.
template <class T>
typename vqData<T>::ChunkPtr lvChunkAt(const vqData<T>& node, std::uint64_t n) {
  const auto& chunks = node.chunks();
  // Positions count from 0: a node of 3 chunks accepts 0, 1 and 2, and a node without chunks
  // refuses every n.
  if (n >= chunks.size()) {
    VQ_THROW(VQOutOfRangeException("Chunk " + std::to_string(n) + " is out of range for a node of " +
                                   std::to_string(chunks.size()) + " chunks."));
  }
  // The returned copy of the shared pointer keeps the chunk alive even if the node drops it from
  // its list meanwhile.
  return chunks[static_cast<std::size_t>(n)];
}

// Prepares the array at `slot` with w elements and copies the first w values
// of `values`; elements the vector lacks are filled with `fill`.
template <class V>
void lvPutVector(void* cluster, std::size_t slot, LvNumericType type, const std::vector<V>& values, std::size_t w,
                 V fill) {
  // slot is a byte offset into the cluster, not an index. V must have the width of the LabVIEW
  // element type, because the elements are written through a V pointer.
  HandleSlot* s = slotAt(cluster, slot);
  resizeArrayOrThrow(s, type, w);
  // Taken after the resize, so that it points into the array as it is sized now.
  auto* out = reinterpret_cast<V*>(elements(*s, type));
  // With w = 5, a vector of 3 values is copied whole and 2 elements are filled; a vector of 8 is
  // cut to its first 5. The array thus has w elements in either case.
  const std::size_t have = std::min(w, values.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (have > 0) std::memcpy(out, values.data(), have * sizeof(V));
  std::fill(out + have, out + w, fill);
}

// As the fill value, NaN keeps a missing point distinct from a measured zero.
constexpr double kLvNaN = std::numeric_limits<double>::quiet_NaN();

// Sweeper clusters: common head, then per-format signal triples.
namespace lvsweep {
// Bytes 16 to 19 hold four one-byte fields, and the slots from 24 on are eight bytes apart. The
// signals start at 88 for all three kinds of sweep.
constexpr std::size_t kTimestamp = 0, kSampleCount = 8, kFlags = 16, kSampleFormat = 17, kSweepMode = 18,
                      kBandwidthMode = 19, kCount = 24, kSetTimestamp = 32, kNextTimestamp = 40, kGrid = 48,
                      kBandwidth = 56, kTc = 64, kTcMeas = 72, kSettling = 80, kSignals = 88;
// The order of the names decides the slots. Each takes 24 bytes, so "r", at index 2, starts at 88
// + 48 = 136. Reordering a list moves arrays in the caller's cluster.
const char* const kDemodSignals[] = {"x", "y", "r", "phase", "frequency", "auxin0", "auxin1"};
const char* const kImpedanceSignals[] = {"realz",  "imagz",  "absz",  "phasez", "frequency",
                                         "param0", "param1", "drive", "bias"};
constexpr std::uint8_t kDemodFormat = 1, kDemodRefused = 3, kDoubleFormat = 0, kImpedanceFormat = 2;
}  // namespace lvsweep

// Selects which sample format a sweeper reader accepts and which slots after the common head it
// fills.
enum class LvSweepKind { Demod, Double, Impedance };

// The chunk's one sweeper wave, or null when it holds none or several.
CoreSweeperWave* lvSingleSweeperWave(vqDataChunk<CoreSweeperWave>& chunk) {
  // The null result makes the sweeper reader return quietly, whereas lvSingleWave throws for the
  // same condition on spectrum and advisor chunks.
  return chunk.samples.size() == 1 ? &chunk.samples.front() : nullptr;
}

// Fills consecutive slots from the name list. Starting at 88 with statistics, "x" goes to 88,
// "xstddev" to 96, "xpwr" to 104 and "y" to 112. Without statistics the names would be only 8
// bytes apart.
void lvSweeperSignals(void* cluster, CoreSweeperWave& wave, std::size_t w, std::size_t slot,
                      std::span<const char* const> names, bool withStatistics) {
  for (const char* name : names) {
    const std::string base(name);
    lvPutVector(cluster, slot, LV_NUMERIC_DOUBLE, wave.getSignal(base), w, kLvNaN);
    slot += 8;
    if (!withStatistics) continue;
    lvPutVector(cluster, slot, LV_NUMERIC_DOUBLE, wave.getSignal(base + "stddev"), w, kLvNaN);
    lvPutVector(cluster, slot + 8, LV_NUMERIC_DOUBLE, wave.getSignal(base + "pwr"), w, kLvNaN);
    slot += 16;
  }
}

// Works in two stages: the head with count, grid and bandwidth is written for any sample format,
// and only then is the format compared with the requested kind. On a mismatch the signal slots
// keep their earlier contents, and the format byte at 17 tells the caller what the chunk holds.
void lvSweeperWave(const std::shared_ptr<VqNode>& holder, void* cluster, std::uint64_t n, LvSweepKind kind) {
  using namespace lvsweep;
  auto& node = lvNodeAs<CoreSweeperWave>(holder);
  const auto chunk = lvChunkAt(node, n);
  CoreSweeperWave* wave = lvSingleSweeperWave(*chunk);
  // No single wave, or a wave of zero samples, ends the read without an error and with the cluster
  // untouched.
  if (wave == nullptr) return;
  const SweeperWaveHeader& h = wave->header();
  if (h.samplecount == 0) return;
  // LabVIEW array dimensions are signed 32-bit numbers, so 2147483647 samples is the most an array
  // can take. A larger count is reported as an allocation failure before any field is written.
  if (h.samplecount > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw std::bad_alloc();
  // The header's count sets the length of every array below, even where a signal vector is shorter
  // or longer.
  const auto w = static_cast<std::size_t>(h.samplecount);
  putAt(cluster, kTimestamp, wave->timestamp());
  putAt(cluster, kSampleCount, h.samplecount);
  putAt(cluster, kFlags, h.flags);
  putAt(cluster, kSampleFormat, h.sampleformat);
  putAt(cluster, kSweepMode, h.sweepmode);
  putAt(cluster, kBandwidthMode, h.bandwidthmode);
  // V is spelled out because the literal 0 is an int and would clash with the vector's element
  // type in deduction. Missing integer entries become 0, as there is no integer NaN.
  lvPutVector<std::uint64_t>(cluster, kCount, LV_NUMERIC_UINT64, wave->getHeader("count"), w, 0);
  lvPutVector(cluster, kGrid, LV_NUMERIC_DOUBLE, wave->getSignal("grid"), w, kLvNaN);
  lvPutVector(cluster, kBandwidth, LV_NUMERIC_DOUBLE, wave->getSignal("bandwidth"), w, kLvNaN);
  // Shared by the demodulator and impedance kinds. The double kind does not call it, so its slots
  // at 32, 40, 64, 72 and 80 stay as they were.
  const auto timing = [&] {
    lvPutVector<std::uint64_t>(cluster, kSetTimestamp, LV_NUMERIC_UINT64, wave->getHeader("settimestamp"), w, 0);
    lvPutVector<std::uint64_t>(cluster, kNextTimestamp, LV_NUMERIC_UINT64, wave->getHeader("nexttimestamp"), w, 0);
    lvPutVector(cluster, kTc, LV_NUMERIC_DOUBLE, wave->getSignal("tc"), w, kLvNaN);
    lvPutVector(cluster, kTcMeas, LV_NUMERIC_DOUBLE, wave->getSignal("tcmeas"), w, kLvNaN);
    lvPutVector(cluster, kSettling, LV_NUMERIC_DOUBLE, wave->getSignal("settling"), w, kLvNaN);
  };
  switch (kind) {
    case LvSweepKind::Demod:
      // This one format is an error for the demodulator reader; any other mismatch just ends the
      // read. The head has already been written in both cases.
      if (h.sampleformat == kDemodRefused) VQ_THROW(ApiCommandException());
      if (h.sampleformat != kDemodFormat) return;
      timing();
      lvSweeperSignals(cluster, *wave, w, kSignals, kDemodSignals, true);
      break;
    case LvSweepKind::Double:
      if (h.sampleformat != kDoubleFormat) return;
      // The double format has one signal, whose statistics are stored under bare names without a
      // prefix, so lvSweeperSignals cannot build them. The slots are 88, 96 and 104.
      lvPutVector(cluster, kSignals, LV_NUMERIC_DOUBLE, wave->getSignal("value"), w, kLvNaN);
      lvPutVector(cluster, kSignals + 8, LV_NUMERIC_DOUBLE, wave->getSignal("stddev"), w, kLvNaN);
      lvPutVector(cluster, kSignals + 16, LV_NUMERIC_DOUBLE, wave->getSignal("pwr"), w, kLvNaN);
      break;
    case LvSweepKind::Impedance:
      if (h.sampleformat != kImpedanceFormat) return;
      timing();
      lvSweeperSignals(cluster, *wave, w, kSignals, kImpedanceSignals, true);
      break;
  }
}

// Waves with one header and signal arrays (spectrum, advisor): the chunk must
// hold exactly one.
template <class Wave>
Wave& lvSingleWave(vqDataChunk<Wave>& chunk) {
  // An empty chunk is refused as well, which also keeps front() from being called on an empty
  // list.
  if (chunk.samples.size() != 1) VQ_THROW(ApiCommandException());
  return chunk.samples.front();
}

// Applies the same array limit as the sweeper reader: 2147483647 passes and 2147483648 throws.
std::size_t lvWaveCount(std::uint64_t samplecount) {
  if (samplecount > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw std::bad_alloc();
  return static_cast<std::size_t>(samplecount);
}

// The per-sample readers: every array sized to the chunk's samples, one pass.
template <class T>
void lvRecordChunk(const std::shared_ptr<VqNode>& holder, void* cluster, std::uint64_t n,
                   std::span<const RecordField> fields) {
  // T and fields must belong together, since the field offsets are applied to the raw bytes of T.
  // The compiler does not check the pairing; each caller below has to get it right.
  auto& node = lvNodeAs<T>(holder);
  const auto chunk = lvChunkAt(node, n);
  const std::size_t m = chunk->samples.size();
  // All arrays are sized before the first value is copied. A chunk without samples therefore still
  // sets the arrays to length 0 rather than leaving the previous chunk's data.
  if (!prepareRecordArrays(cluster, fields, m)) throw std::bad_alloc();
  copyRecordFields(cluster, fields, reinterpret_cast<const std::uint8_t*>(chunk->samples.data()), sizeof(T), m);
}

namespace lvstr {
// All strings of a chunk share one byte array, and the lengths say where to cut it: "ab", "" and
// "cde" give the bytes "abcde" with the lengths 2, 0 and 3.
constexpr std::size_t kTimestamp = 0, kValue = 8, kLength = 16;
}

// S is either a plain std::string or a record with a value and a timestamp. The bytes are copied
// without terminators, so strings may contain zero bytes.
template <class S>
void lvStringChunk(vqData<S>& node, void* cluster, std::uint64_t n) {
  using namespace lvstr;
  const auto chunk = lvChunkAt(node, n);
  const auto& samples = chunk->samples.view();
  const std::size_t m = samples.size();
  resizeArrayOrThrow(slotAt(cluster, kTimestamp), LV_NUMERIC_UINT64, m);
  resizeArrayOrThrow(slotAt(cluster, kLength), LV_NUMERIC_UINT64, m);
  // An empty chunk ends here with both per-sample arrays at length 0; the byte array is not
  // resized on this path.
  if (m == 0) return;
  // Returns a reference, so neither of the two passes over the samples copies a string.
  const auto text = [](const S& s) -> const std::string& {
    if constexpr (std::is_same_v<S, std::string>) {
      return s;
    } else {
      return s.value;
    }
  };
  std::size_t total = 0;
  for (const S& s : samples) total += text(s).size();
  // One resize for the whole chunk, so that equal chunks reallocate nothing.
  resizeArrayOrThrow(slotAt(cluster, kValue), LV_NUMERIC_UINT8, total);
  // The element pointers are fetched only after all three resizes have succeeded.
  auto* value = elements(*slotAt(cluster, kValue), LV_NUMERIC_UINT8);
  auto* timestamps = elements(*slotAt(cluster, kTimestamp), LV_NUMERIC_UINT64);
  auto* lengths = elements(*slotAt(cluster, kLength), LV_NUMERIC_UINT64);
  // Running byte position in the value array; after the last sample it equals total, so the copies
  // fill the array exactly.
  std::size_t t = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::string& s = text(samples[i]);
    const std::uint64_t length = s.size();
    if (length > 0) std::memcpy(value + t, s.data(), length);
    // std::string has no timestamp member, so the statement has to be compiled out for it rather
    // than skipped at run time.
    if constexpr (!std::is_same_v<S, std::string>) std::memcpy(timestamps + 8 * i, &samples[i].timestamp, 8);
    std::memcpy(lengths + 8 * i, &length, 8);
    t += length;
  }
}

// Chunk header cluster.
namespace lvhdr {
// The sample format at offset 1 is not written by lvWriteChunkHeader; the visitor sets it for
// sweeper nodes only. The name at 48 is a string handle, the other entries are plain values.
constexpr std::size_t kLead = 0, kSampleFormat = 1, kSystemTime = 8, kCreated = 16, kChanged = 24, kFlags = 32,
                      kChunkSize = 40, kName = 48, kStatus = 56, kGroupIndex = 60, kColor = 64, kActiveRow = 68,
                      kTriggerNumber = 72, kGridRows = 80, kGridCols = 84, kGridMode = 88, kGridOperation = 92,
                      kGridDirection = 96, kGridRepetitions = 100, kGridColDelta = 104, kGridColOffset = 112,
                      kGridRowDelta = 120, kGridRowOffset = 128, kBandwidth = 136, kCenter = 144, kNenbw = 152;
}

void lvWriteChunkHeader(void* cluster, const ChunkHeader& h) {
  using namespace lvhdr;
  putAt(cluster, kLead, std::uint8_t{0});
  putAt(cluster, kSystemTime, h.systemtime);
  putAt(cluster, kCreated, h.createdtimestamp);
  putAt(cluster, kChanged, h.changedtimestamp);
  putAt(cluster, kFlags, h.flags);
  putAt(cluster, kChunkSize, h.chunksizebytes);
  // The name ends at its first zero byte. Without one, find returns npos, which is larger than any
  // size, so the minimum keeps the whole name.
  const std::size_t length = std::min(h.name.size(), h.name.find('\0'));
  // If the string cannot be stored, the fields above are already written and those below are not.
  if (!setString(slotAt(cluster, kName), std::string_view(h.name.data(), length))) throw std::bad_alloc();
  putAt(cluster, kStatus, h.status);
  putAt(cluster, kGroupIndex, h.groupindex);
  putAt(cluster, kColor, h.color);
  putAt(cluster, kActiveRow, h.activerow);
  putAt(cluster, kTriggerNumber, h.triggernumber);
  putAt(cluster, kGridRows, h.gridrows);
  putAt(cluster, kGridCols, h.gridcols);
  putAt(cluster, kGridMode, h.gridmode);
  putAt(cluster, kGridOperation, h.gridoperation);
  putAt(cluster, kGridDirection, h.griddirection);
  putAt(cluster, kGridRepetitions, h.gridrepetitions);
  putAt(cluster, kGridColDelta, h.gridcoldelta);
  putAt(cluster, kGridColOffset, h.gridcoloffset);
  putAt(cluster, kGridRowDelta, h.gridrowdelta);
  putAt(cluster, kGridRowOffset, h.gridrowoffset);
  putAt(cluster, kBandwidth, h.bandwidth);
  putAt(cluster, kCenter, h.center);
  putAt(cluster, kNenbw, h.nenbw);
}

// Copies the header of chunk n of whichever node it visits; the XLS vector
// record types keep the base's empty visits.
class NodeChunkHeaderVisitor : public CoreNodeVisitor {
 public:
  NodeChunkHeaderVisitor(std::uint64_t n, void* out) : n_(n), out_(out) {}

  // A virtual method cannot be a template, so each node type needs its own override to reach copy.
  // A type left without one writes nothing and raises no error.
  void visit(vqData<CoreString>& node) override { copy(node); }
  void visit(vqData<std::string>& node) override { copy(node); }
  void visit(vqData<CoreInteger>& node) override { copy(node); }
  void visit(vqData<CoreDemodSample>& node) override { copy(node); }
  void visit(vqData<CoreAuxInSample>& node) override { copy(node); }
  void visit(vqData<CoreDioSample>& node) override { copy(node); }
  void visit(vqData<CoreDouble>& node) override { copy(node); }
  void visit(vqData<CoreComplex>& node) override { copy(node); }
  void visit(vqData<CorePwaWave>& node) override { copy(node); }
  void visit(vqData<CoreScopeWave>& node) override { copy(node); }
  void visit(vqData<CoreTreeChange>& node) override { copy(node); }
  // Sweeper chunks also report the sample format of their first wave, which lets a caller pick the
  // matching sweeper reader. It is written even if the chunk has no header.
  void visit(vqData<CoreSweeperWave>& node) override {
    const auto chunk = copy(node);
    if (!chunk->samples.empty()) {
      putAt(out_, lvhdr::kSampleFormat, static_cast<std::uint8_t>(chunk->samples.front().header().sampleformat));
    }
  }
  void visit(vqData<CoreSpectrumWave>& node) override { copy(node); }
  void visit(vqData<CoreAdvisorWave>& node) override { copy(node); }
  void visit(vqData<CoreAsyncReply>& node) override { copy(node); }
  void visit(vqData<CoreVectorData>& node) override { copy(node); }
  void visit(vqData<CoreImpedanceSample>& node) override { copy(node); }
  void visit(vqData<CoreCounterSample>& node) override { copy(node); }
  void visit(vqData<CoreTriggerSample>& node) override { copy(node); }

 private:
  template <class T>
  typename vqData<T>::ChunkPtr copy(vqData<T>& node) {
    // The range check applies before the header is looked at, so a bad n throws out through
    // accept.
    auto chunk = lvChunkAt(node, n_);
    const std::shared_ptr<ChunkHeader> header = chunk->header;  // held until the copy is done
    // A chunk without a header leaves the header fields of the cluster as they were.
    if (header) lvWriteChunkHeader(out_, *header);
    return chunk;
  }

  std::uint64_t n_;
  // The caller's cluster, borrowed for the duration of the visit and not freed here.
  void* out_;
};

}  // namespace

// The three sweeper entry points differ only in the kind they pass, and so in the accepted format
// and the slots after the head.
void lookupToSweeperDemodWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvSweeperWave(node, cluster, n, LvSweepKind::Demod);
}
void lookupToSweeperDoubleWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvSweeperWave(node, cluster, n, LvSweepKind::Double);
}
void lookupToSweeperImpedanceWave(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvSweeperWave(node, cluster, n, LvSweepKind::Impedance);
}

void lookupToSpectrumWave(const std::shared_ptr<VqNode>& holder, void* cluster, std::uint64_t n) {
  auto& node = lvNodeAs<CoreSpectrumWave>(holder);
  const auto chunk = lvChunkAt(node, n);
  CoreSpectrumWave& wave = lvSingleWave(*chunk);
  const SpectrumWaveHeader& h = wave.header();
  // A wave without samples leaves the whole cluster untouched, its scalars included.
  if (h.samplecount == 0) return;
  const std::size_t w = lvWaveCount(h.samplecount);
  putAt(cluster, 0, h.timestamp);
  putAt(cluster, 8, h.samplecount);
  putAt(cluster, 16, h.flags);
  putAt(cluster, 17, h.sampleformat);
  putAt(cluster, 18, h.spectrummode);
  putAt(cluster, 19, h.window);
  putAt(cluster, 24, h.bandwidth);
  putAt(cluster, 32, h.rate);
  putAt(cluster, 40, h.center);
  putAt(cluster, 48, h.resolution);
  putAt(cluster, 56, h.aliasingreject);
  putAt(cluster, 64, h.nenbw);
  putAt(cluster, 72, h.overlap);
  // The arrays follow the scalars in list order: grid at 80, filter at 88, x at 96, y at 104 and r
  // at 112.
  std::size_t slot = 80;
  for (const char* name : {"grid", "filter", "x", "y", "r"}) {
    lvPutVector(cluster, slot, LV_NUMERIC_DOUBLE, wave.getSignal(name), w, kLvNaN);
    slot += 8;
  }
}

void lookupToAdvisorWave(const std::shared_ptr<VqNode>& holder, void* cluster, std::uint64_t n) {
  auto& node = lvNodeAs<CoreAdvisorWave>(holder);
  const auto chunk = lvChunkAt(node, n);
  const CoreAdvisorWave& wave = lvSingleWave(*chunk);
  const AdvisorWaveHeader& h = wave.header();
  if (h.samplecount == 0) return;
  const std::size_t w = lvWaveCount(h.samplecount);
  putAt(cluster, 0, h.timestamp);
  putAt(cluster, 8, h.samplecount);
  putAt(cluster, 16, h.flags);
  putAt(cluster, 17, h.sampleformat);
  // The advisor head is shorter, so its arrays start at 24: grid there, x at 32 and y at 40.
  std::size_t slot = 24;
  for (const char* name : {"grid", "x", "y"}) {
    lvPutVector(cluster, slot, LV_NUMERIC_DOUBLE, wave.getSignal(name), w, kLvNaN);
    slot += 8;
  }
}

// This and the next six readers each pair a record type with its field table; all of the work
// happens in lvRecordChunk.
void lookupToDoubleDataTS(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreDouble>(node, cluster, n, shapes::kDoubleChunk);
}
void lookupToIntegerDataTS(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreInteger>(node, cluster, n, shapes::kIntegerChunk);
}
void lookupToDemodSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreDemodSample>(node, cluster, n, shapes::kDemodSampleChunk);
}
void lookupToCntSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreCounterSample>(node, cluster, n, shapes::kCounterSampleChunk);
}
void lookupToTrigSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreTriggerSample>(node, cluster, n, shapes::kTriggerSampleChunk);
}
void lookupToImpSample(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreImpedanceSample>(node, cluster, n, shapes::kImpedanceSampleChunk);
}
void lookupToAuxInData(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  lvRecordChunk<CoreAuxInSample>(node, cluster, n, shapes::kAuxInSampleChunk);
}

void lookupToBytesDataTS(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  // String nodes come in two types. The timestamped one is tried first, and whatever is not a
  // plain string node either is refused by lvNodeAs, an empty pointer included.
  if (auto* timestamped = dynamic_cast<vqData<CoreString>*>(node.get())) {
    lvStringChunk(*timestamped, cluster, n);
  } else {
    lvStringChunk(lvNodeAs<std::string>(node), cluster, n);
  }
}

void lookupToChunkHeader(const std::shared_ptr<VqNode>& node, void* cluster, std::uint64_t n) {
  // The other readers catch an empty pointer in their cast, but this one calls through the node
  // and has to test it first.
  if (!node) VQ_THROW(ApiCommandException());
  NodeChunkHeaderVisitor visitor(n, cluster);
  node->accept(visitor);
}

void lookupToScopeWave(const std::shared_ptr<VqNode>& holder, void* cluster, std::uint64_t n) {
  auto& node = lvNodeAs<CoreScopeWave>(holder);
  const auto chunk = lvChunkAt(node, n);
  // Only the first shot of the chunk is read; further ones are ignored, and a chunk without any is
  // an error.
  if (chunk->samples.empty()) VQ_THROW(ApiCommandException());
  const CoreScopeWave& shot = chunk->samples.front();
  // The cluster is prepared before any value goes in, so a failure here leaves the shot's values
  // unwritten.
  if (!prepareScopeCluster(cluster)) throw std::bad_alloc();
  ScopeClusterValues v;
  v.timestamp = shot.timestamp;
  v.triggertimestamp = shot.triggertimestamp;
  v.dt = shot.dt;
  // The sum wraps at 256, so it equals the number of enabled channels only while each enable byte
  // is 0 or 1.
  std::uint8_t enabledSum = 0;  // an 8-bit sum, as the shot's enable bytes add up
  for (std::size_t c = 0; c < 4; ++c) {
    v.channelenable[c] = shot.channelenable[c];
    v.channelinput[c] = shot.channelinput[c];
    v.channelbwlimit[c] = shot.channelbwlimit[c];
    v.channelmath[c] = shot.channelmath[c];
    v.channelscaling[c] = shot.channelscaling[c];
    v.channeloffset[c] = shot.channeloffset[c];
    enabledSum = static_cast<std::uint8_t>(enabledSum + shot.channelenable[c]);
  }
  v.triggerenable = shot.triggerenable;
  v.triggerinput = shot.triggerinput;
  v.sequencenumber = shot.sequencenumber;
  v.segmentnumber = shot.segmentnumber;
  v.blocknumber = shot.blocknumber;
  v.datatransfermode = shot.datatransfermode;
  v.blockmarker = shot.blockmarker;
  v.flags = shot.flags;
  v.sampleformat = shot.sampleformat;
  v.samplecount = shot.samplecount;
  v.totalsamples = shot.totalsamples;
  writeScopeValues(cluster, v);
  // The product can exceed what the shot holds: only samples it has are copied.
  const auto wanted = [&](std::size_t have) {
    const std::uint64_t m = std::uint64_t{enabledSum} * shot.totalsamples;
    // Catches a product beyond 64 bits, in which case m has wrapped and everything the shot holds
    // is taken. The test for zero guards the division; a zero sum gives m = 0 and no samples.
    if (enabledSum != 0 && shot.totalsamples > std::numeric_limits<std::uint64_t>::max() / enabledSum) return have;
    // Two enabled channels of 1000 samples ask for 2000; if the shot holds 1500, then 1500 are
    // copied. The result never exceeds have, so the narrowing loses nothing.
    return static_cast<std::size_t>(std::min<std::uint64_t>(m, have));
  };
  bool written = true;
  switch (shot.sampleformat) {
    case CoreScopeWave::Int16:
      written = writeScopeSamples(cluster, ScopeSamples::Int16, shot.int16Samples().data(),
                                  wanted(shot.int16Samples().size()));
      break;
    case CoreScopeWave::Int32:
      written = writeScopeSamples(cluster, ScopeSamples::Int32, shot.int32Samples().data(),
                                  wanted(shot.int32Samples().size()));
      break;
    case CoreScopeWave::Float:
      written = writeScopeSamples(cluster, ScopeSamples::Float, shot.floatSamples().data(),
                                  wanted(shot.floatSamples().size()));
      break;
    // For another format only the scalar values are delivered, and the read still counts as a
    // success.
    default: break;
  }
  // The scalar values are already in the cluster when a failed sample write is reported here.
  if (!written) throw std::bad_alloc();
}

}  // namespace vantrel::lv
