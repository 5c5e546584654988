/*
 * Builds the ELF image of a compiled program in memory and hands it to the output stream in one
 * final step. Waveform segments are added first, then the code, then the metadata sections, whose
 * numbers are stored as little-endian words and whose structured data is compact JSON. A single
 * ElfWriter collects everything, so the order of the calls is the order in which sections are
 * added. Because the stream is touched only by the closing save, an error raised earlier leaves it
 * unwritten. Failures surface as compiler exceptions with a message number, except a failed
 * compilation, which just returns false.
 */
#include "vqAWG/vqAWGCompilerLib/image/ProgramImage.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "api/common/VQException.hpp"
#include "utils/ClassicPtree.hpp"
#include "utils/VersionRecord.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CompactJson.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kNothingToWrite = 42;
constexpr std::int32_t kCompressionFailed = 30;
constexpr std::int32_t kCannotWrite = 144;
// Size of the output buffer for one deflate call, not a limit on the result.
constexpr std::size_t kDeflateChunk = 32768;
constexpr int kDeflateLevel = 9;
constexpr std::uint32_t kTriggerDio = 1;
constexpr std::uint32_t kTriggerQsync = 2;

// Shifting instead of copying memory fixes the byte order whatever the host: 0x12345678 is
// appended as 78 56 34 12.
void appendWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// Signed words keep their two's complement bits, so -1 becomes four ff bytes.
template <class Word>
std::vector<std::uint8_t> wordBytes(const std::vector<Word>& words) {
  std::vector<std::uint8_t> out;
  out.reserve(words.size() * 4);
  for (const Word w : words) appendWord(out, static_cast<std::uint32_t>(w));
  return out;
}

void addBytes(ElfWriter& writer, const std::vector<std::uint8_t>& bytes, const char* name) {
  writer.addSection(bytes.data(), bytes.size(), name);
}

void addText(ElfWriter& writer, const std::string& text, const char* name) {
  writer.addSection(text.data(), text.size(), name);
}

// Items keep their order and duplicates, since push_back never merges children.
boost::property_tree::ptree textArray(const std::vector<std::string>& items) {
  boost::property_tree::ptree array;
  for (const std::string& item : items) {
    boost::property_tree::ptree value;
    value.put_value(item);
    array.push_back({"", value});
  }
  return array;
}

}  // namespace

// Every kind not tested here falls through to "velmar", so a new device kind needs its own branch
// if it has another target.
std::string imageTargetName(std::uint32_t deviceType) {
  if (deviceType == awgkind::morzan) return "morzan";
  if (deviceType == awgkind::pantorQa || deviceType == awgkind::pantorSg || deviceType == awgkind::pantorQcSg) {
    return "pantor";
  }
  return "velmar";
}

// Four letters fit the single word that the binary version section reserves for the target.
std::string imageTargetCode(std::uint32_t deviceType) { return imageTargetName(deviceType).substr(0, 4); }

std::vector<std::uint8_t> compressSection(const std::string& text, const std::string& name) {
  z_stream stream{};
  if (deflateInit(&stream, kDeflateLevel) != Z_OK) {
    VQ_THROW(VQAWGCompilerException(formatErrorMessage(kCompressionFailed, name)));
  }
  // zlib's input pointer is not const by default, hence the cast; deflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(kDeflateChunk);
  int result;
  do {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    // With Z_FINISH, deflate returns Z_OK as long as it needs more output room and Z_STREAM_END
    // once the stream is complete. An empty text still yields a short, valid stream.
    result = deflate(&stream, Z_FINISH);
    // Only the filled part of the buffer counts: with 32000 bytes still available, 768 are
    // appended.
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
  } while (result == Z_OK);
  deflateEnd(&stream);
  // A text longer than uInt can hold had its length cut above, so deflate may succeed on a mere
  // prefix; the size test turns that into an error. It stands after deflateEnd so that the stream
  // state is released before the throw.
  if (result != Z_STREAM_END || text.size() > std::numeric_limits<uInt>::max()) {
    VQ_THROW(VQAWGCompilerException(formatErrorMessage(kCompressionFailed, name)));
  }
  return out;
}

