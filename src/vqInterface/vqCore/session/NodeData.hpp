// One decoded unit of polled data, as the command processor hands it on: a
// raw event (pointing into the session's receive buffer, valid until the
// next poll of that session) or a vector of decoded records of one kind.
// Visitors take the records by mutable reference and may move them away.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event/VQEvent.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"

namespace vantrel {

class NodeDataVisitor {
 public:
  virtual void visit(const VQEvent&) {}
  virtual void visit(std::vector<CoreDemodSample>&) {}
  virtual void visit(std::vector<CoreVectorData>&) {}
  virtual void visit(std::vector<XlsWaveformVectorData>&) {}
  virtual void visit(std::vector<XlsResultLoggerVectorData>&) {}
  virtual void visit(std::vector<XlsScopeVectorData>&) {}
  virtual void visit(std::vector<XlsDemodulatorVectorData>&) {}

 protected:
  NodeDataVisitor() = default;
  NodeDataVisitor(const NodeDataVisitor&) = default;
  NodeDataVisitor& operator=(const NodeDataVisitor&) = default;
  ~NodeDataVisitor() = default;
};

class NodeData {
 public:
  explicit NodeData(std::string lowerCasePath) : path(std::move(lowerCasePath)) {}
  virtual ~NodeData() = default;
  NodeData(const NodeData&) = delete;
  NodeData& operator=(const NodeData&) = delete;

  virtual void accept(NodeDataVisitor& visitor) = 0;

  std::string path;  // lower-cased event path
};

// The raw event itself, not a copy.
class VqEventHolder final : public NodeData {
 public:
  VqEventHolder(std::string lowerCasePath, const VQEvent& event) : NodeData(std::move(lowerCasePath)), event(&event) {}
  void accept(NodeDataVisitor& visitor) override { visitor.visit(*event); }

  const VQEvent* event;
};

template <class T>
class NodeDataHolder final : public NodeData {
 public:
  NodeDataHolder(std::string lowerCasePath, std::vector<T> values)
      : NodeData(std::move(lowerCasePath)), values(std::move(values)) {}
  void accept(NodeDataVisitor& visitor) override { visitor.visit(values); }

  std::vector<T> values;
};

// The per-path deserializer: turns the events of one path into NodeData,
// null while a multi-part value is still incomplete.
class VqEventProcessor {
 public:
  virtual ~VqEventProcessor() = default;
  virtual std::unique_ptr<NodeData> process(const VQEvent& event) = 0;
};

// Hands every event on as it is.
class VqEventIdentityProcessor final : public VqEventProcessor {
 public:
  std::unique_ptr<NodeData> process(const VQEvent& event) override;
};

}  // namespace vantrel
