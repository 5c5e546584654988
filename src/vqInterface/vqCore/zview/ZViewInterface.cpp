/*
 * Turns sweep and impedance nodes into text files by filling a template, one part for the header
 * and one for the rows. ZViewInterface::save keeps a ZViewFile per node path between calls and
 * sends a visitor into the node, whose data type selects the sweep or the impedance writer. The
 * template is read and judged when a ZViewFile is constructed, but a problem found there is raised
 * only when a node with rows is about to be written. Counters and the time origin live in the
 * ZViewFile, so they outlast a single chunk.
 */
#include "vqInterface/vqCore/zview/ZViewInterface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "api/common/VQException.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"
#include "vqInterface/vqCore/save/TemplateFill.hpp"

namespace vantrel {

namespace {

constexpr const char* kZViewExtension = "txt";
constexpr const char* kZViewTemplateFile = "savefile_template.txt";

// The placeholders of a row that stand for a measured value: a row template
// without any of them writes no data.
constexpr std::array<std::string_view, 16> kZViewRowValues{
    "${frequency}", "${phase}", "${realz}", "${imagz}",     "${absz}",    "${phasez}",   "${flags}", "${param0}",
    "${param1}",    "${drive}", "${bias}",  "${timestamp}", "${counter}", "${time_sec}", "${real}",  "${imag}"};

// What makes the template file unusable ("" when its row template holds a
// value), for the save's failure text.
std::string zviewTemplateProblem(const SaveTemplate& t, const std::string& path) {
  // One placeholder is enough, and it is matched with its closing brace: a row holding "${realz}"
  // does not count as holding "${real}". The file system is touched only when none is found.
  for (const std::string_view value : kZViewRowValues) {
    if (t.rowTemplate.find(value) != std::string::npos) return "";
  }
  // The error_code overload keeps an unreadable path from throwing here; a failed query counts as
  // "no folder" and the open below then finds the reason.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return zview_texts::kTemplateIsAFolder;
  int openError = 0;
  // Opened just to learn why reading fails; the descriptor is closed again at once.
  const int fd = openRegularFile(path, openError);
  if (fd < 0) {
    return std::string(zview_texts::kTemplateCannotBeRead) + " (" + file_texts::failureReason(openError) + ")";
  }
  ::close(fd);
  // No text at all has two causes. A size of 0 means an empty file; any other size, including the
  // all-ones value file_size returns on failure, means the content did not arrive.
  if (t.headerTemplate.empty() && t.rowTemplate.empty()) {
    return std::filesystem::file_size(path, error) == 0 ? zview_texts::kTemplateIsEmpty
                                                        : zview_texts::kTemplateCannotBeRead;
  }
  // Text was read, but its row part holds none of the placeholders above.
  return zview_texts::kTemplateHasNoRow;
}

// Fixed English names, so "${month_str}" does not change with the locale. The array is static
// because a reference to it is returned.
const std::array<const char*, 12>& zviewMonthNames() {
  static constexpr std::array<const char*, 12> kNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kNames;
}

// The element at i, or the fill value where a shorter vector has none.
template <class V>
V zviewAt(const std::vector<V>& values, std::size_t i, V fill) {
  // Callers pass NaN for measured values and 0 for flags and timestamps, so a missing value still
  // fills its column and the row keeps its shape.
  return i < values.size() ? values[i] : fill;
}

// The difference is taken in integers before it becomes a double, which keeps single ticks of
// large timestamps. Read as signed, a time before t0 comes out negative: t = 90, t0 = 100 and a
// timebase of 0.001 give -0.01 s.
double zviewSeconds(std::uint64_t t, std::uint64_t t0, double timebase) {
  return static_cast<double>(static_cast<std::int64_t>(t - t0)) * timebase;
}

// Carries one node into its file. The overload of visit that accept reaches decides the layout: a
// header per record for sweeps, a header per file for impedance samples.
class WriteNodeToZView final : public CoreNodeVisitor {
 public:
  WriteNodeToZView(std::string directory, std::shared_ptr<ZViewFile> file)
      : directory_(std::move(directory)), file_(std::move(file)) {}

