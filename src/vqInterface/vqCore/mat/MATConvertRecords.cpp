// MAT layouts of the record payloads (one structure column per record or
// wave): PWA waves, scope shots, tree changes, asynchronous replies, vector
// records and the sweeper, spectrum and advisor waves.
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <span>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/mat/MATBuilders.hpp"
#include "vqInterface/vqCore/mat/MATConverters.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

namespace {

// N is deduced from the name table, so the field count cannot drift from the names. The structure
// is 1 x columns, one column per record; a chunk without records gives 1 x 0.
template <std::size_t N>
std::shared_ptr<MATStruct> makeRecordStruct(const std::string& name, std::uint64_t columns,
                                            const std::array<const char*, N>& fields) {
  return std::make_shared<MATStruct>(name, 1, columns, N, fields.data());
}

// Taking the array by reference keeps its length N in the type, so the row is as long as the
// member array and no count has to be passed. The values are copied.
template <std::size_t N, class T>
MATBase::Ptr makeArrayRow(MATClass cls, const T (&values)[N]) {
  return makeRow(cls, std::vector<T>(values, values + N));
}

// The stored samples of a shot: its own array, else the view into the
// event payload it was decoded from.
template <class V, class Vec>
std::span<const V> scopeSamples(const Vec& owned, const V* view, std::uint64_t viewed) {
  // An owned array wins even when a view is set, and viewed counts only for the view. The span
  // owns nothing, so the wave, and the payload behind a view, must outlive its use.
  if (!owned.empty()) return {owned.data(), owned.size()};
  if (view != nullptr) return {view, static_cast<std::size_t>(viewed)};
  return {};
}

// Shape of a shot's sample matrix: samples per channel by channels (one
// column per channel), or transposed when channels are interleaved. A shape
// that does not cover the stored values is taken from the values instead, so
// no value is lost and none is invented.
GridShape scopeShape(const CoreScopeWave& w, std::uint64_t stored) {
  // With 2 channels of 1000 samples and 2000 stored values the shape is 1000 x 2. If only 1500
  // values are stored, the mismatch gives 750 per channel; with 1501, which 2 does not divide, the
  // result is a single 1 x 1501 row.
  std::uint64_t perChannel = w.totalSamples();
  const std::uint64_t channels = w.enabledchannels;
  if (perChannel * channels != stored) {
    // The test for zero channels must come first, since it keeps the remainder here and the
    // division below from dividing by zero.
    if (channels == 0 || stored % channels != 0) return GridShape{stored > 0 ? 1u : 0u, stored};
    perChannel = stored / channels;
  }
  // Bit 2 of the raw format byte marks interleaved channels. The values are handed over in stored
  // order and read as column-major, so making channels the rows puts one sample of each channel in
  // a column without moving any value.
  const bool real = (w.sampleformat & 4u) == 0;
  return real ? GridShape{perChannel, channels} : GridShape{channels, perChannel};
}

// Picks the array or view that belongs to the sample format and copies it, so the matrix no longer
// depends on the event payload. The shape is computed from the number of values really found,
// which keeps dimensions and data in agreement. An unknown format throws, and the message gives
// the raw format byte.
MATBase::Ptr scopeWaveMatrix(const CoreScopeWave& w) {
  switch (w.sampleFormat()) {
    case 0: {
      const auto v = scopeSamples<std::int16_t>(w.int16Data, w.int16View, w.storedValues);
      return makeGridMatrix(scopeShape(w, v.size()), mxINT16_CLASS, std::vector<std::int16_t>(v.begin(), v.end()));
    }
    case 1: {
      const auto v = scopeSamples<std::int32_t>(w.int32Data, w.int32View, w.storedValues);
      return makeGridMatrix(scopeShape(w, v.size()), mxINT32_CLASS, std::vector<std::int32_t>(v.begin(), v.end()));
    }
    case 2: {
      const auto v = scopeSamples<float>(w.floatData, w.floatView, w.storedValues);
      // Float samples are widened to double, which is exact, because the matrix is declared as
      // class double; the integer formats keep their own type.
      return makeGridMatrix(scopeShape(w, v.size()), mxDOUBLE_CLASS, std::vector<double>(v.begin(), v.end()));
    }
    default: VQ_THROW(VQException("Not supported scope sample format " + std::to_string(unsigned{w.sampleformat})));
  }
}

// Wave layouts: fixed fields, then one field per signal and (sweeper) per
// header vector. The names are gathered from all waves of the chunk and
// every value is stored under its own name, so waves with other or more
// signals keep all of them; a header named like an earlier field is stored
// as "header_<name>".
struct WaveFields {
  // Field names in storage order, the fixed ones first; a position in this list is the field
  // number that setField takes.
  std::vector<std::string> names;
  // Keyed by the signal's own name, not by the prefixed field name, so that a wave can look up its
  // field with the name it carries.
  std::map<std::string, std::size_t> signalField;
  // Same scheme for header vectors; it stays empty when headers are not requested.
  std::map<std::string, std::size_t> headerField;
};

// Works in two passes: gather the names from the waves, then number them after the fixed fields.
// The sets drop duplicates and sort, so the layout does not depend on the order of the waves. With
// the four fixed advisor names and signals "grid" and "flags", "flags" is already taken and
// becomes "signal_flags" at index 4, and "grid" gets index 5.
template <class Wave>
WaveFields waveFields(std::span<const char* const> fixed, const std::vector<Wave>& waves, bool withHeaders) {
  WaveFields f;
  f.names.assign(fixed.begin(), fixed.end());
  std::set<std::string> taken(f.names.begin(), f.names.end());
  std::set<std::string> signalNames;
  for (const auto& w : waves) {
    for (const auto& [name, values] : w.signals()) signalNames.insert(name);
  }
  for (const auto& name : signalNames) {
    std::string field = taken.count(name) != 0 ? "signal_" + name : name;
    // The index must be read before the push_back below, while the size still equals the position
    // the new name will get.
    f.signalField[name] = f.names.size();
    // Recording signal fields here is what lets a header of the same name be noticed later: a
    // header "grid" beside a signal "grid" becomes "header_grid".
    taken.insert(field);
    f.names.push_back(field);
  }
  // Settled at compile time, so a wave type without headers() can use this template too;
  // withHeaders then decides at run time for types that have it.
  if constexpr (requires(const Wave& w) { w.headers(); }) {
    if (withHeaders) {
      std::set<std::string> headerNames;
      for (const auto& w : waves) {
        for (const auto& [name, values] : w.headers()) headerNames.insert(name);
      }
      for (const auto& name : headerNames) {
        std::string field = taken.count(name) != 0 ? "header_" + name : name;
        f.headerField[name] = f.names.size();
        taken.insert(field);
        f.names.push_back(field);
      }
    }
  }
  return f;
}

// Fills the variable fields of one column. The fields object must come from waveFields over a set
// of waves that includes this one, and with the same withHeaders, because at() throws
// std::out_of_range for a name that was not gathered. Fields for names this wave lacks are not
// touched.
template <class Wave>
void setWaveVectors(MATStruct& s, std::uint64_t column, const WaveFields& f, const Wave& w, bool withHeaders) {
  for (const auto& [name, values] : w.signals()) {
    s.setField(0, column, f.signalField.at(name), makeRow(mxDOUBLE_CLASS, values));
  }
  if constexpr (requires(const Wave& x) { x.headers(); }) {
    if (withHeaders) {
      for (const auto& [name, values] : w.headers()) {
        s.setField(0, column, f.headerField.at(name), makeRow(mxUINT64_CLASS, values));
      }
    }
  }
}

}  // namespace

