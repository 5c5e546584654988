/*
 * Turns the polled data of one path into scope records. NodeDataProcessor::process lets the data
 * call back into a visit overload, and the first scope data to arrive fixes which handler serves
 * the path from then on. Scope events go on to the GeneralEventProcessor, while an XLS vector is
 * cut into segments, processed, wrapped in a CoreScopeWave and appended to the node as one chunk.
 * Integer events choose no handler and only store the device's latest time. The outcome travels
 * back through recordDone_, since the visit hooks return nothing.
 */
#include "modules/scope/NodeDataProcessor.hpp"

#include <atomic>
#include <complex>
#include <cstring>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParamSetter.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel::detail {

namespace {

constexpr double kXlsIntervalTicksPerSecond = 4000000000.0;
constexpr std::uint32_t kXlsChunkComplete = 1;

// Sequence numbers of XLS records, shared by every scope module of the process.
std::uint32_t nextXlsSequenceNumber() {
  // fetch_add returns the value before the increment, so the first record gets 0, and modules on
  // different threads draw different numbers until the counter wraps.
  static std::atomic<std::uint32_t> counter{0};
  return counter.fetch_add(1);
}

struct XlsChannelLayout {
  std::uint32_t channels;  // float channels of the result
  int enabledFrom;         // first channel slot used
  int slots;               // slots used
  std::uint8_t math;
};

// The alternative held by the result picks the slots: alternative 2 carries two channels in slots
// 0 and 1, the others one channel in slot 0 or slot 2.
XlsChannelLayout xlsLayoutOf(const ScopeDataResult& result) {
  switch (result.index()) {
    case 0: return {1, 0, 1, 0};
    case 1: return {1, 2, 1, 2};
    case 2: return {2, 0, 2, 0};
    default: return {1, 2, 1, 6};
  }
}

}  // namespace

// --- XLS scope vectors ----------------------------------------------------------

XlsDataProcessor::XlsDataProcessor(std::shared_ptr<ScopeNode> node, ScopeModuleParams* params,
                                   std::shared_ptr<ChunkNameGenerator> names)
    : processor_(makeComplexScopeDataProcessor(params)),
      node_(std::move(node)),
      params_(params),
      names_(std::move(names)) {}

bool XlsDataProcessor::processData(const XlsScopeVectorData& data, double timebase) {
  progress_ = 0.0;
  const XlsScopeHeader& h = data.extraHeader();
  const double dt = static_cast<double>(h.interval) * timebase;
  std::vector<std::complex<double>> complexSamples;
  std::vector<double> realSamples;
  const std::uint32_t type = data.elementType();
  if (type == VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    const std::uint64_t n = data.elementCount();
    complexSamples.resize(static_cast<std::size_t>(n));
    // The payload is copied as raw bytes, 16 for each complex double; with no elements the copy is
    // skipped.
    if (n > 0) std::memcpy(complexSamples.data(), data.data()->data(), static_cast<std::size_t>(n) * 16);
  } else if (type == VQ_VECTOR_ELEMENT_TYPE_DOUBLE) {
    realSamples = vectorDataToDoubles(type, data);
  } else {
    VQ_THROW(VQException(scope_texts::kUnsupportedXlsElementType));
  }
  const bool complex = type == VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  const std::uint64_t m = complex ? complexSamples.size() : realSamples.size();
  // A segment count of 0 counts as one segment.
  const std::uint64_t segments = h.segmentCount == 0 ? 1 : h.segmentCount;
  // Integer division: 10 samples in 3 segments give a length of 3, and the last sample is left
  // out. Fewer samples than segments give 0 and end below without a record.
  const std::uint64_t length = m / segments;
  if (length == 0) {
    LogRecord(logging::warning) << scope_texts::kXlsEmptySegments;
    return false;
  }
  ScopeDataResult result;
  if (complex) {
    // The processor is kept between vectors and rebuilt only when the element type changes, which
    // discards whatever the former one had gathered.
    if (processor_.index() != 1) processor_ = makeComplexScopeDataProcessor(params_);
    std::vector<ComplexSegment> parts;
    for (std::uint64_t s = 0; s < segments; ++s) parts.emplace_back(complexSamples.data() + s * length, length);
    result = std::get<1>(processor_)->process(parts, dt);
  } else {
    if (processor_.index() != 2) processor_ = makeXlsRealScopeDataProcessor(params_);
    std::vector<RealSegment> parts;
    for (std::uint64_t s = 0; s < segments; ++s) parts.emplace_back(realSamples.data() + s * length, length);
    result = std::get<2>(processor_)->process(parts, dt);
  }

  const XlsChannelLayout layout = xlsLayoutOf(result);
  AlignedVector<float> values = std::visit([](auto& r) { return std::move(r.values); }, result);
  // Values per channel: 2048 values in two channels give 1024. With an interval of 4 the end
  // timestamp then lies 4096 ticks after the start.
  const std::uint64_t p = values.size() / layout.channels;
  CoreScopeWave wave(timebase);
  wave.timestamp = h.timestamp + static_cast<std::uint64_t>(h.interval) * p;
  wave.firstsampletimestamp = h.timestamp;
  wave.triggertimestamp = h.value32;
  wave.dt = static_cast<double>(h.interval) / kXlsIntervalTicksPerSecond;
  wave.enabledchannels = layout.channels;
  wave.triggerenable = 0;
  wave.triggerinput = 0;
  wave.sequencenumber = nextXlsSequenceNumber();
  wave.segmentnumber = 0;
  wave.totalsegments = static_cast<std::uint32_t>(segments);
  wave.blocknumber = 0;
  wave.totalsamples = p;
  wave.datatransfermode = 0;
  wave.blockmarker = 1;
  wave.flags = 8;
  wave.sampleformat = CoreScopeWave::Float;
  wave.samplecount = 0;
  wave.spare = h.double24;
  const auto input = static_cast<std::uint8_t>(h.word40 & 0xFFu);
  for (int c = 0; c < 4; ++c) {
    const bool used = c >= layout.enabledFrom && c < layout.enabledFrom + layout.slots;
    wave.channelenable[c] = used ? 1 : 0;
    wave.channelinput[c] = used ? input : 0;
    wave.channelmath[c] = used ? layout.math : 0;
    wave.channelscaling[c] = used ? 1.0f : 0.0f;
    wave.channeloffset[c] = 0.0;
    wave.channelbwlimit[c] = 0;
  }
  wave.floatData = std::move(values);
  // Counted from the wave because values has been moved from.
  wave.storedValues = wave.floatData.size();
  appendRecord(std::move(wave));
  progress_ = 1.0;
  return true;
}

