// The two names every saving module gives its saves, in one table: the file
// name save/filename starts with, and the short label that travels with each
// request (HDF5 files carry it as their root attribute "module").
#pragma once

namespace vantrel {

struct ModuleSaveNames {
  const char* fileName;
  const char* label;
};

namespace module_save_names {

inline constexpr ModuleSaveNames kDataAcquisition{"dataAcquisitionModule", "DAQ"};
inline constexpr ModuleSaveNames kRecorder{"trigger", "recorder"};
// Both sweeper implementations (general and XLS).
inline constexpr ModuleSaveNames kSweeper{"sweep", "sweeper"};
inline constexpr ModuleSaveNames kScope{"scopeModule", "scope"};
inline constexpr ModuleSaveNames kZoomFFT{"zoomFFT", "zoomFFT"};
inline constexpr ModuleSaveNames kQuantumAnalyzer{"quantumAnalyzerModule", "quantumAnalyzer"};

}  // namespace module_save_names
}  // namespace vantrel
