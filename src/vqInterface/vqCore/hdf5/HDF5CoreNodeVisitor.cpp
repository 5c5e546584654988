/*
 * Turns one chunk of a node into HDF5 datasets, or, in collecting mode, records when the node's
 * chunks were created. Each visit() forwards to visitNode(), which finds the chunk that belongs to
 * the current pass and hands it on for writing. The columns are gathered one element type at a
 * time: forEachElementType() runs through the types, the fillColumns() overload for the payload
 * and type fills a ColumnSet, and the file creator writes the resulting views. Those views point
 * into the chunk and the set, so both must stay alive until the write returns. The file creator is
 * shared state whose append mode is set again on each writing visit.
 */
#include "vqInterface/vqCore/hdf5/HDF5CoreNodeVisitor.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <type_traits>

#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"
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
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

namespace {

// ------------------------------------------------------------ column builders
// fillColumns(chunk, set) adds the chunk's columns of the set's element type;
// the template catches every pair of payload and element type without columns.
// Sample fields and whole vectors of the node are read in place (no copy of a
// column is made: the file writer gathers them block by block); values that
// exist only for the file are owned by the set.
template <class E>
struct ColumnSet {
  // Values built for the file live here; views() hands out spans into these vectors, so neither
  // the set nor its vectors may change or go away while the views are in use.
  ColumnMap<E> owned;
  ColumnViews inPlace;