// One column per wave. The bins are an array of records and are split into four parallel rows of
// equal length, so element k of binphase, x, y and countbin describes the same bin. The flag is
// ignored, as there is only one layout.
MATBase::Ptr convertPwaWaveChunk(const vqDataChunk<CorePwaWave>& chunk, bool) {
  static constexpr std::array<const char*, 14> kFields{
      "timestamp", "samplecount", "inputselect",   "oscelect", "harmonic", "frequency", "type",
      "mode",      "overflow",    "commensurable", "binphase", "x",        "y",         "countbin"};
  auto s = makeRecordStruct(std::string(), chunk.samples.size(), kFields);
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const CorePwaWave& w = chunk.samples[i];
    std::vector<double> phase, x, y;
    std::vector<std::uint32_t> count;
    phase.reserve(w.bins.size());
    x.reserve(w.bins.size());
    y.reserve(w.bins.size());
    count.reserve(w.bins.size());
    for (const auto& b : w.bins) {
      phase.push_back(b.binphase);
      x.push_back(b.x);
      y.push_back(b.y);
      count.push_back(b.countbin);
    }
    // The order must match kFields, since the loop below stores by index. The four bin rows are
    // moved in, so the local vectors are not usable after this.
    const std::array<MATBase::Ptr, 14> values{makeUInt64Scalar(w.timestamp),
                                              makeUInt64Scalar(w.samplecount),
                                              makeUInt32Scalar(w.inputselect),
                                              makeUInt32Scalar(w.oscselect),
                                              makeUInt32Scalar(w.harmonic),
                                              makeDoubleScalar(w.frequency),
                                              makeUInt8Scalar(w.type),
                                              makeUInt8Scalar(w.mode),
                                              makeUInt8Scalar(w.overflow),
                                              makeUInt8Scalar(w.commensurable),
                                              makeRow(mxDOUBLE_CLASS, std::move(phase)),
                                              makeRow(mxDOUBLE_CLASS, std::move(x)),
                                              makeRow(mxDOUBLE_CLASS, std::move(y)),
                                              makeRow(mxUINT32_CLASS, std::move(count))};
    for (std::size_t f = 0; f < values.size(); ++f) s->setField(0, i, f, values[f]);
  }
  return s;
}