  // A failure leaves no cut file: the file being written is abandoned.
  void write(VqNode& node) {
    // The visit runs inside the callback, so whatever it throws, a missing row template included,
    // passes through writeAndClose.
    file_->writeAndClose([&] { node.accept(*this); });
  }

  void visit(vqData<CoreSweeperWave>& node) override {
    ZViewFile& file = *file_;
    // Comes before createDirectory and the first open, so an unusable template leaves neither
    // folder nor file behind.
    file.requireRowTemplate();
    file.timebase = node.timeBase();
    file.createDirectory();
    for (const auto& chunk : node.chunks()) {
      // Null and empty chunks are passed over before the open; otherwise they could yield a file
      // without a point.
      if (!chunk || chunk->samples.empty()) continue;
      openCounted(file);
      for (CoreSweeperWave& record : chunk->samples) {
        // A sweep record is complete when it is written, so its header can state the number of
        // points before the rows follow.
        file.writeHeader(chunk->header, record.sampleCount());
        file.writeSweeperRows(record);
        file.updateSize();
      }
    }
  }

  void visit(vqData<CoreImpedanceSample>& node) override {
    ZViewFile& file = *file_;
    file.requireRowTemplate();
    file.timebase = node.timeBase();
    file.createDirectory();
    for (const auto& chunk : node.chunks()) {
      if (!chunk || chunk->samples.empty()) continue;
      openCounted(file);
      for (const CoreImpedanceSample& sample : chunk->samples) {
        // Tested before a row is written, so a file may exceed maxBytes by the row that crossed
        // it; a file of exactly maxBytes still takes one more. Header lines count toward maxLines
        // too.
        if (file.lineCount >= file.maxLines || static_cast<std::uint64_t>(file.currentSize) > file.maxBytes) {
          file.closeFile();
          // The stream was just closed, so this open counts as a further file.
          openCounted(file);
          // "${counter}" starts again at 0 in the new file. firstTimestamp is left alone, so
          // "${time_sec}" runs on across the files of a series.
          file.rowCount = 0;
        }
        if (file.lineCount == 0) {
          // The length of a series is not known when its header is written, so "${numpoints}"
          // shows 0.
          file.writeHeader(chunk->header, 0);
          // Marks the header as written even if its template has no line end, in which case
          // writeHeader adds nothing. A header with 24 line ends leaves a fresh count at 25.
          ++file.lineCount;
        }
        file.writeImpedanceRow(sample);
        file.updateSize();
      }
    }
  }

 private:
  void openCounted(ZViewFile& file) {
    // Must be asked before openStream, after which the stream is open in either case. A call on a
    // file already open does not raise the count.
    if (!file.stream.is_open()) ++file.filesOpened;
    file.openStream(false);
  }