  std::vector<E>& operator[](const std::string& name) { return owned[name]; }
  // The field Member of every sample, as E.
  template <auto Member, class Samples>
  void field(const char* name, const Samples& samples) {
    using S = typename Samples::value_type;
    // The member is a template argument, so a field's type is checked against E at compile time.
    // The column is entered even when there are no samples.
    inPlace.insert_or_assign(name, hdf5Field<E, Member>(std::span<const S>(samples.data(), samples.size())));
  }
  template <class V>
  void values(const std::string& name, std::span<const V> v) {
    // Whole vectors are never converted: a vector of another element type fails to compile instead
    // of being written under the wrong type.
    static_assert(std::is_same_v<V, E>);
    inPlace.insert_or_assign(name, hdf5Values(v));
  }
  // Both kinds in name order, as the file expects them.
  ColumnViews views() const {
    ColumnViews all = inPlace;
    // An owned column replaces an in-place one of the same name.
    for (const auto& [name, v] : owned) all.insert_or_assign(name, hdf5Values(std::span<const E>(v)));
    return all;
  }
};

// A non-template overload for the exact payload and element type is preferred to this one. Without
// such an overload the set stays empty and nothing fails, so a missing column type shows up only
// in the file.
template <class P, class E>
void fillColumns(const vqDataChunk<P>&, ColumnSet<E>&) {}

void fillColumns(const vqDataChunk<CoreString>& c, ColumnSet<std::uint64_t>& m) {
  m.template field<&CoreString::timestamp>("timestamp", c.samples);
}
void fillColumns(const vqDataChunk<CoreString>& c, ColumnSet<std::string>& m) {
  // The strings are copied into the set, unlike the timestamps, which are viewed in the samples.
  auto& v = m["value"];
  v.reserve(c.samples.size());
  for (const auto& s : c.samples) v.push_back(s.value);
}
void fillColumns(const vqDataChunk<CoreInteger>& c, ColumnSet<std::uint64_t>& m) {
  m.template field<&CoreInteger::timestamp>("timestamp", c.samples);
}
void fillColumns(const vqDataChunk<CoreInteger>& c, ColumnSet<std::int64_t>& m) {
  m.template field<&CoreInteger::value>("value", c.samples);
}
void fillColumns(const vqDataChunk<CoreDouble>& c, ColumnSet<double>& m) {
  m.template field<&CoreDouble::value>("value", c.samples);
}
void fillColumns(const vqDataChunk<CoreDouble>& c, ColumnSet<std::uint64_t>& m) {
  m.template field<&CoreDouble::timestamp>("timestamp", c.samples);
}

void fillColumns(const vqDataChunk<CoreDemodSample>& c, ColumnSet<double>& m) {
  m.template field<&CoreDemodSample::auxin0>("auxin0", c.samples);
  m.template field<&CoreDemodSample::auxin1>("auxin1", c.samples);
  m.template field<&CoreDemodSample::frequency>("frequency", c.samples);
  m.template field<&CoreDemodSample::phase>("phase", c.samples);
  m.template field<&CoreDemodSample::x>("x", c.samples);
  m.template field<&CoreDemodSample::y>("y", c.samples);
}
void fillColumns(const vqDataChunk<CoreDemodSample>& c, ColumnSet<std::uint64_t>& m) {
  m.template field<&CoreDemodSample::bits>("dio", c.samples);  // zero-extended
  m.template field<&CoreDemodSample::timestamp>("timestamp", c.samples);
  m.template field<&CoreDemodSample::trigger>("trigger", c.samples);
}

// Scope: the fields of the first shot of the chunk.
template <class T, std::size_t N>
std::vector<T> arrayColumn(const T (&values)[N]) {
  // N is deduced from the array member, so the column's length follows its declaration.
  return std::vector<T>(values, values + N);
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnSet<float>& m) {
  // front() needs a sample. Returning early leaves the set without any column, not with empty
  // ones.
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["channelscaling"] = arrayColumn(w.channelscaling);
  const auto& owned = w.floatData;
  // Samples owned by the wave come first. Otherwise the external view is used, but only when it is
  // non-null and the wave's format is Float, since the pointer is read as floats; its length is
  // storedValues.
  if (!owned.empty()) {
    m.values("wave", std::span<const float>(owned.data(), owned.size()));
  } else if (w.floatView != nullptr && w.sampleFormat() == CoreScopeWave::Float) {
    m.values("wave", std::span<const float>(w.floatView, static_cast<std::size_t>(w.storedValues)));
  } else {
    // Indexing creates an empty vector, so the "wave" column exists even when there are no float
    // samples to offer.
    m["wave"];
  }
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnSet<double>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["centerfrequency"] = {w.spare};
  m["channeloffset"] = arrayColumn(w.channeloffset);
  m["dt"] = {w.dt};
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnSet<std::uint8_t>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  // Braces make a one-element column from a scalar field, while arrayColumn() gives one element
  // per array entry.
  m["blockmarker"] = {w.blockmarker};
  m["channelbwlimit"] = arrayColumn(w.channelbwlimit);
  m["channelenable"] = arrayColumn(w.channelenable);
  m["channelinput"] = arrayColumn(w.channelinput);
  m["channelmath"] = arrayColumn(w.channelmath);
  m["datatransfermode"] = {w.datatransfermode};
  m["flags"] = {w.flags};
  m["sampleformat"] = {w.sampleformat};
  m["triggerenable"] = {w.triggerenable};
  m["triggerinput"] = {w.triggerinput};
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnSet<std::uint32_t>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["blocknumber"] = {w.blocknumber};
  m["enabledchannels"] = {w.enabledchannels};
  m["samplecount"] = {w.samplecount};
  m["segmentnumber"] = {w.segmentnumber};
  m["sequencenumber"] = {w.sequencenumber};
  m["totalsegments"] = {w.totalsegments};
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnSet<std::uint64_t>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["firstsampletimestamp"] = {w.firstsampletimestamp};
  m["timestamp"] = {w.timestamp};
  m["totalsamples"] = {w.totalsamples};
  m["triggertimestamp"] = {w.triggertimestamp};
}

// Sweeper: the signals and header vectors of the first wave.
void fillColumns(const vqDataChunk<CoreSweeperWave>& c, ColumnSet<double>& m) {
  if (c.samples.empty()) return;
  // The spans are used after this loop has ended, so they rely on the vectors behind signals()
  // living as long as the wave.
  for (const auto& [name, values] : c.samples.front().signals()) m.values(name, std::span<const double>(values));
}
void fillColumns(const vqDataChunk<CoreSweeperWave>& c, ColumnSet<std::uint64_t>& m) {
  if (c.samples.empty()) return;
  for (const auto& [name, values] : c.samples.front().headers()) {
    m.values(name, std::span<const std::uint64_t>(values));
  }
  // Added as an owned column, so it takes precedence in views() over a header vector that is also
  // called "timestamp".
  m["timestamp"] = {c.samples.front().timestamp()};
}

// Impedance: one element per sample.
void fillColumns(const vqDataChunk<CoreImpedanceSample>& c, ColumnSet<double>& m) {
  m.template field<&CoreImpedanceSample::bias>("bias", c.samples);
  m.template field<&CoreImpedanceSample::drive>("drive", c.samples);
  m.template field<&CoreImpedanceSample::frequency>("frequency", c.samples);
  m.template field<&CoreImpedanceSample::imagz>("imagz", c.samples);
  m.template field<&CoreImpedanceSample::param0>("param0", c.samples);
  m.template field<&CoreImpedanceSample::param1>("param1", c.samples);
  m.template field<&CoreImpedanceSample::phase>("phase", c.samples);
  m.template field<&CoreImpedanceSample::realz>("realz", c.samples);
}
void fillColumns(const vqDataChunk<CoreImpedanceSample>& c, ColumnSet<std::uint32_t>& m) {
  m.template field<&CoreImpedanceSample::flags>("flags", c.samples);
  m.template field<&CoreImpedanceSample::trigger>("trigger", c.samples);
}
void fillColumns(const vqDataChunk<CoreImpedanceSample>& c, ColumnSet<std::uint64_t>& m) {
  m.template field<&CoreImpedanceSample::timestamp>("timestamp", c.samples);
}

template <class E, class P>
ColumnViews columnsOf(const vqDataChunk<P>& chunk, ColumnSet<E>& set) {
  // The caller supplies the set because the returned views may point into it; a set local to this
  // function would leave them dangling.
  fillColumns(chunk, set);
  return set.views();
}

// The nine element types in their fixed order.
template <class F>
void forEachElementType(F&& f) {
  // The order matters to writeLastValue(): std::uint64_t, the type of the timestamps, comes after
  // double but before std::int64_t and std::string.
  f.template operator()<float>();
  f.template operator()<double>();
  f.template operator()<std::uint8_t>();
  f.template operator()<std::uint16_t>();
  f.template operator()<std::uint32_t>();
  f.template operator()<std::uint64_t>();
  f.template operator()<std::int32_t>();
  f.template operator()<std::int64_t>();
  f.template operator()<std::string>();
}

template <class P>
void writeChunkColumns(HDF5FileCreator& fc, const vqDataChunk<P>& chunk, const std::string& group, std::uint64_t rows) {
  forEachElementType([&]<class E>() {
    // A fresh set for each type lives until writeDatasets() has returned, which keeps the views
    // valid during the write.
    ColumnSet<E> set;
    fc.writeDatasets(group, columnsOf<E>(chunk, set), rows);
  });
}

template <class P>
void writeLastValue(HDF5FileCreator& fc, const vqData<P>& node, const std::string& group) {
  const auto& chunks = node.chunks();
  // The newest chunk may be absent, null or without samples; in each of these cases the node's
  // stored last value stands in.
  const bool newestHasSample = !chunks.empty() && chunks.back() && !chunks.back()->samples.empty();
  // A chunk holding one sample lets the same fillColumns() overloads serve here, so names and
  // types match those of a regular chunk.
  vqDataChunk<P> one;
  one.samples.push_back(newestHasSample ? chunks.back()->samples.back() : node.lastValue());
  forEachElementType([&]<class E>() {
    ColumnSet<E> set;
    const ColumnViews map = columnsOf<E>(one, set);
    // The first column name stands for the whole set: if that dataset is present, none of this
    // type's columns is written again.
    if (map.empty() || fc.exists(group + "/" + map.begin()->first)) return;
    // Values without a timestamp bring the 64-bit columns along. For CoreDouble the double step
    // writes "value" and then "timestamp"; for CoreDemodSample it also writes "dio" and "trigger",
    // as they share the timestamp's type.
    if (map.count("timestamp") == 0) {
      fc.writeDatasets(group, map, 1);
      ColumnSet<std::uint64_t> stampSet;
      const ColumnViews stamps = columnsOf<std::uint64_t>(one, stampSet);
      // Several value types may share one set of stamps. CoreImpedanceSample offers them in both
      // its double and its std::uint32_t step, and this test lets only a step that finds them
      // absent write them.
      if (!stamps.empty() && !fc.exists(group + "/" + stamps.begin()->first)) {
        fc.writeDatasets(group, stamps, 1);
      }
    } else if (map.size() > 1) {
      // A lone timestamp is not written by itself. For CoreInteger the std::uint64_t step has just
      // that column and skips it; the later std::int64_t step writes "value" and the timestamp
      // together.
      fc.writeDatasets(group, map, 1);
    }
  });
}

template <class P>
const char* nodeTypeLabel() {
  // These strings go into the file as the node type and do not all follow the C++ names:
  // CorePwaWave and CoreScopeWave are written with a "vq" prefix. Payloads not listed get an empty
  // label.
  if constexpr (std::is_same_v<P, CoreDemodSample>) return "CoreDemodSample";
  if constexpr (std::is_same_v<P, CoreDouble>) return "CoreDouble";
  if constexpr (std::is_same_v<P, CorePwaWave>) return "vqPwaWave";
  if constexpr (std::is_same_v<P, CoreScopeWave>) return "vqScopeWave";
  if constexpr (std::is_same_v<P, CoreSweeperWave>) return "CoreSweeperWave";
  if constexpr (std::is_same_v<P, CoreImpedanceSample>) return "CoreImpedanceSample";
  return "";
}

}  // namespace

