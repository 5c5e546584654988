// Names of save folders and files, shared by every file writer: a numbered
// folder per save ("<name>_007"), numbered files in it ("<name>_00003.mat"),
// node paths turned into file-name stems, and the words under which the grid
// settings of a chunk header are printed.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// "/dev1234/demods/0/sample" -> "dev1234_demods_0_sample": leading and
// trailing "/" removed, the others and every "." replaced by "_".
std::string pathToFileName(std::string path);

// The name with its numeric character references decoded and then
// XML-escaped ("a&b" -> "a&amp;b"), in place. Both naming functions below
// apply it to the name they are given.
void normaliseSaveName(std::string& name);

// name (normalised in place) + "_" + index, at least three digits.
std::string appendIndexSuffix(std::string& name, std::uint64_t index);

// name (normalised in place) + "_" + index (at least five digits) + "." + extension.
std::string makeIndexedFileName(std::string& name, std::uint64_t index, const std::string& extension);

// Texts of the grid settings of a chunk header; values outside the tables
// read "nearest", "replace" and "forward".
std::string gridModeName(std::int32_t mode);
std::string gridOperationName(std::int32_t operation);
std::string gridDirectionName(std::int32_t direction);

}  // namespace vantrel
