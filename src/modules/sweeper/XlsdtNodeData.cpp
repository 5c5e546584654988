/*
 * Carries polled node data from the poll to one statistics value per path and grid point. A list
 * first passes the sync gate, then the dispatcher, which picks the stage of its path; there a
 * visitor drops lists from the settling time and accumulates the rest until enough samples and
 * time are present. The stages share the sweeper parameters: a change of gridPointIndex moves the
 * gate and empties the accumulators, while the extractors write the data start and end timestamps
 * that the result sink reads. The gate must be connected before the first index is announced.
 */
#include "modules/sweeper/XlsdtNodeData.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "api/common/VQException.hpp"
#include "modules/sweeper/SweepTicks.hpp"
#include "modules/sweeper/XlsDevicePaths.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::detail {

namespace {

constexpr const char* kUnregistered = "Data received for unregistered subscription: ";
constexpr const char* kOnlyDemodulators = "The XLSDT sweeper only supports demodulator data.";
constexpr const char* kUnsupportedFormat = "Unsupported data format in the XLSDT sweeper.";
constexpr const char* kEmptySyncReply = "Unexpected empty reply from getNodes";
constexpr const char* kSyncNode = "raw/stats/sync";

struct ThrowingDefaultSink {
  void operator()(NodeDataPtr&& data) const { VQ_THROW(VQException(kUnregistered + data->path)); }
};

// The first-sample timestamp of a demodulator vector list.
class TimestampExtractor final : public NodeDataVisitor {
 public:
  void visit(std::vector<XlsDemodulatorVectorData>& vectors) override {
    if (vectors.empty()) return;
    timestamp = vectors.front().extraHeader().timestamp;
    found = true;
  }
  std::uint64_t timestamp = 0;
  bool found = false;
};

class XlsdtNodeDataSync {
 public:
  XlsdtNodeDataSync(const DeviceSerial& device, ClientSession& session)
      : session_(session), syncPath_(joinPath(device.toLowerString(), kSyncNode)) {}

  void onChangeGridNode() {
    const auto nodes = session_.get(NodePaths(syncPath_.str()), 0);
    if (nodes.empty() || !nodes.front()) VQ_THROW(VQInternalException(kEmptySyncReply));
    syncTimestamp_ = nodes.front()->lastChunkTimestamp();
  }

  // Judges a list by its first sample only: with a sync timestamp of 5000 a list starting at 4990
  // is dropped whole, even if it runs past 5000, and one starting at 5000 passes.
  void operator()(NodeDataPtr&& data) {
    TimestampExtractor extractor;
    data->accept(extractor);
    if (!extractor.found || extractor.timestamp >= syncTimestamp_) output.emit(std::move(data));
  }

  data_stream::detail::SourceDefinitionState<NodeDataPtr> output;
  SignalConnection gridConnection;

 private:
  // Starting at the largest value closes the gate; with 0, data recorded before the first point
  // was applied would pass.
  std::uint64_t syncTimestamp_ = std::numeric_limits<std::uint64_t>::max();
  ClientSession& session_;
  NodePath syncPath_;
};

class NodeDataExtractor final : public NodeDataVisitor {
 public:
  NodeDataExtractor(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters)
      : configuration_(configuration), parameters_(parameters) {
    reset();
  }

  void reset() {
    settled_.reset();
    first_.reset();
    last_.reset();
    accumulator.reset(configuration_.phaseUnwrap);
  }

