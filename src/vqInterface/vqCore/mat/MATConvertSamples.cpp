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

// Only reserves, so the vector starts empty and has to be filled with push_back; writing through
// an index before that would be undefined.
template <class T>
std::vector<T> reservedVector(std::uint64_t n) {
  std::vector<T> v;
  v.reserve(static_cast<std::size_t>(n));
  return v;
}

// Derives the matrix shape from the sample count and the raw header pointer, which is null for a
// chunk without a header. The matrices of one structure share this shape, so that an element (row,
// column) means the same sample in each of them.
template <class S>
GridShape chunkGrid(const vqDataChunk<S>& chunk) {
  return gridShape(chunk.samples.size(), chunk.header.get());
}

// A row of one field of every sample, in chunk order.
template <class V, class Samples, class Get>
std::vector<V> sampleRow(const Samples& samples, Get get) {
  // The cast fixes the element type at V whatever type the field has. V has to agree with the
  // class code the caller gives makeRow, as uint32_t does with mxUINT32_CLASS.
  auto v = reservedVector<V>(samples.size());
  for (const auto& s : samples) v.push_back(static_cast<V>(get(s)));
  return v;
}

// The header of a chunk, or a zero header for a chunk without one.
template <class S>
const ChunkHeader& headerOf(const vqDataChunk<S>& chunk) {
  // Allocated once per sample type and never freed, so the reference stays valid even while other
  // static objects are destroyed at exit. The other branch returns the chunk's own header, and
  // that reference is good only while the header lives.
  static const auto& kZero = *new const ChunkHeader{};
  return chunk.header ? *chunk.header : kZero;
}

// Structures of header, timestamp and value (integer, double, complex).
MATBase::Ptr makeScalarStruct(MATBase::Ptr header, MATBase::Ptr timestamps, MATBase::Ptr values) {
  // Names and elements are matched by position, so this order has to follow the braced list below.
  static constexpr std::array<const char*, 3> kFields{"header", "timestamp", "value"};
  return makeFilledStruct(kFields.data(), kFields.size(),
                          {std::move(header), std::move(timestamps), std::move(values)});
}

}  // namespace

// Builds two 1-by-n cell rows, because texts of different lengths don't fit one numeric matrix.
// Cell i of both rows belongs to sample i: three samples give two 1-by-3 cells. Without samples
// the loop is skipped and both cells are 1-by-0. The structure has no header field.
MATBase::Ptr convertCoreStringChunk(const vqDataChunk<CoreString>& chunk, bool) {
  const auto n = chunk.samples.size();
  auto timestamps = std::make_shared<MATCell>(std::string(), 1, n);
  auto values = std::make_shared<MATCell>(std::string(), 1, n);
  for (std::size_t i = 0; i < n; ++i) {
    values->setCell(i, textToUInt8Row(chunk.samples[i].value));
    // Each timestamp becomes a uint64 scalar of its own, so both fields are indexed as cells in
    // the same way.
    timestamps->setCell(i, makeUInt64Scalar(chunk.samples[i].timestamp));
  }
  static constexpr std::array<const char*, 2> kFields{"timestamp", "value"};
  return makeFilledStruct(kFields.data(), kFields.size(), {timestamps, values});
}

// Plain strings carry no timestamp, so the result is the bare cell row, not a structure; text i
// sits directly in cell i.
MATBase::Ptr convertStringChunk(const vqDataChunk<std::string>& chunk, bool) {
  auto cell = std::make_shared<MATCell>(std::string(), 1, chunk.samples.size());
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) cell->setCell(i, textToUInt8Row(chunk.samples[i]));
  return cell;
}

// The value stays int64 because a double holds every integer exactly only up to 2^53:
// 9007199254740993 would come back as 9007199254740992.
MATBase::Ptr convertIntegerChunk(const vqDataChunk<CoreInteger>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  const auto& s = chunk.samples.view();
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  // The element type and the class code are passed separately and have to agree, here uint64_t
  // with mxUINT64_CLASS.
  return makeScalarStruct(
      header, makeSampleColumn<std::uint64_t>(g, mxUINT64_CLASS, s, [](const auto& v) { return v.timestamp; }),
      makeSampleColumn<std::int64_t>(g, mxINT64_CLASS, s, [](const auto& v) { return v.value; }));
}

// The samples are bare numbers, so they become a single uint64 row with no grid, header or
// structure around it.
MATBase::Ptr convertUInt64Chunk(const vqDataChunk<std::uint64_t>& chunk, bool) {
  return makeRow(mxUINT64_CLASS, chunk.samples.view());
}

// Turns the array of sample records into one matrix per field, all in the shape g, while header
// and time describe the chunk as a whole. A new field needs its name in kFields, the array's count
// raised, and its element at the same position of the braced list.
MATBase::Ptr convertDemodChunk(const vqDataChunk<CoreDemodSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  const auto& s = chunk.samples.view();
  static constexpr std::array<const char*, 10> kFields{"header", "timestamp", "x",      "y",      "frequency",
                                                       "phase",  "bits",      "auxin0", "auxin1", "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  // Generic, because each getter lambda passed to it has its own type.
  auto real = [&](auto get) { return makeSampleColumn<double>(g, mxDOUBLE_CLASS, s, get); };
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeSampleColumn<std::uint64_t>(g, mxUINT64_CLASS, s, [](const auto& v) { return v.timestamp; }),
       real([](const auto& v) { return v.x; }), real([](const auto& v) { return v.y; }),
       real([](const auto& v) { return v.frequency; }), real([](const auto& v) { return v.phase; }),
       makeSampleColumn<std::uint32_t>(g, mxUINT32_CLASS, s, [](const auto& v) { return v.bits; }),
       real([](const auto& v) { return v.auxin0; }), real([](const auto& v) { return v.auxin1; }),
       makeTimeStruct(chunk.time)});
}

