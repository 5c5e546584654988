/*
 * Turns the grid chunks of a node tree into SXM files, one file per chunk. SxmInterface::save
 * keeps one SxmFile per node key and sends a WriteNodeToSxm visitor to each node. For every usable
 * chunk the visitor opens a file, writes the header and marker, collects the samples into one
 * forward and one backward buffer per channel, then writes the buffers and closes. Buffering is
 * needed because samples arrive with all channels together, while the file holds each image as a
 * block. The SxmFile objects outlive a save, so counters, indexes and buffers are reset before
 * they are used again.
 */
#include "vqInterface/vqCore/sxm/SxmInterface.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>

#include <boost/lexical_cast.hpp>

#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"
#include "vqInterface/vqCore/save/SaveTemplate.hpp"
#include "vqInterface/vqCore/save/TemplateFill.hpp"

namespace vantrel {

namespace {

constexpr const char* kSxmExtension = "sxm";
// A brace-initialised array without a terminating NUL, so sizeof gives exactly the two bytes to
// write.
constexpr char kSxmMarker[] = {'\x1A', '\x04'};
constexpr std::uint32_t kBidirectionalGrid = 2;

// The order of this table is the order of the images in the file and must match the indexes in
// SxmDemodValues::values. The vector is allocated once and never freed, so it stays usable while
// other static objects are being destroyed.
const std::vector<SxmChannel>& sxmDemodChannels() {
  static const auto& channels =
      *new const std::vector<SxmChannel>{{"auxin0", "V"}, {"auxin1", "V"}, {"freq", "Hz"}, {"phase", "deg"},
                                         {"phi", "deg"},  {"r", "-"},      {"x", "-"},     {"y", "-"}};
  return channels;
}

// Paired by position with SxmImpedanceValues::values. A row added, removed or moved here needs the
// same change there.
const std::vector<SxmChannel>& sxmImpedanceChannels() {
  static const auto& channels = *new const std::vector<SxmChannel>{
      {"freq", "Hz"}, {"phase", "deg"}, {"real", "ohm"}, {"image", "ohm"}, {"abs", "ohm"},
      {"phi", "deg"}, {"param0", "-"},  {"param1", "-"}, {"drive", "-"},   {"bias", "-"}};
  return channels;
}

const std::vector<SxmChannel>& sxmValueChannels() {
  static const auto& channels = *new const std::vector<SxmChannel>{{"val", "-"}};
  return channels;
}

// Channel values of one sample, in the order of its channel table.
struct SxmDemodValues {
  static const std::vector<SxmChannel>& channels() { return sxmDemodChannels(); }
  static void values(const CoreDemodSample& s, double* out) {
    out[0] = s.auxin0;
    out[1] = s.auxin1;
    out[2] = s.frequency;
    out[3] = s.phase;
    out[4] = s.theta();
    out[5] = s.r();
    out[6] = s.x;
    out[7] = s.y;
  }
};

struct SxmImpedanceValues {
  static const std::vector<SxmChannel>& channels() { return sxmImpedanceChannels(); }
  static void values(const CoreImpedanceSample& s, double* out) {
    out[0] = s.frequency;
    out[1] = s.phase;
    out[2] = s.realz;
    out[3] = s.imagz;
    out[4] = s.absz();
    out[5] = s.phasez();
    out[6] = s.param0;
    out[7] = s.param1;
    out[8] = s.drive;
    out[9] = s.bias;
  }
};

struct SxmDoubleValues {
  static const std::vector<SxmChannel>& channels() { return sxmValueChannels(); }
  static void values(const CoreDouble& s, double* out) { out[0] = s.value; }
};

// Size of the stack array that the values() functions fill. It equals the longest table, the ten
// impedance channels, and must grow with it, or values() would write past the array.
constexpr std::size_t kSxmMaxChannels = 10;

// Returns a word whose bytes in memory run from most to least significant. For 1.0f, whose bits
// are 3F800000, a little-endian host swaps them so that the file receives 3F 80 00 00, which is
// the MSBFIRST that the header template announces.
std::uint32_t sxmFileOrder(std::uint32_t bits) noexcept {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(bits);
  return bits;
}

// Narrows to single precision first, since that is all the file holds; digits beyond it are lost.
std::uint32_t sxmEncode(double value) noexcept {
  return sxmFileOrder(std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

std::uint32_t sxmEncodeFloat(float value) noexcept { return sxmFileOrder(std::bit_cast<std::uint32_t>(value)); }

std::int64_t sxmSystemSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Non-zero columns are also what the row counting in writeSamples relies on: with zero columns its
// position would never wrap to a new row.
bool isGridChunkHeader(const std::shared_ptr<ChunkHeader>& header) {
  return header && header->gridcols != 0 && header->gridrows != 0;
}

// The fourth "/"-separated part of the key (runs of "/" count as one) as a
// number, when the key has at least five parts and that part is all digits.
std::int64_t sxmChannelNumber(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = key.find('/', at);
    parts.push_back(key.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = key.find_first_not_of('/', next);
    if (at == std::string::npos) {
      parts.emplace_back();
      break;
    }
  }
  // "/dev123/demods/2/sample" splits into "", "dev123", "demods", "2", "sample", so part 3 gives
  // channel 2. Keys that do not fit this shape give 0, the same as a real channel 0.
  if (parts.size() < 5) return 0;
  const std::string& part = parts[3];
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return boost::lexical_cast<std::int64_t>(part);
}

class WriteNodeToSxm final : public CoreNodeVisitor {
 public:
  WriteNodeToSxm(std::string directory, std::shared_ptr<detail::SxmFile> file)
      : directory_(std::move(directory)), file_(std::move(file)) {}

  // A failure leaves no cut file: the file being written is abandoned.
  void write(VqNode& node) {
    // The visit runs inside writeAndClose, so an exception from any step of a chunk passes through
    // it, and it can deal with the file still open.
    file_->writeAndClose([&] { node.accept(*this); });
  }

  void visit(vqData<CoreDemodSample>& node) override { writeSamples<SxmDemodValues>(node); }
  void visit(vqData<CoreDouble>& node) override { writeSamples<SxmDoubleValues>(node); }
  void visit(vqData<CoreImpedanceSample>& node) override { writeSamples<SxmImpedanceValues>(node); }
  // Scope nodes have a single channel, "val", and bring their samples as float arrays, one per
  // shot, so they use the float append functions instead of writeSamples.
  void visit(vqData<CoreScopeWave>& node) override {
    for (const auto& chunk : node.chunks()) {
      if (!chunk || chunk->samples.empty() || !isGridChunkHeader(chunk->header)) continue;
      begin(chunk->header, sxmValueChannels());
      const ChunkHeader& header = *chunk->header;
      for (const CoreScopeWave& shot : chunk->samples) {
        const auto& samples = shot.floatSamples();
        for (std::size_t i = 0; i < samples.size(); ++i) {
          if (header.griddirection == kBidirectionalGrid) {
            // The index restarts with each shot, so one shot holds both passes: with 100 columns,
            // samples 0 to 99 go to the forward image and those from 100 on to the backward image.
            file_->appendFloatToDirection(0, i < header.gridcols ? 0 : 1, samples[i]);
          } else {
            file_->appendFloatToBoth(0, samples[i]);
          }
        }
      }
      if (header.griddirection != kBidirectionalGrid) file_->mirrorBackwardRows(header.gridcols, header.gridrows);
      end();
    }
  }

 private:
  // Shared path of the node kinds whose samples are single points. Values supplies the channel
  // table and the matching extraction, so a new kind needs only such a struct and a visit method.
  template <class Values, class T>
  void writeSamples(vqData<T>& node) {
    const auto& channels = Values::channels();
    double values[kSxmMaxChannels];
    for (const auto& chunk : node.chunks()) {
      if (!chunk || chunk->samples.empty() || !isGridChunkHeader(chunk->header)) continue;
      begin(chunk->header, channels);
      const ChunkHeader& header = *chunk->header;
      // In a bidirectional grid whole rows alternate between the images. With 3 columns, samples 0
      // to 2 go forward, 3 to 5 backward and 6 to 8 forward again. The backward rows keep the
      // order in which they arrive; no mirroring follows.
      if (header.griddirection == kBidirectionalGrid) {
        std::uint64_t position = 0;
        std::uint64_t rows = 0;
        for (const T& sample : chunk->samples) {
          Values::values(sample, values);
          for (std::size_t c = 0; c < channels.size(); ++c) {
            file_->appendToDirection(c, static_cast<int>(rows % 2), values[c]);
          }
          if (++position == header.gridcols) {
            position = 0;
            ++rows;
          }
        }
      } else {
        // A one-way grid has no backward data of its own. Each value is put into both images and
        // the backward one is then reversed row by row, so a row 1 2 3 is stored as 3 2 1 there.
        for (const T& sample : chunk->samples) {
          Values::values(sample, values);
          for (std::size_t c = 0; c < channels.size(); ++c) file_->appendToBoth(c, values[c]);
        }
        file_->mirrorBackwardRows(header.gridcols, header.gridrows);
      }
      end();
    }
  }

  // Starts the file of one chunk. The order is fixed by the format: the text header, then the
  // marker, then image data. The buffers must be emptied here because the same SxmFile serves all
  // chunks of the node, and values of the previous chunk would otherwise be written again.
  void begin(const std::shared_ptr<ChunkHeader>& header, const std::vector<SxmChannel>& channels) {
    file_->directory = directory_;
    file_->openStream(true);
    file_->writeHeader(header, channels);
    file_->stream.write(kSxmMarker, sizeof kSxmMarker);
    file_->resetImages(channels.size());
  }

  void end() {
    file_->writeImages();
    file_->closeFile();
    // Counted only after the close has returned, so a file that fails while being written or
    // closed is not included.
    ++file_->filesWritten;
  }

  std::string directory_;
  std::shared_ptr<detail::SxmFile> file_;
};

}  // namespace

// The names in "${...}" must match those replaced in headerText, writeHeader and dataInfoRows. The
// last line is the row template: it is copied once per channel, and the copies take the place of
// "${data_info}" further up. The columns are separated by tabs.
const std::string& sxmTemplateText() {
  static const auto& text = *new const std::string(
      ":NANONIS_VERSION:\n"
      "2\n"
      ":SCANIT_TYPE:\n"
      "FLOAT  MSBFIRST\n"
      ":REC_DATE:\n"
      "${day}.${month}.${year}\n"
      ":REC_TIME:\n"
      "${hours}:${minutes}:${seconds}\n"
      ":REC_TEMP:\n"
      "0.0\n"
      ":ACQ_TIME:\n"
      "0.0\n"
      ":SCAN_PIXELS:\n"
      "${grid_columns}\t${grid_rows}\n"
      ":SCAN_FILE:\n"
      "${filename}\n"
      ":SCAN_TIME:\n"
      "1.0E-3\t1.0E-3\n"
      ":SCAN_RANGE:\n"
      "1.0E-6\t1.0E-6\n"
      ":SCAN_OFFSET:\n"
      "0.0E+0\t0.0E+0\n"
      ":SCAN_ANGLE:\n"
      "0.0E+0\n"
      ":SCAN_DIR:\n"
      "up\n"
      ":BIAS:\n"
      "0.0E+0\n"
      ":Z-CONTROLLER:\n"
      "Name\ton\tSetpoint\tP-gain\tI-gain\tT-const\n"
      "${zname}\t${zenabled}\t${P}\t${I}\t${TC}\n"
      ":COMMENT:\n"
      ":Grid>Mode:\n"
      "${grid_mode}\n"
      ":Grid>Operation:\n"
      "${grid_operation}\n"
      ":Grid>Columns:\n"
      "${grid_columns}\n"
      ":Grid>Rows:\n"
      "${grid_rows}\n"
      ":Grid>Scan direction:\n"
      "${grid_scan_direction}\n"
      ":Grid>Repetitions:\n"
      "${grid_repetitions}\n"
      ":Grid>Delta:\n"
      "${grid_delta}\n"
      ":Grid>Delay:\n"
      "${grid_delay}\n"
      ":FFT>bandwidth:\n"
      "${fft_bandwidth}\n"
      ":FFT>Center:\n"
      "${fft_center}\n"
      ":FFT>Nenbw:\n"
      "${fft_nenbw}\n"
      "\n"
      ":DATA_INFO:\n"
      "Channel\tName\tUnit\tDirection\tCalibration\tOffset\n"
      "${data_info}\n"
      ":SCANIT_END:\n"
      "${channel}\t${name}\t${unit}\t${direction}\t0.0E+0\t0.0E+0\n");
  return text;
}

namespace detail {

// The template is split once per file object, and each header then works on a copy of the parts.
// The channel number also comes from the key, so it is the same for every file of the node.
SxmFile::SxmFile(const std::string& nodeKey, const std::string& directory, const std::string& baseName)
    : SaveFileBase(nodeKey, directory, baseName, kSxmExtension) {
  SaveTemplate parts = templateFromText(sxmTemplateText());
  headerTemplate = std::move(parts.headerTemplate);
  rowTemplate = std::move(parts.rowTemplate);
  channel = sxmChannelNumber(nodeKey);
}

SxmFile::~SxmFile() { abandonFile(); }

std::string SxmFile::headerText(const std::shared_ptr<ChunkHeader>& header) const {
  static const auto& kEmptyHeader = *new const ChunkHeader();
  // A null header is replaced by a default-constructed one, so the text can still be filled.
  const ChunkHeader& h = header ? *header : kEmptyHeader;
  std::string text = headerTemplate;
  const std::tm local = localTimeOf(clock ? clock() : sxmSystemSeconds());
  // In a bidirectional grid two recorded rows, one per direction, make one image row, so 10 grid
  // rows are reported as 5. The pixel count then agrees with the length of each image.
  const std::uint32_t rows = h.griddirection == kBidirectionalGrid ? h.gridrows / 2 : h.gridrows;
  replaceFileAndTime(text, filePath(""), local);
  replacePlaceholder(text, "${grid_columns}", formatUnsigned(h.gridcols));
  replacePlaceholder(text, "${grid_rows}", formatUnsigned(rows));
  // The chunk header has no Z-controller data, so these fields get fixed neutral values and the
  // table row stays complete.
  replacePlaceholder(text, "${zname}", "-");
  replacePlaceholder(text, "${zenabled}", formatInt(0));
  replacePlaceholder(text, "${P}", formatExpUpperShort(0.0));
  replacePlaceholder(text, "${I}", formatExpUpperShort(0.0));
  replacePlaceholder(text, "${TC}", formatExpUpperShort(0.0));
  replacePlaceholder(text, "${grid_mode}", gridModeName(static_cast<std::int32_t>(h.gridmode)));
  replacePlaceholder(text, "${grid_operation}", gridOperationName(static_cast<std::int32_t>(h.gridoperation)));
  replacePlaceholder(text, "${grid_scan_direction}", gridDirectionName(static_cast<std::int32_t>(h.griddirection)));
  replacePlaceholder(text, "${grid_repetitions}", formatUnsigned(h.gridrepetitions));
  // The column step and offset of the grid, the values the chunk has for them.
  replacePlaceholder(text, "${grid_delta}", formatExpUpper(h.gridcoldelta));
  replacePlaceholder(text, "${grid_delay}", formatExpUpper(h.gridcoloffset));
  replacePlaceholder(text, "${grid_col_delta}", formatExpUpper(h.gridcoldelta));
  replacePlaceholder(text, "${grid_col_offset}", formatExpUpper(h.gridcoloffset));
  replacePlaceholder(text, "${grid_row_delta}", formatExpUpper(h.gridrowdelta));
  replacePlaceholder(text, "${grid_row_offset}", formatExpUpper(h.gridrowoffset));
  replacePlaceholder(text, "${fft_bandwidth}", formatExpUpper(h.bandwidth));
  replacePlaceholder(text, "${fft_center}", formatExpUpper(h.center));
  replacePlaceholder(text, "${fft_nenbw}", formatExpUpper(h.nenbw));
  return text;
}

std::string SxmFile::dataInfoRows(std::int64_t channelNumber, const std::vector<SxmChannel>& channels) const {
  std::string rows;
  const std::string number = formatInt(channelNumber);
  for (const SxmChannel& c : channels) {
    std::string row = rowTemplate;
    replacePlaceholder(row, "${channel}", number);
    replacePlaceholder(row, "${name}", c.name);
    replacePlaceholder(row, "${unit}", c.unit);
    // One row describes both images of a channel, which is why the table has half as many rows as
    // there are buffers.
    replacePlaceholder(row, "${direction}", "both");
    rows += row;
  }
  return rows;
}

void SxmFile::writeHeader(const std::shared_ptr<ChunkHeader>& header, const std::vector<SxmChannel>& channels) {
  std::string text = headerText(header);
  // Done last, because the number of rows depends on the channel table of the node kind, which
  // headerText does not know.
  replacePlaceholder(text, "${data_info}", dataInfoRows(channel, channels));
  stream.write(text.data(), text.size());
}

void SxmFile::resetImages(std::size_t channelCount) {
  // Also adapts the list when the channel count changes. Clearing instead of recreating the
  // buffers avoids new allocations for chunks of similar size.
  images.resize(2 * channelCount);
  for (auto& image : images) image.clear();
}

// The value is encoded once and stored twice. channelIndex must be below the count given to
// resetImages, as the access is not checked.
void SxmFile::appendToBoth(std::size_t channelIndex, double value) {
  const std::uint32_t bits = sxmEncode(value);
  images[2 * channelIndex].push_back(bits);
  images[2 * channelIndex + 1].push_back(bits);
}

void SxmFile::appendToDirection(std::size_t channelIndex, int direction, double value) {
  // Any non-zero direction selects the backward image, so channel 3 uses buffer 6 for forward and
  // 7 for backward.
  images[2 * channelIndex + (direction != 0 ? 1 : 0)].push_back(sxmEncode(value));
}

void SxmFile::appendFloatToBoth(std::size_t channelIndex, float value) {
  const std::uint32_t bits = sxmEncodeFloat(value);
  images[2 * channelIndex].push_back(bits);
  images[2 * channelIndex + 1].push_back(bits);
}

void SxmFile::appendFloatToDirection(std::size_t channelIndex, int direction, float value) {
  images[2 * channelIndex + (direction != 0 ? 1 : 0)].push_back(sxmEncodeFloat(value));
}

void SxmFile::mirrorBackwardRows(std::uint64_t cols, std::uint64_t rows) {
  // Guards the division below.
  if (cols == 0) return;
  // Backward images sit at the odd positions; the forward ones are left alone.
  for (std::size_t b = 1; b < images.size(); b += 2) {
    auto& image = images[b];
    // Limits the work to rows that are really there. With 4 columns, 3 rows and only 10 values,
    // min(3, 10 / 4) reverses two rows and leaves the last two values as they are.
    const std::uint64_t completeRows = std::min<std::uint64_t>(rows, image.size() / cols);
    for (std::uint64_t r = 0; r < completeRows; ++r) {
      const auto first = image.begin() + static_cast<std::ptrdiff_t>(r * cols);
      std::reverse(first, first + static_cast<std::ptrdiff_t>(cols));
    }
  }
}

// The images go out as forward 0, backward 0, forward 1, backward 1 and so on. The words were put
// into file order when appended, so the buffers are written as raw bytes.
void SxmFile::writeImages() {
  for (const auto& image : images) {
    if (image.empty()) continue;
    stream.write(image.data(), image.size() * sizeof(std::uint32_t));
  }
}

}  // namespace detail

SxmInterface::SxmInterface(std::string directory, std::string baseName, std::uint64_t setIndex,
                           std::uint64_t firstFileNumber)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      setIndex_(setIndex),
      firstFileNumber_(firstFileNumber) {}

std::uint64_t SxmInterface::save(const CoreNodeTree& nodes) {
  std::uint64_t result = 0;
  // Clears the counters of all known keys, including those absent from this tree, so that
  // filesWritten() speaks only of this save.
  for (auto& [key, file] : files_) file->filesWritten = 0;
  for (const auto& [path, node] : nodes) {
    std::string key = path;
    // Only dots are replaced; the slashes stay and are what sxmChannelNumber splits on. Two paths
    // that differ only in "." against "_" share one SxmFile.
    std::replace(key.begin(), key.end(), '.', '_');
    auto it = files_.find(key);
    if (it == files_.end()) {
      it = files_.emplace(key, std::make_shared<detail::SxmFile>(key, directory_, baseName_)).first;
      // The clock is copied when a key is first met, so setClock has to be called before that save
      // to affect the key.
      it->second->clock = clock_;
    }
    const auto& file = it->second;
    // Repeated on every save because the SxmFile may come from an earlier one.
    file->setIndex(setIndex_);
    file->setFileIndex(firstFileNumber_);
    file->directory = directory_;
    // A null node still has its entry in files_, but no file is written for it.
    if (!node) continue;
    WriteNodeToSxm(directory_, file).write(*node);
    // Counts every chunk of the node, also those skipped for lack of grid data. The result can
    // therefore be above zero while filesWritten() is 0.
    result = std::max<std::uint64_t>(result, node->chunkCount());
  }
  return result;
}

std::uint64_t SxmInterface::filesWritten() const noexcept {
  std::uint64_t total = 0;
  for (const auto& [key, file] : files_) total += file->filesWritten;
  return total;
}

std::uint64_t SxmInterface::totalBytes() const {
  std::uint64_t total = 0;
  // Sums over every key met since construction, not just those of the last tree.
  for (const auto& [key, file] : files_) total += file->size();
  return total;
}

}  // namespace vantrel
