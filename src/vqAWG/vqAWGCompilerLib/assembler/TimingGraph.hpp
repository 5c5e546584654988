// The control structure of a compiled program as a graph: one element per
// statement or condition, one link per way control passes from one element to
// the next. The compiler records it while it evaluates, the timing analysis
// writes simulated delays onto the links, and it is written out as JSON.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"

namespace vantrel {

struct TimingElement {
  enum Kind : std::int32_t { instruction = 0, condition = 1, functionCall = 2, start = 3, end = 4, join = 5 };

  std::int32_t id = 0;
  std::int32_t kind = instruction;
  std::string code;
  std::string scope;
  std::int32_t line = 0;
};

struct Delay {
  enum Kind : std::uint32_t { exact = 0, range = 1, approximate = 2, atLeast = 3 };

  std::int64_t min = 0;
  std::int64_t max = 0;
  std::uint32_t kind = exact;
};

struct TimingLink {
  std::int32_t id = 0;
  std::int32_t source = 0;
  std::int32_t target = 0;  // 0 while pending
  std::string label;
  std::int64_t min = -1;  // -1: not yet timed
  std::int64_t max = 0;
  std::uint32_t kind = Delay::exact;
  std::int32_t count = 0;
  bool never = false;
};

// Ids of links; like the element ids, never reset within a thread.
extern thread_local std::int32_t timingLinkCounter;

class TimingGraph {
 public:
  explicit TimingGraph(std::int32_t clockPeriodPs);
  // From the device constants (clockPeriodPs).
  explicit TimingGraph(const DeviceConstants& constants)
      : TimingGraph(static_cast<std::int32_t>(constants.clockPeriodPs)) {}

  // Recording; each does nothing while recording is suspended.
  void addElement(const TimingElement& element);
  std::int32_t openScope(const TimingElement& source, const std::string& label, bool never);
  void closeScope(const TimingElement& target, bool never);
  void removeElement(std::int32_t id);
  void disable();
  void enable();

  void removeElementsMatching(const std::string& text);
  void setLinkLabel(std::int32_t linkId, const std::string& label);
  // Records a delay between two elements; false once the analysis has met
  // the same link often enough to stop following the path.
  bool recordDelay(std::int32_t from, std::int32_t to, const Delay& delay);
  std::string formatDelay(std::int64_t cycles) const;
  std::string toJsonString(bool pretty) const;

  // Both grow by one record per statement of a program: block storage keeps
  // a long program's graph from being moved and copied as it grows.
  const std::deque<TimingElement>& elements() const { return elements_; }
  const std::deque<TimingLink>& links() const { return links_; }
  const std::vector<TimingLink>& pendingLinks() const { return pending_; }

 private:
  static bool merge(TimingLink& link, const Delay& delay);

  // The ids in elements_. The compiler hands them out in increasing order,
  // so they are kept as bits from the first id recorded on; ids below it or
  // far above it go to a set.
  bool hasId(std::int32_t id) const;
  void insertId(std::int32_t id);
  void eraseId(std::int32_t id);
  // Bit position of an id in idBits_, or -1 when the id belongs to otherIds_.
  std::int64_t idBit(std::int32_t id) const;

  std::deque<TimingElement> elements_;
  std::vector<std::uint64_t> idBits_;
  std::int32_t idBase_ = 0;
  bool idBaseSet_ = false;
  std::unordered_set<std::int32_t> otherIds_;
  std::deque<TimingLink> links_;
  std::int32_t clockPeriodPs_;
  std::vector<TimingLink> pending_;
  std::int32_t suspended_ = 0;
};

}  // namespace vantrel
