#include "vqInterface/vqCore/save/SaveTemplate.hpp"

#include <filesystem>
#include <fstream>
#include <ios>
#include <locale>
#include <sstream>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "utils/filesystem/Folders.hpp"

namespace vantrel {

namespace {

// The last line is the row; the lines before it, each with its LF, the
// header. A carriage return before an LF stays part of its line. The text
// is read once and cut at its last line, so a template of many short lines
// costs its own size, not a string per line.
SaveTemplate splitTemplate(std::istream& in) {
  // Memory that runs out inside the stream must not end the template early
  // as if it were complete (files written from it would read as whole): the
  // stream hands it on.
  in.exceptions(std::ios::badbit);
  std::string text;
  try {
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<std::size_t>(in.gcount()));
  } catch (const std::ios_base::failure&) {
    // A read error (a folder in the file's place) ends the template where
    // it is, as it always did.
  } catch (const FileReadError&) {
    // A file whose read fails is a template that cannot be read: empty, not
    // cut where the disk failed.
    return {};
  }
  SaveTemplate result;
  if (text.empty()) return result;
  // The final LF ends the last line; the LF before that line ends the header.
  std::size_t end = text.size();
  if (text[end - 1] == '\n') --end;
  const std::size_t cut = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const std::size_t rowStart = cut == std::string::npos ? 0 : cut + 1;
  result.rowTemplate.reserve(end - rowStart + 1);
  result.rowTemplate.assign(text, rowStart, end - rowStart);
  result.rowTemplate += '\n';
  text.resize(rowStart);
  result.headerTemplate = std::move(text);
  return result;
}

}  // namespace

std::string defaultWebServerDirectory() {
  return composeFolderPath(vqFolder(FolderType::settings), "WebServer", std::string());
}

SaveTemplate createDefaultSaveTemplate(const std::string& defaultText, const std::string& path, bool binary) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::status(path, error))) {
    LogRecord(logging::status) << "Creating default save template in " << path;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, error)) makeDirectories(parent.string());
    // Written beside and renamed: an existing template is never replaced
    // by one cut short, which every later save would read.
    try {
      replaceFile(path, defaultText);
    } catch (const FileWriteError& e) {
      LogRecord(logging::error) << e.what();
      VQ_THROW(VQException("Could not create default save template " + path));
    }
  }
  // A file that cannot be read gives the empty template.
  InputFile in = openFileForReading(path, binary ? std::ios::binary : std::ios::openmode{});
  if (!in.is_open()) return {};
  return splitTemplate(in);
}

SaveTemplate templateFromText(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  return splitTemplate(in);
}

}  // namespace vantrel
