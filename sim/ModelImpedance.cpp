// The impedance compensation side of the device model: the nodes that a
// compensation reads, writes and restores, the calibration image nodes, and
// the device's reaction to a written user compensation.
#include "sim/Model.hpp"

namespace vantrel::sim {

namespace {

constexpr int kSimSignalOutputs = 2;
constexpr int kSimOutputAmplitudes = 8;
constexpr int kSimFreqLimitEntries = 8;
constexpr double kSimDefaultAmplitude = 0.1;  // V
constexpr const char* kSimBoardRevision = "1.4";
constexpr const char* kSimUserImage = "raw/impedance/calib/user/binarydata";
constexpr const char* kSimUserValid = "system/impedance/calib/user/valid";

}  // namespace

void Model::addImpedanceCalibNodes(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  const std::string base = "/" + dev.id + "/";
  auto fixed = [&](const std::string& p, NodeKind k) -> Node& { return add(base + p, k, index, true); };
  auto setting = [&](const std::string& p, NodeKind k) -> Node& { return add(base + p, k, index); };

  fixed("system/boardrevisions/0", NodeKind::String).bytes = kSimBoardRevision;
  setting("system/impedance/filter", NodeKind::Integer).i = 0;
  setting("system/impedance/application", NodeKind::Integer).i = 1;
  setting("system/impedance/calib/cablelength", NodeKind::Integer).i = 1;
  setting("system/compdelay/delays/0", NodeKind::Double).d = 1e-9;
  setting("system/compdelay/delays/1", NodeKind::Double).d = 2e-9;
  for (int o = 0; o < kSimSignalOutputs; ++o) {
    const std::string p = "sigouts/" + std::to_string(o) + "/";
    setting(p + "range", NodeKind::Double).d = 1.0;
    for (int a = 0; a < kSimOutputAmplitudes; ++a) {
      setting(p + "enables/" + std::to_string(a), NodeKind::Integer).i = 0;
      setting(p + "amplitudes/" + std::to_string(a), NodeKind::Double).d = kSimDefaultAmplitude;
    }
  }
  setting("sigins/0/on", NodeKind::Integer).i = 1;
  setting("sigins/1/range", NodeKind::Double).d = 1.0;
  setting("qctrls/0/tamp/0/currentgain", NodeKind::Integer).i = 100;
  setting("qctrls/0/tamp/0/voltagegain", NodeKind::Integer).i = 1;
  setting("qctrls/0/tamp/0/offset", NodeKind::Double).d = 0.0;
  for (int i = 0; i < kSimFreqLimitEntries; ++i) {
    const std::string ix = std::to_string(i);
    for (const char* set : {"freqlimit4t/", "freqlimit2t/"}) {
      setting("raw/impedance/calib/" + std::string(set) + ix + "/freq", NodeKind::Double);
      setting("raw/impedance/calib/" + std::string(set) + ix + "/range", NodeKind::Double);
    }
  }
  setting(kSimUserImage, NodeKind::Vector).elementType = 0;
  setting("raw/impedance/calib/internal/binarydata", NodeKind::Vector).elementType = 0;
  setting("system/impedance/calib/internal/store", NodeKind::Integer).i = 0;
  fixed(kSimUserValid, NodeKind::Integer).i = 0;
  // The compensation document of the stored user compensation (tests fill it).
  fixed("system/impedance/calib/user/data", NodeKind::Vector).elementType = 0;
}

bool Model::applyImpedanceCalib(Node& n, DeviceState& dev, const std::string& relative) {
  if (relative != kSimUserImage) return false;
  // A user compensation that arrived is what the device then reports valid.
  if (Node* valid = nodeOf(dev, kSimUserValid)) valid->i = n.bytes.empty() ? 0 : 1;
  return true;
}

}  // namespace vantrel::sim
