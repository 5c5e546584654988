// The one road from a save request to files: picks the numbered folder of the
// save, the writer by file format, and keeps what lets the next request of the
// same module continue an autosave series. Runs on the module's background
// save thread only.
#pragma once

#include <cstdint>
#include <string>

#include "modules/save/SaveSettings.hpp"

namespace vantrel {

class CoreNodeTree;
class DeviceType;

// Outcome of one save: ok false carries the text that was logged.
struct SaveResult {
  bool ok = true;
  std::string error;
};

// Writes the node map (device paths only, already filtered) into
// directory[/subFolder]/<name>_<NNN>. The directory is created first (a
// failure throws VQException). An empty map writes nothing and succeeds.
// Writer errors that are VQExceptions are logged as "Error: " + diagnostic
// text and returned as a failed result; other errors propagate. A failed
// write, flush or close of a file fails the save with the file's name and
// the system's reason; a ZView or SXM save that writes no file (no node of
// a kind the format holds) fails with a text that says so. A new folder
// (modes 0, 1 and 3) is reserved by creating it, so two savers sharing a
// directory and name never pick the same folder.
SaveResult save(SaveState& state, CoreNodeTree& nodes, const std::string& directory, const std::string& fileName,
                const SaveSettings& settings, const std::string& moduleName, const DeviceType& deviceType);

// One above the largest N of the folders "<name>_N" (N all decimal digits)
// directly inside lastDirectory[/subFolder]; 0 when there is none. The name
// is compared literally: "sweep" does not count "mysweep_005", and
// "daq" does not count "daq_autosave_007".
std::uint64_t nextFreeIndex(const SaveState& state, const std::string& name);

// Creates the folder <name>_<index> inside saveDirectory, moving on to the
// next index while that folder exists already; returns the index taken.
std::uint64_t reserveSaveFolder(const std::string& saveDirectory, const std::string& name, std::uint64_t index);

// The save name of a user-given file name: numeric references decoded,
// XML-escaped, parent-directory references and leading separators removed.
std::string sanitiseSaveName(std::string fileName);

// True for paths that begin "/dev" + digits + "/" (letters in any case).
bool isDeviceNodePath(const std::string& path) noexcept;

// Too fine a step for a sweep: step below 2e-7, or span / step (truncated) at
// least 1000, or a ratio that is negative or not a number.
bool tooManySteps(double step, double span);

}  // namespace vantrel
