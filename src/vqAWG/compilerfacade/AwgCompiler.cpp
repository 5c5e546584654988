/*
 * Drives one sequencer program from source to ELF image. Waveform files are registered first, then
 * a source is compiled to assembly records, turned into machine words and checked against the
 * device's limits. What each step yields stays in the shared Impl, from which the image, the
 * listing and the message text are later put together. The image writers therefore need a
 * compilation before them, and waveforms have to be loaded before the source that uses them is
 * compiled.
 */
#include "vqAWG/compilerfacade/AwgCompiler.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <locale>
#include <sstream>

#include <boost/filesystem.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AWGAssemblerImpl.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/image/ProgramImage.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

namespace {

namespace fs = boost::filesystem;

// Catalogue messages of the facade.
enum : std::int32_t {
  kProgramTooLarge = 12,
  kInputMissing = 110,
  kNoSuchPath = 111,
  kFifoNotSupported = 212,
  kFifoRequired = 213,
  kWaveformMissing = 221,
  kTooManyWaveforms = 235,
};

constexpr const char* kAssemblyFailure = "Compiler error while generating assembly";

// Lays the records out in two columns: labels start at the left edge, instructions at column 8. A
// label ends no line, so the instruction after it follows on the same line; a label text of 5
// characters gets 3 spaces. Empty records leave no trace here.
std::string listingOf(const std::vector<Assembler>& records) {
  std::string text;
  bool afterLabel = false;
  for (const Assembler& record : records) {
    if (record.opcode == opcodes::empty) continue;
    const std::string line = Assembler::toString(record);
    if (record.opcode == opcodes::label) {
      text += line;
      if (line.size() < 8) text.append(8 - line.size(), ' ');
      afterLabel = true;
      continue;
    }
    if (!afterLabel) text.append(8, ' ');
    afterLabel = false;
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

std::string formatCompilerMessage(std::int32_t kind, std::int32_t line, const std::string& text) {
  std::string out;
  switch (kind) {
    case 0: out = "Compiler Error"; break;
    case 1: out = "Warning"; break;
    case 2: out = "Info"; break;
    default: break;
  }
  out += line > 0 ? " (line: " + std::to_string(line) + "): " : std::string(": ");
  return out + text;
}

// Holds everything the facade owns. The wave table takes the address of `constants` and the
// warning callback captures `this`, so an Impl has to stay where it was built. Members are
// initialised in declaration order, hence `constants` stands before the members built from it.
struct AwgCompiler::Impl {
  explicit Impl(const AWGCompilerConfig& c)
      : config(c),
        constants(getDeviceConstants(static_cast<AwgDeviceKind>(c.deviceType))),
        wavetable(std::make_shared<Wavetable>(&constants, static_cast<std::int32_t>(c.waveMemoryBase), c.waveCacheSize,
                                              c.waveCacheDirectory)),
        assembler(constants) {
    generator = std::make_shared<WaveformGenerator>(wavetable, [this](const std::string& text) {
      // The generator is created before the compiler because the compiler takes it as an argument.
      // Until the compiler exists this test drops warnings instead of following a null pointer.
      if (compiler) compiler->reportWarning(text);
    });
    builtins = std::make_shared<CustomFunctions>(config, constants, wavetable, generator);
    compiler = std::make_unique<Compiler>(config, constants, wavetable, builtins, generator);
  }

  const AWGCompilerConfig& config;
  DeviceConstants constants;
  std::shared_ptr<Wavetable> wavetable;
  std::shared_ptr<WaveformGenerator> generator;
  std::shared_ptr<CustomFunctions> builtins;
  std::unique_ptr<Compiler> compiler;
  AWGAssemblerImpl assembler;
  std::string sourceFileName;
  std::string sourceText;
  std::string listing;
  std::vector<CompilerMessage> messages;
  std::vector<std::string> waveFiles;
  std::weak_ptr<CompileCancelCallback> cancelCallback;
};

AwgCompiler::AwgCompiler(const AWGCompilerConfig& config) : impl_(std::make_unique<Impl>(config)) {}

AwgCompiler::~AwgCompiler() = default;

void AwgCompiler::setCancelCallback(std::weak_ptr<CompileCancelCallback> callback) {
  impl_->cancelCallback = callback;
  impl_->compiler->setCancelCallback(callback);
  // The wave table is handed the locked pointer, which is null if the callback has already
  // expired; the others receive the weak one.
  impl_->wavetable->cancelCallback = callback.lock();
  impl_->generator->cancelCallback = callback;
}

// Works in two steps: the names are first expanded into a flat list of paths, then each path is
// handled by its extension. A bad name costs only a warning, while a raw file that can't be opened
// ends the whole load.
void AwgCompiler::loadWaveforms(const std::vector<std::string>& names) {
  Impl& d = *impl_;
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    // Recorded before the existence check, so the image also lists names that turn out to be
    // missing.
    d.waveFiles.push_back(name);
    try {
      boost::system::error_code error;
      const fs::file_status status = fs::status(name, error);
      if (error || !fs::exists(status)) {
        std::cerr << "Warning: " << formatErrorMessage(kWaveformMissing, name) << '\n';
        continue;
      }
      if (!fs::is_directory(status)) {
        paths.push_back(name);
        continue;
      }
      // Checked up front so that equivalent() below isn't asked about a cache directory that does
      // not exist.
      const bool hasCache = !d.config.waveCacheDirectory.empty() && fs::exists(d.config.waveCacheDirectory);
      for (fs::recursive_directory_iterator it(name), end; it != end; ++it) {
        // Compares the files themselves and not the spelling of the paths, so a relative path or a
        // link to the cache directory is recognised too. The walk then steps over the directory
        // without entering it.
        if (hasCache && fs::equivalent(it->path(), d.config.waveCacheDirectory)) {
          it.disable_recursion_pending();
          continue;
        }
        if (fs::is_regular_file(it->status())) paths.push_back(it->path().string());
      }
    } catch (const fs::filesystem_error&) {
      // Paths found before the walk failed stay in the list and are still loaded; the loop goes on
      // with the next name.
      std::cerr << "Warning: " << formatErrorMessage(kNoSuchPath, name) << '\n';
    }
  }
  // Locked once, which keeps the callback alive for the whole loop. Without a callback the pointer
  // is null and nothing is asked.
  const std::shared_ptr<CompileCancelCallback> cancel = d.cancelCallback.lock();
  for (const std::string& path : paths) {
    // Cancelling returns without an exception; the files registered so far remain in the wave
    // table.
    if (cancel && cancel->cancel()) return;
    const fs::path p(path);
    // The file name without directory and extension becomes the waveform's name: "/w/ramp.csv" is
    // registered as "ramp". Extensions are compared with case, so "ramp.CSV" matches no branch and
    // is skipped.
    const std::string stem = p.stem().string();
    const std::string extension = p.extension().string();
    if (extension == ".csv" || extension == ".txt") {
      d.wavetable->addWaveformFile(stem, path, WaveformKind::textFile);
    } else if (extension == ".bin" || extension == ".wave") {
      InputFile file = openFileForReading(path);
      if (!file) VQ_THROW(VQAWGCompilerException(formatErrorMessage(kWaveformMissing, path)));
      const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // Made at their final size: a sample for every two bytes.
      std::vector<double> samples;
      std::vector<std::uint8_t> markers;
      samples.reserve(bytes.size() / 2);
      markers.reserve(bytes.size() / 2);
      std::uint8_t all = 0;
      // Each sample is two bytes, low byte first: 0x34 0x12 becomes 0x1234. The casts to unsigned
      // char stop a byte of 0x80 or more from spreading its sign into the high bits. With an odd
      // byte count the last byte is left out.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto word = static_cast<std::int32_t>(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        samples.push_back(rawSampleToDouble(word));
        markers.push_back(rawSampleMarkers(word));
        // Collects the marker bits that occur in at least one sample; the signal receives this
        // union beside the markers of the single samples.
        all |= markers.back();
      }
      d.wavetable->addWaveformWithSamples(stem, Signal(std::move(samples), std::move(markers), {all}), path,
                                          WaveformKind::binaryFile);
    } else if (extension == ".bin16" || extension == ".wave16") {
      LogRecord(logging::warning) << "Attempting to load waveform file in KPGEN sample format. Not yet implemented!";
    }
  }
}

void AwgCompiler::compileFile(const std::string& path) {
  boost::system::error_code error;
  if (!fs::exists(path, error) || error) VQ_THROW(VQAWGCompilerException(formatErrorMessage(kInputMissing, path)));
  InputFile file = openFileForReading(path);
  std::string text;
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Set before compiling so that an image written afterwards carries this name.
  impl_->sourceFileName = path;
  compileString(text);
}

void AwgCompiler::compileString(const std::string& source) {
  Impl& d = *impl_;
  const std::string model = awgDeviceTypeName(static_cast<AwgDeviceKind>(d.config.deviceType));
  // Together the two checks demand that the configured FIFO mode equals what the device requires.
  // They run before any state changes, so a refusal leaves the previous source and messages in
  // place.
  if (d.config.fifoMode && !d.constants.fifoPlayRequired) {
    VQ_THROW(VQAWGCompilerException(formatErrorMessage(kFifoNotSupported, model)));
  }
  if (!d.config.fifoMode && d.constants.fifoPlayRequired) {
    VQ_THROW(VQAWGCompilerException(formatErrorMessage(kFifoRequired, model)));
  }
  d.sourceText = source;
  d.messages.clear();
  std::vector<Assembler> records;
  try {
    records = d.compiler->compile(source);
  } catch (const CompilerException& e) {
    const auto messages = d.compiler->getMessages();
    // The compiler's messages are copied before the exception is replaced, so messages() can still
    // explain the failure to the caller. Exceptions of types other than CompilerException pass
    // through unchanged.
    d.messages.insert(d.messages.end(), messages.begin(), messages.end());
    VQ_THROW(VQAWGCompilerException(e.what()));
  }
  d.listing = listingOf(records);
  const auto messages = d.compiler->getMessages();
  // A successful compilation can have messages as well, such as warnings.
  d.messages.insert(d.messages.end(), messages.begin(), messages.end());
  d.assembler.assemble(records);
  // The count includes the zero word the assembler appends when the last word isn't zero. With a
  // limit of 100, a program of 100 words ending in a nonzero one becomes 101 and is refused.
  const std::uint64_t words = d.assembler.machineCode().size();
  if (words > d.constants.maxInstructions) {
    // The numbers go into the message list while the exception has only a general text, so a
    // caller gets the details from messages().
    d.messages.push_back(CompilerMessage{CompilerMessageType::error, 0,
                                         formatErrorMessage(kProgramTooLarge, words, d.constants.maxInstructions)});
    VQ_THROW(VQAWGCompilerException(kAssemblyFailure));
  }
  std::uint64_t used = 0;
  for (const auto& waveform : d.wavetable->allWaveforms()) {
    // Waveforms that are merely registered, or that have no samples, don't count against the
    // device's limit.
    if (waveform->markedForLoad && waveform->signal.length != 0) ++used;
  }
  if (used > d.constants.maxWaveforms) {
    d.messages.push_back(CompilerMessage{CompilerMessageType::error, 0,
                                         formatErrorMessage(kTooManyWaveforms, used, d.constants.maxWaveforms)});
    VQ_THROW(VQAWGCompilerException(kAssemblyFailure));
  }
}

void AwgCompiler::writeElfToBuffer(std::ostream& out, const std::string& name) {
  Impl& d = *impl_;
  ProgramImage program;
  // The parse state travels with the program, so the image writer itself can decide what to do
  // after a failed parse.
  program.compileFailed = d.compiler->parserContext().failed();
  program.machineCode = d.assembler.machineCode();
  program.sourceText = d.sourceText;
  program.listing = d.listing;
  program.sourceFileName = d.sourceFileName;
  program.waveFiles = d.waveFiles;
  program.lineNumbers = d.compiler->lineNumberTable(0);
  program.nodes = d.compiler->nodesSectionData();
  program.channels = d.compiler->channelsSectionData();
  program.needsSampleRate = d.compiler->needsSampleRate();
  program.sampleRate = d.config.sampleRate;
  program.timing = d.compiler->timingSectionData();
  program.externalTrigger = static_cast<std::uint32_t>(d.builtins->externalTriggering);
  program.requiredOptions = d.builtins->requiredOptions;
  program.compressSources = d.config.compressSections;
  program.sampleFormat = static_cast<std::int32_t>(d.config.sampleFormat);
  writeProgramImage(out, name, program, d.constants, *d.wavetable);
}

void AwgCompiler::writeElfFile(const std::string& path) {
  std::ostringstream image(std::ios::out | std::ios::binary);
  // The classic locale keeps digit grouping and decimal commas of the global locale out of
  // anything formatted into the image.
  image.imbue(std::locale::classic());
  writeElfToBuffer(image, path);
  // Written beside the image it replaces and renamed: a failed write leaves
  // no cut image that an upload could take for whole.
  replaceFile(path, image.view());
}

std::string AwgCompiler::messages() const {
  std::string text;
  for (const CompilerMessage& m : impl_->messages) {
    text += formatCompilerMessage(static_cast<std::int32_t>(m.type), m.line, m.text);
    text += '\n';
  }
  // Assembler errors are kept by the assembler and not in `messages`, so they are added at the
  // end.
  return text + impl_->assembler.getMessages();
}

const std::string& AwgCompiler::listing() const { return impl_->listing; }

}  // namespace vantrel
