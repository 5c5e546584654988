// The registry of every waveform of one compilation: unique names, lookup by
// name, reuse of identical generated waveforms, wave variables and their
// copies. Shared (shared_ptr) by the compiler, the waveform functions and the
// later stages; used by one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

class WavetableException : public std::exception {
 public:
  WavetableException() = default;
  explicit WavetableException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "Wavetable Exception" : message_.c_str(); }

 private:
  std::string message_;
};

class Wavetable {
 public:
  using MessageCallback = std::function<void(const std::string& text, int line)>;

  // `constants` must outlive the table and its waveforms.
  explicit Wavetable(const DeviceConstants* constants, std::int32_t initialAddress = 0);

  void setMessageCallback(MessageCallback callback) { messageCallback = std::move(callback); }

  // --- registration; each returns the new waveform ---
  // A generated waveform of `generator` applied to `arguments`.
  std::shared_ptr<Waveform> newWaveform(const Signal& signal, const std::string& generator,
                                        const std::vector<Value>& arguments);
  // An empty waveform for a wave variable; uninitialised until given content.
  std::shared_ptr<Waveform> newVariableWaveform(const std::string& variableName);
  // A private copy of `source` (shares its file, fresh use count).
  std::shared_ptr<Waveform> newWaveformCopy(const Waveform& source);

  // --- lookup ---
  std::shared_ptr<Waveform> getWaveform(const std::string& name) const;  // empty when unknown
  bool hasWaveform(const std::string& name) const;
  // The first unmodified generated waveform of that generator and arguments.
  std::shared_ptr<Waveform> findGeneratedWaveform(const std::string& generator,
                                                  const std::vector<Value>& arguments) const;
  // WavetableException 227 for an unknown name, 228 for a waveform without
  // file and generator.
  void checkWaveform(const std::string& name) const;
  // Samples per channel, after checkWaveform.
  std::uint64_t getWaveformLength(const std::string& name) const;

  // "__" + base + "_" + currentLine + "_" + counter; the counter runs over the
  // whole compilation.
  std::string makeUniqueName(const std::string& base);

  const std::vector<std::shared_ptr<Waveform>>& allWaveforms() const { return waveforms_; }

  const DeviceConstants* deviceConstants;
  std::uint32_t nextAddress;
  std::uint32_t dataBase;
  MessageCallback messageCallback;
  std::int32_t currentLine = 0;  // written by the evaluator before each node

 private:
  std::shared_ptr<Waveform> registerWaveform(std::shared_ptr<Waveform> waveform);

  std::uint32_t nameCounter_ = 0;
  std::vector<std::shared_ptr<Waveform>> waveforms_;
  std::unordered_map<std::string, std::size_t> nameIndex_;
};

}  // namespace vantrel
