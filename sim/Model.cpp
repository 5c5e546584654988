/*
 * Builds the node tree from the configuration, resolves paths and patterns against it, and carries
 * reads and writes between nodes and wire frames. Nodes sit in one ordered map keyed by lower-case
 * path, and a node's device number leads to the DeviceState that holds its frequency and spacing
 * histories. A write passes check first, which changes nothing, and then apply, which stores the
 * value, clamps it and updates what depends on it from the given tick on. valueFrames and
 * echoFrame then serialise the stored result, so they show the value after clamping.
 */
#include "sim/Model.hpp"
#include "api/common/AsciiCase.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <locale>
#include <numbers>
#include <set>
#include <sstream>

namespace vantrel::sim {

namespace {

// Text for the Type entry of listJson. Kinds whose samples are plain numbers share the text of the
// scalar kind, so the text alone does not tell a stream from a setting; the Properties entry does.
const char* typeName(NodeKind k) {
  switch (k) {
    case NodeKind::Integer: return "Integer (64 bit)";
    case NodeKind::Double: return "Double";
    case NodeKind::Complex: return "Complex Double";
    case NodeKind::String: return "String";
    case NodeKind::Bytes: return "Byte Array";
    case NodeKind::Vector: return "Vector";
    case NodeKind::DemodStream: return "Demodulator Sample";
    case NodeKind::AuxStream: return "Auxiliary Input Sample";
    case NodeKind::DioStream: return "DIO Sample";
    case NodeKind::DoubleStream: return "Double";
    case NodeKind::IntegerStream: return "Integer (64 bit)";
    case NodeKind::ScopeWave: return "Scope Wave";
    case NodeKind::ImpedanceStream: return "Impedance Sample";
    case NodeKind::CounterStream: return "Counter Sample";
    case NodeKind::BoxcarStream: return "Double";
    case NodeKind::XlsDemodStream: return "Demodulator Vector";
    case NodeKind::PidErrorStream: return "Double";
  }
  return "";
}

// Quotes and backslashes get a backslash, and bytes below 0x20 become a four-digit escape, so a
// newline ends in 000a. Bytes from 0x80 up pass unchanged, which leaves UTF-8 text intact.
std::string jsonEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      // Six characters and the terminating null need 7 of the 8 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// Node paths and device ids are kept in lower case and listed in upper case. Lookups convert with
// this function first, which is what makes paths case-insensitive.
std::string Model::lower(std::string s) {
  for (auto& c : s) c = vantrel::asciiLower(c);
  return s;
}

std::string Model::upper(std::string s) {
  for (auto& c : s) c = vantrel::asciiUpper(c);
  return s;
}

// '*' matches any run of characters, '/' included. Iterative with one
// backtrack point, so patterns cannot blow up.
bool Model::globMatch(const char* p, const char* t) {
  // star remembers the latest '*' in the pattern, and mark the text position up to which that star
  // has matched so far.
  const char* star = nullptr;
  const char* mark = nullptr;
  while (*t) {
    if (*p == '*') {
      star = p++;
      mark = t;
    } else if (*p == *t) {
      ++p;
      ++t;
    } else if (star) {
      // On a mismatch the latest star takes one more character and matching resumes behind it.
      // With "a*c" against "abbc" the star takes "b", then "bb", and then 'c' matches. Earlier
      // stars need no retry, since the latest one can absorb whatever they could.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

// An empty device list is replaced by one default device, so devices_ has at least one entry after
// construction. apply relies on that when it takes device 0 as a stand-by for /vq nodes. The
// default must be in place before addVqBranch, which lists the configured serials.
Model::Model(const SimConfig& config) : config_(config) {
  if (config_.devices.empty()) config_.devices.push_back(DeviceSetup{"dev1234", "VRXDT", {}, true, {}});
  addVqBranch();
  for (std::size_t i = 0; i < config_.devices.size(); ++i) addDevice(static_cast<int>(i));
}

// The path must already be lower case, or find will not reach the node. Adding an existing path
// resets its kind, device and read-only flag but keeps its value, keywords and texts. The returned
// reference stays valid while further nodes are added, because std::map does not move its
// elements.
Node& Model::add(const std::string& path, NodeKind kind, int device, bool readOnly) {
  Node& n = nodes_[path];
  n.path = path;
  n.kind = kind;
  n.device = device;
  // Relies on the order of NodeKind: the kinds from DemodStream on are streams, and streams are
  // read-only whatever the caller asks for.
  n.readOnly = readOnly || kind >= NodeKind::DemodStream;
  return n;
}

// These nodes carry device -1, so they stay visible whether or not a device is connected.
void Model::addVqBranch() {
  auto& rev = add("/vq/about/revision", NodeKind::Integer, -1, true);
  rev.i = static_cast<std::int64_t>(config_.revision);
  rev.description = "Revision of the data server.";
  add("/vq/about/version", NodeKind::String, -1, true).bytes = config_.versionText;
  auto& cb = add("/vq/clockbase", NodeKind::Double, -1, true);
  cb.d = config_.clockbase;
  cb.unit = "Hz";
  std::string connected, visible;
  for (const auto& d : config_.devices) {
    visible += (visible.empty() ? "" : ",") + upper(d.serial);
    if (d.connected) connected += (connected.empty() ? "" : ",") + upper(d.serial);
  }
  add("/vq/devices/connected", NodeKind::String, -1, true).bytes = connected;
  add("/vq/devices/visible", NodeKind::String, -1, true).bytes = visible;
  addMdsGroupNodes();
}

// For device "dev1234", k = 0 and leaf "rate" this gives "/dev1234/demods/0/rate". k is not
// checked against the number of demodulators.
std::string Model::demodNode(const DeviceState& dev, int k, const char* leaf) const {
  return "/" + dev.id + "/demods/" + std::to_string(k) + "/" + leaf;
}

// Fills a local DeviceState while adding the nodes, and moves it into devices_ near the end. The
// index must equal the position it gets there, because the nodes store it as their device number.
void Model::addDevice(int index) {
  DeviceState dev;
  dev.params = config_.devices[static_cast<std::size_t>(index)];
  dev.id = lower(dev.params.serial);
  dev.family = familyOfType(dev.params.type);
  dev.timeOffset = dev.params.timeOffsetTicks;
  const bool mf = std::any_of(dev.params.options.begin(), dev.params.options.end(),
                              [](const std::string& o) { return upper(o) == "MF"; });
  // The option "MF", in any case, raises the oscillator count from 2 to 4. That count also bounds
  // oscselect in apply.
  dev.oscs = mf ? 4 : 2;
  dev.demods = 8;
  const std::string base = "/" + dev.id + "/";
  auto text = [&](const std::string& p, const std::string& v) {
    add(base + p, NodeKind::String, index, true).bytes = v;
  };
  text("features/devtype", dev.params.type);
  std::string opts;
  for (const auto& o : dev.params.options) opts += (opts.empty() ? "" : "\n") + o;
  text("features/options", opts);
  text("features/serial", dev.id);
  // Seconds per tick, the inverse of the clockbase.
  add(base + "system/properties/timebase", NodeKind::Double, index, true).d = 1.0 / config_.clockbase;
  add(base + "system/properties/maxdemodrate", NodeKind::Double, index, true).d = config_.maxDemodRate;
  auto& label = add(base + "system/label", NodeKind::String, index);
  label.timestamped = true;
  add(base + "system/blob", NodeKind::Bytes, index);
  auto& time = add(base + "status/time", NodeKind::Integer, index, true);
  time.timestamped = true;
  add(base + "status/echowrite", NodeKind::Integer, index);
  add(base + "status/echoread", NodeKind::Integer, index, true);

  for (int j = 0; j < dev.oscs; ++j) {
    auto& f = add(base + "oscs/" + std::to_string(j) + "/freq", NodeKind::Double, index);
    f.index = j;
    f.d = 10e3 * (j + 1);
    f.unit = "Hz";
  }
  // Spacing in ticks for a rate near 1674.107 per second, but no closer than the fastest rate
  // allows. With a clockbase of 60 MHz this is 35840 ticks. The rate node below is computed back
  // from the rounded spacing, so the two agree.
  const std::uint64_t defaultSpacing =
      std::max<std::uint64_t>(minSpacing(), static_cast<std::uint64_t>(std::llround(config_.clockbase / 1674.107)));
  for (int k = 0; k < dev.demods; ++k) {
    const std::string p = "demods/" + std::to_string(k) + "/";
    // Sets the node's index to the demodulator number, which streamSpacing and valueFrames use to
    // pick the matching history.
    auto mk = [&](const char* leaf, NodeKind kind) -> Node& {
      Node& n = add(base + p + leaf, kind, index);
      n.index = k;
      return n;
    };
    mk("enable", NodeKind::Integer).i = k < 2 ? 1 : 0;
    auto& rate = mk("rate", NodeKind::Double);
    rate.d = config_.clockbase / static_cast<double>(defaultSpacing);
    rate.unit = "1/s";
    mk("order", NodeKind::Integer).i = 4;
    mk("timeconstant", NodeKind::Double).d = 0.01;
    mk("harmonic", NodeKind::Integer).i = 1;
    // Spreads the demodulators over the oscillators in turn: with two oscillators, demodulators 0
    // to 3 select 0, 1, 0, 1.
    mk("oscselect", NodeKind::Integer).i = k % dev.oscs;
    mk("sample", NodeKind::DemodStream).description = "Demodulator sample stream.";
    dev.demodSpacing.emplace_back();
    // History::at needs at least one point, so the spacing gets one at tick 0. The frequency
    // history starts empty and gets its first point from recomputeDemodFreq below.
    dev.demodSpacing.back().set(0, defaultSpacing);
    dev.demodFreq.emplace_back();
  }
  for (int a = 0; a < 2; ++a) {
    const std::string aux = base + "auxins/" + std::to_string(a) + "/";
    add(aux + "sample", NodeKind::AuxStream, index).index = a;
    // Gives 0.1 and 0.2, the same values the auxiliary and demodulator samples carry when the
    // device model is off.
    add(aux + "values/0", NodeKind::Double, index, true).d = 0.1 * (a + 1);
  }
  add(base + "dios/0/input", NodeKind::DioStream, index);
  add(base + "dios/0/output", NodeKind::Integer, index);
  add(base + "dios/0/drive", NodeKind::Integer, index);
  auto& range = add(base + "sigins/0/range", NodeKind::Double, index);
  range.d = 1.0;
  range.timestamped = true;
  auto& on = add(base + "sigouts/0/on", NodeKind::Integer, index);
  // Lets a client write the text "on" or "off" instead of a number. Keys must be lower case,
  // because check and apply lower the written text before looking it up.
  on.keywords = {{"off", 0}, {"on", 1}};
  add(base + "qas/0/rotations/0", NodeKind::Complex, index).c = {1.0, 0.0};
  // Lowered here because add takes the path as it stands.
  for (const auto& relative : dev.params.extraIntegerSettings) add(base + lower(relative), NodeKind::Integer, index);
  for (int w = 0; w < 2; ++w) {
    auto& v = add(base + "awgs/0/waveform/waves/" + std::to_string(w), NodeKind::Vector, index);
    v.elementType = 1;
  }
  add(base + "stats/physical/temperatures/0", NodeKind::DoubleStream, index);
  add(base + "cnts/0/value", NodeKind::IntegerStream, index);
  add(base + "scopes/0/wave", NodeKind::ScopeWave, index).description = "Scope shots.";

  devices_.push_back(std::move(dev));
  // Must follow the push_back: recomputeDemodFreq looks nodes up with find, and the visibility
  // test there indexes devices_ by the node's device number.
  for (int k = 0; k < devices_.back().demods; ++k) recomputeDemodFreq(devices_.back(), k, 0);
  if (modelEnabled()) addModelNodes(index);
  if (config_.pid.enabled) addPidNodes(index);
  addAwgNodes(index);
  addMdsNodes(index);
}

// Smallest sample spacing in ticks that does not exceed the maximum rate: a quotient of 60.3 gives
// 61. Subtracting 1e-9 keeps an exact quotient that floating point left a hair above 60 from
// becoming 61. The result is at least 1, so it can serve as a divisor.
std::uint64_t Model::minSpacing() const {
  return std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(config_.clockbase / config_.maxDemodRate - 1e-9)));
}

bool Model::visible(const Node& n) const {
  // The test for a negative device comes before the lookup, since -1 is no index into devices_.
  return !n.hidden && (n.device < 0 || devices_[static_cast<std::size_t>(n.device)].params.connected);
}

// A hidden node and a node of a disconnected device give null just like an unknown path, so
// callers cannot tell these cases apart.
Node* Model::find(const std::string& path) {
  auto it = nodes_.find(lower(path));
  if (it == nodes_.end() || !visible(it->second)) return nullptr;
  return &it->second;
}

// Results come in path order, the order of the map. No match gives an empty vector.
std::vector<Node*> Model::expand(const std::string& path) {
  std::vector<Node*> out;
  std::string p = lower(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/";
  // A pattern is tested against the full path of the nodes in the whole tree, so it has to cover
  // the path from the leading slash to the leaf.
  if (p.find('*') != std::string::npos) {
    for (auto& [k, n] : nodes_)
      if (visible(n) && globMatch(p.c_str(), k.c_str())) out.push_back(&n);
    return out;
  }
  if (Node* n = find(p)) return {n};
  // The closing slash keeps "/dev1234/demods/1" from also matching nodes below
  // "/dev1234/demods/10".
  const std::string prefix = p == "/" ? "/" : p + "/";
  // Paths with a common prefix are neighbours in the ordered map, so the loop starts at the first
  // one and stops at the first path outside the branch.
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    if (visible(it->second)) out.push_back(&it->second);
  return out;
}

// Flags: 1 recursive, 2 absolute paths, 4 leaves only, 8 settings only,
// 0x10 streaming only, 0x20 subscribed only, 0x80 exclude streaming.
std::vector<std::string> Model::list(const std::string& path, std::uint32_t flags,
                                     const std::vector<std::string>& subscribed) {
  std::string p = lower(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/";
  const bool recursive = flags & 1, absolute = flags & 2, leavesOnly = flags & 4;
  // Tests leaves only. The subscribed list must be sorted and in lower case, because it is
  // searched by bisection for the node's stored path.
  auto keep = [&](const Node& n) {
    if ((flags & 8) && (n.readOnly || n.isStream())) return false;
    if ((flags & 0x10) && !n.isStream()) return false;
    if ((flags & 0x80) && n.isStream()) return false;
    if ((flags & 0x20) && !std::binary_search(subscribed.begin(), subscribed.end(), n.path)) return false;
    return true;
  };
  // With a filter active no branch names are listed, as keep has no answer for a branch.
  const bool filtered = flags & (8 | 0x10 | 0x20 | 0x80);
  std::vector<std::string> out;
  const bool wildcard = p.find('*') != std::string::npos;
  // Pattern matches are listed with absolute paths whether or not flag 2 is set.
  if (wildcard) {
    for (Node* n : expand(p))
      if (keep(*n)) out.push_back(upper(n->path));
    return out;
  }
  if (Node* n = find(p)) {
    // Without the absolute flag a leaf is listed by its last segment: "/dev1234/status/time" gives
    // "TIME".
    if (keep(*n)) out.push_back(absolute ? upper(n->path) : upper(n->path.substr(n->path.rfind('/') + 1)));
    return out;
  }
  const std::string prefix = p == "/" ? "/" : p + "/";
  std::set<std::string> seen;
  for (Node* n : expand(p)) {
    // The path itself is no leaf at this point, so what expand returns starts with the prefix and
    // the cut leaves the part below the branch.
    const std::string rest = n->path.substr(prefix.size());
    if (recursive) {
      if (!keep(*n)) continue;
      if (!leavesOnly && !filtered) {
        // Branches on the way to the leaf, each once.
        for (std::size_t pos = rest.find('/'); pos != std::string::npos; pos = rest.find('/', pos + 1)) {
          // For "demods/0/rate" this yields "demods" and then "demods/0"; the leaf itself follows
          // after the loop.
          const std::string branch = rest.substr(0, pos);
          if (seen.insert(branch).second) out.push_back(upper(absolute ? prefix + branch : branch));
        }
      }
      out.push_back(upper(absolute ? n->path : rest));
    } else {
      const auto slash = rest.find('/');
      // A leaf directly below the branch has no slash, and the cut at npos then keeps the whole
      // name.
      const std::string child = rest.substr(0, slash);
      // A direct leaf is subject to the filters, while a deeper one stands for its branch, which
      // is dropped when only leaves or filtered nodes are wanted.
      if (slash == std::string::npos ? !keep(*n) : (leavesOnly || filtered)) continue;
      if (seen.insert(child).second) out.push_back(upper(absolute ? prefix + child : child));
    }
  }
  return out;
}

// Takes several paths separated by commas and forces the recursive, absolute and leaves-only
// flags. Leaves are collected in a set, so overlapping paths list a node once. When nothing
// matches, the result is an empty string, not an empty JSON object.
std::string Model::listJson(const std::string& paths, std::uint32_t flags, const std::vector<std::string>& subscribed) {
  std::set<std::string> leaves;
  std::stringstream ss(paths);
  ss.imbue(std::locale::classic());
  std::string one;
  while (std::getline(ss, one, ',')) {
    for (const auto& e : list(one, flags | 1 | 2 | 4, subscribed)) leaves.insert(lower(e));
  }
  if (leaves.empty()) return {};
  std::string out = "{\n";
  bool first = true;
  for (const auto& path : leaves) {
    Node* n = find(path);
    if (!n) continue;
    const std::string up = upper(path);
    std::string props = "Read";
    if (!n->readOnly) props += ", Write, Setting";
    if (n->isStream()) props += ", Stream";
    out += first ? "" : ",\n";
    first = false;
    out += " \"" + jsonEscape(up) + "\": {\n  \"Node\": \"" + jsonEscape(up) + "\",\n  \"Description\": \"" +
           jsonEscape(n->description) + "\",\n  \"Properties\": \"" + props + "\",\n  \"Type\": \"" +
           typeName(n->kind) + "\",\n  \"Unit\": \"" + jsonEscape(n->unit.empty() ? "None" : n->unit) + "\"";
    if (!n->keywords.empty()) {
      out += ",\n  \"Options\": {";
      bool f = true;
      for (const auto& [k, v] : n->keywords) {
        // The number is the key and the keyword its text, so the sigouts switch gives "Options":
        // {"0": "off", "1": "on"}.
        out += (f ? "" : ", ") + std::string("\"") + std::to_string(v) + "\": \"" + jsonEscape(k) + "\"";
        f = false;
      }
      out += "}";
    }
    out += "\n }";
  }
  out += "\n}\n";
  return out;
}

// Decides about a write without changing the node. A refusal carries either an error code or a
// status of 0, 3 or 4; a status left at 1 with no error code goes with an accepted write.
WriteCheck Model::check(const WriteRequest& w) {
  WriteCheck r;
  Node* n = find(w.path);
  if (!n || n->isStream()) {
    // A stream exists but cannot be written, so it is reported as read-only, while an unknown path
    // gets status 0.
    if (n) {
      r.errorCode = wire::CodeReadOnly;
      r.errorText = "Attempt to set a read-only node: " + lower(w.path);
      return r;
    }
    r.status = 0;  // not found
    return r;
  }
  if (n->readOnly) {
    r.errorCode = wire::CodeReadOnly;
    r.errorText = "Attempt to set a read-only node: " + n->path;
    return r;
  }
  switch (w.kind) {
    case WriteKind::Integer:
    case WriteKind::Double:
      // A numeric write to a complex node passes: apply stores it as the real part with a zero
      // imaginary part.
      if (n->kind == NodeKind::String || n->kind == NodeKind::Bytes || n->kind == NodeKind::Vector) {
        r.errorCode = wire::CodeNotSupported;
        r.errorText = "Numeric write to a non-numeric node: " + n->path;
        return r;
      }
      break;
    case WriteKind::Complex:
      if (n->kind != NodeKind::Complex) {
        r.errorCode = wire::CodeNotSupported;
        r.errorText = "Complex write to a node that is not complex: " + n->path;
        return r;
      }
      break;
    case WriteKind::Bytes:
      // Text for an integer node is accepted only as one of its keywords. This lookup is what lets
      // apply use keywords.at without an exception; an integer node without keywords falls to the
      // type mismatch below.
      if (n->kind == NodeKind::Integer && !n->keywords.empty()) {
        if (!n->keywords.count(lower(w.bytes))) r.status = 3;  // invalid keyword
      } else if (n->kind != NodeKind::String && n->kind != NodeKind::Bytes) {
        r.status = 4;  // type mismatch
      }
      if (r.status != 1) return r;
      break;
    case WriteKind::Vector:
      if (n->kind != NodeKind::Vector) {
        r.errorCode = wire::CodeNotSupported;
        r.errorText = "Vector write to a node that is not a vector: " + n->path;
        return r;
      }
      break;
  }
  r.ok = true;
  return r;
}

// Records oscillator frequency times harmonic from the tick on: an oscillator at 20 kHz and
// harmonic 3 give 60 kHz. If the demodulator's settings are not visible, the history stays as it
// is.
void Model::recomputeDemodFreq(DeviceState& dev, int k, std::uint64_t tick) {
  const Node* sel = find(demodNode(dev, k, "oscselect"));
  const Node* harm = find(demodNode(dev, k, "harmonic"));
  if (!sel || !harm) return;
  // The count test comes first because operator[] on the map would create a node for a missing
  // path. A missing oscillator counts as frequency 0.
  const Node* osc = nodes_.count("/" + dev.id + "/oscs/" + std::to_string(sel->i) + "/freq")
                        ? &nodes_["/" + dev.id + "/oscs/" + std::to_string(sel->i) + "/freq"]
                        : nullptr;
  dev.demodFreq[static_cast<std::size_t>(k)].set(tick, (osc ? osc->d : 0.0) * static_cast<double>(harm->i));
}

// Expects a write that check has accepted. The order matters: the raw value is stored first, then
// clamped, and only then do derived values read it back from the node.
Node* Model::apply(const WriteRequest& w, std::uint64_t tick) {
  Node* n = find(w.path);
  if (!n) return nullptr;
  // A /vq node has device -1. The reference is then bound to device 0 and goes unused, as the
  // function returns before the device steps.
  auto& dev = devices_[static_cast<std::size_t>(std::max(n->device, 0))];
  const std::string leaf = n->path.substr(n->path.rfind('/') + 1);
  switch (w.kind) {
    case WriteKind::Integer:
    case WriteKind::Double: {
      const double v = w.kind == WriteKind::Integer ? static_cast<double>(w.i) : w.re;
      if (n->kind == NodeKind::Integer) {
        // An integer write keeps its own 64-bit value, because the detour through double would
        // round numbers beyond 2^53. A double is rounded to the nearest integer, so 2.5 becomes 3.
        n->i = w.kind == WriteKind::Integer ? w.i : static_cast<std::int64_t>(std::llround(v));
      } else if (n->kind == NodeKind::Double) {
        n->d = v;
      } else {
        n->c = {v, 0.0};
      }
      break;
    }
    case WriteKind::Complex: n->c = {w.re, w.im}; break;
    case WriteKind::Bytes:
      if (n->kind == NodeKind::Integer)
        n->i = n->keywords.at(lower(w.bytes));
      else
        n->bytes = w.bytes;
      break;
    case WriteKind::Vector:
      n->bytes = w.bytes;
      n->elementType = w.elementType;
      break;
  }
  n->changedTick = tick;
  if (n->device < 0) {
    applyMdsGroup(*n, tick);
    return n;
  }
  applyAwg(*n, tick);
  applyMds(*n, dev, leaf, tick);
  // Device behaviour: limits, derived frequencies and sample spacings.
  const bool demodNodeChanged = n->path.find("/demods/") != std::string::npos;
  if (demodNodeChanged && leaf == "harmonic") n->i = std::clamp<std::int64_t>(n->i, 1, 1023);
  if (demodNodeChanged && leaf == "oscselect") n->i = std::clamp<std::int64_t>(n->i, 0, dev.oscs - 1);
  if (demodNodeChanged && leaf == "order") n->i = std::clamp<std::int64_t>(n->i, 1, 8);
  if (demodNodeChanged && leaf == "enable") n->i = n->i != 0 ? 1 : 0;
  if (demodNodeChanged && leaf == "timeconstant" && !modelEnabled()) n->d = std::max(n->d, 1e-7);
  if (demodNodeChanged && leaf == "rate") {
    // A rate that is zero, negative or not finite is taken as 1 per second, which keeps the
    // division below well defined.
    const double rate = std::isfinite(n->d) && n->d > 0 ? n->d : 1.0;
    const double raw = std::round(config_.clockbase / rate);
    // Clamped while still a double, since converting a value outside the integer's range is
    // undefined. With a 60 MHz clockbase a rate of 1700 gives 35294.1, so 35294 ticks, and the
    // node then reads about 1700.006.
    const auto spacing = std::clamp<double>(raw, static_cast<double>(minSpacing()), 1e15);
    auto s = static_cast<std::uint64_t>(spacing);
    if (modelEnabled() && dev.family == FamilyXls) {
      // XLS vectors state the spacing in periods of the maximum rate.
      const std::uint64_t f = xlsIntervalFactor();
      // Rounds to the nearest multiple of f, and at least to f itself: with f = 10 a spacing of 26
      // becomes 30, and 4 becomes 10 instead of 0.
      s = std::max<std::uint64_t>(f, (s + f / 2) / f * f);
    }
    n->d = config_.clockbase / static_cast<double>(s);  // the rate the device really runs at
    dev.demodSpacing[static_cast<std::size_t>(n->index)].set(tick, s);
  }
  // Has to come after the clamps, because it reads harmonic and oscselect from the nodes.
  if (demodNodeChanged && (leaf == "harmonic" || leaf == "oscselect")) recomputeDemodFreq(dev, n->index, tick);
  // The 2 stands for the slashes on either side of the device id, so the PID code gets the path
  // below the device.
  if (config_.pid.enabled) applyPid(*n, dev, n->path.substr(dev.id.size() + 2));
  if (modelEnabled()) applyModel(*n, dev, leaf, tick);
  if (n->path.find("/oscs/") != std::string::npos && leaf == "freq") {
    // A negative frequency is kept only with the device model on; a value that is not finite
    // becomes 0 in either case.
    if (!std::isfinite(n->d) || (n->d < 0 && !modelEnabled())) n->d = 0;
    // Any demodulator may have this oscillator selected, so all of them are recomputed.
    for (int k = 0; k < dev.demods; ++k) recomputeDemodFreq(dev, k, tick);
  }
  if (leaf == "echowrite") {
    Node* echo = find("/" + dev.id + "/status/echoread");
    if (echo) {
      echo->i = n->i;
      echo->changedTick = tick;
    }
  }
  if (modelEnabled()) {
    for (int k = 0; k < dev.demods; ++k) updateFilter(dev, k, tick);
    // The maximum keeps the value from moving back when a write comes with an older tick.
    dev.lastApplyTick = std::max(dev.lastApplyTick, tick);
    if (Node* sync = nodeOf(dev, "raw/stats/sync")) {
      sync->i = static_cast<std::int64_t>(dev.lastApplyTick);
      sync->changedTick = dev.lastApplyTick;
    }
  }
  return n;
}

// Ticks between two samples of a stream. The node must belong to a device, as its number is used
// as an index. The fixed rates are floored at 1 tick, so those results can be divided by.
std::uint64_t Model::streamSpacing(const Node& n, std::uint64_t tick) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  switch (n.kind) {
    case NodeKind::DemodStream:
    case NodeKind::XlsDemodStream: return dev.demodSpacing[static_cast<std::size_t>(n.index)].at(tick);
    case NodeKind::ImpedanceStream: {
      // An impedance unit samples at the rate of its current demodulator.
      auto it = nodes_.find("/" + dev.id + "/imps/" + std::to_string(n.index) + "/current/demodselect");
      // Falls back to demodulator 0 when the selector is missing, and clamps its value so that it
      // stays a valid index.
      const auto k = it == nodes_.end() ? 0 : std::clamp<std::int64_t>(it->second.i, 0, dev.demods - 1);
      return dev.demodSpacing[static_cast<std::size_t>(k)].at(tick);
    }
    case NodeKind::CounterStream:
    case NodeKind::BoxcarStream:
    case NodeKind::AuxStream:
    // 1000 samples per second, which is 60000 ticks at a 60 MHz clockbase.
    case NodeKind::DioStream: return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(config_.clockbase / 1000.0));
    case NodeKind::IntegerStream:
      return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(config_.clockbase / 100.0));
    case NodeKind::PidErrorStream: return pidStreamSpacing(n);
    default: return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(config_.clockbase / 10.0));
  }
}

// Writes one 64-byte record, so out must have room for that. Both paths use the same layout: tick
// at 0, x and y at 8 and 16, frequency at 24, phase at 32, two 32-bit words at 40 and 44, and the
// auxiliary values at 48 and 56. Copying by memcpy puts no alignment demand on out.
void Model::fillDemodSample(const Node& n, std::uint64_t tick, double freq, char* out) const {
  if (modelEnabled()) {
    const auto& dev = devices_[static_cast<std::size_t>(n.device)];
    const auto v = demodValue(dev, n.index, tick);
    const double x = v.real(), y = v.imag();
    // Oscillator phase as if the frequency had always been the current one.
    const double cycles = freq * static_cast<double>(tick) / config_.clockbase;
    // Only the fraction of a cycle counts, so the phase lies between 0 and two pi. At 10 kHz, tick
    // 61500 and a 60 MHz clockbase there are 10.25 cycles, which gives pi/2.
    const double phase = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
    const std::uint32_t dio = dioBits(dev, tick), trigger = triggerBits(dev, tick);
    const std::string aux = "/" + dev.id + "/auxins/0/sample";
    const Node* auxNode = nullptr;
    if (auto it = nodes_.find(aux); it != nodes_.end()) auxNode = &it->second;
    const double aux0 = auxNode ? auxValue(*auxNode, tick, 0) : 0.0;
    const double aux1 = auxNode ? auxValue(*auxNode, tick, 1) : 0.0;
    std::memcpy(out, &tick, 8);
    std::memcpy(out + 8, &x, 8);
    std::memcpy(out + 16, &y, 8);
    std::memcpy(out + 24, &freq, 8);
    std::memcpy(out + 32, &phase, 8);
    std::memcpy(out + 40, &dio, 4);
    std::memcpy(out + 44, &trigger, 4);
    std::memcpy(out + 48, &aux0, 8);
    std::memcpy(out + 56, &aux1, 8);
    return;
  }
  // Without the device model the output is constant and differs by demodulator: index 2 gives
  // amplitude 0.003 at phase 0.2.
  const double amp = 1e-3 * (n.index + 1);
  const double phase = 0.1 * n.index;
  const double x = amp * std::cos(phase), y = amp * std::sin(phase);
  std::uint32_t bits = 0;
  auto it = nodes_.find("/" + devices_[static_cast<std::size_t>(n.device)].id + "/dios/0/output");
  if (it != nodes_.end()) bits = static_cast<std::uint32_t>(it->second.i);
  const std::uint32_t trigger = 0;
  const double aux0 = 0.1, aux1 = 0.2;
  std::memcpy(out, &tick, 8);
  std::memcpy(out + 8, &x, 8);
  std::memcpy(out + 16, &y, 8);
  std::memcpy(out + 24, &freq, 8);
  std::memcpy(out + 32, &phase, 8);
  std::memcpy(out + 40, &bits, 4);
  std::memcpy(out + 44, &trigger, 4);
  std::memcpy(out + 48, &aux0, 8);
  std::memcpy(out + 56, &aux1, 8);
}

// A scalar or a stream sample gives one frame, while vectors may give several. The result can be
// empty, as for a scope node without a stored packet, so callers must not assume a first element.
std::vector<wire::Frame> Model::valueFrames(const Node& n, std::uint16_t ref, std::uint64_t tick) {
  using namespace wire;
  auto head = [&](std::uint16_t vt, std::uint32_t count, std::size_t extra) {
    FrameBuilder b(NodeValue, ref, 8 + n.path.size() + extra);
    b.put<std::uint16_t>(vt).put<std::uint32_t>(count).text(n.path);
    return b;
  };
  const std::uint64_t ts = std::max(n.changedTick, std::uint64_t{0});
  switch (n.kind) {
    case NodeKind::Integer: {
      // The time is computed at the moment of the read; the node's stored integer is not used. The
      // 12 is the length of "/status/time".
      if (n.path.size() > 12 && n.path.compare(n.path.size() - 12, 12, "/status/time") == 0) {
        auto b = head(VtIntegerTs, 1, 16);
        // The offset is added as an unsigned number that wraps, so -100 at tick 1000 sends 900.
        const std::int64_t offset = n.device >= 0 ? devices_[static_cast<std::size_t>(n.device)].timeOffset : 0;
        // In two's complement: an offset is whatever a client loaded.
        b.put<std::uint64_t>(tick).put<std::uint64_t>(tick + static_cast<std::uint64_t>(offset));
        return {b.done()};
      }
      auto b = head(n.timestamped ? VtIntegerTs : VtInteger, 1, 16);
      if (n.timestamped) b.put<std::uint64_t>(ts);
      b.put<std::int64_t>(n.i);
      return {b.done()};
    }
    case NodeKind::Double: {
      auto b = head(n.timestamped ? VtDoubleTs : VtDouble, 1, 16);
      if (n.timestamped) b.put<std::uint64_t>(ts);
      b.put<double>(n.d);
      return {b.done()};
    }
    case NodeKind::Complex: {
      // Complex values carry a timestamp whether or not the node is marked as timestamped.
      auto b = head(VtComplexTs, 1, 24);
      b.put<std::uint64_t>(ts).put<double>(n.c.real()).put<double>(n.c.imag());
      return {b.done()};
    }
    case NodeKind::String:
    case NodeKind::Bytes: {
      // The 12 covers an 8-byte timestamp and the 4-byte length in front of the data.
      auto b = head(n.timestamped ? VtBytesTs : VtBytes, 1, 12 + n.bytes.size());
      if (n.timestamped) b.put<std::uint64_t>(ts);
      b.put<std::uint32_t>(static_cast<std::uint32_t>(n.bytes.size())).raw(n.bytes.data(), n.bytes.size());
      return {b.done()};
    }
    case NodeKind::Vector: return vectorFrames(n.path, VtVector, ref, ts, n.elementType, 0, n.bytes);
    case NodeKind::DemodStream: {
      auto b = head(VtDemod, 1, 64);
      char s[64];
      fillDemodSample(
          n, tick, devices_[static_cast<std::size_t>(n.device)].demodFreq[static_cast<std::size_t>(n.index)].at(tick),
          s);
      b.raw(s, 64);
      return {b.done()};
    }
    case NodeKind::AuxStream: {
      auto b = head(VtAuxIn, 1, 24);
      if (modelEnabled())
        b.put<std::uint64_t>(tick).put<double>(auxValue(n, tick, 0)).put<double>(auxValue(n, tick, 1));
      else
        b.put<std::uint64_t>(tick).put<double>(0.1).put<double>(0.2);
      return {b.done()};
    }
    case NodeKind::DioStream: {
      auto b = head(VtDio, 1, 16);
      b.put<std::uint64_t>(tick).put<std::uint32_t>(0).put<std::uint32_t>(0);
      return {b.done()};
    }
    case NodeKind::PidErrorStream: {
      auto b = head(VtDoubleTs, 1, 16);
      b.put<std::uint64_t>(tick).put<double>(pidErrorValue(n, tick));
      return {b.done()};
    }
    case NodeKind::DoubleStream: {
      auto b = head(VtDoubleTs, 1, 16);
      b.put<std::uint64_t>(tick).put<double>(42.0);
      return {b.done()};
    }
    case NodeKind::IntegerStream: {
      auto b = head(VtIntegerTs, 1, 16);
      // Numbers the samples by time: with a spacing of 600000 ticks, tick 1800000 gives 3.
      b.put<std::uint64_t>(tick).put<std::int64_t>(static_cast<std::int64_t>(tick / streamSpacing(n, tick)));
      return {b.done()};
    }
    case NodeKind::ImpedanceStream: {
      auto b = head(VtImpedance, 1, 80);
      char rec[80];
      fillImpedanceSample(n, tick, rec);
      b.raw(rec, 80);
      return {b.done()};
    }
    case NodeKind::CounterStream: {
      auto b = head(VtCounter, 1, 16);
      char rec[16];
      fillCounterSample(n, tick, rec);
      b.raw(rec, 16);
      return {b.done()};
    }
    case NodeKind::BoxcarStream: {
      auto b = head(VtDoubleTs, 1, 16);
      b.put<std::uint64_t>(tick).put<double>(boxcarValue(n, tick));
      return {b.done()};
    }
    case NodeKind::XlsDemodStream: {
      // xlsDemodVector advances its start tick, so it gets a copy. The bound is exclusive, and
      // tick + 1 therefore admits the sample at the tick itself.
      std::uint64_t from = tick;
      return xlsDemodVector(n, from, tick + 1, ref);
    }
    case NodeKind::ScopeWave: {
      if (n.bytes.empty()) return {};
      // For a scope node the integer field holds the element count of the packet kept in bytes.
      auto b = head(VtScopePacket, static_cast<std::uint32_t>(n.i), n.bytes.size());
      b.raw(n.bytes.data(), n.bytes.size());
      return {b.done()};
    }
  }
  return {};
}

// Echoes the value stored in the node, not the one in the request. Called after apply, it shows
// what took effect: a harmonic written as 5000 comes back as 1023.
wire::Frame Model::echoFrame(const Node& n, const WriteRequest& w, std::uint16_t ref, std::uint64_t tick) {
  using namespace wire;
  FrameBuilder b(NodeValue, ref, 40 + n.path.size());
  // A byte write is answered with the number of bytes written, as an integer, and not with the
  // data.
  if (w.kind == WriteKind::Bytes) {
    b.put<std::uint16_t>(VtInteger).put<std::uint32_t>(1).text(n.path);
    b.put<std::int64_t>(static_cast<std::int64_t>(w.bytes.size()));
    return b.done();
  }
  switch (n.kind) {
    case NodeKind::Integer:
      b.put<std::uint16_t>(VtInteger).put<std::uint32_t>(1).text(n.path).put<std::int64_t>(n.i);
      break;
    case NodeKind::Complex:
      b.put<std::uint16_t>(VtComplexTs).put<std::uint32_t>(1).text(n.path);
      b.put<std::uint64_t>(tick).put<double>(n.c.real()).put<double>(n.c.imag());
      break;
    default: b.put<std::uint16_t>(VtDouble).put<std::uint32_t>(1).text(n.path).put<double>(n.d); break;
  }
  return b.done();
}

}  // namespace vantrel::sim
