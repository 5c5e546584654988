// Writes the ELF image of one compiled program: one segment per placed
// waveform (mapped placement on devices that pack their waveforms, absolute
// placement with zero fill otherwise), the code segment, and the metadata
// sections ".filename", ".c", ".asm", ".linenr", ".nodes", ".channels",
// ".required_sample_rate" (when due), ".timing", ".waveforms", ".arguments",
// ".version_json" and ".version_bin", in this order.
#pragma once

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfWriter.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {

// What a compilation hands to the image.
struct ProgramImage {
  bool compileFailed = false;  // nothing is written then
  std::vector<std::uint32_t> machineCode;
  std::string sourceText;
  std::string listing;
  std::string sourceFileName;             // empty for a program compiled from text
  std::vector<std::string> waveFiles;     // every waveform file name given, in order
  std::vector<std::int32_t> lineNumbers;  // records of four words per instruction
  std::vector<std::uint32_t> nodes;       // (register address, word count) pairs
  std::vector<std::int32_t> channels;     // the planner's two words
  bool needsSampleRate = false;           // the program read DEVICE_SAMPLE_RATE
  double sampleRate = std::nan("");       // the configured rate; NaN when none
  std::string timing;                     // timing graph JSON, or empty
  std::uint32_t externalTrigger = 0;      // 1 DIO, 2 QSync, else none
  std::set<std::string> requiredOptions;
  bool compressSources = false;   // zlib-compress ".c" and ".asm"
  std::int32_t sampleFormat = 0;  // kRawFormatMorzan or Velmar
};

// Adds one waveform: a read-only segment at its address minus the zero fill,
// holding ".dd_<name>" (the zero fill, when not 0) and ".wf_<name>" (its raw
// samples; for a placeholder in mapped placement a NOBITS section and a
// segment with file size 0). Returns the raw samples it built.
std::unique_ptr<RawWave> addWaveform(ElfWriter& writer, const Waveform& waveform, std::int32_t sampleFormat,
                                     bool mapped, std::uint32_t zeroFill);
// Every play-order waveform by ascending index, mapped, without zero fill.
void writeWavesToElfMapped(ElfWriter& writer, const Wavetable& wavetable, std::int32_t sampleFormat);
// Waveforms marked for load with samples, by ascending address, from the
// wavetable's data base on, each after a zero fill covering the gap behind
// its predecessor (rounded down to its alignment).
void writeWavesToElfAbsolute(ElfWriter& writer, const Wavetable& wavetable, std::int32_t sampleFormat);

// The image into `out`; `name` is the destination (".filename",
// "destination" and the messages). Returns false, writing nothing, after a
// failed compilation. VQAWGCompilerException with message 42 without machine
// code, 30 when compression fails, 144 when the stream fails; std::bad_alloc
// when memory runs out.
bool writeProgramImage(std::ostream& out, const std::string& name, const ProgramImage& program,
                       const DeviceConstants& constants, const Wavetable& wavetable);

// One zlib stream (level 9) of the text; VQAWGCompilerException 30 with
// `name` on failure.
std::vector<std::uint8_t> compressSection(const std::string& text, const std::string& name);

// The short and long target names of a device type ("morz"/"morzan",
// "pant"/"pantor", "velm"/"velmar").
std::string imageTargetName(std::uint32_t deviceType);
std::string imageTargetCode(std::uint32_t deviceType);

}  // namespace vantrel
