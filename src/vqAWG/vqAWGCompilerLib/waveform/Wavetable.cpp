#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

#include "logging/Logging.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {
constexpr int kNoWaveformNamed = 227;
constexpr int kUninitializedWaveform = 228;
}  // namespace

Wavetable::Wavetable(const DeviceConstants* constants, std::int32_t initialAddress)
    : deviceConstants(constants),
      nextAddress(static_cast<std::uint32_t>(initialAddress)),
      dataBase(static_cast<std::uint32_t>(initialAddress)),
      messageCallback([](const std::string& text, int) { logging::LogRecord(logging::warning) << "Warning not tracked: " << text; }) {
  nameIndex_.max_load_factor(1.0f);
}

std::string Wavetable::makeUniqueName(const std::string& base) {
  return "__" + base + "_" + std::to_string(currentLine) + "_" + std::to_string(nameCounter_++);
}

std::shared_ptr<Waveform> Wavetable::registerWaveform(std::shared_ptr<Waveform> waveform) {
  waveforms_.push_back(waveform);
  nameIndex_.emplace(waveform->name, waveforms_.size() - 1);  // a name resolves to its first registration
  return waveform;
}

std::shared_ptr<Waveform> Wavetable::newWaveform(const Signal& signal, const std::string& generator,
                                                 const std::vector<Value>& arguments) {
  auto waveform = std::make_shared<Waveform>(makeUniqueName(generator), WaveformKind::generated, deviceConstants);
  waveform->signal = signal;
  waveform->generator = generator;
  waveform->arguments = arguments;
  waveform->sourceLine = currentLine;
  return registerWaveform(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::newVariableWaveform(const std::string& variableName) {
  return registerWaveform(
      std::make_shared<Waveform>(makeUniqueName(variableName), WaveformKind::generated, deviceConstants));
}

std::shared_ptr<Waveform> Wavetable::newWaveformCopy(const Waveform& source) {
  auto copy = std::make_shared<Waveform>(source);
  copy->name = makeUniqueName(source.name);
  copy->useCount = 1;
  copy->modified = false;
  copy->playConfig = 0;
  copy->minLength = source.deviceConstants ? source.deviceConstants->minPlayLength : source.minLength;
  return registerWaveform(std::move(copy));
}

std::shared_ptr<Waveform> Wavetable::getWaveform(const std::string& name) const {
  const auto it = nameIndex_.find(name);
  return it == nameIndex_.end() ? nullptr : waveforms_[it->second];
}

bool Wavetable::hasWaveform(const std::string& name) const { return nameIndex_.count(name) != 0; }

std::shared_ptr<Waveform> Wavetable::findGeneratedWaveform(const std::string& generator,
                                                           const std::vector<Value>& arguments) const {
  for (const auto& waveform : waveforms_) {
    if (waveform->kind != WaveformKind::generated || waveform->modified || waveform->generator != generator ||
        waveform->arguments.size() != arguments.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < arguments.size() && same; ++i) same = waveform->arguments[i] == arguments[i];
    if (same) return waveform;
  }
  return nullptr;
}

void Wavetable::checkWaveform(const std::string& name) const {
  const auto waveform = getWaveform(name);
  if (!waveform) throw WavetableException(formatErrorMessage(kNoWaveformNamed, name));
  if (!waveform->file && waveform->generator.empty()) {
    throw WavetableException(catalogueText(kUninitializedWaveform));
  }
}

std::uint64_t Wavetable::getWaveformLength(const std::string& name) const {
  checkWaveform(name);
  return getWaveform(name)->signal.length;
}

}  // namespace vantrel
