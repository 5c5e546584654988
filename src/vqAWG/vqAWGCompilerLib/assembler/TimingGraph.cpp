/*
 * Records a program's elements and links, times the links and writes the graph as JSON. openScope
 * puts a link on a stack of pending ones, and closeScope takes the newest, gives it a target and
 * moves it to the finished links; delays, labels and JSON concern finished links only. The element
 * list and the id set must change together, since addElement relies on the set to reject
 * duplicates. recordDelay finds a link and merge folds the delay into it.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/TimingGraph.hpp"
#include "utils/ClassicPtree.hpp"

#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace vantrel {

thread_local std::int32_t timingLinkCounter = 0;

namespace {

const char* kindName(std::int32_t kind) {
  switch (kind) {
    case TimingElement::instruction: return "inst";
    case TimingElement::condition: return "cond";
    case TimingElement::functionCall: return "func";
    case TimingElement::start: return "start";
    case TimingElement::end: return "end";
    case TimingElement::join: return "join";
    default: return "none";
  }
}

// Keeps the searches in recordDelay from circling in a loop.
bool onPath(const std::vector<std::int32_t>& path, std::int32_t id) {
  return std::find(path.begin(), path.end(), id) != path.end();
}

// Ids this far above the first one recorded are kept in the set instead of
// the bits (2 MiB of bits at most).
constexpr std::int64_t kMaxIdBits = std::int64_t{1} << 24;

// Leaves the link timed at zero, not untimed, since min becomes 0 rather than -1.
void resetDelay(TimingLink& link) {
  link.min = 0;
  link.max = 0;
  link.kind = Delay::exact;
  link.count = 0;
}

}  // namespace

TimingGraph::TimingGraph(std::int32_t clockPeriodPs) : clockPeriodPs_(clockPeriodPs) {}

void TimingGraph::addElement(const TimingElement& element) {
  // The first element with an id wins; a later one is dropped.
  if (suspended_ > 0 || hasId(element.id)) return;
  insertId(element.id);
  elements_.push_back(element);
}

std::int64_t TimingGraph::idBit(std::int32_t id) const {
  // Widened to 64 bits so that the difference of two ids cannot overflow. With base 100, id 165
  // gives offset 65, bit 1 of word 1, while id 99 goes to the set.
  const std::int64_t offset = static_cast<std::int64_t>(id) - idBase_;
  return idBaseSet_ && offset >= 0 && offset < kMaxIdBits ? offset : -1;
}

bool TimingGraph::hasId(std::int32_t id) const {
  const std::int64_t bit = idBit(id);
  if (bit < 0) return otherIds_.count(id) != 0;
  const auto word = static_cast<std::size_t>(bit / 64);
  return word < idBits_.size() && ((idBits_[word] >> (bit % 64)) & 1u) != 0;
}

void TimingGraph::insertId(std::int32_t id) {
  if (!idBaseSet_) {
    // The base stays fixed from here on, even if this id is erased, because stored bit positions
    // are relative to it.
    idBase_ = id;
    idBaseSet_ = true;
  }
  const std::int64_t bit = idBit(id);
  if (bit < 0) {
    otherIds_.insert(id);
    return;
  }
  const auto word = static_cast<std::size_t>(bit / 64);
  if (word >= idBits_.size()) idBits_.resize(word + 1, 0);
  idBits_[word] |= std::uint64_t{1} << (bit % 64);
}

void TimingGraph::eraseId(std::int32_t id) {
  const std::int64_t bit = idBit(id);
  if (bit < 0) {
    otherIds_.erase(id);
    return;
  }
  const auto word = static_cast<std::size_t>(bit / 64);
  if (word < idBits_.size()) idBits_[word] &= ~(std::uint64_t{1} << (bit % 64));
}

std::int32_t TimingGraph::openScope(const TimingElement& source, const std::string& label, bool never) {
  if (suspended_ > 0) return 0;
  TimingLink link;
  link.id = timingLinkCounter++;
  link.source = source.id;
  link.label = label;
  link.never = never;
  pending_.push_back(link);
  return link.id;
}

// Scopes close in reverse order: after opening from A and then B, the first call links B to the
// target. Either end can mark the link as never taken.
void TimingGraph::closeScope(const TimingElement& target, bool never) {
  if (suspended_ > 0 || pending_.empty()) return;
  TimingLink link = std::move(pending_.back());
  pending_.pop_back();
  link.target = target.id;
  link.never = link.never || never;
  links_.push_back(std::move(link));
}

void TimingGraph::removeElement(std::int32_t id) {
  if (suspended_ > 0) return;
  // Relies on ids rising along elements_: if the last one is smaller, the id cannot be present.
  if (elements_.empty() || elements_.back().id < id) return;
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
    if (it->id == id) {
      eraseId(id);
      elements_.erase(std::next(it).base());
      break;
    }
  }
  std::erase_if(pending_, [id](const TimingLink& link) { return link.source == id; });
  // Links into the element become pending again, keeping id, source and label, so that closeScope
  // can give them a new target. Walking backwards keeps the remaining indexes valid after an erase
  // and leaves the earliest link on top, to be closed first.
  for (std::size_t i = links_.size(); i-- > 0;) {
    if (links_[i].target == id) {
      TimingLink link = links_[i];
      link.target = 0;
      pending_.push_back(std::move(link));
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Calls nest: two of them need two calls of enable before recording resumes.
void TimingGraph::disable() { ++suspended_; }

void TimingGraph::enable() {
  if (suspended_ > 0) --suspended_;
}

// Bypasses each element whose code contains the text: with A to X to B, removing X turns the first
// link into A to B and erases the second. An empty text matches every element.
void TimingGraph::removeElementsMatching(const std::string& text) {
  for (;;) {
    auto element = std::find_if(elements_.begin(), elements_.end(),
                                [&](const TimingElement& e) { return e.code.find(text) != std::string::npos; });
    if (element == elements_.end()) return;
    const std::int32_t id = element->id;
    std::size_t i = 0;
    while (i < links_.size()) {
      if (links_[i].source != id) {
        ++i;
        continue;
      }
      // Checked afresh for each way out, since an earlier redirect can leave nothing entering the
      // element; a later way out is then kept.
      const bool entered =
          std::any_of(links_.begin(), links_.end(), [id](const TimingLink& link) { return link.target == id; });
      if (!entered) {
        ++i;
        continue;
      }
      const std::int32_t target = links_[i].target;
      for (auto& link : links_) {
        if (link.target == id) link.target = target;
      }
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    eraseId(id);
    elements_.erase(element);
  }
}

// Pending links are not searched, so a label set before closeScope has no effect.
void TimingGraph::setLinkLabel(std::int32_t linkId, const std::string& label) {
  for (auto& link : links_) {
    if (link.id == linkId) link.label = label;
  }
}

bool TimingGraph::merge(TimingLink& link, const Delay& delay) {
  if (link.min == -1) {
    link.min = delay.min;
    link.max = delay.max;
    link.kind = delay.kind;
    link.count = 1;
    return true;
  }
  if (link.kind != delay.kind || link.min != delay.min || link.max != delay.max) {
    // atLeast wins over the other kinds. Otherwise differing delays form a range: exact 4, then
    // exact 6, give 4 to 6. All four bounds enter the maximum, since an exact delay may leave max
    // at 0.
    if (link.kind == Delay::atLeast || delay.kind == Delay::atLeast) {
      link.kind = Delay::atLeast;
    } else {
      link.kind = Delay::range;
      link.max = std::max({link.min, link.max, delay.min, delay.max});
    }
    link.min = std::min(link.min, delay.min);
  }
  // The first four delays return true and the fifth false; the delay is merged either way.
  return link.count++ < 4;
}

// A direct link takes the delay even when marked never. Without one, the last link of a path takes
// it: for 5 cycles from A to C through B, A to B becomes 0 and B to C gets 5.
bool TimingGraph::recordDelay(std::int32_t from, std::int32_t to, const Delay& delay) {
  for (auto& link : links_) {
    if (link.source == from && link.target == to) return merge(link, delay);
  }

  // Forward search along the first ways out.
  std::vector<std::int32_t> path{from};
  std::int32_t current = from;
  for (std::size_t i = 0; i < links_.size();) {
    TimingLink& link = links_[i];
    if (link.never || link.source != current) {
      ++i;
      continue;
    }
    if (link.target == to) return merge(link, delay);
    if (onPath(path, link.target)) {
      ++i;
      continue;
    }
    resetDelay(link);
    path.push_back(link.target);
    current = link.target;
    i = 0;
  }
  // The forward walk missed the target, so its links, zeroed on the way, return to a minimum of
  // -1. Each pair is directly linked, so the nested call ends in its first loop.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) recordDelay(path[k], path[k + 1], Delay{-1, 0, Delay::exact});

  // Backward search along the last ways out.
  path.clear();
  current = from;
  for (std::size_t i = links_.size(); i > 0;) {
    TimingLink& link = links_[i - 1];
    if (link.never || link.source != current) {
      --i;
      continue;
    }
    if (link.target == to) return merge(link, delay);
    if (onPath(path, link.target)) {
      --i;
      continue;
    }
    resetDelay(link);
    path.push_back(link.target);
    current = link.target;
    i = links_.size();
  }
  return false;
}

std::string TimingGraph::formatDelay(std::int64_t cycles) const {
  std::int64_t ps = 0;
  if (__builtin_mul_overflow(cycles, static_cast<std::int64_t>(clockPeriodPs_), &ps)) {
    // Far beyond any real program; saturate rather than wrap.
    ps = ((cycles < 0) != (clockPeriodPs_ < 0)) ? std::numeric_limits<std::int64_t>::min()
                                                : std::numeric_limits<std::int64_t>::max();
  }
  if (ps <= 999) return std::to_string(ps) + " ps";
  std::ostringstream os;
  os.imbue(std::locale::classic());
  // Gives three significant digits: 10 cycles of 3333 ps make 33330 ps, shown as "33.3 ns".
  os.precision(3);
  const auto value = static_cast<double>(ps);
  if (ps <= 999999) {
    os << value / 1e3 << " ns";
  } else if (ps <= 999999999) {
    os << value / 1e6 << " us";
  } else if (ps <= 999999999999) {
    os << value / 1e9 << " ms";
  } else {
    os << value / 1e12 << " s";
  }
  return os.str();
}

std::string TimingGraph::toJsonString(bool pretty) const {
  namespace pt = boost::property_tree;
  pt::ptree root;
  pt::ptree elements;
  for (const auto& e : elements_) {
    pt::ptree node;
    putClassic(node, "id", e.id);
    node.put("code", e.code);
    putClassic(node, "line", e.line);
    node.put("type", kindName(e.kind));
    node.put("scope", e.scope);
    elements.push_back({"", node});
  }
  pt::ptree links;
  for (const auto& l : links_) {
    pt::ptree node;
    putClassic(node, "source", l.source);
    putClassic(node, "target", l.target);
    switch (l.kind) {
      case Delay::exact: node.put("delay", formatDelay(l.min)); break;
      case Delay::range: node.put("delay", formatDelay(l.min) + ".." + formatDelay(l.max)); break;
      case Delay::approximate:
        // Appended rather than "~" + temporary, which g++ 12 falsely flags -Wrestrict.
        node.put("delay", std::string("~").append(formatDelay(l.min)));
        break;
      case Delay::atLeast: node.put("delay", ">=" + formatDelay(l.min)); break;
      default: break;
    }
    node.put("label", l.label);
    // An untimed link, with min at -1, is written as never taken.
    node.put("never", (l.never || l.min < 0) ? "true" : "false");
    links.push_back({"", node});
  }
  root.add_child("elements", elements);
  root.add_child("links", links);
  std::ostringstream os;
  os.imbue(std::locale::classic());
  pt::write_json(os, root, pretty);
  std::string text = os.str();
  // write_json ends its output with a newline, which the compact form drops.
  if (!pretty && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace vantrel
