// Texts and fixed numbers of module saving, in one place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vantrel::save_texts {

inline constexpr const char* kAutosaveSuffix = "_autosave";
inline constexpr const char* kBackgroundPrefix = "SaveBackground";
inline constexpr std::uint64_t kBackgroundJoinTimeoutMs = 10000;
// Waiting autosave requests beyond which the oldest is dropped.
inline constexpr std::size_t kMaxWaitingAutosaves = 200;
// Folders tried past the first free index before a reservation gives up.
inline constexpr std::uint64_t kReserveAttempts = 10000;
inline constexpr const char* kDropWarning =
    "Saving cannot keep up with the volume of data. Dropping oldest save request";
// Values that save/save shows: idle, pending, and the last save failed.
inline constexpr std::int64_t kSaveIdle = 0;
inline constexpr std::int64_t kSavePending = 1;
inline constexpr std::int64_t kSaveFailed = -1;

inline std::string invalidFileFormat(std::uint32_t format) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.", static_cast<int>(format));
  return std::string("Invalid file format: ") + text;
}

inline std::string folderOutsideDirectory(const std::string& folder, const std::string& directory) {
  return "The save folder '" + folder + "' would lie outside the save directory '" + directory + "'.";
}

inline std::string cannotListDirectory(const std::string& directory, const std::string& reason) {
  return "Could not list directory '" + directory + "'. " + reason;
}

inline std::string cannotCreateFolder(const std::string& folder, const std::string& reason) {
  return "Could not create directory '" + folder + "'. " + reason;
}

inline std::string noFreeFolder(const std::string& directory, const std::string& name) {
  return "No free save folder for '" + name + "' in '" + directory + "'.";
}

inline std::string requestDiscarded(const std::string& fileName) {
  return "Save request '" + fileName + "' was not written: the module stopped before it was saved.";
}

inline std::string nothingToSave(const std::string& fileName) {
  return "Nothing was saved for '" + fileName + "': the module holds no results to write.";
}

// A save in a format that holds none of the save's nodes.
inline constexpr const char* kZViewHoldsNothing =
    "Nothing was saved in the ZView format: it holds sweeper results and impedance samples, and the save has none.";
inline constexpr const char* kSxmHoldsNothing =
    "Nothing was saved in the SXM format: it holds grid data (demodulator, double, scope and impedance chunks with "
    "grid columns and rows), and the save has none.";

inline std::string requestIgnoredAfterStop(const std::string& fileName) {
  return "Save request '" + fileName + "' was not queued: the save thread has stopped.";
}

// save/error of a save whose failure could not be described (memory ran out
// while its text was made).
inline constexpr const char* kUndescribedSaveFailure =
    "The save failed, and no description of its failure could be made (out of memory).";
// A failure that is no library or standard exception.
inline constexpr const char* kUnknownSaveFailure = "unknown error";

}  // namespace vantrel::save_texts
