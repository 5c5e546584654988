#include "vqInterface/vqCore/hdf5/HDF5CoreNodeVisitor.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"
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
// fillColumns(chunk, map) adds the chunk's columns of the map's element type;
// the template catches every pair of payload and element type without columns.

template <class P, class E>
void fillColumns(const vqDataChunk<P>&, ColumnMap<E>&) {}

template <class E, class S, class Get>
std::vector<E> column(const std::vector<S>& samples, Get get) {
  std::vector<E> v;
  v.reserve(samples.size());
  for (const auto& s : samples) v.push_back(static_cast<E>(get(s)));
  return v;
}

void fillColumns(const vqDataChunk<CoreString>& c, ColumnMap<std::uint64_t>& m) {
  m["timestamp"] = column<std::uint64_t>(c.samples, [](const auto& s) { return s.timestamp; });
}
void fillColumns(const vqDataChunk<CoreString>& c, ColumnMap<std::string>& m) {
  m["value"] = column<std::string>(c.samples, [](const auto& s) { return s.value; });
}
void fillColumns(const vqDataChunk<CoreInteger>& c, ColumnMap<std::uint64_t>& m) {
  m["timestamp"] = column<std::uint64_t>(c.samples, [](const auto& s) { return s.timestamp; });
}
void fillColumns(const vqDataChunk<CoreInteger>& c, ColumnMap<std::int64_t>& m) {
  m["value"] = column<std::int64_t>(c.samples, [](const auto& s) { return s.value; });
}
void fillColumns(const vqDataChunk<CoreDouble>& c, ColumnMap<double>& m) {
  m["value"] = column<double>(c.samples, [](const auto& s) { return s.value; });
}
void fillColumns(const vqDataChunk<CoreDouble>& c, ColumnMap<std::uint64_t>& m) {
  m["timestamp"] = column<std::uint64_t>(c.samples, [](const auto& s) { return s.timestamp; });
}

// Demodulator: one pass per element type, all columns of that type together.
void fillColumns(const vqDataChunk<CoreDemodSample>& c, ColumnMap<double>& m) {
  const std::size_t n = c.samples.size();
  std::array<std::vector<double>, 6> v;
  for (auto& x : v) x.reserve(n);
  for (const auto& s : c.samples) {
    v[0].push_back(s.auxin0);
    v[1].push_back(s.auxin1);
    v[2].push_back(s.frequency);
    v[3].push_back(s.phase);
    v[4].push_back(s.x);
    v[5].push_back(s.y);
  }
  const std::array<const char*, 6> names{"auxin0", "auxin1", "frequency", "phase", "x", "y"};
  for (std::size_t i = 0; i < names.size(); ++i) m[names[i]] = std::move(v[i]);
}
void fillColumns(const vqDataChunk<CoreDemodSample>& c, ColumnMap<std::uint64_t>& m) {
  const std::size_t n = c.samples.size();
  std::array<std::vector<std::uint64_t>, 3> v;
  for (auto& x : v) x.reserve(n);
  for (const auto& s : c.samples) {
    v[0].push_back(s.bits);  // zero-extended
    v[1].push_back(s.timestamp);
    v[2].push_back(s.trigger);
  }
  m["dio"] = std::move(v[0]);
  m["timestamp"] = std::move(v[1]);
  m["trigger"] = std::move(v[2]);
}

// Scope: the fields of the first shot of the chunk.
template <class T, std::size_t N>
std::vector<T> arrayColumn(const T (&values)[N]) {
  return std::vector<T>(values, values + N);
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnMap<float>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["channelscaling"] = arrayColumn(w.channelscaling);
  const auto& owned = w.floatData;
  if (!owned.empty()) {
    m["wave"].assign(owned.begin(), owned.end());
  } else if (w.floatView != nullptr && w.sampleFormat() == CoreScopeWave::Float) {
    m["wave"].assign(w.floatView, w.floatView + w.storedValues);
  } else {
    m["wave"];
  }
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnMap<double>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["centerfrequency"] = {w.spare};
  m["channeloffset"] = arrayColumn(w.channeloffset);
  m["dt"] = {w.dt};
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnMap<std::uint8_t>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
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
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnMap<std::uint32_t>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["blocknumber"] = {w.blocknumber};
  m["enabledchannels"] = {w.enabledchannels};
  m["samplecount"] = {w.samplecount};
  m["segmentnumber"] = {w.segmentnumber};
  m["sequencenumber"] = {w.sequencenumber};
  m["totalsegments"] = {w.totalsegments};
}
void fillColumns(const vqDataChunk<CoreScopeWave>& c, ColumnMap<std::uint64_t>& m) {
  if (c.samples.empty()) return;
  const CoreScopeWave& w = c.samples.front();
  m["firstsampletimestamp"] = {w.firstsampletimestamp};
  m["timestamp"] = {w.timestamp};
  m["totalsamples"] = {w.totalsamples};
  m["triggertimestamp"] = {w.triggertimestamp};
}

// Sweeper: the signals and header vectors of the first wave.
void fillColumns(const vqDataChunk<CoreSweeperWave>& c, ColumnMap<double>& m) {
  if (c.samples.empty()) return;
  for (const auto& [name, values] : c.samples.front().signals()) m[name] = values;
}
void fillColumns(const vqDataChunk<CoreSweeperWave>& c, ColumnMap<std::uint64_t>& m) {
  if (c.samples.empty()) return;
  for (const auto& [name, values] : c.samples.front().headers()) m[name] = values;
  m["timestamp"] = {c.samples.front().timestamp()};
}

