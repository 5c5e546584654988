// The settings of one save request and the naming state that the save
// dispatch keeps per background save thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Values of save/fileformat and of SaveSettings::fileFormat.
namespace save_format {
inline constexpr std::uint32_t kMat = 0;
inline constexpr std::uint32_t kCsv = 1;
inline constexpr std::uint32_t kZView = 2;
inline constexpr std::uint32_t kSxm = 3;
inline constexpr std::uint32_t kHdf5 = 4;
inline constexpr std::uint32_t kLast = kHdf5;
}  // namespace save_format

// Values of SaveSettings::mode.
namespace save_mode {
inline constexpr std::uint32_t kOrdinary = 0;
inline constexpr std::uint32_t kSelectedChunks = 1;  // only chunks whose header status has bit 0 set
inline constexpr std::uint32_t kAutosaveContinue = 2;
inline constexpr std::uint32_t kAutosaveStart = 3;
}  // namespace save_mode

// The settings part of every save request. Modes other than 0 to 3 behave as 0.
struct ModuleSaveSettings {
  std::uint32_t fileFormat = save_format::kMat;
  std::string csvSeparator = ";";
  std::string csvLocale = "C";
  std::string directory;
  std::uint32_t mode = save_mode::kOrdinary;
  std::uint32_t writeMode = 0;  // handed to the HDF5 writer

  bool isAutosave() const noexcept { return mode == save_mode::kAutosaveContinue || mode == save_mode::kAutosaveStart; }
};
using SaveSettings = ModuleSaveSettings;

// Naming state of one background save thread; all zero or empty at start
// except subFolder. Used by that thread only.
struct SaveState {
  std::uint64_t autosaveFolderIndex = 0;  // folder of the current autosave series
  std::string lastDirectory;              // directory last made sure to exist
  std::string subFolder;                  // the module's sub-folder; may be empty
  std::uint64_t sequenceOffset = 0;       // what the writers wrote into the current series
};

}  // namespace vantrel
