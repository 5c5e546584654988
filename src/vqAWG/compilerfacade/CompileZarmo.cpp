/*
 * Turns textual arguments into a compiled ELF image and a JSON text with messages. The arguments
 * are checked first and narrowed down to a device kind, whose properties fill the compiler
 * configuration. A local AwgCompiler then loads the waveforms, compiles the source and writes the
 * image into memory, in that order. Compiler exceptions are turned into one VQException that
 * carries the collected messages.
 */
#include "vqAWG/compilerfacade/CompileZarmo.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <locale>
#include <sstream>

#include <boost/filesystem/path.hpp>
#include <boost/json.hpp>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "utils/AsciiText.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqAWG/compilerfacade/AwgCompiler.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kNothingToWrite = 42;  // "nothing to write, empty input"

// Marked noreturn because the checks below go on to use a value right after refusing the bad
// cases.
[[noreturn]] void refuseArgument(const std::string& text) {
  VQ_THROW(VQException(text, static_cast<std::int32_t>(result_code::kInvalidArgument)));
}

std::string upperCase(std::string text) { return toAsciiUpper(std::move(text)); }

}  // namespace

CompileZarmoResult compileZarmo(const std::string& source, const std::string& deviceType, const std::string& options,
                                std::uint32_t awgIndex, const std::string& kwargs) {
  boost::json::object arguments;
  {
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(kwargs, error);
    // Valid JSON of another type, such as "[]", is refused as well, since the keys are looked up
    // in an object.
    if (error || !parsed.is_object()) refuseArgument("Sequencer keyword arguments must be a valid JSON object.");
    arguments = parsed.as_object();
  }

  SequencerType sequencer = SequencerType::automatic;
  if (const auto* value = arguments.if_contains("sequencer")) {
    // A value that isn't a string becomes an empty text, which matches no name and ends in the
    // refusal below. Case doesn't matter: "qa" and "Qa" are the same.
    const std::string text = value->is_string() ? upperCase(std::string(value->as_string())) : std::string();
    if (text == "QA") {
      sequencer = SequencerType::qa;
    } else if (text == "SG") {
      sequencer = SequencerType::sg;
    } else if (text != "AUTO") {
      refuseArgument("'sequencer' must be one of 'qa', 'sg', or 'auto'.");
    }
  }

  const DeviceType type(upperCase(deviceType), upperCase(options));
  const AwgDeviceKind kind = awgKindOfDeviceType(type.typeCode(), sequencer);
  const AwgDeviceProps props = makeAwgDeviceProps(kind, type.hasOption(DeviceOption::MEM), type.typeCode(), sequencer);

  std::string fileName = "output";
  boost::filesystem::path waveDirectory =
      boost::filesystem::path(composeFolderPath(vqFolder(FolderType::data), "WebServer", "")) / "awg" / "waves";

  // Stays NaN for devices outside the KPGEN family.
  double sampleRate = std::nan("");
  const boost::json::value* rate = arguments.if_contains("samplerate");
  if (type.isFamily(DEVICE_FAMILY_KPGEN)) {
    if (rate == nullptr) refuseArgument("'samplerate' is mandatory for KPGEN.");
    // The JSON number must be written as a floating point value: 2.0e9 is accepted, while
    // 2000000000 is parsed as an integer and refused.
    if (!rate->is_double()) refuseArgument("'samplerate' must be a floating point value.");
    // For other families a missing key and an explicit null are both accepted.
    sampleRate = rate->as_double();
  } else if (rate != nullptr && !rate->is_null()) {
    refuseArgument("'samplerate' is relevant for KPGEN only.");
  }
  if (const auto* value = arguments.if_contains("filename")) {
    if (!value->is_string()) refuseArgument("'filename' must be a valid string.");
    fileName = std::string(value->as_string());
  }
  if (const auto* value = arguments.if_contains("wavepath")) {
    if (!value->is_string()) refuseArgument("'wavepath' must be a string.");
    waveDirectory = std::string(value->as_string());
  }
  std::vector<std::string> waveforms;
  if (const auto* value = arguments.if_contains("waveforms")) {
    if (!value->is_string()) refuseArgument("'waveforms' must be a string.");
    const std::string list(value->as_string());
    std::size_t start = 0;
    // Splits at semicolons. For "a.csv;b.csv" the first turn takes 5 characters from 0, the second
    // starts at 6, finds no further semicolon and takes the rest. The last item is pushed before
    // the loop ends, so a list without a semicolon gives one item.
    while (true) {
      const std::size_t end = list.find(';', start);
      waveforms.push_back((waveDirectory / list.substr(start, end - start)).string());
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } else {
    // Without the key the whole wave directory is handed over, which the loader walks recursively.
    waveforms.push_back(waveDirectory.string());
  }

  AWGCompilerConfig config;
  config.deviceType = static_cast<std::int32_t>(kind);
  config.sampleFormat = props.sampleFormat;
  config.sampleRate = sampleRate;
  config.waveMemoryBase = props.waveMemoryBase;
  config.playChannels = 2;
  config.auxPlayChannels = 4;
  config.fifoAllocation = props.cacheMode;
  // Derived from the kind, as compileString() refuses a mode that doesn't match the device.
  config.fifoMode = kind == awgkind::morzan;
  config.deviceCount = 1;
  config.awgIndex = awgIndex;
  config.deviceIndex = 0;
  for (const std::string& option : splitDeviceOptions(upperCase(options))) config.options.push_back(option);

  // The facade keeps a reference to `config`, so the configuration is complete by now and declared
  // first to outlive it. The facade stands outside the try block because the handler reads its
  // messages.
  AwgCompiler compiler(config);
  CompileZarmoResult result;
  try {
    compiler.loadWaveforms(waveforms);
    compiler.compileString(source);
    std::ostringstream image;
    image.imbue(std::locale::classic());
    compiler.writeElfToBuffer(image, fileName);
    result.elf = image.str();
    // The writer writes nothing after a failed parse: that is a failure, not
    // an empty program.
    if (result.elf.empty()) VQ_THROW(VQAWGCompilerException(formatErrorMessage(kNothingToWrite)));
    // Pads to a multiple of 4: a size of 10 gets 2 zero bytes, and the outer remainder turns the 4
    // that a size of 12 would give into 0.
    result.elf.append((4 - result.elf.size() % 4) % 4, '\0');
    boost::json::object extra;
    extra["messages"] = compiler.messages();
    extra["maxelfsize"] = props.maxElfSize;
    result.extraInfo = boost::json::serialize(extra);
  } catch (const VQAWGCompilerException& e) {
    const std::string messages = compiler.messages();
    // The exception's own text is used when nothing was recorded, as with a FIFO mode mismatch,
    // which is raised before compiling starts.
    VQ_THROW(VQException("Compilation failed: " + (messages.empty() ? std::string(e.what()) : messages),
                         static_cast<std::int32_t>(result_code::kError)));
  }
  return result;
}

}  // namespace vantrel