// The flag selects between two layouts: a short one of five fields with a plain row of samples,
// and the full one of twenty fields with the chunk header and a shaped matrix. Either way each
// shot fills one column.
MATBase::Ptr convertScopeWaveChunk(const vqDataChunk<CoreScopeWave>& chunk, bool timestamped) {
  const auto n = chunk.samples.size();
  if (!timestamped) {
    static constexpr std::array<const char*, 5> kLegacy{"dt", "scopechannel", "triggerchannel", "bwlimit", "wave"};
    auto s = makeRecordStruct(std::string(), n, kLegacy);
    for (std::size_t i = 0; i < n; ++i) {
      const CoreScopeWave& w = chunk.samples[i];
      // The count is forced to 0 for other sample formats, so a view is read only when the values
      // are int16. With no owned int16 samples either, such a shot gets a 1 x 0 wave here, where
      // the full layout would convert it or throw.
      const auto v = scopeSamples<std::int16_t>(w.int16Data, w.int16View, w.sampleFormat() == 0 ? w.storedValues : 0);
      // This layout describes a single channel: only entry 0 of the input and bandwidth limit
      // arrays is stored, and the samples stay one row whatever the number of channels.
      const std::array<MATBase::Ptr, 5> values{makeDoubleScalar(w.dt), makeUInt8Scalar(w.channelinput[0]),
                                               makeUInt8Scalar(w.triggerinput), makeUInt8Scalar(w.channelbwlimit[0]),
                                               makeRow(mxINT16_CLASS, std::vector<std::int16_t>(v.begin(), v.end()))};
      for (std::size_t f = 0; f < values.size(); ++f) s->setField(0, i, f, values[f]);
    }
    return s;
  }
  static constexpr std::array<const char*, 20> kFields{"header",
                                                       "wave",
                                                       "timestamp",
                                                       "triggertimestamp",
                                                       "dt",
                                                       "channelenable",
                                                       "channelinput",
                                                       "triggerenable",
                                                       "triggerinput",
                                                       "channelbwlimit",
                                                       "channelmath",
                                                       "channelscaling",
                                                       "sequencenumber",
                                                       "segmentnumber",
                                                       "blocknumber",
                                                       "totalsamples",
                                                       "datatransfermode",
                                                       "blockmarker",
                                                       "flags",
                                                       "sampleformat"};
  auto s = makeRecordStruct(std::string(), n, kFields);
  // Stands in for the header of a chunk that has none. It is allocated once and deliberately not
  // deleted, so no destructor runs for it at exit while another thread might still be converting.
  static const auto& kZero = *new const ChunkHeader{};
  for (std::size_t i = 0; i < n; ++i) {
    const CoreScopeWave& w = chunk.samples[i];
    // Built anew for each shot, so the columns repeat the same chunk header as separate elements.
    auto header = makeChunkHeaderStruct(chunk.header ? *chunk.header : kZero);
    // An unsupported sample format throws here and ends the conversion of the whole chunk, not
    // just of this shot.
    auto wave = scopeWaveMatrix(w);
    // The order must match kFields. The totalsamples field is stored as the shot reports it, while
    // the wave matrix may have been shaped from the stored values, so the two can disagree when
    // the counts do not fit.
    const std::array<MATBase::Ptr, 20> values{header,
                                              wave,
                                              makeUInt64Scalar(w.timestamp),
                                              makeUInt64Scalar(w.triggertimestamp),
                                              makeDoubleScalar(w.dt),
                                              makeArrayRow(mxUINT8_CLASS, w.channelenable),
                                              makeArrayRow(mxUINT8_CLASS, w.channelinput),
                                              makeUInt8Scalar(w.triggerenable),
                                              makeUInt8Scalar(w.triggerinput),
                                              makeArrayRow(mxUINT8_CLASS, w.channelbwlimit),
                                              makeArrayRow(mxUINT8_CLASS, w.channelmath),
                                              makeArrayRow(mxSINGLE_CLASS, w.channelscaling),
                                              makeUInt32Scalar(w.sequencenumber),
                                              makeUInt32Scalar(w.segmentnumber),
                                              makeUInt32Scalar(w.blocknumber),
                                              makeUInt64Scalar(w.totalsamples),
                                              makeUInt8Scalar(w.datatransfermode),
                                              makeUInt8Scalar(w.blockmarker),
                                              makeUInt8Scalar(w.flags),
                                              makeUInt8Scalar(w.sampleformat)};
    for (std::size_t f = 0; f < values.size(); ++f) s->setField(0, i, f, values[f]);
  }
  return s;
}