  void visit(std::vector<XlsDemodulatorVectorData>& vectors) override {
    // Set before the empty check: an empty list is still a supported format, and the processor
    // raises for data that leaves this false.
    dataSeen = true;
    // An empty list carries nothing to accumulate.
    if (vectors.empty()) return;
    const std::uint64_t t0 = vectors.front().extraHeader().timestamp;
    // The settling time counts from the first list seen for the point. With 300 ticks of settling
    // and a first list at 1000, lists starting before 1300 are dropped whole; a list at 1200
    // reaching 1350 adds nothing.
    if (!settled_) {
      settled_ = sweeper::saturatingAdd(t0, sweeper::ticksOf(parameters_.settlingTime.get(), configuration_.timebase));
    }
    if (t0 < *settled_) return;
    for (const XlsDemodulatorVectorData& vector : vectors) {
      const double scale = vector.extraHeader().scale;
      for (std::size_t k = 0; k < vector.sampleCount(); ++k) {
        const XlsDemodRawSample sample = vector.rawSample(k);
        const std::int64_t pair[2] = {sample.x, sample.y};
        accumulator.add(scale, std::span<const std::int64_t>(pair, 2));
      }
    }
    if (!first_) {
      first_ = t0;
      // The paths share one start timestamp, and the latest first list wins: starts of 1300 and
      // 1310 give 1310 in either order.
      const std::uint64_t start = parameters_.dataStartTimestamp.hasValue() ? parameters_.dataStartTimestamp.get() : 0;
      parameters_.dataStartTimestamp.set(std::max(start, t0));
    }
    // The end is the time of the last sample, not the end of its interval: 100 samples at interval
    // 10 from 2000 end at 2990. The count check also keeps count - 1 from wrapping on an empty
    // vector.
    const XlsDemodulatorVectorData& lastVector = vectors.back();
    const std::uint64_t count = lastVector.sampleCount();
    // The interval comes from the server: a product beyond 64 bits is held
    // at the largest timestamp instead of wrapping to an early one.
    const std::uint64_t span = count > 1 ? sweeper::saturatingMul(lastVector.extraHeader().interval, count - 1) : 0;
    last_ = sweeper::saturatingAdd(lastVector.extraHeader().timestamp, span);
    parameters_.dataEndTimestamp.set(*last_);
  }

  // Seconds of accepted data of the current point.
  double collectedTime() const {
    // The order check keeps the unsigned difference from wrapping to a huge time.
    if (!first_ || !last_ || *last_ < *first_) return 0.0;
    return static_cast<double>(*last_ - *first_) * configuration_.timebase;
  }

  ComplexVectorStatistics accumulator;
  bool dataSeen = false;
  SignalConnection gridConnection;

 private:
  const ConstXlsSweeperParameters& configuration_;
  XlsSweeperParameters& parameters_;
  std::optional<std::uint64_t> settled_;
  std::optional<std::uint64_t> first_;
  std::optional<std::uint64_t> last_;
};

// Extractor and output live on the heap so that their addresses survive the move of the processor
// into its connection: the grid callback and the output source hold raw pointers to them.
class XlsdtNodeDataProcessor {
 public:
  XlsdtNodeDataProcessor(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters,
                         std::unique_ptr<NodeDataExtractor> extractor, const std::string& path,
                         const DeviceSerial& device, std::uint64_t demodulator)
      : configuration_(&configuration),
        parameters_(&parameters),
        extractor_(std::move(extractor)),
        output_(std::make_unique<data_stream::detail::SourceDefinitionState<PathStatistics>>()),
        path_(path),
        key_(device, DemodulatorIndex(demodulator)) {}

  data_stream::detail::SourceDefinitionState<PathStatistics>* output() const { return output_.get(); }

  void operator()(NodeDataPtr&& data) {
    extractor_->dataSeen = false;
    data->accept(*extractor_);
    if (!extractor_->dataSeen) VQ_THROW(VQAPIException(kUnsupportedFormat));
    // Without a published filter for the demodulator only the averaging time counts.
    double required = configuration_->averagingTime;
    const auto& properties = parameters_->demodulatorProperties;
    if (properties.hasValue()) {
      const auto entry = properties.get().find(key_);
      if (entry != properties.get().end()) {
        const double byTc = configuration_->averagingTc * entry->second.timeconstant;
        // The longer demand wins: an averaging time of 0.1 s against 15 time constants of 0.01 s
        // requires 0.15 s.
        if (byTc > required) required = byTc;
      }
    }
    if (extractor_->accumulator.count() < configuration_->averagingSamples) return;
    if (extractor_->collectedTime() < required) return;
    // The accumulator is copied, not moved: the point may go on collecting, and the emit can
    // complete it, advance the sweep and reset this extractor before it returns.
    PathStatistics value{NodePath(path_),
                         SampleStatistics(std::in_place_type<ComplexVectorStatistics>, extractor_->accumulator)};
    output_->emit(std::move(value));
  }

