// MAT layouts of the per-sample payloads: texts, integers, demodulator,
// aux-in, DIO, double, complex, impedance, counter and trigger samples.
#include <array>

#include "vqInterface/vqCore/mat/MATBuilders.hpp"
#include "vqInterface/vqCore/mat/MATConverters.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"

namespace vantrel {

namespace {

template <class T>
std::vector<T> reservedVector(std::uint64_t n) {
  std::vector<T> v;
  v.reserve(static_cast<std::size_t>(n));
  return v;
}

template <class S>
GridShape chunkGrid(const vqDataChunk<S>& chunk) {
  return gridShape(chunk.samples.size(), chunk.header.get());
}

// A row of one field of every sample, in chunk order.
template <class V, class S, class Get>
std::vector<V> sampleRow(const std::vector<S>& samples, Get get) {
  auto v = reservedVector<V>(samples.size());
  for (const auto& s : samples) v.push_back(static_cast<V>(get(s)));
  return v;
}

// The header of a chunk, or a zero header for a chunk without one.
template <class S>
const ChunkHeader& headerOf(const vqDataChunk<S>& chunk) {
  static const ChunkHeader kZero{};
  return chunk.header ? *chunk.header : kZero;
}

// Structures of header, timestamp and value (integer, double, complex).
MATBase::Ptr makeScalarStruct(MATBase::Ptr header, MATBase::Ptr timestamps, MATBase::Ptr values) {
  static constexpr std::array<const char*, 3> kFields{"header", "timestamp", "value"};
  return makeFilledStruct(kFields.data(), kFields.size(), {std::move(header), std::move(timestamps), std::move(values)});
}

}  // namespace

MATBase::Ptr convertCoreStringChunk(const vqDataChunk<CoreString>& chunk, bool) {
  const auto n = chunk.samples.size();
  auto timestamps = std::make_shared<MATCell>(std::string(), 1, n);
  auto values = std::make_shared<MATCell>(std::string(), 1, n);
  for (std::size_t i = 0; i < n; ++i) {
    values->setCell(i, textToUInt8Row(chunk.samples[i].value));
    timestamps->setCell(i, makeUInt64Scalar(chunk.samples[i].timestamp));
  }
  static constexpr std::array<const char*, 2> kFields{"timestamp", "value"};
  return makeFilledStruct(kFields.data(), kFields.size(), {timestamps, values});
}

MATBase::Ptr convertStringChunk(const vqDataChunk<std::string>& chunk, bool) {
  auto cell = std::make_shared<MATCell>(std::string(), 1, chunk.samples.size());
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) cell->setCell(i, textToUInt8Row(chunk.samples[i]));
  return cell;
}

MATBase::Ptr convertIntegerChunk(const vqDataChunk<CoreInteger>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto v = reservedVector<std::int64_t>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    t.push_back(chunk.samples[k].timestamp);
    v.push_back(chunk.samples[k].value);
  });
  return makeScalarStruct(makeChunkHeaderStruct(headerOf(chunk)), makeGridMatrix(g, mxUINT64_CLASS, std::move(t)),
                          makeGridMatrix(g, mxINT64_CLASS, std::move(v)));
}

MATBase::Ptr convertUInt64Chunk(const vqDataChunk<std::uint64_t>& chunk, bool) {
  return makeRow(mxUINT64_CLASS, chunk.samples);
}

MATBase::Ptr convertDemodChunk(const vqDataChunk<CoreDemodSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto x = reservedVector<double>(g.count());
  auto y = reservedVector<double>(g.count());
  auto f = reservedVector<double>(g.count());
  auto p = reservedVector<double>(g.count());
  auto bits = reservedVector<std::uint32_t>(g.count());
  auto a0 = reservedVector<double>(g.count());
  auto a1 = reservedVector<double>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    const CoreDemodSample& s = chunk.samples[k];
    t.push_back(s.timestamp);
    x.push_back(s.x);
    y.push_back(s.y);
    f.push_back(s.frequency);
    p.push_back(s.phase);
    bits.push_back(s.bits);
    a0.push_back(s.auxin0);
    a1.push_back(s.auxin1);
  });
  static constexpr std::array<const char*, 10> kFields{"header", "timestamp", "x",     "y",      "frequency",
                                                       "phase",  "bits",      "auxin0", "auxin1", "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeGridMatrix(g, mxUINT64_CLASS, std::move(t)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(x)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(y)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(f)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(p)), makeGridMatrix(g, mxUINT32_CLASS, std::move(bits)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(a0)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(a1)),
       makeTimeStruct(chunk.time)});
}

MATBase::Ptr convertAuxInChunk(const vqDataChunk<CoreAuxInSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto c0 = reservedVector<double>(g.count());
  auto c1 = reservedVector<double>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    t.push_back(chunk.samples[k].timestamp);
    c0.push_back(chunk.samples[k].ch0);
    c1.push_back(chunk.samples[k].ch1);
  });
  static constexpr std::array<const char*, 5> kFields{"header", "timestamp", "ch0", "ch1", "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(kFields.data(), kFields.size(),
                          {header, makeGridMatrix(g, mxUINT64_CLASS, std::move(t)),
                           makeGridMatrix(g, mxDOUBLE_CLASS, std::move(c0)),
                           makeGridMatrix(g, mxDOUBLE_CLASS, std::move(c1)), makeTimeStruct(chunk.time)});
}