std::string hdf5GroupPath(std::uint64_t number, const std::string& nodePath) {
  std::array<char, 32> digits{};
  // Three digits is a minimum width, not a limit: 7 gives "/007" and 1234 gives "/1234". The
  // longest 64-bit number has 20 digits, so 32 characters are enough.
  std::snprintf(digits.data(), digits.size(), "/%03" PRIu64, number);
  // No separator is inserted, so the node path has to bring its own leading slash: 7 and "/a/b"
  // give "/007/a/b".
  return digits.data() + nodePath;
}

// fileCreator_ stays null in this mode; visitNode() returns before it would dereference it.
HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(std::string nodePath) : nodePath_(std::move(nodePath)), collecting_(true) {}

// The file creator must not be null here, as visitNode() dereferences it without a test.
HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(std::string nodePath, std::shared_ptr<HDF5FileCreator> fileCreator,
                                         ChunkTimes chunkPasses, std::uint64_t pass, std::uint64_t groupNumber)
    : nodePath_(std::move(nodePath)),
      fileCreator_(std::move(fileCreator)),
      collecting_(false),
      chunkPasses_(std::move(chunkPasses)),
      pass_(pass),
      groupNumber_(groupNumber) {}

template <class T>
void HDF5CoreNodeVisitor::visitNode(vqData<T>& node) {
  const auto& chunks = node.chunks();
  if (collecting_) {
    std::vector<std::uint64_t> times;
    if (node.isMarked()) {
      // A null chunk or one without header still adds a 0, so entry i always belongs to chunk i.
      // The writing mode depends on the same alignment when it turns an index in the pass list
      // into a chunk index.
      for (const auto& c : chunks) times.push_back(c && c->header ? c->header->createdtimestamp : 0);
    } else {
      times.push_back(0);
    }
    chunkTimes_[nodePath_] = std::move(times);
    return;
  }
  HDF5FileCreator& fc = *fileCreator_;
  // Set on each visit because the creator may have served a node of the other kind before: chunks
  // of an unmarked node are appended, those of a marked node are not.
  fc.appendMode = !node.isMarked();
  std::size_t position = 0;
  if (node.isMarked()) {
    const auto it = chunkPasses_.find(nodePath_);
    if (it == chunkPasses_.end()) return;
    // The index of the pass in the list is the index of the chunk. With passes {0, 2, 5}, pass 2
    // selects chunk 1, and pass 1 writes nothing for this node.
    const auto at = std::find(it->second.begin(), it->second.end(), pass_);
    if (at == it->second.end()) return;
    position = static_cast<std::size_t>(at - it->second.begin());
  } else {
    // An unmarked node has no pass list; its chunks are taken in order, chunk 0 in pass 0.
    position = static_cast<std::size_t>(pass_);
  }
  // A pass beyond the node's chunks has nothing of it to write.
  if (position >= chunks.size() || !chunks[position]) return;
  const vqDataChunk<T>& chunk = *chunks[position];
  // Without numbered groups every pass goes to group "/000".
  const std::string group = hdf5GroupPath(fc.numberedGroups ? groupNumber_ : 0, nodePath_);
  // This must come before the sweeper branch below, which calls front() on the samples. An empty
  // chunk gets neither chunk header nor attributes from here.
  if (chunk.samples.empty()) {
    writeLastValue(fc, node, group);
    return;
  }
  const std::uint32_t gridRows = chunk.header ? chunk.header->gridrows : 0;
  // A missing header or a grid row count of 0 is written as a single row.
  writeChunkColumns(fc, chunk, group, gridRows != 0 ? gridRows : 1);
  // A marked chunk without a header gets a default one, so the header is still written.
  if (node.isMarked()) fc.writeChunkHeader(chunk.header ? *chunk.header : ChunkHeader{}, chunk.time, group);
  // The branch is discarded at compile time for other payloads, whose samples need not have a
  // header() at all.
  if constexpr (std::is_same_v<T, CoreSweeperWave>) fc.writeSweeperHeader(chunk.samples.front().header(), group);
  fc.writeNodeAttributes(group, nodeTypeLabel<T>(), node.timeBase());
  fc.writeFileAttributes();
}

// The overload fixes the payload type and thereby instantiates visitNode() for it. The template's
// body is in this source file, not in the header, so a new payload type needs its visit() here as
// well.
void HDF5CoreNodeVisitor::visit(vqData<CoreString>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<std::string>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreInteger>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreDemodSample>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreAuxInSample>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreDioSample>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreDouble>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreComplex>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CorePwaWave>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreScopeWave>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreTreeChange>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreSweeperWave>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreSpectrumWave>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreAdvisorWave>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreAsyncReply>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreVectorData>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreImpedanceSample>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreCounterSample>& n) { visitNode(n); }
void HDF5CoreNodeVisitor::visit(vqData<CoreTriggerSample>& n) { visitNode(n); }

}  // namespace vantrel