std::unique_ptr<RawWave> addWaveform(ElfWriter& writer, const Waveform& waveform, std::int32_t sampleFormat,
                                     bool mapped, std::uint32_t zeroFill) {
  std::unique_ptr<RawWave> raw = makeRawWave(waveform.signal, sampleFormat);
  const bool hole = mapped && waveform.signal.placeholder;
  // The segment starts zeroFill bytes early, so the samples land on the waveform's own address
  // behind the fill: address 0x1100 with a fill of 0x100 starts at 0x1000. The fill must therefore
  // not exceed the address.
  const std::size_t segment =
      writer.addSegment(elf::kSegmentLoad, elf::kSegmentRead, waveform.address - zeroFill, waveform.alignment);
  if (hole) {
    writer.setSegmentSizes(segment, 0, raw->size());
  } else if (zeroFill != 0) {
    ElfWriter::Section fill;
    fill.name = ".dd_" + waveform.name;
    fill.flags = elf::kFlagAlloc;
    fill.alignment = waveform.alignment;
    fill.data.assign(zeroFill, 0);
    // The fill has to join the segment before the samples, because it occupies the lower
    // addresses.
    writer.addSectionToSegment(segment, writer.addSection(std::move(fill)));
  }
  ElfWriter::Section samples;
  samples.name = ".wf_" + waveform.name;
  samples.flags = elf::kFlagAlloc;
  samples.alignment = waveform.alignment;
  if (hole) {
    // Reserved address space without file bytes: the placeholder's zeros are
    // never built.
    samples.type = elf::kSectionNoBits;
    samples.addressPreset = true;
    samples.address = waveform.address;
    samples.size = raw->size();
  } else {
    // Sample bytes are requested only here; a placeholder in mapped placement uses nothing but the
    // size.
    const std::uint8_t* bytes = raw->data();
    samples.data.assign(bytes, bytes + raw->size());
  }
  writer.addSectionToSegment(segment, writer.addSection(std::move(samples)));
  return raw;
}

void writeWavesToElfMapped(ElfWriter& writer, const Wavetable& wavetable, std::int32_t sampleFormat) {
  wavetable.forEachWaveform([&](const std::shared_ptr<Waveform>& w) { addWaveform(writer, *w, sampleFormat, true, 0); },
                            Wavetable::kByIndex);
}

void writeWavesToElfAbsolute(ElfWriter& writer, const Wavetable& wavetable, std::int32_t sampleFormat) {
  // The cursor holds the address just behind the last waveform written.
  std::uint32_t cursor = wavetable.dataBase;
  wavetable.forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        // A skipped waveform leaves the cursor alone, so its room counts towards the next gap.
        if (!w->markedForLoad || w->signal.length == 0) return;
        // A waveform below the cursor would overlap its predecessor: no fill.
        const std::uint32_t gap = w->address >= cursor ? w->address - cursor : 0;
        // The mask rounds down for power-of-two alignments: with alignment 64, a gap of 200 gives
        // a fill of 192, and the 8 bytes behind the predecessor stay uncovered. An aligned
        // waveform thus also gets an aligned segment start.
        const std::uint32_t fill = gap & (0u - w->alignment);
        const auto raw = addWaveform(writer, *w, sampleFormat, false, fill);
        cursor = w->address + static_cast<std::uint32_t>(raw->size());
      },
      Wavetable::kByAddress);
}

