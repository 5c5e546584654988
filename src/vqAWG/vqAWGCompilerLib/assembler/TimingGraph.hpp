// The control structure of a compiled program as a graph: one element per
// statement or condition, one link per way control passes from one element to
// the next. The compiler records it while it evaluates, the timing analysis
// writes simulated delays onto the links, and it is written out as JSON.
#pragma once

#include <cstdint>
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

  const std::vector<TimingElement>& elements() const { return elements_; }
  const std::vector<TimingLink>& links() const { return links_; }
  const std::vector<TimingLink>& pendingLinks() const { return pending_; }

 private:
  static bool merge(TimingLink& link, const Delay& delay);

  std::vector<TimingElement> elements_;
  std::unordered_set<std::int32_t> elementIds_;  // the ids in elements_
  std::vector<TimingLink> links_;
  std::int32_t clockPeriodPs_;
  std::vector<TimingLink> pending_;
  std::int32_t suspended_ = 0;
};

}  // namespace vantrel