// The channels become two matrices, ch0 and ch1, because rows and columns are already taken up by
// the grid.
MATBase::Ptr convertAuxInChunk(const vqDataChunk<CoreAuxInSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  const auto& s = chunk.samples.view();
  static constexpr std::array<const char*, 5> kFields{"header", "timestamp", "ch0", "ch1", "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeSampleColumn<std::uint64_t>(g, mxUINT64_CLASS, s, [](const auto& v) { return v.timestamp; }),
       makeSampleColumn<double>(g, mxDOUBLE_CLASS, s, [](const auto& v) { return v.ch0; }),
       makeSampleColumn<double>(g, mxDOUBLE_CLASS, s, [](const auto& v) { return v.ch1; }),
       makeTimeStruct(chunk.time)});
}

// The bits stay an unsigned 32-bit word, so 0x80000001 is stored as 2147483649 and not as a
// negative number.
MATBase::Ptr convertDioChunk(const vqDataChunk<CoreDioSample>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  const auto& s = chunk.samples.view();
  static constexpr std::array<const char*, 4> kFields{"header", "timestamp", "bits", "time"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeSampleColumn<std::uint64_t>(g, mxUINT64_CLASS, s, [](const auto& v) { return v.timestamp; }),
       makeSampleColumn<std::uint32_t>(g, mxUINT32_CLASS, s, [](const auto& v) { return v.bits; }),
       makeTimeStruct(chunk.time)});
}

// Differs from the integer layout only in the class of the value; the field names come from
// makeScalarStruct, so there is no time field here either.
MATBase::Ptr convertDoubleChunk(const vqDataChunk<CoreDouble>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  const auto& s = chunk.samples.view();
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeScalarStruct(
      header, makeSampleColumn<std::uint64_t>(g, mxUINT64_CLASS, s, [](const auto& v) { return v.timestamp; }),
      makeSampleColumn<double>(g, mxDOUBLE_CLASS, s, [](const auto& v) { return v.value; }));
}

// A complex MAT array stores its real and imaginary parts as two separate blocks, so they are
// collected in two vectors instead of through a one-value getter.
MATBase::Ptr convertComplexChunk(const vqDataChunk<CoreComplex>& chunk, bool) {
  const GridShape g = chunkGrid(chunk);
  auto t = reservedVector<std::uint64_t>(g.count());
  auto re = reservedVector<double>(g.count());
  auto im = reservedVector<double>(g.count());
  // k is the index of the sample in the chunk. The three vectors grow together in visiting order,
  // and a push_back left out of one would shift its later values against the others.
  forEachGridSample(g, [&](std::uint64_t k) {
    t.push_back(chunk.samples[k].timestamp);
    re.push_back(chunk.samples[k].real);
    im.push_back(chunk.samples[k].imag);
  });
  // Both parts come from the same pass, so they have equal length. They are moved from here and
  // must not be read afterwards.
  auto value =
      std::make_shared<MATArray<double>>(std::string(), g.rows, g.cols, mxDOUBLE_CLASS, std::move(re), std::move(im));
  return makeScalarStruct(makeChunkHeaderStruct(headerOf(chunk)), makeGridMatrix(g, mxUINT64_CLASS, std::move(t)),
                          value);
}

// Ten vectors become nine matrices, since realz and imagz merge into the complex z; header and
// time bring the structure to eleven fields.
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
  // One pass fills all ten vectors. Each needs exactly one push_back per visit, because position
  // alone ties a value to its sample.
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
  auto z =
      std::make_shared<MATArray<double>>(std::string(), g.rows, g.cols, mxDOUBLE_CLASS, std::move(re), std::move(im));
  // Each vector is moved into exactly one entry, while g is only read and can serve them all.
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeGridMatrix(g, mxUINT64_CLASS, std::move(t)), z, makeGridMatrix(g, mxDOUBLE_CLASS, std::move(freq)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(phase)), makeGridMatrix(g, mxUINT32_CLASS, std::move(flags)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(p0)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(p1)),
       makeGridMatrix(g, mxDOUBLE_CLASS, std::move(drive)), makeGridMatrix(g, mxDOUBLE_CLASS, std::move(bias)),
       makeTimeStruct(chunk.time)});
}

// Writes plain rows in chunk order instead of grid matrices: the header is stored as a field but
// doesn't affect the shape, so four samples give 1-by-4 rows. The counter is signed, unlike the
// trigger word.
MATBase::Ptr convertCounterChunk(const vqDataChunk<CoreCounterSample>& chunk, bool) {
  const auto& s = chunk.samples.view();
  static constexpr std::array<const char*, 4> kFields{"header", "timestamp", "counter", "trigger"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {header, makeRow(mxUINT64_CLASS, sampleRow<std::uint64_t>(s, [](const auto& v) { return v.timestamp; })),
       makeRow(mxINT32_CLASS, sampleRow<std::int32_t>(s, [](const auto& v) { return v.counter; })),
       makeRow(mxUINT32_CLASS, sampleRow<std::uint32_t>(s, [](const auto& v) { return v.trigger; }))});
}

// Uses rows in chunk order like the counter layout. The eight names stand for the header, two
// uint64 rows (timestamp and sampletick) and five uint32 rows.
MATBase::Ptr convertTriggerChunk(const vqDataChunk<CoreTriggerSample>& chunk, bool) {
  const auto& s = chunk.samples.view();
  static constexpr std::array<const char*, 8> kFields{"header",        "timestamp",  "sampletick", "trigger",
                                                      "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  auto header = makeChunkHeaderStruct(headerOf(chunk));
  // Keeps element type and class code together, so the five uint32 fields can't disagree on them.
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
