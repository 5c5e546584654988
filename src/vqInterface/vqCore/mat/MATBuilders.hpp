// Building blocks of the MAT layouts of node chunks: scalars, text rows, the
// grid shape of a chunk with its column-major order, and the structures of
// the chunk header and of the chunk's continuity indicators. Every element
// made here has an empty name; a structure field takes its name when stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vqInterface/vqCore/mat/MATMatrix.hpp"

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