// Impedance: one element per sample.
void fillColumns(const vqDataChunk<CoreImpedanceSample>& c, ColumnMap<double>& m) {
  const std::array<const char*, 8> names{"bias", "drive", "frequency", "imagz", "param0", "param1", "phase", "realz"};
  std::array<std::vector<double>, 8> v;
  for (auto& x : v) x.reserve(c.samples.size());
  for (const auto& s : c.samples) {
    v[0].push_back(s.bias);
    v[1].push_back(s.drive);
    v[2].push_back(s.frequency);
    v[3].push_back(s.imagz);
    v[4].push_back(s.param0);
    v[5].push_back(s.param1);
    v[6].push_back(s.phase);
    v[7].push_back(s.realz);
  }
  for (std::size_t i = 0; i < names.size(); ++i) m[names[i]] = std::move(v[i]);
}
void fillColumns(const vqDataChunk<CoreImpedanceSample>& c, ColumnMap<std::uint32_t>& m) {
  m["flags"] = column<std::uint32_t>(c.samples, [](const auto& s) { return s.flags; });
  m["trigger"] = column<std::uint32_t>(c.samples, [](const auto& s) { return s.trigger; });
}
void fillColumns(const vqDataChunk<CoreImpedanceSample>& c, ColumnMap<std::uint64_t>& m) {
  m["timestamp"] = column<std::uint64_t>(c.samples, [](const auto& s) { return s.timestamp; });
}

template <class E, class P>
ColumnMap<E> columnsOf(const vqDataChunk<P>& chunk) {
  ColumnMap<E> m;
  fillColumns(chunk, m);
  return m;
}

// The nine element types in their fixed order.
template <class F>
void forEachElementType(F&& f) {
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
void writeChunkColumns(HDF5FileCreator& fc, const vqDataChunk<P>& chunk, const std::string& group,
                       std::uint64_t rows) {
  forEachElementType([&]<class E>() { fc.writeDatasets<E>(group, columnsOf<E>(chunk), rows); });
}

template <class P>
void writeLastValue(HDF5FileCreator& fc, const vqData<P>& node, const std::string& group) {
  const auto& chunks = node.chunks();
  const bool newestHasSample = !chunks.empty() && chunks.back() && !chunks.back()->samples.empty();
  vqDataChunk<P> one;
  one.samples.push_back(newestHasSample ? chunks.back()->samples.back() : node.lastValue());
  forEachElementType([&]<class E>() {
    const ColumnMap<E> map = columnsOf<E>(one);
    if (map.empty() || fc.exists(group + "/" + map.begin()->first)) return;
    if (map.count("timestamp") == 0) {
      fc.writeDatasets<E>(group, map, 1);
      const ColumnMap<std::uint64_t> stamps = columnsOf<std::uint64_t>(one);
      if (!stamps.empty() && !fc.exists(group + "/" + stamps.begin()->first)) {
        fc.writeDatasets<std::uint64_t>(group, stamps, 1);
      }
    } else if (map.size() > 1) {
      fc.writeDatasets<E>(group, map, 1);
    }
  });
}

template <class P>
const char* nodeTypeLabel() {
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
  std::snprintf(digits.data(), digits.size(), "/%03" PRIu64, number);
  return digits.data() + nodePath;
}

HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(std::string nodePath) : nodePath_(std::move(nodePath)), collecting_(true) {}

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
      for (const auto& c : chunks) times.push_back(c && c->header ? c->header->createdtimestamp : 0);
    } else {
      times.push_back(0);
    }
    chunkTimes_[nodePath_] = std::move(times);
    return;
  }
  HDF5FileCreator& fc = *fileCreator_;
  fc.appendMode = !node.isMarked();
  std::size_t position = 0;
  if (node.isMarked()) {
    const auto it = chunkPasses_.find(nodePath_);
    if (it == chunkPasses_.end()) return;
    const auto at = std::find(it->second.begin(), it->second.end(), pass_);
    if (at == it->second.end()) return;
    position = static_cast<std::size_t>(at - it->second.begin());
  } else {
    position = static_cast<std::size_t>(pass_);
  }
  // A pass beyond the node's chunks has nothing of it to write.
  if (position >= chunks.size() || !chunks[position]) return;
  const vqDataChunk<T>& chunk = *chunks[position];
  const std::string group = hdf5GroupPath(fc.numberedGroups ? groupNumber_ : 0, nodePath_);
  if (chunk.samples.empty()) {
    writeLastValue(fc, node, group);
    return;
  }
  const std::uint32_t gridRows = chunk.header ? chunk.header->gridrows : 0;
  writeChunkColumns(fc, chunk, group, gridRows != 0 ? gridRows : 1);
  if (node.isMarked()) fc.writeChunkHeader(chunk.header ? *chunk.header : ChunkHeader{}, chunk.time, group);
  if constexpr (std::is_same_v<T, CoreSweeperWave>) fc.writeSweeperHeader(chunk.samples.front().header(), group);
  fc.writeNodeAttributes(group, nodeTypeLabel<T>(), node.timeBase());
  fc.writeFileAttributes();
}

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
