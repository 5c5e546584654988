// Proves that a file can be created at a path before a directory is used for
// logs or data.
#pragma once

#include <filesystem>

namespace vantrel {

// True when a file can be created at `path` (the probe file is removed
// again). The probe never opens, truncates or deletes a file that already
// exists: it creates a file of its own with a unique name beside `path`,
// exclusively. When a file exists at `path`, it must also be writable.
// A failure to remove the probe file throws std::filesystem::filesystem_error.
bool canWriteFile(const std::filesystem::path& path);

}  // namespace vantrel
