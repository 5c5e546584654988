// Names the caller gives the AWG module for files below its data directory
// (the sequencer source below "src", waveform files below "waves"), turned
// into paths that stay inside that directory.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace vantrel {

// base / name. Leading separators of the name are dropped (a name is always
// relative to base); a name with a ".." element raises VQAPIException, so
// that no name reaches outside base.
boost::filesystem::path pathBelow(const boost::filesystem::path& base, const std::string& name);

}  // namespace vantrel