  std::string directory_;
  std::shared_ptr<ZViewFile> file_;
};

}  // namespace

// The last line is the row and its nine tab-separated fields match the nine column titles two
// lines above it; the last three are constants. The string is allocated once and not freed, so the
// reference stays valid during static destruction.
const std::string& zviewTemplateText() {
  static const auto& text = *new const std::string(
      "ZPLOT2 ASCII\r\n"
      "  Saved Data, ZView:          3\r\n"
      "  Experiment Type:            Sweep Frequency, Control Voltage\r\n"
      "  Date:                       ${month}-${day}-${year}\r\n"
      "  Time:                       ${hours}:${minutes}:${seconds}\r\n"
      "  Open Circuit Potential (V): 0\r\n"
      "  Begin User Comments:        0\r\n"
      "  End User Comments:          0\r\n"
      "  Begin Information:          Cell Information\r\n"
      "    Surface Area:             1\r\n"
      "    Density:                  0\r\n"
      "    Weight:                   0\r\n"
      "    Polarity:                 0\r\n"
      "    PolarityI:                0\r\n"
      "    Corrosion Unit Type:      0\r\n"
      "    Reference Type:           0\r\n"
      "    Reference Potential:      0\r\n"
      "    User-Defined Potential:   0\r\n"
      "    Stern-Geary:              26\r\n"
      "  End Information:            Cell Information\r\n"
      "  Null Configuration:         0,2,0,1,0.001,1000000\r\n"
      "  Data Points:                ${numpoints}\r\n"
      "  Freq(Hz)\tAmpl\tBias\tTime(Sec)\tZ'(a)\tZ''(b)\tAux\tErr\tRange\r\n"
      "End Comments\r\n"
      "${frequency}\t${drive}\t${bias}\t${time_sec}\t${realz}\t${imagz}\t0.0000E+00\t0\t0\r\n");
  return text;
}

std::string zviewTemplatePath() {
  return (std::filesystem::path(defaultWebServerDirectory()) / kZViewTemplateFile).string();
}

namespace zview_texts {
std::string unusableTemplate(const std::string& path, const std::string& problem) {
  return "Cannot save in the ZView format: the save template " + path + " " + problem + ".";
}
}  // namespace zview_texts

// Members are initialised in declaration order, and the problem text is derived from saveTemplate,
// so saveTemplate must stay declared first. The template is read once per object: an edit to the
// file on disk is not seen by a ZViewFile that already exists.
ZViewFile::ZViewFile(const std::string& nodePath, const std::string& directory, const std::string& baseName)
    : SaveFileBase(nodePath, directory, baseName, kZViewExtension),
      saveTemplate(createDefaultSaveTemplate(zviewTemplateText(), zviewTemplatePath(), true)),
      templateProblem_(zviewTemplateProblem(saveTemplate, zviewTemplatePath())) {}

// Raised here rather than in the constructor so that a bad template does not fail the save of a
// node whose type writes no rows.
void ZViewFile::requireRowTemplate() const {
  if (!templateProblem_.empty()) {
    VQ_THROW(VQException(zview_texts::unusableTemplate(zviewTemplatePath(), templateProblem_)));
  }
}

ZViewFile::~ZViewFile() { abandonFile(); }

// Leaves "${month_str}" and "${numpoints}" in the text; writeHeader fills them. A null header is
// answered with a default-constructed one.
std::string ZViewFile::fillHeader(const std::shared_ptr<ChunkHeader>& header) const {
  static const auto& kEmptyHeader = *new const ChunkHeader();
  const ChunkHeader& h = header ? *header : kEmptyHeader;
  // systemtime holds whole seconds since 1970 (see ChunkHeader); values past
  // the signed range are no calendar time.
  if (h.systemtime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  const std::tm local = localTimeOf(static_cast<std::int64_t>(h.systemtime));
  // Works on a copy, as the template is needed again for the next header.
  std::string text = saveTemplate.headerTemplate;
  replaceFileAndTime(text, filePath(""), local);
  replacePlaceholder(text, "${grid_columns}", formatUnsigned(h.gridcols));
  replacePlaceholder(text, "${grid_rows}", formatUnsigned(h.gridrows));
  replacePlaceholder(text, "${grid_mode}", gridModeName(static_cast<std::int32_t>(h.gridmode)));
  replacePlaceholder(text, "${grid_operation}", gridOperationName(static_cast<std::int32_t>(h.gridoperation)));
  replacePlaceholder(text, "${grid_direction}", gridDirectionName(static_cast<std::int32_t>(h.griddirection)));
  replacePlaceholder(text, "${grid_repetitions}", formatUnsigned(h.gridrepetitions));
  replacePlaceholder(text, "${grid_col_delta}", formatExp(h.gridcoldelta));
  replacePlaceholder(text, "${grid_col_offset}", formatExp(h.gridcoloffset));
  replacePlaceholder(text, "${grid_row_delta}", formatExp(h.gridrowdelta));
  replacePlaceholder(text, "${grid_row_offset}", formatExp(h.gridrowoffset));
  replacePlaceholder(text, "${fft_bandwidth}", formatExp(h.bandwidth));
  replacePlaceholder(text, "${fft_center}", formatExp(h.center));
  replacePlaceholder(text, "${fft_nenbw}", formatExp(h.nenbw));
  return text;
}

void ZViewFile::writeHeader(const std::shared_ptr<ChunkHeader>& header, std::uint64_t points) {
  std::string text = fillHeader(header);
  // Repeats the conversion only after fillHeader has refused times past the signed range, so this
  // cast cannot turn negative. A null header stands for second 0.
  const std::tm local = localTimeOf(static_cast<std::int64_t>(header ? header->systemtime : 0));
  replacePlaceholder(text, "${month_str}", zviewMonthNames()[static_cast<std::size_t>(local.tm_mon) % 12]);
  replacePlaceholder(text, "${numpoints}", formatUnsigned(points));
  stream.write(text.data(), text.size());
  // Counts line feeds, so a line ended by CR LF counts once.
  lineCount += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The frequency vector sets the number of rows: with three frequencies and two "realz" values the
// third row shows NaN there, and surplus values of other vectors are ignored.
void ZViewFile::writeSweeperRows(CoreSweeperWave& record) {
  // Copies: a name the record lacks is answered with one shared spare vector.
  const std::vector<double> frequency = record.getSignal("frequency");
  const std::vector<double> phase = record.getSignal("phase");
  const std::vector<double> realz = record.getSignal("realz");
  const std::vector<double> imagz = record.getSignal("imagz");
  const std::vector<double> absz = record.getSignal("absz");
  const std::vector<double> phasez = record.getSignal("phasez");
  const std::vector<double> param0 = record.getSignal("param0");
  const std::vector<double> param1 = record.getSignal("param1");
  const std::vector<double> drive = record.getSignal("drive");
  const std::vector<double> bias = record.getSignal("bias");
  const std::vector<std::uint64_t> flags = record.getHeader("flags");
  const std::vector<std::uint64_t> next = record.getHeader("nexttimestamp");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The sweep's first timestamp is its time origin, so row 0 has "${time_sec}" 0. Without
  // timestamps both t0 and t are 0 and each row shows 0.
  const std::uint64_t t0 = zviewAt<std::uint64_t>(next, 0, 0);
  for (std::size_t i = 0; i < frequency.size(); ++i) {
    std::string row = saveTemplate.rowTemplate;
    const double re = zviewAt(realz, i, nan);
    const double im = zviewAt(imagz, i, nan);
    const std::uint64_t t = zviewAt<std::uint64_t>(next, i, 0);
    replacePlaceholder(row, "${frequency}", formatExp12(frequency[i]));
    replacePlaceholder(row, "${phase}", formatExp(zviewAt(phase, i, nan)));
    replacePlaceholder(row, "${realz}", formatExp(re));
    replacePlaceholder(row, "${imagz}", formatExp(im));
    replacePlaceholder(row, "${absz}", formatExp(zviewAt(absz, i, nan)));
    replacePlaceholder(row, "${phasez}", formatExp(zviewAt(phasez, i, nan)));
    replacePlaceholder(row, "${flags}", formatUnsigned(zviewAt<std::uint64_t>(flags, i, 0)));
    replacePlaceholder(row, "${param0}", formatExp(zviewAt(param0, i, nan)));
    replacePlaceholder(row, "${param1}", formatExp(zviewAt(param1, i, nan)));
    replacePlaceholder(row, "${drive}", formatExp(zviewAt(drive, i, nan)));
    replacePlaceholder(row, "${bias}", formatExp(zviewAt(bias, i, nan)));
    replacePlaceholder(row, "${timestamp}", formatUnsigned(t));
    // Counts within the record and so restarts for the next sweep, unlike the impedance rows,
    // which use rowCount.
    replacePlaceholder(row, "${counter}", formatUnsigned(i));
    replacePlaceholder(row, "${time_sec}", formatExp(zviewSeconds(t, t0, timebase)));
    replacePlaceholder(row, "${real}", formatExp(re));
    replacePlaceholder(row, "${imag}", formatExp(im));
    stream.write(row.data(), row.size());
    ++lineCount;
    ++rowCount;
  }
}

void ZViewFile::writeImpedanceRow(const CoreImpedanceSample& s) {
  // The first nonzero timestamp becomes the origin and stays for the life of the object. With a
  // timebase of 0.001, samples at 1000 and 1500 show 0 and 0.5 s.
  if (firstTimestamp == 0) firstTimestamp = s.timestamp;
  std::string row = saveTemplate.rowTemplate;
  replacePlaceholder(row, "${frequency}", formatExp(s.frequency));
  replacePlaceholder(row, "${phase}", formatExp(s.phase));
  replacePlaceholder(row, "${realz}", formatExp(s.realz));
  replacePlaceholder(row, "${imagz}", formatExp(s.imagz));
  // Magnitude and angle are computed from the two parts, not read from the sample: realz 3 and
  // imagz -4 give 5 and about -0.927 rad. atan2 keeps the quadrant and copes with realz 0.
  replacePlaceholder(row, "${absz}", formatExp(std::sqrt(s.realz * s.realz + s.imagz * s.imagz)));
  replacePlaceholder(row, "${phasez}", formatExp(std::atan2(s.imagz, s.realz)));
  replacePlaceholder(row, "${flags}", formatUnsigned(s.flags));
  replacePlaceholder(row, "${param0}", formatExp(s.param0));
  replacePlaceholder(row, "${param1}", formatExp(s.param1));
  replacePlaceholder(row, "${drive}", formatExp(s.drive));
  replacePlaceholder(row, "${bias}", formatExp(s.bias));
  replacePlaceholder(row, "${timestamp}", formatUnsigned(s.timestamp));
  replacePlaceholder(row, "${counter}", formatUnsigned(rowCount));
  replacePlaceholder(row, "${time_sec}", formatExp(zviewSeconds(s.timestamp, firstTimestamp, timebase)));
  replacePlaceholder(row, "${real}", formatExp(s.realz));
  replacePlaceholder(row, "${imag}", formatExp(s.imagz));
  stream.write(row.data(), row.size());
  ++lineCount;
  ++rowCount;
}

// Touches no file; a template is first read when save meets a new path.
ZViewInterface::ZViewInterface(std::string directory, std::string baseName, std::uint64_t folderIndex, bool overwrite)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      folderIndex_(folderIndex),
      overwrite_(overwrite) {}

std::uint64_t ZViewInterface::save(const CoreNodeTree& nodes) {
  std::uint64_t result = 0;
  // Reset for every known path, also those absent from this tree, so that filesWritten speaks of
  // this save alone.
  for (auto& [path, file] : files_) file->filesOpened = 0;
  for (const auto& [path, node] : nodes) {
    auto it = files_.find(path);
    if (it == files_.end()) {
      it = files_.emplace(path, std::make_shared<ZViewFile>(path, directory_, baseName_)).first;
      // Set only when the path is first met; later saves reuse the same file object with its
      // counters.
      it->second->overwrite = overwrite_;
    }
    const auto& file = it->second;
    WriteNodeToZView visitor(directory_, file);
    file->setIndex(folderIndex_);
    // A null node has its file object registered and indexed by now, but writes nothing and adds
    // nothing to the result.
    if (!node) continue;
    file->timebase = node->timeBase();
    file->directory = directory_;
    visitor.write(*node);
    result = std::max<std::uint64_t>(result, node->chunkCount());
  }
  return result;
}

std::uint64_t ZViewInterface::filesWritten() const noexcept {
  std::uint64_t total = 0;
  for (const auto& [path, file] : files_) total += file->filesOpened;
  return total;
}

std::uint64_t ZViewInterface::totalBytes() const {
  std::uint64_t total = 0;
  // Covers each path met since construction, not just those of the last save.
  for (const auto& [path, file] : files_) total += file->size();
  return total;
}

}  // namespace vantrel
