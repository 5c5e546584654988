// User compensation documents (JSON text of one CalibData) and the files
// that hold them: the reader, the one file naming that saving and loading
// share, and bounded file reading and checked file writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/impedance/calib/CalibData.hpp"

namespace vantrel::impedance {

// Largest compensation document read from a file or accepted by the reader.
inline constexpr std::size_t kMaxCompensationDocumentBytes = 64u << 20;
// Deepest nesting of arrays and objects accepted (a document needs 4).
inline constexpr std::size_t kMaxCompensationDocumentDepth = 32;

// Reads a compensation document into target. An empty document changes
// nothing; a document that is not JSON (or is larger or deeper nested than
// the limits above) is logged at error severity and changes nothing.
// Otherwise the traces are replaced by the document's valid traces and the
// header by its HEADER. Raises VQException "Internal calibration cannot be
// transferred between devices." (an internal compensation of another device
// than serial), "Invalid input type for current input." / "... voltage
// input.", and the property-tree library's error for a value that does not
// convert.
void parseCalibTraceJSON(CalibData& target, const std::vector<std::uint8_t>& document, const std::string& serial);

// The full name of a user compensation file: directory / (filename + ".cal"),
// with "&", "<" and ">" of the name escaped as in XML (the form files have
// always been saved under). Empty when the name cannot be used: an empty
// filename, an absolute name, or a name with a ".." element (which could
// leave the directory).
std::optional<std::filesystem::path> compensationFilePath(const std::filesystem::path& directory,
                                                          const std::string& filename);

enum class CompensationFileStatus {
  ok,
  notFound,     // no such file
  cannotOpen,   // exists but cannot be opened
  tooLarge,     // larger than kMaxCompensationDocumentBytes
  readFailed,   // reading stopped early
  writeFailed,  // writing, flushing or closing failed; the old file is kept
};

// Reads the whole file into bytes (cleared first).
CompensationFileStatus readCompensationFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);
// Makes bytes the file's whole content, written beside it and renamed over
// it, so a failure leaves the old file (or its absence) as it was. A failure
// of the write, the flush or the close is writeFailed, one of making or
// replacing the file cannotOpen (both logged with file and reason), never
// taken for success.
CompensationFileStatus writeCompensationFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace vantrel::impedance