namespace {

bool writeImageSections(std::ostream& out, const std::string& name, const ProgramImage& program,
                        const DeviceConstants& constants, const Wavetable& wavetable) {
  if (program.machineCode.empty()) VQ_THROW(VQAWGCompilerException(formatErrorMessage(kNothingToWrite)));

  ElfWriter writer(elf::kTypeExec);
  if (constants.noLeadingReserve) {
    writeWavesToElfMapped(writer, wavetable, program.sampleFormat);
  } else {
    writeWavesToElfAbsolute(writer, wavetable, program.sampleFormat);
  }
  writer.setBaseAddress(wavetable.nextAddress);
  writer.setText(program.machineCode);

  // Only the last path component goes here, "seq.elf" for "out/seq.elf"; ".arguments" keeps the
  // full destination.
  addText(writer, boost::filesystem::path(name).filename().string(), ".filename");
  if (program.compressSources) {
    // The section names are the same with and without compression; `name` serves only the error
    // message.
    addBytes(writer, compressSection(program.sourceText, name), ".c");
    addBytes(writer, compressSection(program.listing, name), ".asm");
  } else {
    addText(writer, program.sourceText, ".c");
    addText(writer, program.listing, ".asm");
  }
  addBytes(writer, wordBytes(program.lineNumbers), ".linenr");
  addBytes(writer, wordBytes(program.nodes), ".nodes");
  addBytes(writer, wordBytes(program.channels), ".channels");
  // The section needs both a program that read the rate and a configured rate; otherwise it is
  // left out entirely.
  if (!std::isnan(program.sampleRate) && program.needsSampleRate) {
    const auto rate = static_cast<float>(program.sampleRate);
    std::uint32_t bits;
    // Copies the bit pattern rather than the value: 1.0 is stored as 0x3f800000.
    std::memcpy(&bits, &rate, sizeof bits);
    addBytes(writer, wordBytes(std::vector<std::uint32_t>{bits}), ".required_sample_rate");
  }
  addText(writer, program.timing, ".timing");
  addText(writer, wavetable.getJsonIndex(program.sampleFormat), ".waveforms");

  boost::property_tree::ptree arguments;
  arguments.put("destination", name);
  if (!program.sourceFileName.empty()) arguments.put("source", program.sourceFileName);
  arguments.add_child("waves", textArray(program.waveFiles));
  addText(writer, compactJson(arguments) + "\n", ".arguments");

  // One value feeds both version sections, which keeps them in agreement.
  const std::uint32_t version = clientVersion().packedBits();
  boost::property_tree::ptree versions;
  putClassic(versions, "compiler", version);
  versions.put("target", imageTargetName(constants.kind));
  putClassic(versions, "bitstream", constants.bitstreamVersion);
  if (program.externalTrigger == kTriggerDio) versions.put("external_triggering", "dio");
  if (program.externalTrigger == kTriggerQsync) versions.put("external_triggering", "qsync");
  if (!program.requiredOptions.empty()) {
    // The options come from a set, so they are listed sorted and without duplicates.
    versions.add_child("required_options", textArray({program.requiredOptions.begin(), program.requiredOptions.end()}));
  }
  addText(writer, compactJson(versions) + "\n", ".version_json");

  const std::string code = imageTargetCode(constants.kind);
  std::uint32_t codeWord = 0;
  for (std::size_t i = 0; i < 4 && i < code.size(); ++i) {
    // The first letter goes into the lowest byte, so "velm" becomes 0x6d6c6576 and the stored
    // bytes read as the letters in order. The unsigned char cast prevents sign extension into the
    // higher bytes.
    codeWord |= static_cast<std::uint32_t>(static_cast<unsigned char>(code[i])) << (8 * i);
  }
  addBytes(writer, wordBytes(std::vector<std::uint32_t>{version, codeWord, constants.bitstreamVersion, 0}),
           ".version_bin");

  if (!writer.save(out)) VQ_THROW(VQAWGCompilerException(formatErrorMessage(kCannotWrite, name)));
  return true;
}

}  // namespace

bool writeProgramImage(std::ostream& out, const std::string& name, const ProgramImage& program,
                       const DeviceConstants& constants, const Wavetable& wavetable) {
  // Tested before anything else, so a failed compilation without machine code returns false
  // instead of raising message 42.
  if (program.compileFailed) return false;
  try {
    return writeImageSections(out, name, program, constants, wavetable);
  } catch (const boost::property_tree::ptree_bad_data&) {
    // The tree puts a number or a text through a stream, which takes memory
    // that ran out for a value it cannot convert: no value here is one.
    throw std::bad_alloc();
  }
}

}  // namespace vantrel