// The structure carries its own element name, unlike the wave layouts. Names are stored as they
// are, without the decoding of numeric character references that the chunk header's name gets. An
// empty chunk gives a 1 x 0 structure.
MATBase::Ptr convertTreeChangeChunk(const vqDataChunk<CoreTreeChange>& chunk, bool) {
  static constexpr std::array<const char*, 2> kFields{"action", "name"};
  auto s = makeRecordStruct("treechange", chunk.samples.size(), kFields);
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    s->setField(0, i, 0, makeUInt32Scalar(chunk.samples[i].action));
    s->setField(0, i, 1, makeStringElement(chunk.samples[i].name));
  }
  return s;
}

MATBase::Ptr convertAsyncReplyChunk(const vqDataChunk<CoreAsyncReply>& chunk, bool) {
  static constexpr std::array<const char*, 5> kFields{"timestamp", "sampletimestamp", "command", "resultcode", "tag"};
  auto s = makeRecordStruct("asyncreply", chunk.samples.size(), kFields);
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const CoreAsyncReply& r = chunk.samples[i];
    // The literal field numbers are positions in kFields, so a field inserted in the table means
    // renumbering these calls.
    s->setField(0, i, 0, makeUInt64Scalar(r.timestamp));
    s->setField(0, i, 1, makeUInt64Scalar(r.sampletimestamp));
    s->setField(0, i, 2, makeUInt32Scalar(r.command));
    s->setField(0, i, 3, makeUInt32Scalar(r.resultcode));
    s->setField(0, i, 4, makeUInt32Scalar(r.tag));
  }
  return s;
}

namespace {
// Reads n values of type T, spaced stride bytes apart from offset on, in the machine's byte order.
// The caller must make sure that (n - 1) * stride + offset + sizeof(T) does not exceed the data
// size, as nothing is checked here; n = 0 reads nothing.
template <class T>
std::vector<T> vectorValues(const std::vector<std::uint8_t>& data, std::size_t n, std::size_t offset,
                            std::size_t stride) {
  std::vector<T> v(n);
  // Copied bytewise because a byte buffer need not be aligned for T.
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&v[i], data.data() + i * stride + offset, sizeof(T));
  return v;
}
}  // namespace