MATBase::Ptr convertDioChunk(const vqDataChunk<CoreDioSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto bits = reservedVector<std::uint32_t>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    t.push_back(chunk.samples[k].timestamp);
    bits.push_back(chunk.samples[k].bits);
  });
  static constexpr std::array<const char*, 4> kFields{"header", "timestamp", "bits", "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(kFields.data(), kFields.size(),
                          {header, makeGridMatrix(g, mxUINT64_CLASS, std::move(t)),
                           makeGridMatrix(g, mxUINT32_CLASS, std::move(bits)), makeTimeStruct(chunk.time)});
}

MATBase::Ptr convertDoubleChunk(const vqDataChunk<CoreDouble>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto v = reservedVector<double>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    t.push_back(chunk.samples[k].timestamp);
    v.push_back(chunk.samples[k].value);
  });
  return makeScalarStruct(makeChunkHeaderStruct(headerOf(chunk)), makeGridMatrix(g, mxUINT64_CLASS, std::move(t)),
                          makeGridMatrix(g, mxDOUBLE_CLASS, std::move(v)));
}

MATBase::Ptr convertComplexChunk(const vqDataChunk<CoreComplex>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto re = reservedVector<double>(g.count());
  auto im = reservedVector<double>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    t.push_back(chunk.samples[k].timestamp);
    re.push_back(chunk.samples[k].real);
    im.push_back(chunk.samples[k].imag);
  });
  auto value = std::make_shared<MATArray<double>>(std::string(), g.rows, g.cols, mxDOUBLE_CLASS, std::move(re),
                                                  std::move(im));
  return makeScalarStruct(makeChunkHeaderStruct(headerOf(chunk)), makeGridMatrix(g, mxUINT64_CLASS, std::move(t)),
                          value);
}

MATBase::Ptr convertImpedanceChunk(const vqDataChunk<CoreImpedanceSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto re = reservedVector<double>(g.count());
  auto im = reservedVector<double>(g.count());
  auto freq = reservedVector<double>(g.count());
  auto phase = reservedVector<double>(g.count());
  auto flags = reservedVector<std::uint32_t>(g.count());
  auto p0 = reservedVector<double>(g.count());
  auto p1 = reservedVector<double>(g.count());
  auto drive = reservedVector<double>(g.count());
  auto bias = reservedVector<double>(g.count());
  forEachGridSample(g, [&](std::uint64_t k) {
    const CoreImpedanceSample& s = chunk.samples[k];
    t.push_back(s.timestamp);
    re.push_back(s.realz);
    im.push_back(s.imagz);
    freq.push_back(s.frequency);
    phase.push_back(s.phase);
    flags.push_back(s.flags);
    p0.push_back(s.param0);
    p1.push_back(s.param1);
    drive.push_back(s.drive);
    bias.push_back(s.bias);
  });
  static constexpr std::array<const char*, 11> kFields{"header", "timestamp", "z",     "frequency", "phase", "flags",
                                                       "param0", "param1",    "drive", "bias",      "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  auto z = std::make_shared<MATArray<double>>(std::string(), g.rows, g.cols, mxDOUBLE_CLASS, std::move(re),
                                              std::move(im));
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeGridMatrix(g, mxUINT64_CLASS, std::move(t)), z, makeGridMatrix(g, mxDOUBLE_CLASS, std::move(freq)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(phase)), makeGridMatrix(g, mxUINT32_CLASS, std::move(flags)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(p0)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(p1)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(drive)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(bias)),
       makeTimeStruct(chunk.time)});
}

MATBase::Ptr convertCounterChunk(const vqDataChunk<CoreCounterSample>& chunk, bool) {
  const auto& s = chunk.samples;
  static constexpr std::array<const char*, 4> kFields{"header", "timestamp", "counter", "trigger"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeRow(mxUINT64_CLASS, sampleRow<std::uint64_t>(s, [](const auto& v) { return v.timestamp; })),
       makeRow(mxINT32_CLASS, sampleRow<std::int32_t>(s, [](const auto& v) { return v.counter; })),
       makeRow(mxUINT32_CLASS, sampleRow<std::uint32_t>(s, [](const auto& v) { return v.trigger; }))});
}

MATBase::Ptr convertTriggerChunk(const vqDataChunk<CoreTriggerSample>& chunk, bool) {
  const auto& s = chunk.samples;
  static constexpr std::array<const char*, 8> kFields{"header",        "timestamp",  "sampletick", "trigger",
                                                      "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  auto u32 = [&](auto get) { return makeRow(mxUINT32_CLASS, sampleRow<std::uint32_t>(s, get)); };
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeRow(mxUINT64_CLASS, sampleRow<std::uint64_t>(s, [](const auto& v) { return v.timestamp; })),
       makeRow(mxUINT64_CLASS, sampleRow<std::uint64_t>(s, [](const auto& v) { return v.sampletick; })),
       u32([](const auto& v) { return v.trigger; }), u32([](const auto& v) { return v.missedtrigger; }),
       u32([](const auto& v) { return v.awgtrigger; }), u32([](const auto& v) { return v.dio; }),
       u32([](const auto& v) { return v.sequenceindex; })});
}

}  // namespace vantrel
