// AWG cores of the simulated devices: the ELF image sink of each core with
// the device's upload progress, the enable node, the wave descriptors, the
// bitstream revisions, the KPGEN channel grouping, FIFO flag and sample
// clock, and the four nodes of each multi-device group.
#include <algorithm>
#include <string>

#include "sim/Model.hpp"

namespace vantrel::sim {

namespace {

constexpr int kMdsGroupCount = 4;
constexpr double kProgressDone = 100.0;
constexpr std::uint8_t kAsciizElement = 6;  // vector element type of a text

struct AwgLayout {
  int awgs = 0;        // "awgs/N"
  int qaChannels = 0;  // "qachannels/N/generator"
  int sgChannels = 0;  // "sgchannels/N/awg"
  bool kpgen = false;
};

AwgLayout awgLayoutOf(const std::string& type) {
  AwgLayout layout;
  if (type == "VRX" || type == "VRXDT" || type == "VRXGEN" || type == "VRXMZ" || type == "VRXRM") layout.awgs = 1;
  if (type == "KPGEN4") layout.awgs = 2, layout.kpgen = true;
  if (type == "KPGEN8") layout.awgs = 4, layout.kpgen = true;
  if (type == "XLSRM2") layout.qaChannels = 2;
  if (type == "XLSRM4") layout.qaChannels = 4;
  if (type == "XLSPV4") layout.sgChannels = 4;
  if (type == "XLSPV8") layout.sgChannels = 8;
  if (type == "XLSRP") layout.qaChannels = 1, layout.sgChannels = 6;
  return layout;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void Model::addMdsGroupNodes() {
  for (int g = 0; g < kMdsGroupCount; ++g) {
    const std::string base = "/vq/mds/groups/" + std::to_string(g) + "/";
    add(base + "locked", NodeKind::Integer, -1);
    add(base + "keepalive", NodeKind::Integer, -1);
    add(base + "status", NodeKind::Integer, -1);
    add(base + "devices", NodeKind::String, -1);
  }
}

void Model::addAwgNodes(int index) {
  const DeviceState& dev = devices_[static_cast<std::size_t>(index)];
  const AwgLayout layout = awgLayoutOf(upper(dev.params.type));
  if (layout.awgs + layout.qaChannels + layout.sgChannels == 0) return;
  const std::string base = "/" + dev.id + "/";
  auto core = [&](const std::string& prefix) {
    Node& data = add(base + prefix + "/elf/data", NodeKind::Vector, index);
    data.elementType = 2;
    Node& progress = add(base + prefix + "/elf/progress", NodeKind::Double, index, true);
    progress.d = kProgressDone;
    progress.readStep = config_.awg.progressStep;
    progress.unit = "%";
    Node& enable = add(base + prefix + "/enable", NodeKind::Integer, index);
    enable.timestamped = true;
  };
  for (int k = 0; k < layout.awgs; ++k) {
    const std::string prefix = "awgs/" + std::to_string(k);
    core(prefix);
    // The JSON description of the core's waves; it holds what is written
    // to it (no wave at first).
    Node& descriptors = add(base + prefix + "/waveform/descriptors", NodeKind::Vector, index);
    descriptors.elementType = kAsciizElement;
    descriptors.bytes = "{\"waveforms\":[]}";
  }
  for (int k = 0; k < layout.qaChannels; ++k) core("qachannels/" + std::to_string(k) + "/generator");
  for (int k = 0; k < layout.sgChannels; ++k) core("sgchannels/" + std::to_string(k) + "/awg");
  add(base + "system/fpgarevision", NodeKind::Integer, index, true).i = config_.awg.fpgaRevision;
  if (!layout.kpgen) return;
  add(base + "system/slaverevision", NodeKind::Integer, index, true).i = config_.awg.slaveRevision;
  add(base + "system/awg/channelgrouping", NodeKind::Integer, index);
  add(base + "raw/system/awg/fifoplay", NodeKind::Integer, index).i = 1;  // KPGEN plays from its FIFO
  Node& clock = add(base + "system/clocks/sampleclock/freq", NodeKind::Double, index);
  clock.d = 2.4e9;
  clock.unit = "Hz";
}

// A complete image at a core's sink restarts the core's upload progress.
void Model::applyAwg(Node& n, std::uint64_t tick) {
  if (n.kind != NodeKind::Vector || !endsWith(n.path, "/elf/data")) return;
  auto it = nodes_.find(n.path.substr(0, n.path.size() - 4) + "progress");
  if (it == nodes_.end()) return;
  it->second.d = 0.0;
  it->second.changedTick = tick;
}

void Model::advanceOnRead(Node& n) {
  if (n.readStep <= 0.0 || n.kind != NodeKind::Double || n.d >= kProgressDone) return;
  n.d = std::min(kProgressDone, n.d + n.readStep);
}

}  // namespace vantrel::sim
