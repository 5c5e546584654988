/*
 * Converts one decoded NodeData into a new tree node or appends it to an existing one. The data
 * accepts a visitor, which prepares two functions for its kind, one making an empty node and one
 * appending the data. A new node is made, configured and then filled, while an existing node only
 * takes the append. Vector data is moved into the node, so a NodeData can be converted only once.
 */
#include "vqInterface/vqCore/session/EventToNode.hpp"

#include <functional>
#include <typeinfo>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/PathPatterns.hpp"

namespace vantrel {
namespace {

// Prepares, per data kind, a function that makes the empty node of that
// kind and one that appends the data to such a node.
class ConverterToVqNodeHelper final : public NodeDataVisitor {
 public:
  ConverterToVqNodeHelper(std::int32_t apiLevel, const ContinuousTime* timing) : apiLevel_(apiLevel), timing_(timing) {}

  void visit(const VQEvent& event) override {
    const std::int32_t level = apiLevel_;
    // Both functions hold the event by reference, so they may run only while the visited data is
    // alive; the callers below run them before returning.
    makeNode = [&event, level] { return makeEmptyNode(event, level); };
    append = [&event](VqNode& node) { node.appendData(event); };
  }
  void visit(std::vector<CoreDemodSample>& v) override { prepare(v); }
  void visit(std::vector<CoreVectorData>& v) override { prepare(v); }
  void visit(std::vector<XlsWaveformVectorData>& v) override { prepare(v); }
  void visit(std::vector<XlsResultLoggerVectorData>& v) override { prepare(v); }
  void visit(std::vector<XlsScopeVectorData>& v) override { prepare(v); }
  void visit(std::vector<XlsDemodulatorVectorData>& v) override { prepare(v); }

  std::function<std::unique_ptr<VqNode>()> makeNode;
  std::function<void(VqNode&)> append;

 private:
  template <class T>
  void prepare(std::vector<T>& values) {
    makeNode = [] { return std::unique_ptr<VqNode>(std::make_unique<vqData<T>>(true)); };
    // Copied into the function, so that a null timing becomes a default record.
    const ContinuousTime timing = timing_ != nullptr ? *timing_ : ContinuousTime{};
    append = [&values, timing](VqNode& node) { appendVector(node, std::move(values), timing); };
  }

  template <class T>
  static void appendVector(VqNode& node, std::vector<T>&& values, const ContinuousTime& timing) {
    auto* typed = dynamic_cast<vqData<T>*>(&node);
    if (typed == nullptr) {
      // A path keeps its deserializer, so this needs a node stored by
      // someone else under the path.
      VQ_THROW(VQTypeMismatchException("The node stored for path '" + node.path() +
                                       "' cannot hold the polled data of type " + typeid(T).name() + "."));
    }
    // Needs a chunk to be present, which is why makeNodeFromData resizes the node to 1 before
    // appending.
    auto& chunk = typed->lastChunk();
    if (values.empty()) {
      LogRecord(logging::error) << "Received empty data for path " << node.path();
    } else {
      // The last sample is read before the move below empties the vector.
      chunk.time.lastTimestamp = vqData<T>::Traits::timestamp(values.back());
      typed->setLastValue(values.back());
      // An empty chunk takes over the whole vector without touching single samples; otherwise the
      // samples go behind those already there.
      if (chunk.samples.empty()) {
        chunk.samples = std::move(values);
      } else {
        chunk.samples.insert(chunk.samples.end(), std::make_move_iterator(values.begin()),
                             std::make_move_iterator(values.end()));
      }
    }
    // The chunk's record mirrors the path's sample-loss state of this pass.
    typed->setLastContinuousTime(timing);
  }

  std::int32_t apiLevel_;
  const ContinuousTime* timing_;
};

}  // namespace

bool isEquisampledStreamPath(const std::string& path) {
  // Each # stands for digits, so "/dev12/pids/0/stream/error" matches. The patterns are in lower
  // case, as the polled paths are.
  return detail::matchesAnyDigitsPattern(path, {"/dev#/pids/#/stream/error", "/dev#/pids/#/stream/shift",
                                                "/dev#/pids/#/stream/value", "/dev#/boxcars/#/sample"});
}

std::unique_ptr<VqNode> makeNodeFromData(const NodeConversionContext& context, NodeData& data) {
  ConverterToVqNodeHelper converter(context.apiLevel, context.timing);
  data.accept(converter);
  // Both functions stay empty if no visit above ran for the data's kind; the check comes before
  // the first call.
  if (!converter.makeNode || !converter.append) throw std::bad_function_call();
  std::unique_ptr<VqNode> node = converter.makeNode();
  if (isEquisampledStreamPath(data.path)) node->setEquisampled(true);
  node->resize(1);
  node->setPath(data.path);
  node->setTimeBase(context.session->getTimeBase(data.path));
  // These bits are kFill (1), kDetect (8) and kThrowOnLoss (4) of poll_flags; flags of 9 fill and
  // detect without throwing.
  node->setFillSampleLoss((context.flags & 1u) != 0);
  node->setDetectSampleLoss(((context.flags >> 3) & 1u) != 0);
  node->setThrowOnSampleLoss(((context.flags >> 2) & 1u) != 0);
  converter.append(*node);
  return node;
}

// Leaves the node's path, time base and sample-loss settings as they were set at its creation; the
// flags of this pass are not applied to it.
void appendDataToNode(const NodeConversionContext& context, NodeData& data, VqNode& node) {
  ConverterToVqNodeHelper converter(context.apiLevel, context.timing);
  data.accept(converter);
  if (!converter.append) throw std::bad_function_call();
  converter.append(node);
}

}  // namespace vantrel