 private:
  const ConstXlsSweeperParameters* configuration_;
  XlsSweeperParameters* parameters_;
  std::unique_ptr<NodeDataExtractor> extractor_;
  std::unique_ptr<data_stream::detail::SourceDefinitionState<PathStatistics>> output_;
  std::string path_;
  DemodulatorKey key_;
};

}  // namespace

NodeDataPathDispatcher::NodeDataPathDispatcher()
    : defaultState_(std::make_unique<data_stream::detail::SourceDefinitionState<NodeDataPtr>>()) {
  // The default state sits behind a pointer, so its address stays the same when the dispatcher is
  // moved into the chain.
  defaultConnection_ =
      data_stream::connect(data_stream::Source<NodeDataPtr>{defaultState_.get(), {}}, ThrowingDefaultSink{});
}

data_stream::Source<NodeDataPtr> NodeDataPathDispatcher::sourceFor(const std::string& path) {
  auto& source = sources_[toAsciiLower(path)];
  if (!source) source = std::make_unique<data_stream::SourceDefinition<NodeDataPtr>>();
  return source->source();
}

void NodeDataPathDispatcher::operator()(NodeDataPtr&& data) {
  const auto found = sources_.find(toAsciiLower(data->path));
  if (found != sources_.end()) {
    found->second->emit(std::move(data));
  } else {
    defaultState_->emit(std::move(data));
  }
}

void checkSupportedNode(const std::string& path) {
  // Only a single-digit demodulator index names a demodulator: taking
  // "demods/12/sample" as demodulator 0 would average with another filter's timing.
  if (!parseDemodulatorSamplePath(path)) {
    VQ_THROW(VQAPIException(kOnlyDemodulators));
  }
}

data_stream::Source<NodeDataPtr> makeXlsdtNodeDataSync(data_stream::Source<NodeDataPtr> input,
                                                       const DeviceSerial& device, XlsSweeperParameters& parameters,
                                                       ClientSession& session) {
  auto sync = std::make_shared<XlsdtNodeDataSync>(device, session);
  XlsdtNodeDataSync* raw = sync.get();
  // The callback takes a raw pointer: a shared one, stored in a signal that belongs to the sweep
  // parameters, would keep the gate alive beyond its chain.
  sync->gridConnection = parameters.gridPointIndex.connect([raw](std::uint64_t) { raw->onChangeGridNode(); }, 1);
  auto inputConnection = std::make_shared<data_stream::ScopedConnection>(
      data_stream::connect(std::move(input), data_stream::WeakSink<XlsdtNodeDataSync>{sync}));
  data_stream::Source<NodeDataPtr> output{&sync->output, {}};
  // The returned source points into sync and the input reaches it through a weak sink, so these
  // entries have to keep the gate alive.
  output.keepAlive.add(inputConnection);
  output.keepAlive.add(sync);
  return output;
}

data_stream::Source<PathStatistics> makeXlsdtNodeDataProcessor(data_stream::Source<NodeDataPtr> input,
                                                               const std::string& path,
                                                               const ConstXlsSweeperParameters& configuration,
                                                               XlsSweeperParameters& parameters) {
  // Must come first: the demodulator index is taken from the optional further down without another
  // test.
  checkSupportedNode(path);
  auto extractor = std::make_unique<NodeDataExtractor>(configuration, parameters);
  NodeDataExtractor* raw = extractor.get();
  extractor->gridConnection = parameters.gridPointIndex.connect([raw](std::uint64_t) { raw->reset(); }, 0);
  // The extractors only ever raise this value, so one left from an earlier sweep has to go first.
  parameters.dataStartTimestamp.set(0);
  const DeviceSerial device(extractDeviceId(path));
  XlsdtNodeDataProcessor processor(configuration, parameters, std::move(extractor), path, device,
                                   *parseDemodulatorSamplePath(path));
  data_stream::Source<PathStatistics> output{processor.output(), {}};
  output.keepAlive.add(
      std::make_shared<data_stream::ScopedConnection>(data_stream::connect(std::move(input), std::move(processor))));
  return output;
}

}  // namespace vantrel::detail
