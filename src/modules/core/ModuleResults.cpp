#include "modules/core/ModuleResults.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

namespace {

class CoreNodeTypeVisitor final : public CoreNodeVisitor {
 public:
  std::uint32_t code = 0;

  void visit(vqData<CoreString>& node) override { plainOrTs(node, VqValueType::ByteArray, VqValueType::ByteArrayTs); }
  void visit(vqData<std::string>& node) override { plainOrTs(node, VqValueType::ByteArray, VqValueType::ByteArrayTs); }
  void visit(vqData<CoreInteger>& node) override { plainOrTs(node, VqValueType::Integer, VqValueType::IntegerTs); }
  void visit(vqData<CoreDemodSample>&) override { set(VqValueType::DemodSample); }
  void visit(vqData<CoreAuxInSample>&) override { set(VqValueType::AuxInSample); }
  void visit(vqData<CoreDioSample>&) override { set(VqValueType::DioSample); }
  void visit(vqData<CoreDouble>& node) override { plainOrTs(node, VqValueType::Double, VqValueType::DoubleTs); }
  void visit(vqData<CoreComplex>&) override { set(VqValueType::ComplexTs); }
  void visit(vqData<CorePwaWave>&) override { set(VqValueType::PwaWave); }
  void visit(vqData<CoreScopeWave>& node) override {
    plainOrTs(node, VqValueType::ScopeWaveV1, VqValueType::ScopeWaveEx);
  }
  void visit(vqData<CoreTreeChange>& node) override {
    plainOrTs(node, VqValueType::TreeChange, VqValueType::TreeChangeTs);
  }
  void visit(vqData<CoreSweeperWave>&) override { set(VqValueType::SweeperWave); }
  void visit(vqData<CoreSpectrumWave>&) override { set(VqValueType::SpectrumWave); }
  void visit(vqData<CoreAdvisorWave>&) override { set(VqValueType::AdvisorWave); }
  void visit(vqData<CoreAsyncReply>&) override { set(VqValueType::AsyncReply); }
  void visit(vqData<CoreVectorData>&) override { set(VqValueType::VectorData); }
  void visit(vqData<CoreImpedanceSample>&) override { set(VqValueType::ImpedanceSample); }
  void visit(vqData<CoreCounterSample>&) override { set(VqValueType::CounterSample); }
  void visit(vqData<CoreTriggerSample>&) override { set(VqValueType::TriggerSample); }

 private:
  void set(VqValueType type) { code = valueTypeCode(type); }
  void plainOrTs(const VqNode& node, VqValueType plain, VqValueType timestamped) {
    set(node.isTimestamped() ? timestamped : plain);
  }
};

// Local wall-clock time "HH:MM:SS.ffff" (four fractional digits).
std::string localTimeOfDayText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%04d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(micros / 100));
  return text;
}

}  // namespace

std::uint32_t resultNodeTypeCode(VqNode& node) {
  CoreNodeTypeVisitor visitor;
  node.accept(visitor);
  return visitor.code;
}

std::string ChunkNameGenerator::name(std::uint64_t timestamp) {
  if (timestamp != lastTimestamp_) {
    char text[48];
    std::snprintf(text, sizeof text, "%03d %s", static_cast<int>(counter_), localTimeOfDayText().c_str());
    cached_ = text;
    lastTimestamp_ = timestamp;
    counter_ = counter_ == 999 ? 0 : counter_ + 1;
  }
  return cached_;
}

}  // namespace vantrel