void XlsDataProcessor::appendRecord(CoreScopeWave wave) {
  const std::uint64_t h = params_->historyLength;
  // Makes room before growing: with a history length of 100 and 100 chunks held, the node shrinks
  // to 99 and growBy brings it back to 100.
  if (h >= 2 && node_->chunkCount() >= h) node_->resize(static_cast<std::size_t>(h - 1));
  const std::string name = names_->name(wave.firstsampletimestamp);
  std::shared_ptr<ChunkHeader> header = makeChunkHeader(wave.firstsampletimestamp, name);
  header->gridrows = wave.totalsegments;
  header->gridcols = static_cast<std::uint32_t>(wave.samplesPerSegment().quotient);
  header->setFlag(kXlsChunkComplete, true);
  node_->growBy(1);
  ScopeChunk& chunk = node_->lastChunk();
  chunk.time.lastTimestamp = wave.timestamp;
  chunk.header = header;
  // The wave is moved last, since the name, the header and the timestamp are read from it; the
  // chunk size is then counted from what the chunk holds.
  chunk.samples.push_back(std::move(wave));
  std::size_t bytes = 0;
  for (const CoreScopeWave& w : chunk.samples) bytes += w.byteSize();
  header->chunksizebytes = bytes;
  ++records_;
}

// --- dispatch ---------------------------------------------------------------------

NodeDataProcessor::NodeDataProcessor(std::shared_ptr<ScopeNode> node, ScopeModuleParams* params,
                                     std::map<std::string, std::int64_t>* deviceTimes, std::int32_t apiLevel,
                                     std::shared_ptr<TimeTracker> clock, double timebase,
                                     std::shared_ptr<ChunkNameGenerator> names)
    : node_(std::move(node)),
      params_(params),
      deviceTimes_(deviceTimes),
      apiLevel_(apiLevel),
      clock_(std::move(clock)),
      names_(std::move(names)),
      timebase_(timebase) {}

bool NodeDataProcessor::process(NodeData& data) {
  // Cleared first because accept reports nothing itself: a flag left from the previous call would
  // make data without a record count as one.
  recordDone_ = false;
  data.accept(*this);
  return recordDone_;
}

double NodeDataProcessor::progress() const noexcept {
  // Until the first scope data arrives there is no handler, and both the progress and the record
  // count read 0.
  if (const auto* general = std::get_if<1>(&handler_)) return (*general)->progress();
  if (const auto* xls = std::get_if<2>(&handler_)) return (*xls)->progress();
  return 0.0;
}

std::uint64_t NodeDataProcessor::records() const noexcept {
  if (const auto* general = std::get_if<1>(&handler_)) return (*general)->records();
  if (const auto* xls = std::get_if<2>(&handler_)) return (*xls)->records();
  return 0;
}

void NodeDataProcessor::visit(const VQEvent& event) {
  switch (static_cast<VqValueType>(event.valueType)) {
    case VqValueType::Integer: {
      const std::uint8_t* values = checkedEventValues(event, sizeof(std::int64_t));
      if (values == nullptr) return;
      std::int64_t last = 0;
      // Only the last value counts: with 3 values it is read at byte 16. memcpy keeps the read
      // valid at any alignment.
      std::memcpy(&last, values + (event.count - 1) * sizeof(std::int64_t), sizeof last);
      (*deviceTimes_)[extractDeviceId(lowerCaseEventPath(event))] = last;
      return;
    }
    case VqValueType::ScopeWaveV1:
    case VqValueType::ScopeWave:
    case VqValueType::ScopeWaveEx: {
      if (handler_.index() == 0) {
        handler_ = std::make_unique<GeneralEventProcessor>(node_, params_, deviceTimes_, apiLevel_, clock_, names_);
      }
      auto* general = std::get_if<1>(&handler_);
      // The existing handler is not replaced, so its state and record count survive the stray
      // event.
      if (general == nullptr) {
        LogRecord(logging::warning) << "Scope event on a path of XLS scope vectors ignored.";
        return;
      }
      recordDone_ = (*general)->process(event, timebase_);
      return;
    }
    default: return;
  }
}

void NodeDataProcessor::visit(std::vector<XlsScopeVectorData>& vectors) {
  for (const XlsScopeVectorData& vector : vectors) {
    // Created inside the loop, so an empty list leaves the path's kind undecided.
    if (handler_.index() == 0) handler_ = std::make_unique<XlsDataProcessor>(node_, params_, names_);
    auto* xls = std::get_if<2>(&handler_);
    if (xls == nullptr) {
      LogRecord(logging::warning) << "XLS scope vector on a path of scope events ignored.";
      return;
    }
    // Set but not cleared here, so one record among several vectors is enough for process to
    // return true.
    if ((*xls)->processData(vector, timebase_)) recordDone_ = true;
  }
}

}  // namespace vantrel::detail
