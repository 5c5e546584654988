// Compiles one sequencer program for one AWG core of a device described only
// by texts (device type and options), without a data server: the back end of
// the exported compile call.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

struct CompileZarmoResult {
  std::string elf;        // the ELF image, zero-padded to a multiple of 4 bytes
  std::string extraInfo;  // {"messages":..., "maxelfsize":...}
};

// `kwargs` is a JSON object with the optional keys "sequencer", "samplerate",
// "filename", "wavepath" and "waveforms". Invalid arguments raise VQException
// with the invalid-argument code; a failed compilation raises VQException
// "Compilation failed: " + the compiler's messages with the general error
// code. Other failures pass through.
CompileZarmoResult compileZarmo(const std::string& source, const std::string& deviceType, const std::string& options,
                                std::uint32_t awgIndex, const std::string& kwargs);

}  // namespace vantrel
