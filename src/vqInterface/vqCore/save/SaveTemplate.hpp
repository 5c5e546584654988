// Templates of the text writers: a header written once at the start of a
// file and a row written per data row. Read from a user-editable file (made
// from a built-in text when it is missing) or straight from a built-in text.
#pragma once

#include <string>

namespace vantrel {

struct SaveTemplate {
  std::string headerTemplate;  // every line but the last, each ended by LF; empty for a one-line text
  std::string rowTemplate;     // the last line and LF; empty when the text has no line
};

// The folder of the user-editable templates: "WebServer" under the user's
// settings folder. Throws VQException when the home folder is unknown.
std::string defaultWebServerDirectory();

// Writes defaultText to path when nothing exists there (with missing parent
// folders; written beside and renamed, so no cut file is left; an existing
// file is never replaced, so a user's edits stay), then reads the template
// from path. A file that cannot be created throws VQException "Could not
// create default save template <path>" (the cause is logged); one that
// cannot be read gives an empty template.
SaveTemplate createDefaultSaveTemplate(const std::string& defaultText, const std::string& path, bool binary);

// The template of a built-in text; touches no file.
SaveTemplate templateFromText(const std::string& text);

}  // namespace vantrel
