// Building blocks of the MAT layouts of node chunks: scalars, text rows, the
// grid shape of a chunk with its column-major order, and the structures of
// the chunk header and of the chunk's continuity indicators. Every element
// made here has an empty name; a structure field takes its name when stored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "vqInterface/vqCore/mat/MATMatrix.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"

namespace vantrel {

struct ChunkHeader;
struct ContinuousTime;

MATBase::Ptr makeUInt64Scalar(std::uint64_t value);  // 1 x 1 uint64, normal form
MATBase::Ptr makeUInt32Scalar(std::uint32_t value);  // 1 x 1 uint32, small form
MATBase::Ptr makeUInt8Scalar(std::uint8_t value);    // 1 x 1 uint8, small form
MATBase::Ptr makeDoubleScalar(double value);         // 1 x 1 double (zero: miUINT8 form)
MATBase::Ptr makeLogicalScalar(bool flag);
MATBase::Ptr makeStringElement(const std::string& text);  // character array
MATBase::Ptr textToUInt8Row(const std::string& text);     // 1 x length uint8 of the bytes

// A 1 x n row of class cls holding the values.
template <class T>
MATBase::Ptr makeRow(MATClass cls, std::vector<T> values) {
  const std::uint64_t n = values.size();
  return std::make_shared<MATArray<T>>(std::string(), 1, n, cls, std::move(values));
}

// Shape of the per-sample matrices of a chunk of n samples: the header's grid
// when it holds exactly n samples (product taken in 64 bits), else 1 x n, or
// 0 x 0 for an empty chunk.
struct GridShape {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t count() const noexcept { return rows * cols; }
};
GridShape gridShape(std::uint64_t n, const ChunkHeader* header);

// Calls f(sample index) in column-major order of the shape: matrix element
// (r, c) holds sample r * cols + c, so each matrix row is one grid row.
template <class F>
void forEachGridSample(const GridShape& shape, F&& f) {
  for (std::uint64_t c = 0; c < shape.cols; ++c) {
    for (std::uint64_t r = 0; r < shape.rows; ++r) f(r * shape.cols + c);
  }
}

// A rows x cols matrix of class cls holding the values (in column-major order).
template <class T>
MATBase::Ptr makeGridMatrix(const GridShape& shape, MATClass cls, std::vector<T> values) {
  return std::make_shared<MATArray<T>>(std::string(), shape.rows, shape.cols, cls, std::move(values));
}

// Columns of at least this many samples are streamed from the samples while
// the file is written instead of being copied into a matrix first.
inline constexpr std::size_t kMATStreamedColumnSamples = 65536;

// The matrix of one field of every sample of a chunk, shaped and ordered by
// the grid (see forEachGridSample). Large columns are streamed: the element
// then reads the samples when it is written, so they must stay unchanged
// until then (the save holds the node map unchanged for its whole call).
// Samples is a std::vector or a RecordArray of the chunk's records.
template <class T, class Samples, class Get>
MATBase::Ptr makeSampleColumn(const GridShape& shape, MATClass cls, const Samples& samples, Get get) {
  if (samples.size() < kMATStreamedColumnSamples) {
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(shape.count()));
    forEachGridSample(shape, [&](std::uint64_t k) { values.push_back(static_cast<T>(get(samples[k]))); });
    return makeGridMatrix(shape, cls, std::move(values));
  }
  bool allZero = false;
  if constexpr (std::is_floating_point_v<T>) {
    // The grid covers every sample, so the order does not matter here.
    allZero =
        std::all_of(samples.begin(), samples.end(), [&](const auto& s) { return static_cast<T>(get(s)) == T(0); });
  }
  // Value p of the matrix (column-major) is sample (p mod rows) * cols + p / rows:
  // a single row is the samples in order; otherwise the values run down one
  // matrix column (samples cols apart) before the next column starts.
  auto gather = [shape, &samples, get](std::uint64_t first, std::size_t n, void* out) {
    T* o = static_cast<T*>(out);
    if (shape.rows == 1) {
      const auto* s = samples.data() + first;
      // Unrolled: the records of a run are in the first-level cache, so the
      // loop's own steps would otherwise bound it.
#pragma GCC unroll 8
      for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<T>(get(s[i]));
      return;
    }
    std::uint64_t c = first / shape.rows;
    std::uint64_t r = first % shape.rows;
    while (n > 0) {
      const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(n, shape.rows - r));
      const auto* s = samples.data() + r * shape.cols + c;
      for (std::size_t i = 0; i < run; ++i) o[i] = static_cast<T>(get(s[i * shape.cols]));
      o += run;
      n -= run;
      r = 0;
      ++c;
    }
  };
  auto producer = [shape, &samples, gather](MATOutput& out) {
    out.writeValues(MATValueSource{&samples, shape.count(), sizeof(T), gather});
  };
  return std::make_shared<MATStreamedArray>(std::string(), shape.rows, shape.cols, cls, allZero, producer);
}

// A 1 x 1 structure of fieldCount fields filled in order.
MATBase::Ptr makeFilledStruct(const char* const* fieldNames, std::size_t fieldCount,
                              const std::vector<MATBase::Ptr>& values);

// The 25 fields of a chunk header (the name with its numeric character
// references decoded).
MATBase::Ptr makeChunkHeaderStruct(const ChunkHeader& header);
// "trigger", the four loss indicators and "mindelta"; logs a warning for a
// set data-loss and for a set invalid-timestamp indicator.
MATBase::Ptr makeTimeStruct(const ContinuousTime& time);

}  // namespace vantrel
