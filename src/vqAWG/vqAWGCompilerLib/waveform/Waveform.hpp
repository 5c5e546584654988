// One waveform of a compilation: where it comes from (a file, a waveform
// function, a wave variable), how it is played, where it sits in waveform
// memory, and its samples. The compilation's wavetable creates and owns
// every waveform; the other stages share them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Signal.hpp"
#include "vqAWG/vqAWGUtils/Value.hpp"

namespace vantrel {

enum class WaveformKind : std::int32_t {
  textFile = 0,    // ".csv"/".txt", parsed on first use
  binaryFile = 1,  // ".bin"/".wave", read before registration
  generated = 2,   // made by the program
};

struct Waveform {
  // The file behind a file waveform; copies of the waveform share it. The
  // last four fields belong to the CSV reader.
  struct File {
    explicit File(std::string filePath) : path(std::move(filePath)) {}
    std::string path;  // exactly as the caller passed it
    std::int32_t csvLayout = 0;
    std::int32_t csvState = 1;
    std::int32_t integerSamples = 1;
    std::vector<std::uint32_t> digest;
  };

  // A waveform with every creation default; `constants` must outlive it.
  Waveform(std::string waveformName, WaveformKind waveformKind, const DeviceConstants* constants)
      : name(std::move(waveformName)),
        kind(waveformKind),
        alignment(constants->waveformRecordDefault),
        minLength(constants->minPlayLength),
        deviceConstants(constants) {}

  std::string name;
  WaveformKind kind;
  std::string function;  // source text of the generating call
  std::shared_ptr<File> file;
  bool markedForLoad = false;  // some play refers to it
  std::uint8_t prefetchFlags = 0;
  std::uint32_t address = 0;     // bytes in waveform memory
  std::string generator;         // waveform function that made the samples
  std::vector<Value> arguments;  // that function's arguments
  std::vector<std::int32_t> extraValues;
  std::int32_t useCount = 1;
  bool modified = false;  // private copy changed by a wave operator; never reused
  bool locked = false;
  bool nameNotUnique = false;
  std::uint32_t playConfig = 0;      // play configuration word
  std::uint32_t alignment;           // start alignment in bytes
  std::uint32_t allocationSize = 0;  // bytes, a multiple of 64
  bool fixedAllocation = false;
  bool cached = false;
  std::int32_t sourceLine = -1;
  std::int32_t index = -1;  // -1: not assigned
  std::uint32_t minLength;  // samples
  const DeviceConstants* deviceConstants;
  Signal signal;
};

}  // namespace vantrel