// Interprets the raw bytes by element type. The element count is a whole-number division, so
// leftover bytes are dropped: 10 bytes of uint32 give 2 values and the last 2 bytes are ignored.
// When not even one numeric element fits, the result is a default uint8 matrix, whatever the
// element type.
MATBase::Ptr convertVectorValue(std::uint32_t elementType, const std::vector<std::uint8_t>& data) {
  const std::size_t b = data.size();
  auto empty = [] { return std::make_shared<MATArray<std::uint8_t>>(); };
  switch (elementType) {
    case VQ_VECTOR_ELEMENT_TYPE_UINT8: return b == 0 ? empty() : makeRow(mxUINT8_CLASS, data);
    case VQ_VECTOR_ELEMENT_TYPE_UINT16:
      return b / 2 == 0 ? empty() : makeRow(mxUINT16_CLASS, vectorValues<std::uint16_t>(data, b / 2, 0, 2));
    case VQ_VECTOR_ELEMENT_TYPE_UINT32:
      return b / 4 == 0 ? empty() : makeRow(mxUINT32_CLASS, vectorValues<std::uint32_t>(data, b / 4, 0, 4));
    case VQ_VECTOR_ELEMENT_TYPE_UINT64:
      return b / 8 == 0 ? empty() : makeRow(mxUINT64_CLASS, vectorValues<std::uint64_t>(data, b / 8, 0, 8));
    case VQ_VECTOR_ELEMENT_TYPE_FLOAT:
      return b / 4 == 0 ? empty() : makeRow(mxSINGLE_CLASS, vectorValues<float>(data, b / 4, 0, 4));
    case VQ_VECTOR_ELEMENT_TYPE_DOUBLE:
      return b / 8 == 0 ? empty() : makeRow(mxDOUBLE_CLASS, vectorValues<double>(data, b / 8, 0, 8));
    // The bytes are passed on in full, including a terminating zero if the data holds one. Empty
    // data still gives a character element here, not the uint8 matrix of the numeric types.
    case VQ_VECTOR_ELEMENT_TYPE_ASCIIZ: return makeStringElement(std::string(data.begin(), data.end()));
    case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: {
      // Real and imaginary parts alternate in the data but are stored as two separate vectors. For
      // 24 bytes n is 3: real parts come from bytes 0, 8 and 16, imaginary parts from 4, 12 and
      // 20.
      const std::size_t n = b / 8;
      if (n == 0) return empty();
      return std::make_shared<MATArray<float>>(std::string(), 1, n, mxSINGLE_CLASS, vectorValues<float>(data, n, 0, 8),
                                               vectorValues<float>(data, n, 4, 8));
    }
    case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: {
      // A pair takes 16 bytes, so 40 bytes give 2 values, with real parts at 0 and 16 and
      // imaginary parts at 8 and 24; the last 8 bytes are dropped.
      const std::size_t n = b / 16;
      if (n == 0) return empty();
      return std::make_shared<MATArray<double>>(std::string(), 1, n, mxDOUBLE_CLASS,
                                                vectorValues<double>(data, n, 0, 16),
                                                vectorValues<double>(data, n, 8, 16));
    }
    // An unknown element type gives an empty value instead of an exception, so the record keeps
    // its timestamp and flags and the rest of the chunk is still converted.
    default: return empty();
  }
}

MATBase::Ptr convertVectorDataChunk(const vqDataChunk<CoreVectorData>& chunk, bool) {
  static constexpr std::array<const char*, 3> kFields{"timestamp", "flags", "value"};
  auto s = makeRecordStruct("vectordata", chunk.samples.size(), kFields);
  // Lets a record without data go through the same conversion as one with zero bytes; like the
  // default chunk header above, it is never destroyed.
  static const auto& kNoData = *new const std::vector<std::uint8_t>();
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const CoreVectorData& r = chunk.samples[i];
    s->setField(0, i, 0, makeUInt64Scalar(r.timestamp()));
    s->setField(0, i, 1, makeUInt8Scalar(r.flags()));
    // The element type is chosen per record, so the value fields of one chunk may differ in class
    // and length.
    s->setField(0, i, 2, convertVectorValue(r.elementType(), r.data() ? *r.data() : kNoData));
  }
  return s;
}

