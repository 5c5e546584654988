// Reading MAT-file level 5 data elements back into element trees: numeric
// arrays (double arrays also from narrower integer storage), cells,
// structures, character arrays, logical arrays (as uint8 arrays) and
// zlib-compressed elements. The input is untrusted: every count, length and
// offset is checked against the bytes present, inflating is bounded, nesting
// is limited, and malformed data raises VQException instead of reading
// outside the data. Each step logs a line at the status severity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vqInterface/vqCore/mat/MATElements.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"

namespace vantrel {

class MATFlags;

// Reads the two tag words and unpacks the small form.
void readTag(MATTag& tag, MATInput& in);
// Reads one element of any kind; null for a small-form element at element
// level (its 8 bytes are consumed).
MATBase::Ptr readElement(MATInput& in);
// A new matrix element for the class in the flags' low byte; VQException
// "Not yet implemented." for classes without a reader.
MATBase::Ptr createElement(const MATFlags& flags);
// A new numeric element for the tag's type; "Not yet implemented." otherwise.
MATBase::Ptr createElement(const MATTag& tag);
// Inflates a zlib stream, producing at most maxBytes bytes.
void decompressVector(const std::vector<std::uint8_t>& compressed, std::vector<std::uint8_t>& out,
                      std::uint64_t maxBytes = MATReadLimits{}.maxInflatedBytes);
// Bytes per value of the tag's type; "Not supported data type for numeric element." otherwise.
std::uint32_t valueSize(const MATTag& tag);

// A whole file: the 116-byte descriptive text of its header and its
// top-level elements in file order.
struct MATFileContents {
  std::string description;
  std::vector<MATBase::Ptr> elements;
};

// Parses a complete file image (header and elements).
MATFileContents readMatBytes(std::span<const std::uint8_t> bytes, const MATReadLimits& limits = {});
// Reads the file at path into memory (no more than its size) and parses it.
MATFileContents readMatFile(const std::string& path, const MATReadLimits& limits = {});

}  // namespace vantrel
