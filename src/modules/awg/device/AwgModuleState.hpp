// The AWG module's state: the values of its parameters and the list of AWG
// cores one compilation and upload pass covers. The device objects fill the
// core list (AwgDevice::addCores); the module reads it. Used by the module
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {

class AwgDevice;

// The AWG cores of one pass. cores and coreIndexes run in parallel; a device
// with several cores occurs several times.
struct AwgCoreList {
  std::vector<std::string> devices;  // serials of the devices taking part, one each
  std::uint64_t coreCount = 0;
  std::vector<std::shared_ptr<AwgDevice>> cores;  // device object of each core
  std::vector<std::uint64_t> coreIndexes;         // AWG index of each core on its device
  std::uint64_t masterCore = 0;                   // position in cores started last, stopped first
};

struct AwgModuleState : AwgCoreList {
  std::string device;              // "device" as typed
  std::uint64_t index = 0;         // "index": the AWG (core group) of the device
  std::string sourceFile;          // "compiler/sourcefile", below the data directory's "src"
  std::string sourceString;        // "compiler/sourcestring"
  std::string waveforms;           // "compiler/waveforms", names separated by ';'
  bool uploadAfterCompile = true;  // "compiler/upload"
  std::string elfFile;             // "elf/file"
  bool elfUpload = false;          // "elf/upload"
  std::int32_t group = 0;          // "mds/group"
  bool compilerStart = false;      // "compiler/start"
  std::ostringstream status;       // the lines of "compiler/statusstring"
  std::uint64_t enableIndex = 0;   // AWG index of the module's own "awg/enable" mirror
};

}  // namespace vantrel