MATBase::Ptr convertSweeperWaveChunk(const vqDataChunk<CoreSweeperWave>& chunk, bool) {
  // Part of the field list comes from the waves themselves, so an empty chunk has no full layout
  // and becomes an empty uint8 matrix instead of a structure.
  if (chunk.samples.empty()) return std::make_shared<MATArray<std::uint8_t>>();
  static constexpr std::array<const char*, 7> kFixed{"header",       "timestamp", "samplecount",  "flags",
                                                     "sampleformat", "sweepmode", "bandwidthmode"};
  // Fields 0 to 6 are the fixed ones, signals follow from 7, and header vectors come after the
  // last signal.
  const WaveFields f = waveFields<CoreSweeperWave>(kFixed, chunk.samples, true);
  auto s = std::make_shared<MATStruct>(std::string(), 1, chunk.samples.size(), f.names);
  static const auto& kZero = *new const ChunkHeader{};
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const CoreSweeperWave& w = chunk.samples[i];
    // The numbers 0 to 6 used here are positions in kFixed and must change together with it.
    s->setField(0, i, 0, makeChunkHeaderStruct(chunk.header ? *chunk.header : kZero));
    s->setField(0, i, 1, makeUInt64Scalar(w.timestamp()));
    s->setField(0, i, 2, makeUInt64Scalar(w.header().samplecount));
    s->setField(0, i, 3, makeUInt8Scalar(w.header().flags));
    s->setField(0, i, 4, makeUInt8Scalar(w.header().sampleformat));
    s->setField(0, i, 5, makeUInt8Scalar(w.header().sweepmode));
    s->setField(0, i, 6, makeUInt8Scalar(w.header().bandwidthmode));
    // The flag must be the one given to waveFields above; header names are looked up only because
    // they were gathered there.
    setWaveVectors(*s, i, f, w, true);
  }
  return s;
}

// The columns share one field list: 13 fixed fields, then the signals of the whole chunk from
// index 13 on. A signal called "window", for instance, would be stored as "signal_window", since
// the fixed field already holds that name.
MATBase::Ptr convertSpectrumWaveChunk(const vqDataChunk<CoreSpectrumWave>& chunk, bool) {
  if (chunk.samples.empty()) return std::make_shared<MATArray<std::uint8_t>>();
  static constexpr std::array<const char*, 13> kFixed{
      "timestamp", "samplecount", "flags",      "sampleformat",   "spectrummode", "window", "bandwidth",
      "rate",      "center",      "resolution", "aliasingreject", "nenbw",        "overlap"};
  // With false no header vectors are gathered, and the matching false in setWaveVectors keeps them
  // from being looked up.
  const WaveFields f = waveFields<CoreSpectrumWave>(kFixed, chunk.samples, false);
  auto s = std::make_shared<MATStruct>(std::string(), 1, chunk.samples.size(), f.names);
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const SpectrumWaveHeader& h = chunk.samples[i].header();
    // The order must match kFixed, as the loop below stores by position.
    const std::array<MATBase::Ptr, 13> values{
        makeUInt64Scalar(h.timestamp),   makeUInt64Scalar(h.samplecount),    makeUInt8Scalar(h.flags),
        makeUInt8Scalar(h.sampleformat), makeUInt8Scalar(h.spectrummode),    makeUInt8Scalar(h.window),
        makeDoubleScalar(h.bandwidth),   makeDoubleScalar(h.rate),           makeDoubleScalar(h.center),
        makeDoubleScalar(h.resolution),  makeDoubleScalar(h.aliasingreject), makeDoubleScalar(h.nenbw),
        makeDoubleScalar(h.overlap)};
    for (std::size_t k = 0; k < values.size(); ++k) s->setField(0, i, k, values[k]);
    setWaveVectors(*s, i, f, chunk.samples[i], false);
  }
  return s;
}

// Follows the spectrum layout with 4 fixed fields, so signals start at index 4. An empty chunk
// again becomes an empty uint8 matrix, because there are no waves to take signal names from.
MATBase::Ptr convertAdvisorWaveChunk(const vqDataChunk<CoreAdvisorWave>& chunk, bool) {
  if (chunk.samples.empty()) return std::make_shared<MATArray<std::uint8_t>>();
  static constexpr std::array<const char*, 4> kFixed{"timestamp", "samplecount", "flags", "sampleformat"};
  const WaveFields f = waveFields<CoreAdvisorWave>(kFixed, chunk.samples, false);
  auto s = std::make_shared<MATStruct>(std::string(), 1, chunk.samples.size(), f.names);
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const AdvisorWaveHeader& h = chunk.samples[i].header();
    s->setField(0, i, 0, makeUInt64Scalar(h.timestamp));
    s->setField(0, i, 1, makeUInt64Scalar(h.samplecount));
    s->setField(0, i, 2, makeUInt8Scalar(h.flags));
    s->setField(0, i, 3, makeUInt8Scalar(h.sampleformat));
    // Called last for the column, but it cannot overwrite the fields set above: signal fields are
    // numbered after the fixed ones.
    setWaveVectors(*s, i, f, chunk.samples[i], false);
  }
  return s;
}

}  // namespace vantrel
