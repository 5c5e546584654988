// The one way the library opens a file it reads (program images, waveforms,
// settings, templates, calibration documents): memory that runs out while
// the stream is opened is this process's own failure, never a missing file.
#pragma once

#include <fstream>
#include <ios>
#include <string>

namespace vantrel {

// Opens `path` for reading in `mode` (std::ios::in is added). A stream the
// C library could not make for lack of memory (errno ENOMEM) throws
// std::bad_alloc, as does a stream buffer that cannot be allocated; any
// other failure returns a stream that is not open, and the caller decides
// what a missing or unreadable file means.
std::ifstream openFileForReading(const std::string& path, std::ios::openmode mode = std::ios::binary);

}  // namespace vantrel
